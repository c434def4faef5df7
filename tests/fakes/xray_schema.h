// The stand-in core's configuration check: the field list of the real core's loader, its enums,
// value types and the rules that span several fields. Stricter than the real core on purpose:
// the real one drops misspelt keys without a word.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace tolvo::fakes {

// The first fault found, empty when the configuration passes. assetDir is where the country lists
// must lie ("geoip:" and "geosite:" matchers).
std::string validateXrayConfig(const nlohmann::ordered_json& cfg, const std::string& assetDir);

}  // namespace tolvo::fakes
