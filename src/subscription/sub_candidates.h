// Which URLs a subscription is tried at: the URL itself, the same path on the panel servers, plain
// http forms for networks that block https, and remembered mirrors of the same subscription.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/state.h"
#include "base/builtin_settings.h"

namespace tolvo::subscription {

// The candidate URLs of one subscription URL, without duplicates, in trial order.
std::vector<std::string> subURLCandidates(std::string_view url,
                                          const base::ServiceEndpoints& ep = base::builtinEndpoints());

struct SplitCandidates {
  std::vector<std::string> https;
  std::vector<std::string> other;
};
SplitCandidates splitSubFetchCandidates(const std::vector<std::string>& urls);

// Every URL a fetch of input tries: its own candidates, then the stored last good URL and mirrors
// that denote the same subscription. Unparsable, host-less, refused and repeated entries are left
// out; input is expected to have passed those checks itself.
std::vector<std::string> subFetchCandidates(const std::string& input, const app::State& stored,
                                            const base::ServiceEndpoints& ep = base::builtinEndpoints());

}  // namespace tolvo::subscription
