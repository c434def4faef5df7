// Lookups in the toolkit's widget tree dump, for window tests that drive a real window.
#pragma once

#include <string>

#include "base/json.h"

namespace tolvo::testkit {

// The first widget named name anywhere under j, or null.
const base::Json* findNode(const base::Json& j, const std::string& name);
// Whether any widget under j has a text that contains text (a dialog's message among them).
bool holdsText(const base::Json& j, const std::string& text);

}  // namespace tolvo::testkit
