/*
 * Finds and draws the glyphs the baked atlas lacks, using FreeType faces opened lazily from the
 * theme's embedded font data, from fontconfig's ranking of the machine's fonts, and from one
 * colour emoji font. A Glyphs object owns a single State that caches library handles, faces and
 * lookup results, failures included, so each search is made once. Characters go through want(),
 * which records those some face has and raises the change flag; the atlas owner then reads
 * takeAtlasChange() and, while baking, extrasFor() splits the extras into ones the baker draws and
 * ones rendered here. emoji() and glyphImage() instead make GL textures, cached per key until
 * trim() drops them all.
 */
#include "toolkit/glyphs.h"

#include <GL/gl.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SYNTHESIS_H
#include FT_TRUETYPE_TABLES_H
#include FT_TRUETYPE_TAGS_H

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "toolkit/gl_upload_state.h"

namespace tolvo::toolkit {

namespace {

// Enough for any real subscription; past it a hostile list gets the mark, not a huge atlas.
constexpr size_t kMaxExtraChars = 4096;
// Cap on emoji and glyph pictures held together; once trim() finds more, it deletes every texture
// at once.
constexpr size_t kMaxImages = 2048;

// One glyph of a shaped emoji sequence; Glyph 0 means the font maps no glyph to that character,
// and emoji() never draws such an entry.
struct ShapedGlyph {
  unsigned Glyph = 0;
  bool Draw = true;  // false for the controls of a sequence that no ligature took in
};

// The ligature substitutions of a font's GSUB table, read in place: enough to turn a flag's pair
// of regional indicators, a skin-tone sequence or a ZWJ sequence into the one glyph the emoji font
// draws for it.
class Ligatures {
 public:
  // The first call asks only for the table's length, the second copies it into d_; for each lookup
  // the offsets of its ligature subtables are recorded, and lookups without any are dropped, so
  // apply() walks only ligature lookups, in table order.
  void load(FT_Face face) {
    FT_ULong len = 0;
    if (FT_Load_Sfnt_Table(face, TTAG_GSUB, 0, nullptr, &len) || len == 0) return;
    d_.resize(len);
    // A failed read leaves d_ empty, so every later u16() yields 0 and no lookups are recorded.
    if (FT_Load_Sfnt_Table(face, TTAG_GSUB, 0, d_.data(), &len)) return d_.clear();
    // The GSUB header keeps the lookup list's offset at byte 8; the lookup offsets inside the list
    // are relative to the list.
    const size_t list = u16(8);
    const unsigned count = u16(list);
    for (unsigned i = 0; i < count; ++i) {
      const size_t lookup = list + u16(list + 2 + 2 * i);
      // A lookup holds its type at byte 0 and its subtable count at byte 4, with the subtable
      // offsets from byte 6.
      const unsigned type = u16(lookup), subs = u16(lookup + 4);
      std::vector<size_t> tables;
      for (unsigned k = 0; k < subs; ++k) {
        size_t sub = lookup + u16(lookup + 6 + 2 * k);
        unsigned subType = type;
        if (type == 7) {  // an extension: the real subtable lies further on
          // An extension subtable stores the wrapped type at byte 2 and a 32-bit offset, relative
          // to itself, at byte 4.
          subType = u16(sub + 2);
          sub += u32(sub + 4);
        }
        // Only type 4 subtables in format 1, the ligature substitution layout, are kept.
        if (subType == 4 && u16(sub) == 1) tables.push_back(sub);
      }
      if (!tables.empty()) lookups_.push_back(std::move(tables));
    }
  }

  // Replaces each matching run of glyphs by its ligature, lookup after lookup; a ligature is drawn
  // even where its parts were only controls.
  void apply(std::vector<ShapedGlyph>& g) const {
    // Each lookup runs over the whole sequence before the next, so a later lookup sees the
    // ligatures an earlier one made; after a match the run has become one glyph and the scan
    // resumes just after it.
    for (const auto& tables : lookups_)
      for (size_t i = 0; i < g.size(); ++i)
        for (size_t sub : tables)
          if (ligate(sub, g, i)) break;
  }

