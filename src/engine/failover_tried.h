// The failover kinds already tried per host, shared by the core watcher, the recovery ladder and
// the failover order. In memory only; failoverTriedMu is a leaf lock, so these may be called with
// or without mu.
#pragma once

#include <string>

#include "app/app.h"

namespace tolvo::engine {

// The host trimmed and lower-cased, "|", the face kind name trimmed.
std::string failoverTriedKey(const std::string& host, const std::string& kind);

bool failoverKindTried(app::App& a, const std::string& host, const std::string& kind);
// A blank host or kind changes nothing.
void markFailoverKindTried(app::App& a, const std::string& host, const std::string& kind, bool tried);
// Called when a fetched feed has replaced the links.
void clearFailoverKindTried(app::App& a);

}  // namespace tolvo::engine
