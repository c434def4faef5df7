/*
 * Implements the concrete widgets, which draw with Dear ImGui through a Frame. They all follow one
 * pattern. Setters change state only when the value differs and then call refresh. measure turns
 * theme sizes and text metrics into a pixel size. paint draws inside the given rect, and describe
 * adds the fields a test reads from the dump. Handlers triggered from paint are deferred with
 * afterFrame, so they run after the frame with the widget kept alive, while setters run their
 * handlers at once. Images share GL textures through a map keyed by resource name and byte hash.
 */
#include "toolkit/widgets.h"

#include <GL/gl.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "toolkit/app.h"
#include "toolkit/frame.h"
#include "toolkit/gl_upload_state.h"
#include "toolkit/png.h"

namespace tolvo::toolkit {
namespace {

ImVec2 v(float x, float y) {
  return ImVec2(x, y);
}

// Medium is also the result for any value outside the listed cases.
const char* importanceName(Importance i) {
  switch (i) {
    case Importance::High:
      return "high";
    case Importance::Danger:
      return "danger";
    case Importance::Medium:
      break;
  }
  return "medium";
}

// Without a frame there is no theme to resolve a name against, so a named colour is reported by
// its name and a fixed one as colour text. With a frame, both kinds are resolved to a colour.
std::string colorText(Frame* f, const ColorRef& c) {
  if (!f) return c.Fixed ? formatColor(*c.Fixed) : c.Name;
  return formatColor(f->color(c));
}

// Runs a handler after the frame, with the widget kept alive until then.
template <class W, class Fn>
void afterFrame(Frame& f, W* self, Fn fn) {
  // shared_from_this needs the widget to be owned by a shared_ptr already. The copy held by the
  // lambda keeps the widget alive until the deferred call runs, so a captured this stays valid.
  auto keep = self->shared_from_this();
  f.later([keep, fn = std::move(fn)]() mutable { fn(); });
}

// Mixes over onto base by over's alpha and keeps base's own alpha. For example, blending
// {0,0,0,64} onto a channel of 200 gives 200*(1-64/255) ≈ 150.
Color blend(Color base, Color over) {
  float a = over.A / 255.f;
  auto mix = [&](uint8_t b, uint8_t o) { return static_cast<uint8_t>(std::lround(b * (1 - a) + o * a)); };
  return {mix(base.R, over.R), mix(base.G, over.G), mix(base.B, over.B), base.A};
}

}  // namespace

// ---- Text

Text::Text(std::string text, ColorRef color) : text_(std::move(text)), color_(std::move(color)) {}

// Each setter returns early when nothing changes, so a redraw is requested only for a real change.
void Text::setText(std::string text) {
  if (text == text_) return;
  text_ = std::move(text);
  refresh();
}
void Text::setColor(ColorRef c) {
  if (c == color_) return;
  color_ = std::move(c);
  refresh();
}
void Text::setStyle(TextStyle s) {
  if (s == style_) return;
  style_ = s;
  refresh();
}
void Text::setSizeName(std::string name) {
  // A named size counts as unchanged only when no unit size overrides it. Setting a name clears
  // any unit size so that the name takes effect.
  if (name == sizeName_ && sizeUnits_ == 0) return;
  sizeName_ = std::move(name);
  sizeUnits_ = 0;
  refresh();
}
void Text::setSize(float units) {
  if (units == sizeUnits_) return;
  sizeUnits_ = units;
  refresh();
}
void Text::setAlign(Align a) {
  if (a == align_) return;
  align_ = a;
  refresh();
}
void Text::setWrap(bool wrap) {
  if (wrap == wrap_) return;
  wrap_ = wrap;
  refresh();
}

float Text::sizePx(Frame& f) const {
  // A positive unit size wins over the named theme size.
  return sizeUnits_ > 0 ? f.px(sizeUnits_) : f.size(sizeName_);
}

Size Text::measure(Frame& f, float width) {
  float px = sizePx(f);
  // Half the inner padding goes on each side. Wrapping text gets the width left after the padding,
  // and at least one pixel, because 0 is what this code passes for no wrapping.
  float pad = f.size("innerPadding") / 2;
  ImVec2 s = f.textSize(style_, px, text_, wrap_ ? std::max(1.f, width - 2 * pad) : 0);
  return {s.x + 2 * pad, s.y + 2 * pad};
}

void Text::paint(Frame& f, Rect r) {
  float pad = f.size("innerPadding") / 2;
  float px = sizePx(f);
  float w = r.W - 2 * pad;
  ImVec2 s = f.textSize(style_, px, text_, wrap_ ? std::max(1.f, w) : 0);
  // Centres the text vertically in r, but never places it above the top padding when the text is
  // taller than the rect.
  float y = r.Y + std::max(pad, (r.H - s.y) / 2);
  f.text(v(r.X + pad, y), w, static_cast<int>(align_), style_, px, f.col(color_), text_, wrap_ ? w : 0);
}

void Text::describe(Frame* f, base::Json& out) const {
  out["text"] = text_;
  out["color"] = colorText(f, color_);
  out["bold"] = style_ == TextStyle::Bold;
  out["mono"] = style_ == TextStyle::Mono;
  out["align"] = static_cast<int>(align_);
  out["wrap"] = wrap_;
}

std::shared_ptr<Text> newLabel(std::string text) {
  return std::make_shared<Text>(std::move(text));
}
std::shared_ptr<Text> newCanvasText(std::string text, ColorRef color) {
  return std::make_shared<Text>(std::move(text), std::move(color));
}

// ---- RichText

RichText::RichText(std::vector<Segment> segments) : segments_(std::move(segments)) {}

void RichText::setSegments(std::vector<Segment> segments) {
  if (segments == segments_) return;
  segments_ = std::move(segments);
  refresh();
}
void RichText::setWrap(bool wrap) {
  if (wrap == wrap_) return;
  wrap_ = wrap;
  refresh();
}

// Splits every segment into words, recording for each one its segment index and whether spaces
// came before it; each newline becomes a line-break entry of its own. Spaces are not emitted: a
// run of them sets the flag for the next word, even across a segment boundary, so "a" followed by
// " b" gives "a" and "b" with the flag set on "b".
std::vector<RichText::Word> RichText::words() const {
  std::vector<Word> out;
  bool space = false;
  for (size_t i = 0; i < segments_.size(); ++i) {
    std::string_view s = segments_[i].Text;
    size_t p = 0;
    while (p < s.size()) {
      if (s[p] == ' ') {
        space = true;
        ++p;
        continue;
      }
      if (s[p] == '\n') {
        // A newline clears the pending space so that the next line starts flush.
        out.push_back({i, {}, false, true});
        space = false;
        ++p;
        continue;
      }
      size_t e = p;
      while (e < s.size() && s[e] != ' ' && s[e] != '\n') ++e;
      // The word's text views into segments_, so the list is valid only while segments_ is
      // unchanged.
      out.push_back({i, s.substr(p, e - p), space, false});
      space = false;
      p = e;
    }
  }
  return out;
}

// Flows the words into lines; paints them when at is given. Gives the height used.
float RichText::layout(Frame& f, float width, const Rect* at) {
  float pad = f.size("innerPadding") / 2;
  // Without wrapping, the limit is large enough that no word ever moves to a new line.
  float maxW = wrap_ ? std::max(1.f, width - 2 * pad) : 1e9f;
  float x = 0, y = 0, lineH = 0;
  float widest = 0;
  for (const auto& w : words()) {
    const Segment& seg = segments_[w.seg];
    float px = f.size(seg.SizeName);
    // A segment whose size name gives no positive size falls back to the text size.
    if (px <= 0) px = f.size("text");
    float spaceW = f.textSize(seg.Style, px, " ").x;
    if (w.lineBreak) {
      // An empty line still moves down by at least the font size.
      y += std::max(lineH, px);
      x = 0, lineH = 0;
      continue;
    }
    float ww = f.textSize(seg.Style, px, w.text).x;
    float lead = (x > 0 && w.spaceBefore) ? spaceW : 0;
    // A word moves to the next line only if the current line already holds something, so a single
    // word wider than the line stays where it is and overflows. The leading space is dropped at
    // the start of a line.
    if (x > 0 && x + lead + ww > maxW) {
      y += lineH;
      x = 0, lineH = 0, lead = 0;
    }
    if (at)
      f.text(v(at->X + pad + x + lead, at->Y + pad + y), ww, 0, seg.Style, px, f.col(seg.Color), w.text);
    x += lead + ww;
    // Line height is measured on "Ag", so a line of short letters is as tall as any other line.
    lineH = std::max(lineH, f.textSize(seg.Style, px, "Ag").y);
    widest = std::max(widest, x);
  }
  y += lineH;
  // Only the measuring pass stores the widest line, which measure then reads back.
  if (!at) widest_ = widest;
  // The height includes padding at the top and bottom. For example, two lines of 17 px with
  // innerPadding 8 give 34 + 8 = 42.
  return y + 2 * pad;
}

Size RichText::measure(Frame& f, float width) {
  // The layout call stores widest_ for this width before it is read on the next line.
  float h = layout(f, width, nullptr);
  float pad = f.size("innerPadding") / 2;
  return {widest_ + 2 * pad, h};
}

void RichText::paint(Frame& f, Rect r) {
  // Painting reruns the same flow at the rect's width, so lines break as they were measured
  // whenever r.W matches the measured width.
  layout(f, r.W, &r);
}

void RichText::describe(Frame* f, base::Json& out) const {
  base::Json segs = base::Json::array();
  std::string all;
  for (const auto& s : segments_) {
    segs.push_back({{"text", s.Text},
                    {"bold", s.Style == TextStyle::Bold},
                    {"size", s.SizeName},
                    {"color", colorText(f, s.Color)},
                    {"color_name", s.Color.Name}});
    all += s.Text;
  }
  out["text"] = all;
  out["segments"] = segs;
}

// ---- Check

Check::Check(std::string label, std::function<void(bool)> onChanged)
    : label_(std::move(label)), onChanged_(std::move(onChanged)) {}

void Check::setChecked(bool on) {
  if (on == checked_) return;
  checked_ = on;
  refresh();
  // The handler may set the box again; each real change runs it once more.
  if (onChanged_) {
    // Runs a copy of the handler, so the call does not depend on onChanged_ staying the same while
    // it runs.
    auto fn = onChanged_;
    fn(on);
  }
}

Size Check::measure(Frame& f, float) {
  float px = f.size("text");
  float pad = f.size("innerPadding");
  ImVec2 s = f.textSize(TextStyle::Regular, px, label_);
  // The box is the text size plus four scaled pixels. The width is laid out as padding, box,
  // padding, label, padding.
  float box = px + 4 * f.scale();
  return {pad + box + pad + s.x + pad, std::max(box, s.y) + pad};
}

void Check::paint(Frame& f, Rect r) {
  float px = f.size("text");
  float pad = f.size("innerPadding");
  float box = px + 4 * f.scale();
  ImGui::SetCursorScreenPos(v(r.X, r.Y));
  // The invisible button covers the whole row, so a click on the label also toggles the box. Its
  // size is kept at one pixel or more in each direction because ImGui rejects a zero size. The
  // toggle itself waits until the frame is over.
  if (ImGui::InvisibleButton("##check", v(std::max(1.f, r.W), std::max(1.f, r.H))))
    afterFrame(f, this, [this] { setChecked(!checked_); });
  bool hovered = ImGui::IsItemHovered();
  if (hovered)
    f.dl()->AddRectFilled(v(r.X, r.Y), v(r.X + r.W, r.Y + r.H), f.col("hover"), f.size("inputRadius"));
  float by = r.Y + (r.H - box) / 2, bx = r.X + pad;
  float radius = 3 * f.scale();
  if (checked_) {
    f.dl()->AddRectFilled(v(bx, by), v(bx + box, by + box), f.col("primary"), radius);
    // The check mark's points are fractions of the box, drawn in the background colour on top of
    // the primary fill.
    ImVec2 pts[3] = {v(bx + box * 0.22f, by + box * 0.52f), v(bx + box * 0.42f, by + box * 0.72f),
                     v(bx + box * 0.78f, by + box * 0.30f)};
    f.dl()->AddPolyline(pts, 3, f.col("background"), 0, 2.f * f.scale());
  } else {
    f.dl()->AddRect(v(bx, by), v(bx + box, by + box), f.col("foreground"), radius, 0, 1.5f * f.scale());
  }
  ImVec2 s = f.textSize(TextStyle::Regular, px, label_);
  f.text(v(bx + box + pad, r.Y + (r.H - s.y) / 2), s.x, 0, TextStyle::Regular, px, f.col("foreground"),
         label_);
}

void Check::describe(Frame*, base::Json& out) const {
  out["text"] = label_;
  out["checked"] = checked_;
}

// ---- Select

Select::Select(std::vector<std::string> options, std::function<void(const std::string&)> onChanged)
    : options_(std::move(options)), onChanged_(std::move(onChanged)) {}

void Select::setSelected(const std::string& option) {
  if (option == selected_) return;
  // An option that is not in the list is ignored and runs no handler.
  if (std::find(options_.begin(), options_.end(), option) == options_.end()) return;
  selected_ = option;
  refresh();
  if (onChanged_) {
    auto fn = onChanged_;
    fn(option);
  }
}

Size Select::measure(Frame& f, float) {
  float px = f.size("text");
  float pad = f.size("innerPadding");
  float w = 0;
  for (const auto& o : options_) w = std::max(w, f.textSize(TextStyle::Regular, px, o).x);
  // The height is one text line plus padding, and the width adds that same height again as room
  // for the combo's square arrow.
  float h = f.textSize(TextStyle::Regular, px, "Ag").y + 2 * pad;
  return {w + 2 * pad + h, h};
}

void Select::paint(Frame& f, Rect r) {
  float px = f.size("text");
  float pad = f.size("innerPadding");
  for (const auto& o : options_) f.noteGlyphs(TextStyle::Regular, px, o);
  ImGui::PushFont(f.font(TextStyle::Regular, px));
  // The vertical frame padding centres the font's line within r.H.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, v(pad, (r.H - ImGui::GetFontSize()) / 2));
  ImGui::SetCursorScreenPos(v(r.X, r.Y));
  ImGui::SetNextItemWidth(r.W);
  const char* preview = selected_.empty() ? "" : selected_.c_str();
  // The list is cleared on every paint, so the rects describe only a list that was open in the
  // last paint.
  openRects_.clear();
  if (ImGui::BeginCombo("##select", preview)) {
    for (const auto& o : options_) {
      bool sel = o == selected_;
      // The option is captured by value, so the deferred call keeps its own copy of the text.
      if (ImGui::Selectable(o.c_str(), sel)) afterFrame(f, this, [this, o] { setSelected(o); });
      ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
      openRects_.push_back({a.x, a.y, b.x - a.x, b.y - a.y});
    }
    ImGui::EndCombo();
  }
  ImGui::PopStyleVar();
  ImGui::PopFont();
}

void Select::describe(Frame*, base::Json& out) const {
  out["selected"] = selected_;
  out["options"] = options_;
  // Where the open list drew each option, so that a test can click one.
  base::Json rects = base::Json::array();
  for (const auto& r : openRects_) rects.push_back({r.X, r.Y, r.W, r.H});
  out["open_options"] = rects;
}

// ---- Button

Button::Button(std::string label, std::function<void()> onTap)
    : label_(std::move(label)), onTap_(std::move(onTap)) {}

void Button::setText(std::string label) {
  if (label == label_) return;
  label_ = std::move(label);
  refresh();
}
void Button::setImportance(Importance i) {
  if (i == importance_) return;
  importance_ = i;
  refresh();
}
void Button::enable() {
  if (!disabled_) return;
  disabled_ = false;
  refresh();
}
void Button::disable() {
  if (disabled_) return;
  disabled_ = true;
  refresh();
}

Size Button::measure(Frame& f, float) {
  float px = f.size("text");
  float pad = f.size("innerPadding");
  ImVec2 s = f.textSize(TextStyle::Bold, px, label_);
  // Four paddings across give two on each side of the bold label.
  return {s.x + 4 * pad, s.y + 2 * pad};
}

void Button::paint(Frame& f, Rect r) {
  ImGui::SetCursorScreenPos(v(r.X, r.Y));
  bool pressed = ImGui::InvisibleButton("##button", v(std::max(1.f, r.W), std::max(1.f, r.H)));
  // A disabled button still creates the invisible button and so takes the click, but it shows no
  // hover or pressed state and runs no handler.
  bool hovered = !disabled_ && ImGui::IsItemHovered();
  bool held = !disabled_ && ImGui::IsItemActive();
  if (pressed && !disabled_ && onTap_)
    afterFrame(f, this, [this] {
      // The state is checked again when the deferred call runs, since the button may have been
      // disabled between the click and the end of the frame.
      if (!disabled_ && onTap_) onTap_();
    });
  float radius = f.size("inputRadius");
  ImVec2 a = v(r.X, r.Y), b = v(r.X + r.W, r.Y + r.H);
  Color textColor = f.color("foreground");
  if (disabled_) {
    f.dl()->AddRectFilled(a, b, f.col("disabledButton"), radius);
    textColor = f.color("disabled");
  } else if (importance_ == Importance::Medium) {
    // Medium shares its colour with high importance, so it is drawn as an outline to read apart.
    Color fill = held ? f.color("pressed") : hovered ? f.color("hover") : Color{0, 0, 0, 0};
    // An idle medium button is transparent inside, so its fill is skipped.
    if (fill.A) f.dl()->AddRectFilled(a, b, toU32(fill), radius);
    float bw = std::max(1.f, f.size("inputBorder"));
    // The stroke is inset by half its width so that it lies entirely inside r.
    f.dl()->AddRect(v(a.x + bw / 2, a.y + bw / 2), v(b.x - bw / 2, b.y - bw / 2), f.col("button"), radius, 0,
                    bw);
  } else {
    // Danger uses the error colour. Pressing darkens the fill by a quarter-opaque black, and
    // hovering lightens it with white.
    Color fill = f.color(importance_ == Importance::High ? "primary" : "error");
    if (held)
      fill = blend(fill, {0, 0, 0, 64});
    else if (hovered)
      fill = blend(fill, {255, 255, 255, 48});
    f.dl()->AddRectFilled(a, b, toU32(fill), radius);
    textColor = f.color("background");
  }
  float px = f.size("text");
  ImVec2 s = f.textSize(TextStyle::Bold, px, label_);
  f.text(v(r.X + (r.W - s.x) / 2, r.Y + (r.H - s.y) / 2), s.x, 0, TextStyle::Bold, px, toU32(textColor),
         label_);
}

void Button::describe(Frame* f, base::Json& out) const {
  out["text"] = label_;
  out["importance"] = importanceName(importance_);
  out["disabled"] = disabled_;
  if (f) {
    // The reported fill follows the same choice as paint. A medium button has no fill and reports
    // its outline instead.
    const char* fill = disabled_                           ? "disabledButton"
                       : importance_ == Importance::High   ? "primary"
                       : importance_ == Importance::Danger ? "error"
                                                           : "";
    out["fill"] = *fill ? formatColor(f->color(fill)) : "";
    out["outline"] = (!disabled_ && importance_ == Importance::Medium) ? formatColor(f->color("button")) : "";
  }
}

// ---- Entry

namespace {
// Holds the text of the paste in progress for pastedClipboard, the clipboard getter that replaces
// ImGui's own while Entry::paint runs its input call.
thread_local std::string pasteText;

// Grows the string that ImGui edits in place.
int resizeText(ImGuiInputTextCallbackData* data) {
  // ImGui asks for a resize when the text outgrows the buffer. The string is resized and its
  // storage handed back, since a resize may move it.
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    auto* s = static_cast<std::string*>(data->UserData);
    s->resize(data->BufTextLen);
    data->Buf = s->data();
  }
  return 0;
}

const char* pastedClipboard(void*) {
  return pasteText.c_str();
}
}  // namespace