 private:
  // Big-endian reads that yield 0 past the end of d_, so an absent or truncated table ends the
  // loops with zero counts rather than reading beyond the buffer.
  unsigned u16(size_t o) const { return o + 2 <= d_.size() ? unsigned(d_[o]) << 8 | d_[o + 1] : 0; }
  size_t u32(size_t o) const { return size_t(u16(o)) << 16 | u16(o + 2); }

  // The coverage index of glyph, or -1. Format 1 is a sorted glyph array searched by halving;
  // format 2 is a list of six-byte ranges (start, end, first index), so glyph 105 in a range
  // 100..110 starting at index 7 gets 7 + 105 - 100 = 12.
  int coverage(size_t cov, unsigned glyph) const {
    const unsigned format = u16(cov), n = u16(cov + 2);
    if (format == 1) {
      unsigned lo = 0, hi = n;
      while (lo < hi) {
        unsigned mid = (lo + hi) / 2, g = u16(cov + 4 + 2 * mid);
        if (g == glyph) return int(mid);
        if (g < glyph)
          lo = mid + 1;
        else
          hi = mid;
      }
    } else if (format == 2) {
      for (unsigned i = 0; i < n; ++i) {
        const size_t r = cov + 4 + 6 * i;
        if (glyph >= u16(r) && glyph <= u16(r + 2)) return int(u16(r + 4) + glyph - u16(r));
      }
    }
    return -1;
  }

  bool ligate(size_t sub, std::vector<ShapedGlyph>& g, size_t i) const {
    // The coverage table's offset is at byte 2 of the subtable; the index it gives picks one of
    // the ligature sets listed from byte 6, and an index not below the set count at byte 4 is
    // refused.
    const int ci = coverage(sub + u16(sub + 2), g[i].Glyph);
    if (ci < 0 || unsigned(ci) >= u16(sub + 4)) return false;
    const size_t set = sub + u16(sub + 6 + 2 * ci);
    const unsigned count = u16(set);
    // Ligatures are tried in stored order and the first whose components all match wins; each
    // holds its output glyph, its component count, then the components after the first.
    for (unsigned k = 0; k < count; ++k) {
      const size_t lig = set + u16(set + 2 + 2 * k);
      const unsigned parts = u16(lig + 2);
      if (parts == 0 || i + parts > g.size()) continue;
      bool match = true;
      // j starts at 1 because g[i] already matched the coverage; component j lies at lig + 4 + 2 *
      // (j - 1).
      for (unsigned j = 1; j < parts && match; ++j) match = u16(lig + 4 + 2 * (j - 1)) == g[i + j].Glyph;
      if (!match) continue;
      // The output replaces the first glyph and is always drawn, then the other parts - 1 glyphs
      // are erased: two regional indicators under a ligature of 2 parts shrink g by one.
      g[i] = {u16(lig), true};
      g.erase(g.begin() + long(i) + 1, g.begin() + long(i + parts));
      return true;
    }
    return false;
  }

