// JSON text as the system writes it.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tolvo::base {

using Json = nlohmann::ordered_json;

// Two-space indented (indent < 0: compact) JSON. Invalid UTF-8 becomes U+FFFD instead of throwing,
// and "<", ">", "&", U+2028 and U+2029 are escaped so that the text is safe inside HTML.
std::string dumpJSON(const Json& j, int indent = 2);
// The same for a JSON value whose object keys are sorted.
std::string dumpJSON(const nlohmann::json& j, int indent = 2);

// Parses JSON text; nothing when it is not valid JSON.
std::optional<Json> parseJSON(std::string_view text);

}  // namespace tolvo::base
