// The retained widget tree: each widget keeps its own view state and draws itself every frame.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "toolkit/theme.h"

namespace tolvo::toolkit {

// Device-independent units in the public interface; pixels inside measure and paint.
struct Size {
  float W = 0;
  float H = 0;
};

struct Rect {
  float X = 0, Y = 0, W = 0, H = 0;
};

class Frame;

class Widget : public std::enable_shared_from_this<Widget> {
 public:
  virtual ~Widget() = default;
  virtual const char* kind() const = 0;
  // The smallest size in pixels at the given width (wrapping text follows the width).
  virtual Size measure(Frame& f, float width) = 0;
  virtual void paint(Frame& f, Rect r) = 0;
  virtual void forEachChild(const std::function<void(Widget&)>&) {}
  // Adds what a test wants to see of this widget (texts, colours, values).
  virtual void describe(Frame* f, base::Json& out) const;
  // Takes the room left over in a box, like a spacer.
  virtual bool expands() const { return false; }

  void show();
  void hide();
  bool visible() const { return visible_; }
  // Asks for a redraw once the widget has been drawn; widgets call it themselves when their state
  // changes.
  void refresh();
  void setName(std::string name) { name_ = std::move(name); }
  const std::string& name() const { return name_; }
  // Where the last frame drew the widget, in window pixels.
  Rect rect() const { return rect_; }

  // Whether the two would draw the same, wherever they are (their trees compared whole).
  bool looksLike(const Widget& other) const;
  // Takes the place where old was last drawn, for each widget of the two trees in turn.
  void takePlaceOf(Widget& old);

  Size measureVisible(Frame& f, float width) { return visible_ ? measure(f, width) : Size{}; }
  void draw(Frame& f, Rect r);
  base::Json dump(Frame* f) const;

 protected:
  bool visible_ = true;
  Rect rect_;
  uint64_t drawnAt_ = 0;
  std::string name_;
};

using WidgetPtr = std::shared_ptr<Widget>;

}  // namespace tolvo::toolkit
