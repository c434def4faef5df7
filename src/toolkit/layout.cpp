/*
 * Lays out trees of widgets in two passes: measure() reports the size a widget needs at a given
 * width, and paint() places children in the rect it gets, measuring them again to find their
 * share. Null and invisible children are skipped in both passes, while forEachChild() still visits
 * invisible ones. The gap between parts is the frame's "padding" size, and kUnbounded is passed as
 * the width where a child should take its natural width. VScroll and Tabs also drive ImGui
 * directly, drawing through the frame's draw list and deferring tab clicks through later().
 */
#include "toolkit/layout.h"

#include <imgui.h>

#include <algorithm>

#include "toolkit/frame.h"

namespace tolvo::toolkit {
namespace {

// Width meaning no limit; Grid tests against it so its cells stay unbounded too.
constexpr float kUnbounded = 1e9f;

template <class Fn>
void eachVisible(const std::vector<WidgetPtr>& list, Fn fn) {
  for (const auto& w : list)
    if (w && w->visible()) fn(*w);
}

}  // namespace

// ---- Border

Border::Border(WidgetPtr top, WidgetPtr bottom, WidgetPtr left, WidgetPtr right,
               std::vector<WidgetPtr> center)
    : top_(std::move(top)),
      bottom_(std::move(bottom)),
      left_(std::move(left)),
      right_(std::move(right)),
      center_(std::move(center)) {}

// Top and bottom span the full width, the sides take their natural width, and center children
// share what remains less one pad per visible side: width 400, sides 80 and 60 and pad 8 leave 400
// - 80 - 60 - 16 = 244. Height is top plus bottom plus the tallest of the middle row, with a pad
// below top and above bottom.
Size Border::measure(Frame& f, float width) {
  float pad = f.size("padding");
  auto m = [&](const WidgetPtr& w, float wd) { return w && w->visible() ? w->measure(f, wd) : Size{}; };
  auto on = [&](const WidgetPtr& w) { return w && w->visible(); };
  Size t = m(top_, width), b = m(bottom_, width), l = m(left_, kUnbounded), rr = m(right_, kUnbounded);
  float cw = width - l.W - rr.W - (on(left_) ? pad : 0) - (on(right_) ? pad : 0);
  Size c;
  eachVisible(center_, [&](Widget& w) {
    Size s = w.measure(f, cw);
    c.W = std::max(c.W, s.W), c.H = std::max(c.H, s.H);
  });
  float midW = l.W + c.W + rr.W + (on(left_) ? pad : 0) + (on(right_) ? pad : 0);
  float midH = std::max({l.H, rr.H, c.H});
  return {std::max({t.W, b.W, midW}), t.H + b.H + midH + (on(top_) ? pad : 0) + (on(bottom_) ? pad : 0)};
}

void Border::paint(Frame& f, Rect r) {
  float pad = f.size("padding");
  float top = r.Y, bottom = r.Y + r.H, left = r.X, right = r.X + r.W;
  // Top and bottom are placed before the sides, so the sides and center fill only the band between
  // them.
  if (top_ && top_->visible()) {
    float h = top_->measure(f, r.W).H;
    top_->draw(f, {r.X, top, r.W, h});
    top += h + pad;
  }
  if (bottom_ && bottom_->visible()) {
    float h = bottom_->measure(f, r.W).H;
    bottom_->draw(f, {r.X, bottom - h, r.W, h});
    bottom -= h + pad;
  }
  float midH = std::max(0.f, bottom - top);
  if (left_ && left_->visible()) {
    float w = left_->measure(f, kUnbounded).W;
    left_->draw(f, {left, top, w, midH});
    left += w + pad;
  }
  if (right_ && right_->visible()) {
    float w = right_->measure(f, kUnbounded).W;
    right_->draw(f, {right - w, top, w, midH});
    right -= w + pad;
  }
  // Every center child gets the same remaining rect, drawn over one another in list order.
  eachVisible(center_, [&](Widget& w) { w.draw(f, {left, top, std::max(0.f, right - left), midH}); });
}

// Invisible children are visited too; only null ones are skipped.
void Border::forEachChild(const std::function<void(Widget&)>& fn) {
  for (const auto& w : {top_, bottom_, left_, right_})
    if (w) fn(*w);
  for (const auto& w : center_)
    if (w) fn(*w);
}

// ---- Box

Box::Box(bool vertical, std::vector<WidgetPtr> children)
    : vertical_(vertical), children_(std::move(children)) {}

void Box::add(WidgetPtr w) {
  children_.push_back(std::move(w));
  refresh();
}

void Box::removeAll() {
  children_.clear();
  refresh();
}

void Box::setChildren(std::vector<WidgetPtr> children) {
  // Children are reused in place when the new list has the same length and each pair looksLike()
  // one another; each new child then takes the place of its old one and no refresh is asked. A
  // null on either side counts as a change.
  bool same = children.size() == children_.size();
  for (size_t i = 0; same && i < children.size(); ++i)
    same = children[i] && children_[i] && children[i]->looksLike(*children_[i]);
  if (same)
    for (size_t i = 0; i < children.size(); ++i) children[i]->takePlaceOf(*children_[i]);
  children_ = std::move(children);
  if (!same) refresh();
}

// Vertical boxes pass the width down and add heights; horizontal ones measure children unbounded
// and add widths. Three visible children 20, 30 and 10 high with pad 8 make a vertical box 76
// high.
Size Box::measure(Frame& f, float width) {
  float pad = f.size("padding");
  Size out;
  int n = 0;
  eachVisible(children_, [&](Widget& w) {
    Size s = w.measure(f, vertical_ ? width : kUnbounded);
    if (vertical_)
      out.W = std::max(out.W, s.W), out.H += s.H;
    else
      out.H = std::max(out.H, s.H), out.W += s.W;
    ++n;
  });
  if (n > 1) (vertical_ ? out.H : out.W) += pad * (n - 1);
  return out;
}

void Box::paint(Frame& f, Rect r) {
  float pad = f.size("padding");
  std::vector<std::pair<Widget*, float>> items;
  float used = 0;
  int spacers = 0;
  eachVisible(children_, [&](Widget& w) {
    Size s = w.measure(f, vertical_ ? r.W : kUnbounded);
    float len = vertical_ ? s.H : s.W;
    items.emplace_back(&w, len);
    used += len;
    if (w.expands()) ++spacers;
  });
  // An empty box draws nothing, which also keeps items.size() - 1 from wrapping below zero.
  if (items.empty()) return;
  used += pad * (items.size() - 1);
  // Space beyond the children's needs is shared equally by the children that expand, and stays
  // empty after the last child when none do: 200 available, 76 used and two expanding children
  // make each 62 longer. A shortfall is clamped to 0, so children then run past the rect.
  float extra = std::max(0.f, (vertical_ ? r.H : r.W) - used);
  float pos = vertical_ ? r.Y : r.X;
  for (auto& [w, len] : items) {
    if (w->expands() && spacers) len += extra / spacers;
    if (vertical_)
      w->draw(f, {r.X, pos, r.W, len});
    else
      w->draw(f, {pos, r.Y, len, r.H});
    pos += len + pad;
  }
}

void Box::forEachChild(const std::function<void(Widget&)>& fn) {
  for (const auto& w : children_)
    if (w) fn(*w);
}

std::shared_ptr<Box> newVBox(std::vector<WidgetPtr> children) {
  return std::make_shared<Box>(true, std::move(children));
}
std::shared_ptr<Box> newHBox(std::vector<WidgetPtr> children) {
  return std::make_shared<Box>(false, std::move(children));
}

// ---- Grid

Grid::Grid(int columns, std::vector<WidgetPtr> children)
    : cols_(std::max(1, columns)), children_(std::move(children)) {}

float Grid::cellWidth(Frame& f, float width) const {
  // Columns share the width left after the pads between them, never below 0: width 300, three
  // columns and pad 10 give (300 - 20) / 3, about 93.3.
  return std::max(0.f, (width - f.size("padding") * (cols_ - 1)) / cols_);
}

// Each row is as tall as its tallest child, a partly filled last row counting as a row; the width
// is the widest child times the columns, plus their pads.
Size Grid::measure(Frame& f, float width) {
  float pad = f.size("padding");
  float cw = width >= kUnbounded ? kUnbounded : cellWidth(f, width);
  float maxW = 0, total = 0, rowH = 0;
  int i = 0, rows = 0;
  eachVisible(children_, [&](Widget& w) {
    Size s = w.measure(f, cw);
    maxW = std::max(maxW, s.W), rowH = std::max(rowH, s.H);
    if (++i % cols_ == 0) total += rowH, rowH = 0, ++rows;
  });
  if (i % cols_) total += rowH, ++rows;
  if (rows > 1) total += pad * (rows - 1);
  return {maxW * cols_ + pad * (cols_ - 1), total};
}

void Grid::paint(Frame& f, Rect r) {
  float pad = f.size("padding");
  float cw = cellWidth(f, r.W);
  std::vector<Widget*> vis;
  eachVisible(children_, [&](Widget& w) { vis.push_back(&w); });
  float y = r.Y;
  // Each row is measured again at the cell width, so all its cells get the same height.
  for (size_t row = 0; row * cols_ < vis.size(); ++row) {
    float h = 0;
    for (int c = 0; c < cols_ && row * cols_ + c < vis.size(); ++c)
      h = std::max(h, vis[row * cols_ + c]->measure(f, cw).H);
    for (int c = 0; c < cols_ && row * cols_ + c < vis.size(); ++c)
      vis[row * cols_ + c]->draw(f, {r.X + c * (cw + pad), y, cw, h});
    y += h + pad;
  }
}

void Grid::forEachChild(const std::function<void(Widget&)>& fn) {
  for (const auto& w : children_)
    if (w) fn(*w);
}

// ---- Stack, Padded, Center

Stack::Stack(std::vector<WidgetPtr> children) : children_(std::move(children)) {}

Size Stack::measure(Frame& f, float width) {
  Size out;
  eachVisible(children_, [&](Widget& w) {
    Size s = w.measure(f, width);
    out.W = std::max(out.W, s.W), out.H = std::max(out.H, s.H);
  });
  return out;
}

// Every child gets the whole rect, later ones drawn over earlier ones.
void Stack::paint(Frame& f, Rect r) {
  eachVisible(children_, [&](Widget& w) { w.draw(f, r); });
}

void Stack::forEachChild(const std::function<void(Widget&)>& fn) {
  for (const auto& w : children_)
    if (w) fn(*w);
}

Size Padded::measure(Frame& f, float width) {
  float pad = f.size("padding");
  // The pad is taken on each side, so the child is measured at the width less twice the pad.
  Size s = child_->measureVisible(f, width - 2 * pad);
  return {s.W + 2 * pad, s.H + 2 * pad};
}

void Padded::paint(Frame& f, Rect r) {
  float pad = f.size("padding");
  // The inner rect is clamped at zero when the rect is smaller than twice the pad.
  child_->draw(f, {r.X + pad, r.Y + pad, std::max(0.f, r.W - 2 * pad), std::max(0.f, r.H - 2 * pad)});
}

Size Center::measure(Frame& f, float width) {
  return child_->measureVisible(f, width);
}

void Center::paint(Frame& f, Rect r) {
  Size s = child_->measureVisible(f, r.W);
  // The child is shrunk to fit and centred, so one wider than the rect gets the rect's width.
  float w = std::min(s.W, r.W), h = std::min(s.H, r.H);
  child_->draw(f, {r.X + (r.W - w) / 2, r.Y + (r.H - h) / 2, w, h});
}

// ---- VScroll

void VScroll::setMinSize(Size units) {
  min_ = units;
  refresh();
}

// The size ignores the width and the content: the minimum size in units, turned into pixels by the
// frame.
Size VScroll::measure(Frame& f, float) {
  return {f.px(min_.W), f.px(min_.H)};
}

void VScroll::paint(Frame& f, Rect r) {
  ImGui::SetCursorScreenPos(ImVec2(r.X, r.Y));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
  // The child window clips and scrolls; EndChild and PopStyleColor run even when BeginChild
  // returns false, since ImGui needs each pair closed.
  if (ImGui::BeginChild("##scroll", ImVec2(std::max(1.f, r.W), std::max(1.f, r.H)), false)) {
    ImDrawList* outer = f.dl();
    // Children drawing through the frame must land in the scroll window's draw list; the outer
    // list is restored before EndChild.
    f.setDrawList(ImGui::GetWindowDrawList());
    ImVec2 origin = ImGui::GetCursorScreenPos();
    float w = ImGui::GetContentRegionAvail().x;
    Size s = child_->measureVisible(f, w);
    // Content gets at least the visible height, so shorter content can still fill the view.
    child_->draw(f, {origin.x, origin.y, w, std::max(s.H, r.H)});
    // Rewinding the cursor and placing a Dummy of the content height gives ImGui the scroll range,
    // whatever the child's drawing did to the cursor.
    ImGui::SetCursorScreenPos(origin);
    ImGui::Dummy(ImVec2(w, std::max(1.f, s.H)));
    f.setDrawList(outer);
  }
  ImGui::EndChild();
  ImGui::PopStyleColor();
}

// ---- Tabs

void Tabs::addTab(std::string title, WidgetPtr content) {
  tabs_.push_back({std::move(title), std::move(content), {}});
  refresh();
}

void Tabs::select(int index) {
  if (index < 0 || index >= static_cast<int>(tabs_.size()) || index == selected_) return;
  selected_ = index;
  refresh();
  // The callback is copied before the call, so it stays alive even if it replaces onChanged_.
  if (onChanged_) {
    auto fn = onChanged_;
    fn(index);
  }
}

float Tabs::barHeight(Frame& f) {
  // Bold text height, plus inner padding above and below, plus 2 units for the selection line.
  return f.textSize(TextStyle::Bold, f.size("text"), "Ag").y + 2 * f.size("innerPadding") + f.px(2);
}

Size Tabs::measure(Frame& f, float width) {
  Size out;
  // Every tab's content is measured, not just the selected one, so the size does not change with
  // the selection.
  for (const auto& t : tabs_) {
    Size s = t.content ? t.content->measureVisible(f, width) : Size{};
    out.W = std::max(out.W, s.W), out.H = std::max(out.H, s.H);
  }
  return {out.W, out.H + barHeight(f)};
}

void Tabs::paint(Frame& f, Rect r) {
  float bar = barHeight(f);
  float contentH = std::max(0.f, r.H - bar);
  // Content fills the top; the bar lies below it, its background and separator drawn after the
  // content.
  if (selected_ < static_cast<int>(tabs_.size()) && tabs_[selected_].content)
    tabs_[selected_].content->draw(f, {r.X, r.Y, r.W, contentH});
  float y = r.Y + contentH;
  f.dl()->AddRectFilled(ImVec2(r.X, y), ImVec2(r.X + r.W, r.Y + r.H), f.col("background"));
  f.dl()->AddRectFilled(ImVec2(r.X, y), ImVec2(r.X + r.W, y + std::max(1.f, f.size("separator"))),
                        f.col("separator"));
  if (tabs_.empty()) return;
  // Buttons share the width equally.
  float w = r.W / tabs_.size();
  float px = f.size("text");
  for (size_t i = 0; i < tabs_.size(); ++i) {
    Rect b{r.X + i * w, y, w, bar};
    // Kept for describe(), which reports the rects of the last paint; before any paint they are
    // zero.
    tabs_[i].button = b;
    // PushID gives each "##tab" button its own ImGui id.
    ImGui::PushID(static_cast<int>(i));
    ImGui::SetCursorScreenPos(ImVec2(b.X, b.Y));
    if (ImGui::InvisibleButton("##tab", ImVec2(std::max(1.f, b.W), std::max(1.f, b.H)))) {
      // select() refreshes and runs the callback, so it runs later through the frame; the shared
      // pointer keeps this tab bar alive until then.
      auto keep = shared_from_this();
      f.later([this, keep, i] { select(static_cast<int>(i)); });
    }
    bool sel = static_cast<int>(i) == selected_;
    if (ImGui::IsItemHovered())
      f.dl()->AddRectFilled(ImVec2(b.X, b.Y), ImVec2(b.X + b.W, b.Y + b.H), f.col("hover"));
    if (sel) f.dl()->AddRectFilled(ImVec2(b.X, b.Y), ImVec2(b.X + b.W, b.Y + f.px(2)), f.col("primary"));
    TextStyle st = sel ? TextStyle::Bold : TextStyle::Regular;
    ImVec2 s = f.textSize(st, px, tabs_[i].title);
    f.text(ImVec2(b.X + (b.W - s.x) / 2, b.Y + (b.H - s.y) / 2), s.x, 0, st, px,
           f.col(sel ? "primary" : "foreground"), tabs_[i].title);
    ImGui::PopID();
  }
}

void Tabs::forEachChild(const std::function<void(Widget&)>& fn) {
  for (const auto& t : tabs_)
    if (t.content) fn(*t.content);
}

void Tabs::describe(Frame*, base::Json& out) const {
  out["selected"] = selected_;
  base::Json titles = base::Json::array(), buttons = base::Json::array();
  for (const auto& t : tabs_) {
    titles.push_back(t.title);
    buttons.push_back({t.button.X, t.button.Y, t.button.W, t.button.H});
  }
  out["titles"] = titles;
  out["buttons"] = buttons;
}

}  // namespace tolvo::toolkit