// Reads the clipboard off the UI thread and posts the result back, where it waits in pendingPaste_
// for a later paint. A weak pointer lets an entry destroyed in the meantime drop the text. When a
// paste hook is set, the hook gets the text and the insert function and decides what goes in.
void Entry::startPaste() {
  App* app = App::current();
  if (!app) return;
  std::weak_ptr<Widget> weak = weak_from_this();
  auto insert = [weak](std::string text) {
    App::post([weak, text = std::move(text)]() mutable {
      auto self = std::static_pointer_cast<Entry>(weak.lock());
      // The focus went elsewhere meanwhile: the text would land where the user no longer is.
      if (!self || !self->focused_) return;
      self->pendingPaste_ = std::move(text);
      if (App* a = App::current()) a->requestFrame();
    });
  };
  app->clipboard().content([hook = pasteHook_, insert](std::string carried) {
    if (hook)
      hook(carried, insert);
    else
      insert(std::move(carried));
  });
}

Entry::Entry(bool multiLine) : multiLine_(multiLine) {
  // A multi-line entry starts at three rows and a single-line entry at one.
  minRows_ = multiLine ? 3 : 1;
}

void Entry::setText(std::string text) {
  if (text == text_) return;
  text_ = std::move(text);
  // An entry being edited keeps ImGui's own buffer; drop its focus so the new text shows. Only its
  // own: another widget being typed into keeps its focus.
  if (ImGui::GetCurrentContext() && editId_ != 0 && ImGui::GetActiveID() == editId_) ImGui::ClearActiveID();
  refresh();
  // This handler runs at once, unlike edits typed into the field, whose handler runs after the
  // frame.
  if (onChanged_) {
    auto fn = onChanged_;
    fn(text_);
  }
}
void Entry::setPlaceholder(std::string text) {
  placeholder_ = std::move(text);
  refresh();
}
void Entry::setMinRows(int rows) {
  // The row count is kept at one or more.
  minRows_ = std::max(1, rows);
  refresh();
}
void Entry::setWrap(bool wrap) {
  wrap_ = wrap;
}
void Entry::focus() {
  wantFocus_ = true;
  // Taken at the next draw, which must come even for an entry not drawn yet.
  if (App* app = App::current()) app->requestFrame();
}

