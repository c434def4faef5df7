// What a widget sees while it measures and draws: theme, scale, fonts and the draw list.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <string_view>

#include "toolkit/theme.h"
#include "toolkit/widget.h"

namespace tolvo::toolkit {

class App;

class Frame {
 public:
  Frame(App& app, float scale, Variant variant, const Theme& theme, ImDrawList* dl)
      : app_(app), scale_(scale), variant_(variant), theme_(theme), dl_(dl) {}

  // The number of the frame being drawn (or, when dumping, of the last one drawn).
  uint64_t frameNo = 0;

  App& app() { return app_; }
  const Theme& theme() const { return theme_; }
  ImDrawList* dl() { return dl_; }
  void setDrawList(ImDrawList* dl) { dl_ = dl; }
  float scale() const { return scale_; }
  float px(float units) const { return units * scale_; }
  // A theme size in pixels.
  float size(std::string_view name) const { return theme_.size(name) * scale_; }
  Color color(const ColorRef& c) const;
  ImU32 col(const ColorRef& c) const;
  ImFont* font(TextStyle style, float px);
  // Runs fn after this frame is drawn, so that handlers never change the tree mid-frame.
  void later(std::function<void()> fn);

  ImVec2 textSize(TextStyle style, float px, std::string_view text, float wrap = 0);
  // Draws text with its own line breaks (and word wrap when wrap > 0), each line aligned in width w.
  void text(ImVec2 pos, float w, int align, TextStyle style, float px, ImU32 col, std::string_view text,
            float wrap = 0);
  // Lets the atlas gain the characters of a text that ImGui draws itself (an entry, a select).
  void noteGlyphs(TextStyle style, float px, std::string_view text);

 private:
  App& app_;
  float scale_;
  Variant variant_;
  const Theme& theme_;
  ImDrawList* dl_;
};

inline ImU32 toU32(Color c) {
  return IM_COL32(c.R, c.G, c.B, c.A);
}

}  // namespace tolvo::toolkit
