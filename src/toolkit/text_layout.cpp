/*
 * Turns UTF-8 into units and lines and draws them with ImGui. decode yields code points, one
 * kInvalid per broken sequence. layoutText maps each code point to an atlas glyph, a space, a line
 * break, or an InlineImage from glyphs (emoji sequences, flags, keycaps, code points above the
 * BMP), dropping invisible format characters, and then splits the units into lines at spaces or,
 * for over-wide words, between units. drawText walks only the units inside each line's range, so
 * breaks and spaces dropped at a wrap are never drawn.
 */
#include "toolkit/text_layout.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

namespace tolvo::toolkit {

namespace {

// Above U+10FFFF, so no valid sequence decodes to it.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// The code points of s; each invalid sequence (as far as it could still have been valid) is one
// kInvalid, and the byte that broke it starts anew, so nothing after it is lost.
std::vector<char32_t> decode(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    int need = 0;
    char32_t cp = 0;
    // The allowed range of the first continuation byte only; lead bytes E0, ED, F0 and F4 narrow
    // it to keep out overlongs, surrogates and values past U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2, cp = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;  // overlong
      if (b == 0xED) hi = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3, cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;  // overlong
      if (b == 0xF4) hi = 0x8F;  // past U+10FFFF
    } else {
      // Lone continuation bytes, C0, C1, and F5 and above never start a sequence.
      out.push_back(kInvalid);
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool ok = true;
    // On failure the loop breaks before ++j, so j stays on the byte that broke it.
    for (int k = 0; k < need; ++k, ++j) {
      if (j >= s.size()) {
        ok = false;
        break;
      }
      const auto c = static_cast<unsigned char>(s[j]);
      if (c < lo || c > hi) {
        ok = false;
        break;
      }
      lo = 0x80, hi = 0xBF;
      // For E2 82 AC: 2, then 2<<6|2 = 0x82, then 0x82<<6|0x2C = 0x20AC.
      cp = cp << 6 | (c & 0x3F);
    }
    out.push_back(ok ? cp : kInvalid);
    // With E2 82 41 the check fails at 41, so one kInvalid is pushed and decoding restarts at 41,
    // giving 'A'.
    i = j;
  }
  return out;
}

// Format characters that draw nothing: joiners, direction marks, selectors, tags.
bool isIgnorable(char32_t c) {
  return c == 0x00AD || c == 0x034F || c == 0x061C || (c >= 0x180B && c <= 0x180F) ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
         (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF || (c >= 0xE0000 && c <= 0xE0FFF);
}

bool isRegional(char32_t c) {
  return c >= 0x1F1E6 && c <= 0x1F1FF;
}

bool isSkinTone(char32_t c) {
  return c >= 0x1F3FB && c <= 0x1F3FF;
}

bool isKeycapBase(char32_t c) {
  return (c >= '0' && c <= '9') || c == '#' || c == '*';
}

// Characters of the BMP shown as emoji even without a selector after them.
bool isEmojiPresentation(char32_t c) {
  static constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x231A, 0x231B}, {0x23E9, 0x23EC}, {0x23F0, 0x23F0}, {0x23F3, 0x23F3}, {0x25FD, 0x25FE},
      {0x2614, 0x2615}, {0x2648, 0x2653}, {0x267F, 0x267F}, {0x2693, 0x2693}, {0x26A1, 0x26A1},
      {0x26AA, 0x26AB}, {0x26BD, 0x26BE}, {0x26C4, 0x26C5}, {0x26CE, 0x26CE}, {0x26D4, 0x26D4},
      {0x26EA, 0x26EA}, {0x26F2, 0x26F3}, {0x26F5, 0x26F5}, {0x26FA, 0x26FA}, {0x26FD, 0x26FD},
      {0x2705, 0x2705}, {0x270A, 0x270B}, {0x2728, 0x2728}, {0x274C, 0x274C}, {0x274E, 0x274E},
      {0x2753, 0x2755}, {0x2757, 0x2757}, {0x2795, 0x2797}, {0x27B0, 0x27B0}, {0x27BF, 0x27BF},
      {0x2B1B, 0x2B1C}, {0x2B50, 0x2B50}, {0x2B55, 0x2B55}};
  // A linear scan of the inclusive ranges.
  for (auto [a, b] : kRanges)
    if (c >= a && c <= b) return true;
  return false;
}

void addLine(TextLayout& l, size_t begin, size_t end, float width) {
  l.Lines.push_back({begin, end, width});
  // Keeps Width as the widest line so far.
  l.Width = std::max(l.Width, width);
}

}  // namespace

