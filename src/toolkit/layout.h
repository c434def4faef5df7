// Containers: they place their children and draw nothing of their own (the tabs draw their bar).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "toolkit/widget.h"

namespace tolvo::toolkit {

// Edges take their minimum size; the centre objects share the rest, stacked.
class Border : public Widget {
 public:
  Border(WidgetPtr top, WidgetPtr bottom, WidgetPtr left, WidgetPtr right,
         std::vector<WidgetPtr> center = {});
  const char* kind() const override { return "border"; }
  Size measure(Frame& f, float width) override;
  void paint(Frame& f, Rect r) override;
  void forEachChild(const std::function<void(Widget&)>& fn) override;

 private:
  WidgetPtr top_, bottom_, left_, right_;
  std::vector<WidgetPtr> center_;
};

// Children one after another with the theme padding between them; spacers take the rest.
class Box : public Widget {
 public:
  Box(bool vertical, std::vector<WidgetPtr> children = {});
  const char* kind() const override { return vertical_ ? "vbox" : "hbox"; }
  void add(WidgetPtr w);
  void removeAll();
  // Replaces every child. New children that look like the old ones take their places without a
  // redraw, so a list rebuilt from unchanged data draws nothing.
  void setChildren(std::vector<WidgetPtr> children);
  const std::vector<WidgetPtr>& children() const { return children_; }
  Size measure(Frame& f, float width) override;
  void paint(Frame& f, Rect r) override;
  void forEachChild(const std::function<void(Widget&)>& fn) override;

 private:
  bool vertical_;
  std::vector<WidgetPtr> children_;
};

std::shared_ptr<Box> newVBox(std::vector<WidgetPtr> children = {});
std::shared_ptr<Box> newHBox(std::vector<WidgetPtr> children = {});

// Equal columns; each row is as high as its highest cell.
class Grid : public Widget {
 public:
  Grid(int columns, std::vector<WidgetPtr> children);
  const char* kind() const override { return "grid"; }
  Size measure(Frame& f, float width) override;
  void paint(Frame& f, Rect r) override;
  void forEachChild(const std::function<void(Widget&)>& fn) override;

 private:
  float cellWidth(Frame& f, float width) const;
  int cols_;
  std::vector<WidgetPtr> children_;
};

// Every child over the whole room, later ones on top.
class Stack : public Widget {
 public:
  explicit Stack(std::vector<WidgetPtr> children);
  const char* kind() const override { return "stack"; }
  Size measure(Frame& f, float width) override;
  void paint(Frame& f, Rect r) override;
  void forEachChild(const std::function<void(Widget&)>& fn) override;

 private:
  std::vector<WidgetPtr> children_;
};

// The child inset by the theme padding.
class Padded : public Widget {
 public:
  explicit Padded(WidgetPtr child) : child_(std::move(child)) {}
  const char* kind() const override { return "padded"; }
  Size measure(Frame& f, float width) override;
  void paint(Frame& f, Rect r) override;
  void forEachChild(const std::function<void(Widget&)>& fn) override { fn(*child_); }

 private:
  WidgetPtr child_;
};

// The child at its minimum size in the middle of the room.
class Center : public Widget {
 public:
  explicit Center(WidgetPtr child) : child_(std::move(child)) {}
  const char* kind() const override { return "center"; }
  Size measure(Frame& f, float width) override;
  void paint(Frame& f, Rect r) override;
  void forEachChild(const std::function<void(Widget&)>& fn) override { fn(*child_); }

 private:
  WidgetPtr child_;
};

// Scrolls its child up and down; its own minimum size is set in units.
class VScroll : public Widget {
 public:
  explicit VScroll(WidgetPtr child) : child_(std::move(child)) {}
  const char* kind() const override { return "vscroll"; }
  void setMinSize(Size units);
  Size measure(Frame& f, float width) override;
  void paint(Frame& f, Rect r) override;
  void forEachChild(const std::function<void(Widget&)>& fn) override { fn(*child_); }

 private:
  WidgetPtr child_;
  Size min_;
};

// Tabs with their bar at the bottom. The change handler runs whenever the selected tab changes,
// by a click or by select() from code; selecting the selected tab changes nothing.
class Tabs : public Widget {
 public:
  const char* kind() const override { return "tabs"; }
  void addTab(std::string title, WidgetPtr content);
  void select(int index);
  int selected() const { return selected_; }
  void setOnChanged(std::function<void(int)> fn) { onChanged_ = std::move(fn); }
  Size measure(Frame& f, float width) override;
  void paint(Frame& f, Rect r) override;
  void forEachChild(const std::function<void(Widget&)>& fn) override;
  void describe(Frame* f, base::Json& out) const override;

 private:
  float barHeight(Frame& f);
  struct Tab {
    std::string title;
    WidgetPtr content;
    Rect button;
  };
  std::vector<Tab> tabs_;
  int selected_ = 0;
  std::function<void(int)> onChanged_;
};

}  // namespace tolvo::toolkit