Size Entry::measure(Frame& f, float width) {
  float px = f.size("text");
  float pad = f.size("innerPadding");
  float line = f.textSize(TextStyle::Regular, px, "Ag").y;
  // A multi-line entry is minRows lines plus a quarter line of slack. For example, 3 rows of 17 px
  // with padding 8 give 51 + 4.25 + 16 = 71.25.
  float h = (multiLine_ ? minRows_ * line + line * 0.25f : line) + 2 * pad;
  // The width is the placeholder's width, but never more than the width offered and never less
  // than four paddings.
  float w = std::min(width, f.textSize(TextStyle::Regular, px, placeholder_).x + 2 * pad);
  return {std::max(w, 4 * pad), h};
}

void Entry::paint(Frame& f, Rect r) {
  float px = f.size("text");
  float pad = f.size("innerPadding");
  f.noteGlyphs(TextStyle::Regular, px, text_);
  f.noteGlyphs(TextStyle::Regular, px, placeholder_);
  ImGuiIO& io = ImGui::GetIO();
  ImGui::PushFont(f.font(TextStyle::Regular, px));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, v(pad, pad));
  ImGui::SetCursorScreenPos(v(r.X, r.Y));
  if (wantFocus_) {
    ImGui::SetKeyboardFocusHere();
    wantFocus_ = false;
    // ImGui makes the entry active in the frame after the one that asks.
    f.app().requestFrame();
  }
  // This is the same id that InputTextEx derives from its label below, so the active check here
  // matches the field drawn in this frame.
  const ImGuiID id = ImGui::GetID(multiLine_ ? "##multi" : "##line");
  editId_ = id;
  const bool active = ImGui::GetActiveID() == id;
  // A paste starts only for Ctrl+V or Shift+Insert with no other modifier held.
  const bool shortcut = io.KeyCtrl && !io.KeyShift && !io.KeyAlt && !io.KeySuper;
  const bool shiftOnly = io.KeyShift && !io.KeyCtrl && !io.KeyAlt && !io.KeySuper;
  const int vKey = ImGui::GetKeyIndex(ImGuiKey_V);
  // ImGui pastes nothing at the press itself (the app gives it no clipboard text); the read goes
  // off the UI thread and its text comes in at a later frame as if the shortcut came again.
  if (active && ((shortcut && ImGui::IsKeyPressed(vKey)) ||
                 (shiftOnly && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Insert)))))
    startPaste();
  // The shortcut made up for the paste would turn keys typed in the same frame into shortcuts
  // too: the paste waits for a frame without them.
  bool typing = !io.InputQueueCharacters.empty();
  // A key pressed in this very frame has a down duration of exactly 0.
  for (float d : io.KeysDownDuration) typing = typing || d == 0;
  // vKey must be a valid index, because it indexes KeysDownDuration below.
  const bool paste = active && pendingPaste_ && vKey >= 0 && !typing;
  struct Keys {
    ImGuiKeyModFlags mods;
    bool ctrl, shift, alt, super;
    float v;
  };
  // Saves the real modifier and V-key state, which is restored after the input call so that only
  // this field sees the faked shortcut.
  const Keys saved{io.KeyMods, io.KeyCtrl,  io.KeyShift,
                   io.KeyAlt,  io.KeySuper, paste ? io.KeysDownDuration[vKey] : 0};
  auto savedGet = io.GetClipboardTextFn;
  if (paste) {
    // The text moves into the buffer that the replacement clipboard getter returns. ImGui then
    // sees a fresh Ctrl+V and pastes the text as usual.
    pasteText = std::move(*pendingPaste_);
    pendingPaste_.reset();
    io.GetClipboardTextFn = pastedClipboard;
    io.KeyMods = ImGuiKeyModFlags_Ctrl;
    io.KeyCtrl = true;
    io.KeyShift = io.KeyAlt = io.KeySuper = false;
    // A duration of 0 marks V as pressed in this frame.
    io.KeysDownDuration[vKey] = 0;
  } else if (pendingPaste_ && active) {
    // The field is active but keys are being typed in this frame, so the text is kept and another
    // frame is requested to try again.
    f.app().requestFrame();
  } else {
    // The field is not active, so the pending text is dropped, just as the focus check drops it
    // when it arrives.
    pendingPaste_.reset();
  }
  std::string before = text_;
  // ImGui's own hint, which it draws inside the field for one line and for many alike.
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, f.col("placeholder"));
  ImGuiInputTextFlags flags = ImGuiInputTextFlags_CallbackResize;
  if (multiLine_)
    flags |= ImGuiInputTextFlags_Multiline;
  else
    flags |= ImGuiInputTextFlags_EnterReturnsTrue;
  const char* hint = placeholder_.empty() ? nullptr : placeholder_.c_str();
  bool submitted = ImGui::InputTextEx(
      multiLine_ ? "##multi" : "##line", hint, const_cast<char*>(text_.c_str()),
      static_cast<int>(text_.capacity()) + 1, v(r.W, multiLine_ ? r.H : 0), flags, resizeText, &text_);
  // Enter in a multi-line field adds a newline, so it never counts as a submit.
  if (multiLine_) submitted = false;
  ImGui::PopStyleColor();
  if (paste) {
    io.GetClipboardTextFn = savedGet;
    io.KeyMods = saved.mods;
    io.KeyCtrl = saved.ctrl, io.KeyShift = saved.shift, io.KeyAlt = saved.alt, io.KeySuper = saved.super;
    io.KeysDownDuration[vKey] = saved.v;
  }
  // focused_ is read by startPaste's posted insert and by the test dump.
  focused_ = ImGui::GetActiveID() == id;
  ImGui::PopStyleVar();
  ImGui::PopFont();
  // The handlers run after the frame and receive the text as it stands at that moment.
  if (text_ != before && onChanged_) afterFrame(f, this, [this] { onChanged_(text_); });
  if (submitted && onSubmitted_) afterFrame(f, this, [this] { onSubmitted_(text_); });
}

