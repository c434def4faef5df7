// Leaf widgets: texts, inputs, buttons and shapes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "toolkit/widget.h"

namespace tolvo::toolkit {

enum class Align { Leading = 0, Center = 1, Trailing = 2 };
enum class Importance { Medium, High, Danger };

// A label (theme text colour) or a canvas text (a fixed colour); both in one class.
class Text : public Widget {
 public:
  explicit Text(std::string text, ColorRef color = "foreground");
  const char* kind() const override { return "text"; }
  void setText(std::string text);
  const std::string& text() const { return text_; }
  void setColor(ColorRef c);
  void setStyle(TextStyle s);
  // A theme size name ("text", "helperText", ...) or units.
  void setSizeName(std::string name);
  void setSize(float units);
  void setAlign(Align a);
  void setWrap(bool wrap);
  Size measure(Frame& f, float width) override;
  void paint(Frame& f, Rect r) override;
  void describe(Frame* f, base::Json& out) const override;

 private:
  float sizePx(Frame& f) const;
  std::string text_;
  ColorRef color_;
  TextStyle style_ = TextStyle::Regular;
  std::string sizeName_ = "text";
  float sizeUnits_ = 0;
  Align align_ = Align::Leading;
  bool wrap_ = false;
};

std::shared_ptr<Text> newLabel(std::string text);
std::shared_ptr<Text> newCanvasText(std::string text, ColorRef color);

struct Segment {
  std::string Text;
  TextStyle Style = TextStyle::Regular;
  std::string SizeName = "text";
  ColorRef Color = "foreground";
  bool operator==(const Segment&) const = default;
};

// Styled segments flowed one after another, wrapping at word boundaries when asked.
class RichText : public Widget {
 public:
  explicit RichText(std::vector<Segment> segments = {});
  const char* kind() const override { return "richtext"; }
  void setSegments(std::vector<Segment> segments);
  const std::vector<Segment>& segments() const { return segments_; }
  void setWrap(bool wrap);
  Size measure(Frame& f, float width) override;
  void paint(Frame& f, Rect r) override;
  void describe(Frame* f, base::Json& out) const override;

 private:
  struct Word {
    size_t seg;
    std::string_view text;
    bool spaceBefore;
    bool lineBreak;
  };
  std::vector<Word> words() const;
  float layout(Frame& f, float width, const Rect* at);
  std::vector<Segment> segments_;
  bool wrap_ = false;
  float widest_ = 0;
};

// A check box whose handler runs on every change of value, also one made from code.
class Check : public Widget {
 public:
  Check(std::string label, std::function<void(bool)> onChanged);
  const char* kind() const override { return "check"; }
  void setChecked(bool on);
  bool checked() const { return checked_; }
  void setOnChanged(std::function<void(bool)> fn) { onChanged_ = std::move(fn); }
  Size measure(Frame& f, float width) override;
  void paint(Frame& f, Rect r) override;
  void describe(Frame* f, base::Json& out) const override;

 private:
  std::string label_;
  bool checked_ = false;
  std::function<void(bool)> onChanged_;
};

// A drop-down choice; the handler runs on every change of the selected option, from code too.
class Select : public Widget {
 public:
  Select(std::vector<std::string> options, std::function<void(const std::string&)> onChanged);
  const char* kind() const override { return "select"; }
  // An option that is not in the list is ignored.
  void setSelected(const std::string& option);
  const std::string& selected() const { return selected_; }
  const std::vector<std::string>& options() const { return options_; }
  void setOnChanged(std::function<void(const std::string&)> fn) { onChanged_ = std::move(fn); }
  Size measure(Frame& f, float width) override;
  void paint(Frame& f, Rect r) override;
  void describe(Frame* f, base::Json& out) const override;

 private:
  std::vector<std::string> options_;
  std::string selected_;
  std::function<void(const std::string&)> onChanged_;
  std::vector<Rect> openRects_;  // the open list's options as the last frame drew them
};

class Button : public Widget {
 public:
  Button(std::string label, std::function<void()> onTap);
  const char* kind() const override { return "button"; }
  void setText(std::string label);
  const std::string& text() const { return label_; }
  void setImportance(Importance i);
  Importance importance() const { return importance_; }
  void enable();
  void disable();
  bool disabled() const { return disabled_; }
  void setOnTapped(std::function<void()> fn) { onTap_ = std::move(fn); }
  Size measure(Frame& f, float width) override;
  void paint(Frame& f, Rect r) override;
  void describe(Frame* f, base::Json& out) const override;

