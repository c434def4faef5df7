// A window with every widget, container and dialog of the toolkit, for tests and benchmarks.
// Each handler appends a line to events, on the UI thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "toolkit/app.h"
#include "toolkit/dialogs.h"
#include "toolkit/layout.h"
#include "toolkit/widgets.h"

namespace tolvo::testkit {

struct Gallery {
  std::vector<std::string> events;
  std::shared_ptr<toolkit::Text> label, canvasText, wrapped;
  std::shared_ptr<toolkit::RichText> rich;
  std::shared_ptr<toolkit::Check> check, guard;
  std::shared_ptr<toolkit::Select> select;
  std::shared_ptr<toolkit::Button> medium, high, danger, disabled;
  std::shared_ptr<toolkit::Entry> entry;
  std::shared_ptr<toolkit::ProgressBar> progress;
  std::shared_ptr<toolkit::Tabs> tabs;
  std::shared_ptr<toolkit::Dialog> lastDialog;
  std::shared_ptr<toolkit::Button> openInfo, openConfirm, openCustom;
  std::shared_ptr<toolkit::Entry> customEntry;
  std::shared_ptr<toolkit::Image> image;
};

// Builds the gallery into the app's window (400 x 640 units) with the window's theme and shows it.
std::unique_ptr<Gallery> buildGallery(toolkit::App& app);

}  // namespace tolvo::testkit
