#include "kit/ink_cells.h"

#include <algorithm>
#include <cstdlib>

namespace tolvo::testkit {

std::vector<InkCell> inkCells(const toolkit::RgbaImage& img, const toolkit::Rect& r, toolkit::Color bg) {
  const int x0 = std::max(0, int(r.X)), x1 = std::min(img.Width, int(r.X + r.W));
  const int y0 = std::max(0, int(r.Y)), y1 = std::min(img.Height, int(r.Y + r.H));
  auto px = [&](int x, int y) { return &img.Pixels[(size_t(y) * img.Width + x) * 4]; };
  auto diff = [&](int x, int y) {
    const uint8_t* p = px(x, y);
    return std::max({std::abs(p[0] - bg.R), std::abs(p[1] - bg.G), std::abs(p[2] - bg.B)});
  };
  int most = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) most = std::max(most, diff(x, y));
  std::vector<InkCell> cells;
  if (most < 32) return cells;
  auto inked = [&](int x, int y) { return diff(x, y) * 2 >= most; };
  auto blank = [&](int x) {
    for (int y = y0; y < y1; ++y)
      if (inked(x, y)) return false;
    return true;
  };
  for (int x = x0; x < x1;) {
    while (x < x1 && blank(x)) ++x;
    if (x >= x1) break;
    int e = x;
    while (e < x1 && !blank(e)) ++e;
    int top = y1, bottom = y0;
    for (int cx = x; cx < e; ++cx)
      for (int y = y0; y < y1; ++y)
        if (inked(cx, y)) top = std::min(top, y), bottom = std::max(bottom, y + 1);
    InkCell c{e - x, bottom - top, {}, false};
    for (int y = top; y < bottom; ++y)
      for (int cx = x; cx < e; ++cx) {
        c.Ink.push_back(inked(cx, y));
        const uint8_t* p = px(cx, y);
        if (std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]}) > 80) c.Colour = true;
      }
    cells.push_back(std::move(c));
    x = e;
  }
  return cells;
}

bool sameDrawing(const InkCell& cell, const InkCell& mark) {
  if (std::abs(cell.W - mark.W) > 1 || std::abs(cell.H - mark.H) > 1) return false;
  int same = 0, total = 0;
  for (int y = 0; y < std::min(cell.H, mark.H); ++y)
    for (int x = 0; x < std::min(cell.W, mark.W); ++x, ++total)
      same += cell.Ink[size_t(y) * cell.W + x] == mark.Ink[size_t(y) * mark.W + x];
  return total > 0 && same * 10 >= total * 9;
}

}  // namespace tolvo::testkit