void Entry::describe(Frame*, base::Json& out) const {
  out["text"] = text_;
  out["placeholder"] = placeholder_;
  out["multiline"] = multiLine_;
  out["min_rows"] = minRows_;
  out["focused"] = focused_;
}

// ---- Card

Card::Card(std::string title, std::string subtitle, WidgetPtr content)
    : title_(std::move(title)), subtitle_(std::move(subtitle)), content_(std::move(content)) {}

void Card::setContent(WidgetPtr content) {
  content_ = std::move(content);
  refresh();
}

float Card::headerHeight(Frame& f, float width) {
  float h = 0;
  if (!title_.empty()) h += f.textSize(TextStyle::Bold, f.size("subHeadingText"), title_, width).y;
  if (!subtitle_.empty()) h += f.textSize(TextStyle::Regular, f.size("text"), subtitle_, width).y;
  // A non-empty header adds one padding below it; with no title and no subtitle the header height
  // is 0.
  return h > 0 ? h + f.size("padding") : 0;
}

Size Card::measure(Frame& f, float width) {
  // The card's padding is twice the inner padding.
  float pad = f.size("innerPadding") * 2;
  float inner = width - 2 * pad;
  // Hidden content measures as zero.
  Size c = content_ ? content_->measureVisible(f, inner) : Size{};
  return {c.W + 2 * pad, c.H + headerHeight(f, inner) + 2 * pad};
}

