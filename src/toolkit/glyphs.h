// The glyphs beyond the baked ranges: characters the embedded faces have but the atlas was not baked
// with, characters that only a font of the machine has (found through fontconfig), and colour emoji
// from the machine's emoji font. Everything is looked up on first need, so a window whose texts the
// baked ranges cover never loads a font of the machine. UI thread only.
#pragma once

#include <imgui.h>

#include <memory>
#include <string>
#include <vector>

#include "toolkit/theme.h"

namespace tolvo::toolkit {

// A picture that a line of text draws in place of glyphs: a colour emoji, or a glyph the atlas
// cannot hold (its 16-bit characters end at U+FFFF), which is tinted with the text's colour.
struct InlineImage {
  unsigned Texture = 0;
  bool Colour = false;
  // Where it is drawn, from the pen at the top of the line, in pixels.
  float X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
  float Advance = 0;
};

// A glyph drawn for the atlas from a face the atlas's baker does not read.
struct RenderedGlyph {
  ImWchar Char = 0;
  int W = 0, H = 0;
  // From the pen on the baseline; Y grows downwards.
  float OffX = 0, OffY = 0;
  float Advance = 0;
  std::vector<unsigned char> Alpha;
};

class Glyphs {
 public:
  explicit Glyphs(std::shared_ptr<const Theme> theme);
  ~Glyphs();
  Glyphs(const Glyphs&) = delete;
  Glyphs& operator=(const Glyphs&) = delete;

  void setTheme(std::shared_ptr<const Theme> theme);

  // A character the atlas lacks: the next bake adds it when some face has it; asked once each.
  void want(ImWchar c);
  // True once after want() found a new character, so that the atlas is baked again.
  bool takeAtlasChange();
  // For the atlas's face of style at px: the wanted characters its embedded font has (for the baker)
  // and, drawn here, those only another face has.
  void extrasFor(TextStyle style, int px, std::vector<ImWchar>& baked, std::vector<RenderedGlyph>& drawn);

  // Whether the machine's colour emoji font has a glyph for c.
  bool hasEmoji(char32_t c);
  // The colour picture of an emoji sequence (a flag pair, a base with its modifiers, a ZWJ
  // sequence) px high; null without an emoji font.
  const InlineImage* emoji(const std::u32string& seq, int px);
  // A glyph of a character beyond the BMP from the first face that has it, px being the atlas
  // face's size and ascent its baseline; null when no face has it.
  const InlineImage* glyphImage(TextStyle style, char32_t c, int px, float ascent);
  // Between frames: lets go of the pictures once there are many, so that hostile names cannot
  // grow them without bound (the next frame draws again what it shows).
  void trim();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace tolvo::toolkit