TextLayout layoutText(Glyphs& glyphs, TextStyle style, ImFont* font, float px, std::string_view text,
                      float wrap) {
  TextLayout l;
  l.LineHeight = px;
  // Scales the font's baked metrics to px; a font baked at 16 and drawn at 24 gives 1.5.
  const float k = px / font->FontSize;
  // Pictures are asked for at a whole pixel size of at least 1.
  const int ipx = std::max(1, int(std::lround(px)));
  const std::vector<char32_t> cps = decode(text);
  const size_t n = cps.size();
  // Reading past the end gives 0, so the lookahead at i+1 and i+2 needs no bounds check.
  auto at = [&](size_t i) { return i < n ? cps[i] : char32_t(0); };
  auto& units = l.Units;
  units.reserve(n);

  auto glyph = [&](ImWchar c, bool space = false) {
    // A missing glyph is requested for the next bake, and the unit is still pushed with the
    // advance the font reports.
    if (!font->FindGlyphNoFallback(c)) glyphs.want(c);
    units.push_back({c, nullptr, font->GetCharAdvance(c) * k, space, false});
  };
  auto mark = [&] { glyph(font->FallbackChar); };
  auto image = [&](const InlineImage* img) { units.push_back({0, img, img->Advance, false, false}); };

  for (size_t i = 0; i < n; ++i) {
    const char32_t c = cps[i], next = at(i + 1);
    if (c == kInvalid || (c >= 0xFFF0 && c <= 0xFFFF)) {
      // The specials (U+FFFD among them) all stand for something that cannot be shown; baked,
      // they would stretch every face's lookup tables to 64K entries.
      mark();
    } else if (c == '\n') {
      // A break unit has no width; the line pass ends a line there.
      units.push_back({0, nullptr, 0, false, true});
    } else if (c == '\r' || isIgnorable(c)) {
      // No unit at all, so these take no width and offer no place to wrap.
      continue;
    } else if (c == ' ' || c == '\t') {
      // Tabs count as spaces here: a place to wrap, with their glyph's advance.
      glyph(ImWchar(c), true);
    } else if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
      // C0 and C1 controls.
      mark();
    } else if (isRegional(c)) {
      // A flag is a pair; without a picture for it, its letters ("NL") say the same.
      const bool pair = isRegional(next);
      const InlineImage* img = pair ? glyphs.emoji({c, next}, ipx) : nullptr;
      if (img) {
        image(img);
      } else {
        // A lone regional indicator, or a pair without a picture, shows as letters: 0x1F1F3 gives
        // 'A' + 13 = 'N'.
        glyph(ImWchar('A' + (c - 0x1F1E6)));
        if (pair) glyph(ImWchar('A' + (next - 0x1F1E6)));
      }
      // The second indicator of a pair is consumed.
      if (pair) ++i;
    } else if (isKeycapBase(c) && (next == 0x20E3 || (next == 0xFE0F && at(i + 2) == 0x20E3))) {
      std::u32string seq{c, next};
      if (next == 0xFE0F) seq += char32_t(0x20E3);
      // Without any keycap picture, only the base character is shown and the marks after it are
      // swallowed.
      const InlineImage* img = glyphs.hasEmoji(0x20E3) ? glyphs.emoji(seq, ipx) : nullptr;
      if (img)
        image(img);
      else
        glyph(ImWchar(c));
      // Skips the rest of the sequence: for "1", FE0F, 20E3 the sequence has 3 code points and i
      // moves on 2.
      i += seq.size() - 1;
    } else {
      // FE0E asks for text presentation, which rules the picture out.
      const bool candidate = c >= 0x80 && next != 0xFE0E &&
                             ((c >= 0x1F000 && c <= 0x1FAFF) || isEmojiPresentation(c) || next == 0xFE0F);
      if (candidate && glyphs.hasEmoji(c)) {
        std::u32string seq{c};
        size_t j = i + 1;
        while (j < n) {
          const char32_t m = cps[j];
          // Variation selector, skin tone, keycap mark and tag characters extend the sequence.
          if (m == 0xFE0F || isSkinTone(m) || m == 0x20E3 || (m >= 0xE0020 && m <= 0xE007F)) {
            seq += m, ++j;
          } else if (m == 0x200D && j + 1 < n && cps[j + 1] != kInvalid && glyphs.hasEmoji(cps[j + 1])) {
            seq += m, seq += cps[j + 1], j += 2;
          } else {
            break;
          }
        }
        if (const InlineImage* img = glyphs.emoji(seq, ipx)) {
          image(img);
          // i lands on the last code point taken; the loop's ++i moves past it.
          i = j - 1;
          continue;
        }
      }
      // Without a picture the code point falls back: BMP characters go to the atlas, later ones
      // are asked of glyphs as a picture, and failing that the fallback is drawn.
      if (c <= 0xFFFF) {
        glyph(ImWchar(c));
      } else if (const InlineImage* img = glyphs.glyphImage(style, c, ipx, font->Ascent * k)) {
        image(img);
      } else {
        mark();
      }
    }
  }

  // Lines: a word that does not fit after the spaces before it goes to the next line, the spaces
  // dropped; a word wider than a whole line is cut between units.
  size_t begin = 0, i = 0;
  // Width of the current line so far.
  float x = 0;
  const size_t count = units.size();
  // Sums the advances from from up to the next space or break and returns where the word ends.
  auto wordEnd = [&](size_t from, float& width) {
    width = 0;
    while (from < count && !units[from].Space && !units[from].Break) width += units[from++].Advance;
    return from;
  };
  while (i < count) {
    if (units[i].Break) {
      addLine(l, begin, i, x);
      // The break unit belongs to neither line.
      begin = ++i, x = 0;
      continue;
    }
    if (units[i].Space) {
      const size_t spaces = i;
      float sw = 0;
      while (i < count && units[i].Space) sw += units[i++].Advance;
      float ww = 0;
      const size_t end = wordEnd(i, ww);
      // A wrap here needs a word after the spaces and a non-empty line: with wrap 100, x 80,
      // spaces 5 and a word of 30, 115 > 100, so the line ends before the spaces, which no line
      // then contains.
      if (wrap > 0 && end > i && x > 0 && x + sw + ww > wrap) {
        addLine(l, begin, spaces, x);
        begin = i, x = 0;
      } else {
        // Spaces at the end of the text or before a break stay on the line.
        x += sw;
      }
      continue;
    }
    float ww = 0;
    const size_t end = wordEnd(i, ww);
    // Catches a word after spaces that began the line, where the check above needs x > 0.
    if (wrap > 0 && x > 0 && x + ww > wrap) {
      addLine(l, begin, i, x);
      begin = i, x = 0;
    }
    // An over-wide word is cut before each unit that would overflow a non-empty line; a single
    // unit wider than wrap still gets a line of its own.
    if (wrap > 0 && ww > wrap) {
      for (; i < end; ++i) {
        if (x > 0 && x + units[i].Advance > wrap) {
          addLine(l, begin, i, x);
          begin = i, x = 0;
        }
        x += units[i].Advance;
      }
    } else {
      x += ww;
      i = end;
    }
  }
  // The last line is always added, so empty text gives one empty line, and a text ending in a
  // break ends with an empty line.
  addLine(l, begin, count, x);
  return l;
}