  std::vector<unsigned char> d_;
  std::vector<std::vector<size_t>> lookups_;
};

// Parts of an emoji sequence that only steer it and draw nothing of their own.
bool isSequenceControl(char32_t c) {
  // Characters shaped with Draw false, so they vanish from the picture unless a ligature takes
  // them in.
  return c == 0x200D || c == 0xFE0E || c == 0xFE0F || c == 0x20E3 || (c >= 0xE0020 && c <= 0xE007F);
}

// A premultiplied RGBA picture, scaled by area so that a large bitmap strike shrinks without
// losing its thin strokes.
struct Picture {
  int W = 0, H = 0;
  std::vector<float> Px;  // premultiplied RGBA, 0..1
};

// Converts a FreeType bitmap to float RGBA: BGRA pixels are only reordered, not multiplied by
// alpha, while grey and 1-bit masks put their coverage in every channel, which is white at that
// coverage once premultiplied. Any other pixel mode leaves the picture transparent.
Picture fromBitmap(const FT_Bitmap& b) {
  Picture p;
  p.W = int(b.width), p.H = int(b.rows);
  p.Px.assign(size_t(p.W) * p.H * 4, 0.f);
  for (int y = 0; y < p.H; ++y) {
    // pitch may be negative for a bitmap stored bottom-up, hence the signed offset.
    const unsigned char* row = b.buffer + std::ptrdiff_t(y) * b.pitch;
    for (int x = 0; x < p.W; ++x) {
      float* o = &p.Px[(size_t(y) * p.W + x) * 4];
      if (b.pixel_mode == FT_PIXEL_MODE_BGRA) {
        o[0] = row[x * 4 + 2] / 255.f, o[1] = row[x * 4 + 1] / 255.f, o[2] = row[x * 4] / 255.f;
        o[3] = row[x * 4 + 3] / 255.f;
      } else if (b.pixel_mode == FT_PIXEL_MODE_GRAY) {
        o[0] = o[1] = o[2] = o[3] = row[x] / 255.f;
      } else if (b.pixel_mode == FT_PIXEL_MODE_MONO) {
        // Bit 7 of each byte is the leftmost pixel of its group of eight.
        o[0] = o[1] = o[2] = o[3] = (row[x / 8] >> (7 - x % 8)) & 1 ? 1.f : 0.f;
      }
    }
  }
  return p;
}

// Adds src scaled by k into dst with its top left at (dx, dy), clipped to dst.
void blitScaled(const Picture& src, double k, double dx, double dy, Picture& dst) {
  // Each destination pixel in the clipped box under the scaled source gets the area-weighted sum
  // of the source pixels beneath its square, added to what dst holds and capped at 1. With k =
  // 0.25 and dx = dy = 0, pixel (0,0) covers source 0..4 in both axes: sixteen pixels weighted 1 *
  // 1 * 0.0625 each, their average. A k that is not positive would divide by zero below, so
  // nothing is drawn.
  if (k <= 0) return;
  const int x0 = std::max(0, int(std::floor(dx))), y0 = std::max(0, int(std::floor(dy)));
  const int x1 = std::min(dst.W, int(std::ceil(dx + src.W * k))),
            y1 = std::min(dst.H, int(std::ceil(dy + src.H * k)));
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      // The destination pixel's square in source pixels, and the source pixels it overlaps.
      const double sx0 = (x - dx) / k, sx1 = (x + 1 - dx) / k, sy0 = (y - dy) / k, sy1 = (y + 1 - dy) / k;
      float acc[4] = {0, 0, 0, 0};
      for (int sy = std::max(0, int(sy0)); sy < std::min(src.H, int(std::ceil(sy1))); ++sy) {
        const double wy = std::min<double>(sy + 1, sy1) - std::max<double>(sy, sy0);
        if (wy <= 0) continue;
        for (int sx = std::max(0, int(sx0)); sx < std::min(src.W, int(std::ceil(sx1))); ++sx) {
          const double wx = std::min<double>(sx + 1, sx1) - std::max<double>(sx, sx0);
          if (wx <= 0) continue;
          const float* s = &src.Px[(size_t(sy) * src.W + sx) * 4];
          // k * k turns the overlap, measured in source pixels, into its share of the one
          // destination pixel.
          const float w = float(wx * wy * k * k);
          for (int c = 0; c < 4; ++c) acc[c] += s[c] * w;
        }
      }
      float* o = &dst.Px[(size_t(y) * dst.W + x) * 4];
      for (int c = 0; c < 4; ++c) o[c] = std::min(1.f, o[c] + acc[c]);
    }
}

}  // namespace

