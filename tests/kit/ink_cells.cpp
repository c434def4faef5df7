/*
 * Cuts the ink of a screenshot region into cells and counts how often a reference mark's drawing
 * appears among them. inkCells finds cells between fully blank columns and crops each to its inked
 * rows. markCount tries each whole cell against the mark with sameDrawing, then slides a
 * mark-sized window over cells that fail, so touching marks are counted one by one.
 * fontsWithoutColour supplies a fontconfig file that hides colour fonts from the process that
 * draws the text.
 */
#include "kit/ink_cells.h"

#include <algorithm>
#include <cstdlib>

namespace tolvo::testkit {

std::vector<InkCell> inkCells(const toolkit::RgbaImage& img, const toolkit::Rect& r, toolkit::Color bg) {
  // The rectangle is clamped to the image, so only the overlap is read; an empty overlap leaves
  // most at 0 and yields no cells.
  const int x0 = std::max(0, int(r.X)), x1 = std::min(img.Width, int(r.X + r.W));
  const int y0 = std::max(0, int(r.Y)), y1 = std::min(img.Height, int(r.Y + r.H));
  // Pixels are row-major, four bytes each, so (x, y) starts at (y·Width + x)·4.
  auto px = [&](int x, int y) { return &img.Pixels[(size_t(y) * img.Width + x) * 4]; };
  auto diff = [&](int x, int y) {
    const uint8_t* p = px(x, y);
    // The largest per-channel distance from bg; alpha is ignored.
    return std::max({std::abs(p[0] - bg.R), std::abs(p[1] - bg.G), std::abs(p[2] - bg.B)});
  };
  int most = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) most = std::max(most, diff(x, y));
  std::vector<InkCell> cells;
  // A region whose every pixel lies within 31 of bg on each channel holds no ink at all.
  if (most < 32) return cells;
  // A quarter, so that the mark's thin edges split between two rows still join it into one cell.
  auto inked = [&](int x, int y) { return diff(x, y) * 4 >= most; };
  auto blank = [&](int x) {
    for (int y = y0; y < y1; ++y)
      if (inked(x, y)) return false;
    return true;
  };
  // Blank columns are skipped, then e runs over the next run of non-blank columns, so one cell
  // spans columns x to e−1.
  for (int x = x0; x < x1;) {
    while (x < x1 && blank(x)) ++x;
    if (x >= x1) break;
    int e = x;
    while (e < x1 && !blank(e)) ++e;
    // The bounds start inverted and close in on the inked rows; a non-blank column has at least
    // one inked pixel, so top < bottom afterwards.
    int top = y1, bottom = y0;
    for (int cx = x; cx < e; ++cx)
      for (int y = y0; y < y1; ++y)
        if (inked(cx, y)) top = std::min(top, y), bottom = std::max(bottom, y + 1);
    InkCell c{e - x, bottom - top, {}, false};
    for (int y = top; y < bottom; ++y)
      for (int cx = x; cx < e; ++cx) {
        c.Ink.push_back(inked(cx, y));
        const uint8_t* p = px(cx, y);
        // The spread between channels is tested over the whole cropped box, not only ink:
        // (200,50,50) spreads 150 and marks colour, while any grey spreads 0.
        if (std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]}) > 80) c.Colour = true;
      }
    cells.push_back(std::move(c));
    x = e;
  }
  return cells;
}

// Includes the system configuration, then rejects every font whose color property is true.
std::string fontsWithoutColour() {
  return R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <include>/etc/fonts/fonts.conf</include>
  <selectfont><rejectfont><pattern><patelt name="color"><bool>true</bool></patelt></pattern></rejectfont></selectfont>
</fontconfig>
)";
}

bool sameDrawing(const InkCell& cell, const InkCell& mark) {
  // Sizes may differ by at most one pixel in each direction.
  if (std::abs(cell.W - mark.W) > 1 || std::abs(cell.H - mark.H) > 1) return false;
  auto ink = [](const InkCell& c, int x, int y) {
    // Reads outside a cell count as blank, so shifted comparisons can run past either edge.
    return x >= 0 && y >= 0 && x < c.W && y < c.H && c.Ink[size_t(y) * c.W + x];
  };
  // The same glyph drawn at another fraction of a pixel may lie a pixel over.
  double best = 0;
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) {
      int both = 0, either = 0;
      // The ranges cover both drawings under the current shift, including the row or column moved
      // out by a negative offset.
      for (int y = std::min(0, dy); y < std::max(cell.H, mark.H + dy); ++y)
        for (int x = std::min(0, dx); x < std::max(cell.W, mark.W + dx); ++x) {
          const bool a = ink(cell, x, y), b = ink(mark, x - dx, y - dy);
          both += a && b, either += a || b;
        }
      // Intersection over union of the two inks; a shift where neither has ink is skipped.
      if (either) best = std::max(best, double(both) / either);
    }
  // For example, 30 pixels inked in both out of 40 inked in either gives exactly 0.75 and matches.
  return best >= 0.75;
}

int markCount(const std::vector<InkCell>& cells, const InkCell& mark) {
  int n = 0;
  for (const InkCell& c : cells) {
    if (sameDrawing(c, mark)) {
      ++n;
      continue;
    }
    // Marks side by side may touch: each window of the mark's size is looked at in turn.
    for (int x = 0; x + mark.W <= c.W; ++x)
      for (int y = 0; y + mark.H <= c.H; ++y) {
        // The window takes the mark's size without cropping, so it can match sameDrawing's size
        // test; its Colour is left unset.
        InkCell w{mark.W, mark.H, {}, false};
        for (int wy = 0; wy < mark.H; ++wy)
          for (int wx = 0; wx < mark.W; ++wx) w.Ink.push_back(c.Ink[size_t(y + wy) * c.W + x + wx]);
        if (sameDrawing(w, mark)) {
          ++n;
          // Together with the loop's ++x this moves x just past the found mark, and break leaves
          // the row scan, so one mark is not counted twice.
          x += mark.W - 1;
          break;
        }
      }
  }
  return n;
}

}  // namespace tolvo::testkit
