// Per phantom bundle: the layer it last connected with and the layers that failed since, so a
// reconnect reuses the working layer and recovery moves on to an untried one. In memory only.
// phantomLayerMu is innermost: each call takes it alone, with or without mu held, never the reverse.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "app/app.h"

namespace tolvo::engine {

std::string getPhantomLayer(app::App& a, std::string_view raw);
// Blank links or layers are never stored. Takes phantomLayerMu only, so it may run under mu.
void setPhantomLayerLocked(app::App& a, std::string_view raw, std::string_view layer);
// A copy: changing it leaves the memory alone.
std::set<std::string> getPhantomTried(app::App& a, std::string_view raw);
void markPhantomTried(app::App& a, std::string_view raw, std::string_view layer);
// Takes phantomLayerMu only, so it may run under mu.
void clearPhantomTriedLocked(app::App& a, std::string_view raw);

// After a failure: marks the current layer tried and moves to the next usable one (true). When
// none is left, the tried set starts over and the answer is false. Takes mu briefly; call it
// without phantomLayerMu held.
bool escalatePhantomLayer(app::App& a, std::string_view raw);

}  // namespace tolvo::engine