// Everything Glyphs caches; each Tried flag lets FreeType, fontconfig or the emoji font be set up
// once, a failure included.
struct Glyphs::State {
  std::shared_ptr<const Theme> theme;
  FT_Library ft = nullptr;
  bool ftTried = false;
  // Faces keyed by the theme's data pointer, a null entry recording a failed open; fonts of a new
  // theme get new entries while the old faces stay until destruction.
  std::map<const unsigned char*, FT_Face> embedded;
  FcConfig* fc = nullptr;
  bool fcTried = false;
  std::vector<FT_Face> system;  // in the order found
  // Every file and index opened for a system face, successful or not, so each is opened once.
  std::map<std::pair<std::string, int>, FT_Face> systemFiles;
  std::map<char32_t, FT_Face> systemFor;  // null: no face of the machine has it
  FT_Face emojiFace = nullptr;
  bool emojiTried = false;
  Ligatures ligatures;
  // asked holds each character want() ever tried, up to kMaxExtraChars; extras only those some
  // face has, which the atlas bakes.
  std::set<ImWchar> extras, asked;
  bool changed = false;
  // An entry with Texture 0 records a failure, so it is not retried until dropImages() clears both
  // maps.
  std::map<std::pair<std::u32string, int>, InlineImage> emojiImages;
  std::map<std::tuple<int, char32_t, int>, InlineImage> glyphImages;

  ~State() {
    // Textures go first, then the faces, and the FreeType library last, after the faces opened
    // from it.
    dropImages();
    for (auto& [_, f] : embedded) FT_Done_Face(f);
    for (FT_Face f : system) FT_Done_Face(f);
    if (emojiFace) FT_Done_Face(emojiFace);
    if (ft) FT_Done_FreeType(ft);
    if (fc) FcConfigDestroy(fc);
  }

  void dropImages() {
    for (auto& [_, img] : emojiImages)
      if (img.Texture) glDeleteTextures(1, &img.Texture);
    for (auto& [_, img] : glyphImages)
      if (img.Texture) glDeleteTextures(1, &img.Texture);
    emojiImages.clear();
    glyphImages.clear();
  }

  FT_Library library() {
    if (!ftTried) {
      ftTried = true;
      if (FT_Init_FreeType(&ft)) ft = nullptr;
    }
    return ft;
  }

  FT_Face embeddedFace(TextStyle style) {
    FontData data = theme->font(style);
    if (!data.Data || !library()) return nullptr;
    auto it = embedded.find(data.Data);
    if (it != embedded.end()) return it->second;
    FT_Face f = nullptr;
    if (FT_New_Memory_Face(ft, data.Data, FT_Long(data.Size), 0, &f)) f = nullptr;
    embedded[data.Data] = f;
    return f;
  }

  FcConfig* fontconfig() {
    if (!fcTried) {
      fcTried = true;
      fc = FcInitLoadConfigAndFonts();
    }
    return fc;
  }

  // Needs ft set by library(), which sortedFonts() checks before calling its callback.
  FT_Face openSystem(const FcChar8* file, int index) {
    auto key = std::make_pair(std::string(reinterpret_cast<const char*>(file)), index);
    auto it = systemFiles.find(key);
    if (it != systemFiles.end()) return it->second;
    FT_Face f = nullptr;
    if (FT_New_Face(ft, key.first.c_str(), index, &f)) f = nullptr;
    systemFiles[key] = f;
    return f;
  }

  // The fonts of the machine that fontconfig ranks for the pattern, best first.
  template <class Fn>
  void sortedFonts(FcPattern* p, Fn&& take) {
    // Substitution fills in the pattern's defaults before FcFontSort ranks the fonts; take
    // returning true stops the walk, and the set is freed in either case.
    FcConfig* cfg = fontconfig();
    if (!cfg || !library()) return;
    FcConfigSubstitute(cfg, p, FcMatchPattern);
    FcDefaultSubstitute(p);
    FcResult r;
    FcFontSet* set = FcFontSort(cfg, p, FcFalse, nullptr, &r);
    if (!set) return;
    for (int i = 0; i < set->nfont; ++i)
      if (take(set->fonts[i])) break;
    FcFontSetDestroy(set);
  }