void Card::paint(Frame& f, Rect r) {
  float pad = f.size("innerPadding") * 2;
  f.dl()->AddRectFilled(v(r.X, r.Y), v(r.X + r.W, r.Y + r.H), f.col("menuBackground"), f.size("inputRadius"));
  float inner = r.W - 2 * pad;
  float y = r.Y + pad;
  if (!title_.empty()) {
    float px = f.size("subHeadingText");
    f.text(v(r.X + pad, y), inner, 0, TextStyle::Bold, px, f.col("foreground"), title_, inner);
    y += f.textSize(TextStyle::Bold, px, title_, inner).y;
  }
  if (!subtitle_.empty()) {
    float px = f.size("text");
    f.text(v(r.X + pad, y), inner, 0, TextStyle::Regular, px, f.col("foreground"), subtitle_, inner);
    y += f.textSize(TextStyle::Regular, px, subtitle_, inner).y;
  }
  // The gap below the header is added only when something was drawn above it.
  if (y > r.Y + pad) y += f.size("padding");
  // The content gets whatever height the card has left below the header.
  if (content_) content_->draw(f, {r.X + pad, y, inner, r.Y + r.H - pad - y});
}

void Card::forEachChild(const std::function<void(Widget&)>& fn) {
  if (content_) fn(*content_);
}

