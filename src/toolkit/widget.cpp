#include "toolkit/widget.h"

#include <vector>

#include "toolkit/app.h"
#include "toolkit/frame.h"

namespace tolvo::toolkit {

void Widget::show() {
  if (visible_) return;
  visible_ = true;
  if (App* app = App::current()) app->requestFrame();
}

void Widget::hide() {
  if (!visible_) return;
  visible_ = false;
  if (App* app = App::current()) app->requestFrame();
}

void Widget::refresh() {
  // A widget no frame has drawn is not on the screen yet: whoever puts it there asks for the frame.
  if (drawnAt_ == 0) return;
  if (App* app = App::current()) app->requestFrame();
}

void Widget::draw(Frame& f, Rect r) {
  if (!visible_) return;
  rect_ = r;
  drawnAt_ = f.frameNo;
  ImGui::PushID(this);
  paint(f, r);
  ImGui::PopID();
}

void Widget::describe(Frame*, base::Json&) const {}

namespace {

// What a dump says of the look alone: no place, no frame, no view state of the last frame.
void dropPlace(base::Json& j) {
  for (const char* k : {"rect", "drawn", "loaded", "focused"}) j.erase(k);
  if (auto it = j.find("children"); it != j.end())
    for (auto& c : *it) dropPlace(c);
}

}  // namespace

bool Widget::looksLike(const Widget& other) const {
  if (this == &other) return true;
  base::Json a = dump(nullptr), b = other.dump(nullptr);
  dropPlace(a);
  dropPlace(b);
  return a == b;
}

void Widget::takePlaceOf(Widget& old) {
  rect_ = old.rect_;
  drawnAt_ = old.drawnAt_;
  std::vector<Widget*> mine, theirs;
  forEachChild([&](Widget& w) { mine.push_back(&w); });
  old.forEachChild([&](Widget& w) { theirs.push_back(&w); });
  for (size_t i = 0; i < mine.size() && i < theirs.size(); ++i) mine[i]->takePlaceOf(*theirs[i]);
}

base::Json Widget::dump(Frame* f) const {
  base::Json j;
  j["type"] = kind();
  if (!name_.empty()) j["name"] = name_;
  j["visible"] = visible_;
  j["rect"] = {rect_.X, rect_.Y, rect_.W, rect_.H};
  // Drawn in the last frame: visible itself and inside a visible parent and the selected tab.
  j["drawn"] = f && drawnAt_ == f->frameNo && drawnAt_ != 0;
  describe(f, j);
  base::Json kids = base::Json::array();
  const_cast<Widget*>(this)->forEachChild([&](Widget& w) { kids.push_back(w.dump(f)); });
  if (!kids.empty()) j["children"] = std::move(kids);
  return j;
}

}  // namespace tolvo::toolkit