 private:
  std::string label_;
  std::function<void()> onTap_;
  Importance importance_ = Importance::Medium;
  bool disabled_ = false;
};

// A text entry; multi-line with a minimum number of visible rows, or one line.
class Entry : public Widget {
 public:
  explicit Entry(bool multiLine = false);
  const char* kind() const override { return "entry"; }
  void setText(std::string text);
  const std::string& text() const { return text_; }
  void setPlaceholder(std::string text);
  void setMinRows(int rows);
  void setWrap(bool wrap);
  // Runs on the UI thread for the paste shortcut, with the clipboard text it carries (read off the
  // UI thread; empty when nothing could be read). The entry pastes what the hook hands to insert,
  // which may come later and from any thread, if the entry still has the focus then. Without a
  // hook the carried text goes in.
  using PasteHook = std::function<void(const std::string& carried, std::function<void(std::string)> insert)>;
  void setPasteHook(PasteHook hook) { pasteHook_ = std::move(hook); }
  void setOnChanged(std::function<void(const std::string&)> fn) { onChanged_ = std::move(fn); }
  void setOnSubmitted(std::function<void(const std::string&)> fn) { onSubmitted_ = std::move(fn); }
  // Gives the keyboard focus to the entry at the next frame.
  void focus();
  // Whether the last frame had the keyboard focus in the entry.
  bool focused() const { return focused_; }
  Size measure(Frame& f, float width) override;
  void paint(Frame& f, Rect r) override;
  void describe(Frame* f, base::Json& out) const override;

 private:
  bool multiLine_;
  std::string text_;
  std::string placeholder_;
  int minRows_ = 1;
  bool wrap_ = false;
  bool wantFocus_ = false;
  bool focused_ = false;
  unsigned editId_ = 0;  // the ImGui id of its edit field once drawn
  PasteHook pasteHook_;
  std::optional<std::string> pendingPaste_;  // read, to go in at the next frame
  void startPaste();
  std::function<void(const std::string&)> onChanged_;
  std::function<void(const std::string&)> onSubmitted_;
};

// A raised panel with an optional title above its content.
class Card : public Widget {
 public:
  Card(std::string title, std::string subtitle, WidgetPtr content);
  const char* kind() const override { return "card"; }
  void setContent(WidgetPtr content);
  Size measure(Frame& f, float width) override;
  void paint(Frame& f, Rect r) override;
  void forEachChild(const std::function<void(Widget&)>& fn) override;
  void describe(Frame* f, base::Json& out) const override;

 private:
  float headerHeight(Frame& f, float width);
  std::string title_, subtitle_;
  WidgetPtr content_;
};

class ProgressBar : public Widget {
 public:
  const char* kind() const override { return "progress"; }
  void setRange(double min, double max);
  void setValue(double v);
  double value() const { return value_; }
  Size measure(Frame& f, float width) override;
  void paint(Frame& f, Rect r) override;
  void describe(Frame* f, base::Json& out) const override;

 private:
  double min_ = 0, max_ = 1, value_ = 0;
};

class Separator : public Widget {
 public:
  const char* kind() const override { return "separator"; }
  Size measure(Frame& f, float width) override;
  void paint(Frame& f, Rect r) override;
};

// Empty room that grows to fill what a box has left.
class Spacer : public Widget {
 public:
  const char* kind() const override { return "spacer"; }
  Size measure(Frame&, float) override { return {}; }
  void paint(Frame&, Rect) override {}
  bool expands() const override { return true; }
};

// Shapes fill the room they are given; their minimum size is set in units.
class Rectangle : public Widget {
 public:
  explicit Rectangle(ColorRef fill = Color{0, 0, 0, 0});
  const char* kind() const override { return "rectangle"; }
  void setFill(ColorRef c);
  void setStroke(ColorRef c, float widthUnits);
  void setRadius(float units);
  void setMinSize(Size units);
  Size measure(Frame& f, float width) override;
  void paint(Frame& f, Rect r) override;
  void describe(Frame* f, base::Json& out) const override;

 private:
  ColorRef fill_, stroke_ = Color{0, 0, 0, 0};
  float strokeW_ = 0, radius_ = 0;
  Size min_;
};

class Circle : public Widget {
 public:
  explicit Circle(ColorRef fill);
  const char* kind() const override { return "circle"; }
  void setFill(ColorRef c);
  void setStroke(ColorRef c, float widthUnits);
  void setMinSize(Size units);
  Size measure(Frame& f, float width) override;
  void paint(Frame& f, Rect r) override;
  void describe(Frame* f, base::Json& out) const override;

 private:
  ColorRef fill_, stroke_ = Color{0, 0, 0, 0};
  float strokeW_ = 0;
  Size min_;
};

// A PNG drawn as large as fits with its aspect kept, centred in its room.
class Image : public Widget {
 public:
  explicit Image(Resource png);
  ~Image() override;
  const char* kind() const override { return "image"; }
  void setResource(Resource png);
  void setMinSize(Size units);
  Size measure(Frame& f, float width) override;
  void paint(Frame& f, Rect r) override;
  void describe(Frame* f, base::Json& out) const override;

 private:
  void release();
  Resource png_;
  Size min_;
  std::shared_ptr<struct ImageTexture> texture_;
  bool tried_ = false;
};

}  // namespace tolvo::toolkit
