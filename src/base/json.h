// JSON text as the system writes it, and the one reader of JSON that comes from outside.
#pragma once

#include <cstddef>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvo::base {

using Json = nlohmann::ordered_json;

// Two-space indented (indent < 0: compact) JSON. Invalid UTF-8 becomes U+FFFD instead of throwing,
// and "<", ">", "&", U+2028 and U+2029 are escaped so that the text is safe inside HTML.
std::string dumpJSON(const Json& j, int indent = 2);
// The same for a JSON value whose object keys are sorted.
std::string dumpJSON(const nlohmann::json& j, int indent = 2);

// What a text may hold. Copying, comparing and writing a value recurse once per level, so the depth
// keeps them shallow; the count of arrays, objects and values bounds the memory of the tree (16
// bytes and more each, however short their text).
struct JsonLimits {
  int depth = 64;
  size_t values = std::numeric_limits<size_t>::max();
};
// Links, servers' replies and files: far deeper than any real one.
inline constexpr JsonLimits kOutsideJson{};
// The state file keeps a little more room, as it is ours and grows with new fields.
inline constexpr JsonLimits kStateJson{.depth = 128};
// Control API bodies are flat objects of a few flags and texts; bounding their values keeps the
// tree of any body near the body's own size.
inline constexpr JsonLimits kRequestJson{.values = 1024};

// Parses JSON text in time linear in its length. Not JSON fails with the library's own words; more
// nesting or values than the limits allow fails with "слишком глубокая вложенность" or "слишком
// много значений" (kind TooLarge), and nothing past them is built.
Result<Json> parseJSON(std::string_view text, JsonLimits limits = kOutsideJson);

}  // namespace tolvo::base