  // Faces already found are asked first, in the order found, so one fallback font serves many
  // characters; only then does fontconfig rank sans-serif fonts covering c, skipping colour and
  // bitmap-only ones, and only an opened face that is scalable and maps c is kept. The answer,
  // null included, is cached per character.
  FT_Face systemFace(char32_t c) {
    auto it = systemFor.find(c);
    if (it != systemFor.end()) return it->second;
    FT_Face found = nullptr;
    for (FT_Face f : system)
      if (FT_Get_Char_Index(f, c)) {
        found = f;
        break;
      }
    if (!found) {
      FcPattern* p = FcPatternCreate();
      FcCharSet* cs = FcCharSetCreate();
      FcCharSetAddChar(cs, c);
      FcPatternAddCharSet(p, FC_CHARSET, cs);
      FcCharSetDestroy(cs);
      FcPatternAddString(p, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
      sortedFonts(p, [&](FcPattern* font) {
        // Defaults hold when a font lacks the property: not colour, and scalable.
        FcBool colour = FcFalse, scalable = FcTrue;
        FcPatternGetBool(font, FC_COLOR, 0, &colour);
        FcPatternGetBool(font, FC_SCALABLE, 0, &scalable);
        FcCharSet* has = nullptr;
        FcChar8* file = nullptr;
        int index = 0;
        if (colour || !scalable || FcPatternGetCharSet(font, FC_CHARSET, 0, &has) != FcResultMatch ||
            !FcCharSetHasChar(has, c) || FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch)
          return false;
        FcPatternGetInteger(font, FC_INDEX, 0, &index);
        FT_Face f = openSystem(file, index);
        if (!f || !FT_IS_SCALABLE(f) || !FT_Get_Char_Index(f, c)) return false;
        if (std::find(system.begin(), system.end(), f) == system.end()) system.push_back(f);
        found = f;
        return true;
      });
      FcPatternDestroy(p);
    }
    systemFor[c] = found;
    return found;
  }

  // Opens the first colour font fontconfig ranks for the emoji family, checking colour again with
  // FreeType and closing a face without it. Its GSUB ligatures load once here, so
  // ligatures.apply() has nothing to do before this call.
  FT_Face emoji() {
    if (emojiTried) return emojiFace;
    emojiTried = true;
    FcPattern* p = FcPatternCreate();
    FcPatternAddString(p, FC_FAMILY, reinterpret_cast<const FcChar8*>("emoji"));
    FcPatternAddBool(p, FC_COLOR, FcTrue);
    sortedFonts(p, [&](FcPattern* font) {
      FcBool colour = FcFalse;
      FcChar8* file = nullptr;
      int index = 0;
      if (FcPatternGetBool(font, FC_COLOR, 0, &colour) != FcResultMatch || !colour ||
          FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch)
        return false;
      FcPatternGetInteger(font, FC_INDEX, 0, &index);
      FT_Face f = nullptr;
      // ft is set here, since sortedFonts() ran library() before calling this.
      if (FT_New_Face(ft, reinterpret_cast<const char*>(file), index, &f)) return false;
      if (!FT_HAS_COLOR(f)) {
        FT_Done_Face(f);
        return false;
      }
      emojiFace = f;
      return true;
    });
    FcPatternDestroy(p);
    if (emojiFace) ligatures.load(emojiFace);
    return emojiFace;
  }

  // The face that draws c for style: its own embedded face, the regular embedded one, then the
  // machine's; bold tells whether it must be emboldened to pass for bold.
  FT_Face faceFor(TextStyle style, char32_t c, bool& bold) {
    bold = false;
    FT_Face own = embeddedFace(style);
    if (own && FT_Get_Char_Index(own, c)) return own;
    // bold is set only for a fallback face: an embedded face of the style itself is used as it is,
    // and a system face already styled bold is not emboldened again.
    const bool wantBold = style == TextStyle::Bold;
    FT_Face regular = embeddedFace(TextStyle::Regular);
    if (regular && regular != own && FT_Get_Char_Index(regular, c)) {
      bold = wantBold;
      return regular;
    }
    FT_Face sys = systemFace(c);
    if (sys) bold = wantBold && !(sys->style_flags & FT_STYLE_FLAG_BOLD);
    return sys;
  }

  // The em in pixels that the atlas's baker gives style's face at px: it scales the ascent to
  // descent span, not the em, to px.
  double emPixels(TextStyle style, int px) {
    FT_Face f = embeddedFace(style);
    if (!f) f = embeddedFace(TextStyle::Regular);
    // Without an embedded face, or with a span that is not positive, px itself is the em.
    if (!f || f->ascender - f->descender <= 0) return px;
    // With px 16, 1000 units per em, ascender 900 and descender -300, the span is 1200 units and
    // the em 16 * 1000 / 1200, about 13.3 pixels.
    return double(px) * f->units_per_EM / double(f->ascender - f->descender);
  }

  bool render(FT_Face face, bool bold, char32_t c, double em, RenderedGlyph& out) {
    // At 72 dpi a point is a pixel, so the em in 26.6 fixed point is the pixel size; emboldening
    // comes before rendering, so it thickens the outline.
    if (FT_Set_Char_Size(face, 0, FT_F26Dot6(std::lround(em * 64)), 72, 72)) return false;
    const FT_UInt gi = FT_Get_Char_Index(face, c);
    // NO_BITMAP makes a face with bitmap strikes load its outline, so the glyph scales to em.
    if (!gi || FT_Load_Glyph(face, gi, FT_LOAD_TARGET_LIGHT | FT_LOAD_NO_BITMAP)) return false;
    if (bold) FT_GlyphSlot_Embolden(face->glyph);
    if (FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL)) return false;
    const FT_Bitmap& b = face->glyph->bitmap;
    Picture p = fromBitmap(b);
    out.W = p.W, out.H = p.H;
    out.OffX = float(face->glyph->bitmap_left);
    // bitmap_top counts up from the baseline; negated, it is the Y-down offset RenderedGlyph uses.
    out.OffY = -float(face->glyph->bitmap_top);
    out.Advance = float(face->glyph->advance.x) / 64.f;
    out.Alpha.resize(size_t(p.W) * p.H);
    // The alpha channel of the premultiplied picture is the glyph's coverage.
    for (size_t i = 0; i < out.Alpha.size(); ++i)
      out.Alpha[i] = static_cast<unsigned char>(std::lround(p.Px[i * 4 + 3] * 255));
    return true;
  }
};

