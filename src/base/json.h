// JSON text as the system writes it, and the one reader of JSON that comes from outside.
#pragma once

#include <cstddef>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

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

// Reads the member key of j into out the way a typed decoder does: a missing member or a null keeps
// out; a member of another type, or an integer out of out's range, gives false and keeps out.
template <class T>
bool readField(const Json& j, std::string_view key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  const Json& v = *it;
  if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return false;
    out = v.get<T>();
  } else if constexpr (std::is_integral_v<T>) {
    if (!v.is_number_integer()) return false;
    if (v.is_number_unsigned()) {
      const auto n = v.get<uint64_t>();
      if (n > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
      out = static_cast<T>(n);
    } else {
      const auto n = v.get<int64_t>();
      if (n < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          (n > 0 && static_cast<uint64_t>(n) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
        return false;
      out = static_cast<T>(n);
    }
  } else {
    typename T::value_type inner{};
    if (!readField(j, key, inner)) return false;
    out = inner;
  }
  return true;
}

}  // namespace tolvo::base
