// Names of subscriptions: the label kept, the name shown, and merging duplicates.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/state.h"
#include "links/node.h"

namespace tolvo::subscription {

// Whether title is merely the service's generic name ("🌐 TOLVO-VPN" among others).
bool isGenericSubTitle(std::string_view title);
// The label to store: the offered title, else the current label unless it is only a server's name.
std::string resolveSubLabel(std::string_view offered, std::string_view current,
                            const std::vector<links::Node>& nodes);
std::string displaySubLabel(const app::Sub& s);
// The URL's host part, else the fallback, each at most 48 bytes; else "Подписка".
std::string shortLabel(std::string_view text, std::string_view fallback);
// One record per subscription identity, in the order the identities first appear.
std::vector<app::Sub> dedupeSubsByIdentity(std::vector<app::Sub> subs, const std::string& activeID);

}  // namespace tolvo::subscription