void Card::describe(Frame*, base::Json& out) const {
  out["title"] = title_;
  out["subtitle"] = subtitle_;
}

// ---- ProgressBar

void ProgressBar::setRange(double min, double max) {
  if (min == min_ && max == max_) return;
  min_ = min, max_ = max;
  refresh();
}
void ProgressBar::setValue(double value) {
  if (value == value_) return;
  value_ = value;
  refresh();
}

Size ProgressBar::measure(Frame& f, float) {
  // The bar has a minimum width of 40 units and is one text line plus padding high.
  return {f.px(40), f.textSize(TextStyle::Regular, f.size("text"), "Ag").y + f.size("innerPadding")};
}

void ProgressBar::paint(Frame& f, Rect r) {
  float radius = f.size("inputRadius");
  f.dl()->AddRectFilled(v(r.X, r.Y), v(r.X + r.W, r.Y + r.H), f.col("inputBackground"), radius);
  double span = max_ - min_;
  // Takes the value's fraction of the range, clamped to 0..1: a value of 75 in 50..150 fills a
  // quarter. An empty or reversed range fills nothing.
  double frac = span > 0 ? std::clamp((value_ - min_) / span, 0.0, 1.0) : 0;
  if (frac > 0)
    f.dl()->AddRectFilled(v(r.X, r.Y), v(r.X + float(r.W * frac), r.Y + r.H), f.col("primary"), radius);
}