Glyphs::Glyphs(std::shared_ptr<const Theme> theme) : s_(std::make_unique<State>()) {
  s_->theme = std::move(theme);
}

Glyphs::~Glyphs() = default;

void Glyphs::setTheme(std::shared_ptr<const Theme> theme) {
  s_->theme = std::move(theme);
}

void Glyphs::want(ImWchar c) {
  State& s = *s_;
  // A character asked before, or any once the cap is reached, is ignored before any font search,
  // so the cap bounds fontconfig queries as well as the atlas.
  if (s.asked.size() >= kMaxExtraChars || !s.asked.insert(c).second) return;
  bool bold = false;
  // It counts when the regular or the bold path finds a face; the change flag then asks for a new
  // bake.
  if (s.faceFor(TextStyle::Regular, c, bold) || s.faceFor(TextStyle::Bold, c, bold)) {
    s.extras.insert(c);
    s.changed = true;
  }
}

bool Glyphs::takeAtlasChange() {
  // Returns the flag and clears it in one step, so only the first caller after a change sees true.
  return std::exchange(s_->changed, false);
}

void Glyphs::extrasFor(TextStyle style, int px, std::vector<ImWchar>& baked,
                       std::vector<RenderedGlyph>& drawn) {
  State& s = *s_;
  // Characters the style's own embedded face has go to the baker; the rest are rendered here at
  // the em the baker gives that face, so both sets match in size. A character no face renders is
  // left out of both lists.
  if (s.extras.empty()) return;
  FT_Face own = s.embeddedFace(style);
  const double em = s.emPixels(style, px);
  for (ImWchar c : s.extras) {
    if (own && FT_Get_Char_Index(own, c)) {
      baked.push_back(c);
      continue;
    }
    bool bold = false;
    FT_Face f = s.faceFor(style, c, bold);
    RenderedGlyph g;
    g.Char = c;
    if (f && s.render(f, bold, c, em, g)) drawn.push_back(std::move(g));
  }
}

