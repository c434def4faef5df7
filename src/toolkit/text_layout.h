// Text as the toolkit measures, wraps and draws it: UTF-8 (valid or not) split into glyphs of the
// atlas and inline pictures (colour emoji, characters beyond the atlas's 16-bit range), each
// picture one unit that no wrap cuts.
#pragma once

#include <imgui.h>

#include <string_view>
#include <vector>

#include "toolkit/glyphs.h"
#include "toolkit/theme.h"

namespace tolvo::toolkit {

struct TextUnit {
  ImWchar Glyph = 0;  // a glyph of the atlas, when Image is null
  const InlineImage* Image = nullptr;
  float Advance = 0;
  bool Space = false;  // a place to wrap; dropped where a wrap falls
  bool Break = false;  // a line break of the text's own
};

struct TextLine {
  size_t Begin = 0, End = 0;  // into Units
  float Width = 0;
};

struct TextLayout {
  std::vector<TextUnit> Units;
  std::vector<TextLine> Lines;
  float Width = 0;  // of the widest line
  float LineHeight = 0;
  float height() const { return float(Lines.size()) * LineHeight; }
};

// Lays text out in font at px, wrapping at spaces (and inside a word only when it alone is wider)
// when wrap > 0. Characters the atlas lacks are asked of glyphs for the next bake and drawn as the
// font's fallback meanwhile; invalid bytes and stray controls are drawn as the fallback too.
TextLayout layoutText(Glyphs& glyphs, TextStyle style, ImFont* font, float px, std::string_view text,
                      float wrap = 0);

// Draws the lines from pos down, each aligned (0 leading, 1 centred, 2 trailing) within w.
void drawText(ImDrawList* dl, ImFont* font, const TextLayout& layout, ImVec2 pos, float w, int align,
              ImU32 col);

}  // namespace tolvo::toolkit