void drawText(ImDrawList* dl, ImFont* font, const TextLayout& l, ImVec2 pos, float w, int align, ImU32 col) {
  // A fully transparent colour draws nothing.
  if ((col & IM_COL32_A_MASK) == 0) return;
  const float k = l.LineHeight / font->FontSize;
  // Colour pictures keep the text's alpha but not its tint; monochrome ones take col.
  const ImU32 untinted = (col & IM_COL32_A_MASK) | IM_COL32(255, 255, 255, 0);
  // The glyph quads below use the current texture, so the atlas is pushed; AddImage sets its own
  // texture for each picture.
  dl->PushTextureID(font->ContainerAtlas->TexID);
  float y = std::floor(pos.y);
  for (const TextLine& line : l.Lines) {
    // Floored to whole pixels; with w 200 and a line of 120, centring shifts it 40 and trailing
    // alignment shifts it 80.
    float x = std::floor(pos.x + (align == 1 ? (w - line.Width) / 2 : align == 2 ? w - line.Width : 0));
    for (size_t i = line.Begin; i < line.End; ++i) {
      const TextUnit& u = l.Units[i];
      if (u.Image) {
        const InlineImage& m = *u.Image;
        dl->AddImage(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(m.Texture)),
                     ImVec2(x + m.X0, y + m.Y0), ImVec2(x + m.X1, y + m.Y1), ImVec2(0, 0), ImVec2(1, 1),
                     m.Colour ? untinted : col);
      } else if (const ImFontGlyph* g = font->FindGlyph(u.Glyph); g && g->Visible) {
        // PrimRectUV writes into the space reserved here: one quad, 6 indices and 4 vertices.
        dl->PrimReserve(6, 4);
        dl->PrimRectUV(ImVec2(x + g->X0 * k, y + g->Y0 * k), ImVec2(x + g->X1 * k, y + g->Y1 * k),
                       ImVec2(g->U0, g->V0), ImVec2(g->U1, g->V1), col);
      }
      // Invisible glyphs such as spaces draw nothing but still advance.
      x += u.Advance;
    }
    y += l.LineHeight;
  }
  dl->PopTextureID();
}

}  // namespace tolvo::toolkit