void ProgressBar::describe(Frame*, base::Json& out) const {
  out["value"] = value_;
  out["min"] = min_;
  out["max"] = max_;
}

// ---- Separator

Size Separator::measure(Frame& f, float) {
  // The separator is at least one pixel thick.
  float s = std::max(1.f, f.size("separator"));
  return {s, s};
}

void Separator::paint(Frame& f, Rect r) {
  f.dl()->AddRectFilled(v(r.X, r.Y), v(r.X + r.W, r.Y + r.H), f.col("separator"));
}

// ---- Rectangle and Circle

Rectangle::Rectangle(ColorRef fill) : fill_(std::move(fill)) {}
void Rectangle::setFill(ColorRef c) {
  if (c == fill_) return;
  fill_ = std::move(c);
  refresh();
}
void Rectangle::setStroke(ColorRef c, float widthUnits) {
  if (c == stroke_ && widthUnits == strokeW_) return;
  stroke_ = std::move(c), strokeW_ = widthUnits;
  refresh();
}
void Rectangle::setRadius(float units) {
  if (units == radius_) return;
  radius_ = units;
  refresh();
}
void Rectangle::setMinSize(Size units) {
  min_ = units;
  refresh();
}
Size Rectangle::measure(Frame& f, float) {
  return {f.px(min_.W), f.px(min_.H)};
}

void Rectangle::paint(Frame& f, Rect r) {
  // The radius is capped at half the shorter side, so opposite corners never overlap.
  float rad = std::min(f.px(radius_), std::min(r.W, r.H) / 2);
  f.dl()->AddRectFilled(v(r.X, r.Y), v(r.X + r.W, r.Y + r.H), f.col(fill_), rad);
  if (strokeW_ > 0) {
    float w = f.px(strokeW_);
    // The stroke is inset by half its width so that it stays inside r.
    f.dl()->AddRect(v(r.X + w / 2, r.Y + w / 2), v(r.X + r.W - w / 2, r.Y + r.H - w / 2), f.col(stroke_), rad,
                    0, w);
  }
}