bool Glyphs::hasEmoji(char32_t c) {
  FT_Face f = s_->emoji();
  return f && FT_Get_Char_Index(f, c) != 0;
}

const InlineImage* Glyphs::emoji(const std::u32string& seq, int px) {
  State& s = *s_;
  // Sizes below 1 become 1 before keying, so they share one entry.
  px = std::max(1, px);
  auto key = std::make_pair(seq, px);
  if (auto it = s.emojiImages.find(key); it != s.emojiImages.end())
    return it->second.Texture ? &it->second : nullptr;
  // The entry exists before any work, so a failure below leaves Texture 0 and later calls return
  // null at once.
  InlineImage& img = s.emojiImages[key];
  FT_Face f = s.emoji();
  if (!f) return nullptr;
  // A font may ligate the sequence with or without its presentation selectors: the way that
  // leaves fewer glyphs wins.
  auto shape = [&](bool keepSelectors) {
    std::vector<ShapedGlyph> g;
    for (char32_t c : seq)
      if (keepSelectors || (c != 0xFE0F && c != 0xFE0E))
        g.push_back({FT_Get_Char_Index(f, c), !isSequenceControl(c)});
    s.ligatures.apply(g);
    return g;
  };
  // A sequence whose ligature is stored without its selector shapes to two glyphs with it kept and
  // one without, so bare wins; an empty bare result is never chosen.
  std::vector<ShapedGlyph> shaped = shape(true), bare = shape(false);
  if (!bare.empty() && bare.size() < shaped.size()) shaped = std::move(bare);
  std::vector<unsigned> glyphs;
  for (const ShapedGlyph& x : shaped)
    if (x.Glyph && x.Draw) glyphs.push_back(x.Glyph);
  // A pair of regional indicators that names no flag the font knows reads better as its letters.
  auto regional = [](char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; };
  const bool flagPair = seq.size() == 2 && regional(seq[0]) && regional(seq[1]);
  // Nothing drawable, or a flag pair not reduced to one glyph, yields null.
  if (glyphs.empty() || (flagPair && glyphs.size() != 1)) return nullptr;
  // A bitmap font has strikes of fixed sizes: the smallest at least px high, else the largest.
  if (FT_HAS_FIXED_SIZES(f)) {
    int best = -1;
    for (int i = 0; i < f->num_fixed_sizes; ++i) {
      const int h = f->available_sizes[i].height;
      if (best < 0) {
        best = i;
        continue;
      }
      const int bh = f->available_sizes[best].height;
      // Example with strikes 20, 109 and 136 and px 32: 20 is taken first, 109 replaces it by
      // reaching px while 20 does not, and 136 loses to the smaller 109; with px 200 every strike
      // is below px, so the tallest, 136, wins.
      if ((h >= px && (bh < px || h < bh)) || (bh < px && h > bh)) best = i;
    }
    if (FT_Select_Size(f, best)) return nullptr;
  } else if (FT_Set_Pixel_Sizes(f, 0, FT_UInt(px))) {
    return nullptr;
  }
  // The picture is px high from ascender to descender, so k scales the strike's line to px: a
  // 128-pixel line at px 32 gives k = 0.25.
  const double lineH = double(f->size->metrics.ascender - f->size->metrics.descender) / 64.0;
  const double asc = double(f->size->metrics.ascender) / 64.0;
  if (lineH <= 0) return nullptr;
  const double k = px / lineH;
  struct Part {
    Picture pic;
    double x, y;
  };
  std::vector<Part> parts;
  double pen = 0;
  for (unsigned g : glyphs) {
    // A glyph that fails to load or render is skipped without moving the pen.
    if (FT_Load_Glyph(f, g, FT_LOAD_COLOR)) continue;
    FT_GlyphSlot slot = f->glyph;
    if (slot->format != FT_GLYPH_FORMAT_BITMAP && FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL)) continue;
    // Each part sits at the pen plus its left bearing, its top the scaled distance below the
    // ascender, all in cell pixels.
    parts.push_back({fromBitmap(slot->bitmap), pen + slot->bitmap_left * k, (asc - slot->bitmap_top) * k});
    pen += double(slot->advance.x) / 64.0 * k;
  }
  if (parts.empty()) return nullptr;
  Picture cell;
  // The cell is as wide as the scaled advances, at least 1, and exactly px high.
  cell.W = std::max(1, int(std::lround(pen))), cell.H = px;
  cell.Px.assign(size_t(cell.W) * cell.H * 4, 0.f);
  for (const Part& p : parts) blitScaled(p.pic, k, p.x, p.y, cell);
  // The renderer blends straight alpha.
  std::vector<unsigned char> rgba(cell.Px.size());
  // Dividing by alpha undoes premultiplying: a = 0.5 with a stored red of 0.4 gives 0.8, or 204; a
  // fully transparent pixel becomes 0.
  for (size_t i = 0; i < rgba.size(); i += 4) {
    const float a = cell.Px[i + 3];
    for (int c = 0; c < 3; ++c)
      rgba[i + c] =
          static_cast<unsigned char>(std::lround(a > 0 ? std::min(1.f, cell.Px[i + c] / a) * 255 : 0));
    rgba[i + 3] = static_cast<unsigned char>(std::lround(a * 255));
  }
  // The picture is the whole cell, drawn from the pen at the top of the line and advancing by its
  // width; newTexture() puts back the caller's texture binding.
  img.Texture = newTexture(cell.W, cell.H, GL_RGBA, rgba.data());
  img.Colour = true;
  img.X0 = 0, img.Y0 = 0, img.X1 = float(cell.W), img.Y1 = float(cell.H);
  img.Advance = float(cell.W);
  return &img;
}

