#include "toolkit/widget.h"

#include "toolkit/app.h"
#include "toolkit/frame.h"

namespace tolvo::toolkit {

void Widget::show() {
  if (visible_) return;
  visible_ = true;
  refresh();
}

void Widget::hide() {
  if (!visible_) return;
  visible_ = false;
  refresh();
}

void Widget::refresh() {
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