void Rectangle::describe(Frame* f, base::Json& out) const {
  out["fill"] = colorText(f, fill_);
  out["stroke"] = colorText(f, stroke_);
  out["stroke_width"] = strokeW_;
  out["radius"] = radius_;
}

Circle::Circle(ColorRef fill) : fill_(std::move(fill)) {}
void Circle::setFill(ColorRef c) {
  if (c == fill_) return;
  fill_ = std::move(c);
  refresh();
}
void Circle::setStroke(ColorRef c, float widthUnits) {
  if (c == stroke_ && widthUnits == strokeW_) return;
  stroke_ = std::move(c), strokeW_ = widthUnits;
  refresh();
}
void Circle::setMinSize(Size units) {
  min_ = units;
  refresh();
}
Size Circle::measure(Frame& f, float) {
  return {f.px(min_.W), f.px(min_.H)};
}

void Circle::paint(Frame& f, Rect r) {
  ImVec2 c = v(r.X + r.W / 2, r.Y + r.H / 2);
  // This is the largest circle that fits in the rect, centred in it.
  float rad = std::min(r.W, r.H) / 2;
  f.dl()->AddCircleFilled(c, rad, f.col(fill_), 0);
  // The stroke is centred half its width inside the edge, so it stays within the fill.
  if (strokeW_ > 0) f.dl()->AddCircle(c, rad - f.px(strokeW_) / 2, f.col(stroke_), 0, f.px(strokeW_));
}

void Circle::describe(Frame* f, base::Json& out) const {
  out["fill"] = colorText(f, fill_);
  out["stroke"] = colorText(f, stroke_);
}

// ---- Image

// One texture per picture, shared by every image that shows it (the logo stands in three places).
struct ImageTexture {
  GLuint id = 0;
  int w = 0, h = 0;
  ~ImageTexture() {
    // The texture is deleted only while an App is current; otherwise the id is left untouched.
    if (id && App::current()) glDeleteTextures(1, &id);
  }
};

namespace {

// UI thread only, like the widgets.
std::map<std::pair<std::string, size_t>, std::weak_ptr<ImageTexture>>& imageTextures() {
  // The map holds weak pointers only, so a texture is freed when the last Image showing it lets
  // go.
  static std::map<std::pair<std::string, size_t>, std::weak_ptr<ImageTexture>> m;
  return m;
}

std::shared_ptr<ImageTexture> uploadImage(const Resource& png) {
  auto img = decodePNG(png.Bytes);
  // Gives null when the bytes do not decode, and the image then paints nothing.
  if (!img) return nullptr;
  auto t = std::make_shared<ImageTexture>();
  t->id = newTexture(img->Width, img->Height, GL_RGBA, img->Pixels.data());
  t->w = img->Width, t->h = img->Height;
  return t;
}

}  // namespace

Image::Image(Resource png) : png_(std::move(png)) {}
Image::~Image() {
  release();
}

void Image::release() {
  texture_.reset();
  // Clearing tried_ makes the next paint look the texture up again.
  tried_ = false;
}

void Image::setResource(Resource png) {
  release();
  png_ = std::move(png);
  refresh();
}
void Image::setMinSize(Size units) {
  min_ = units;
  refresh();
}
Size Image::measure(Frame& f, float) {
  return {f.px(min_.W), f.px(min_.H)};
}

void Image::paint(Frame& f, Rect r) {
  // The lookup and the upload happen once, on the first paint after construction or a release.
  if (!tried_) {
    tried_ = true;
    // The key holds the bytes' hash, so two pictures that share a name never share a texture.
    const std::pair<std::string, size_t> key{png_.Name, std::hash<std::string>{}(png_.Bytes)};
    // operator[] inserts an empty entry for a new key. An expired or empty entry is filled by
    // uploading, and a failed upload leaves it null for the next image to try again.
    auto& known = imageTextures()[key];
    texture_ = known.lock();
    if (!texture_) known = texture_ = uploadImage(png_);
  }
  // Nothing is drawn while the texture is missing or either size is empty.
  if (!texture_ || texture_->w <= 0 || texture_->h <= 0 || r.W <= 0 || r.H <= 0) return;
  // Scales the image to fit inside r with its aspect ratio kept, then centres it. For example, a
  // 100×50 image in a 300×300 rect scales by 3 to 300×150 and sits 75 pixels from the top.
  float k = std::min(r.W / texture_->w, r.H / texture_->h);
  float dw = texture_->w * k, dh = texture_->h * k;
  ImVec2 a = v(r.X + (r.W - dw) / 2, r.Y + (r.H - dh) / 2);
  f.dl()->AddImage(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(texture_->id)), a,
                   v(a.x + dw, a.y + dh));
}

void Image::describe(Frame*, base::Json& out) const {
  out["resource"] = png_.Name;
  out["loaded"] = texture_ != nullptr;
}

}  // namespace tolvo::toolkit
