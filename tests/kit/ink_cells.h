// What a screenshot shows of a text: its ink cut into cells between blank columns (a glyph, a
// picture, or glyphs that touch), to tell a drawn glyph from the replacement mark's own drawing.
#pragma once

#include <string>
#include <vector>

#include "toolkit/png.h"
#include "toolkit/widget.h"

namespace tolvo::testkit {

struct InkCell {
  int W = 0, H = 0;
  std::vector<bool> Ink;  // rows of W, cropped to the ink
  bool Colour = false;    // some pixel far from any grey
};

// The cells of what r holds on img over the background colour bg; ink is what differs from bg by
// at least a quarter of the most that any pixel of r does, so the text's own colour does not matter.
std::vector<InkCell> inkCells(const toolkit::RgbaImage& img, const toolkit::Rect& r, toolkit::Color bg);

// A fontconfig file of the machine's fonts less its colour ones, for FONTCONFIG_FILE: a world
// without an emoji font.
std::string fontsWithoutColour();

// Whether cell is the mark's drawing: as large, give or take a pixel, and its ink mostly the same
// where one lies a pixel over the other.
bool sameDrawing(const InkCell& cell, const InkCell& mark);
// How many times the mark's drawing stands in cells, marks that touch counted one by one.
int markCount(const std::vector<InkCell>& cells, const InkCell& mark);

}  // namespace tolvo::testkit