const InlineImage* Glyphs::glyphImage(TextStyle style, char32_t c, int px, float ascent) {
  State& s = *s_;
  // Cached by style, character and px only, so the ascent of the first call fixes Y0 for later
  // calls with another ascent.
  px = std::max(1, px);
  auto key = std::make_tuple(int(style), c, px);
  if (auto it = s.glyphImages.find(key); it != s.glyphImages.end())
    return it->second.Texture ? &it->second : nullptr;
  InlineImage& img = s.glyphImages[key];
  bool bold = false;
  FT_Face f = s.faceFor(style, c, bold);
  RenderedGlyph g;
  if (!f || !s.render(f, bold, c, s.emPixels(style, px), g)) return nullptr;
  std::vector<unsigned char> alpha = g.Alpha;
  // A glyph without pixels still gets a transparent 1x1 texture, so its entry counts as found and
  // its advance is kept.
  if (g.W <= 0 || g.H <= 0) g.W = g.H = 1, alpha.assign(1, 0);
  img.Texture = newTexture(g.W, g.H, GL_ALPHA, alpha.data());
  // Offsets count from the baseline; the rounded ascent moves them to the top of the line, as
  // InlineImage expects.
  img.X0 = g.OffX, img.Y0 = std::round(ascent) + g.OffY;
  img.X1 = img.X0 + float(g.W), img.Y1 = img.Y0 + float(g.H);
  img.Advance = g.Advance;
  return &img;
}

void Glyphs::trim() {
  // Every picture goes at once, dropImages() deleting their textures; the next frame makes again
  // those it draws.
  if (s_->emojiImages.size() + s_->glyphImages.size() > kMaxImages) s_->dropImages();
}

}  // namespace tolvo::toolkit
