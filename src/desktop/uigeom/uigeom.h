// The window's size rule: a tall, narrow window that fits the screen's work area.
#pragma once

namespace tolvo::uigeom {

struct WindowSize {
  float Width = 0;
  float Height = 0;
  float CapW = 0;
  float CapH = 0;
};

// pw x ph is the preferred size, ww x wh the work area (0 when none was found), all in the
// toolkit's units. The caps bound later growth of the window.
WindowSize ClampPreferSize(float pw, float ph, float ww, float wh);

}  // namespace tolvo::uigeom
