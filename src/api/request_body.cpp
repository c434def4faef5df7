/*
 * Decodes a JSON request body and keeps only the string and boolean members that a route names. It
 * also records whether the body decoded, whether it was null or an object, and whether any member
 * was oversized or of the wrong type. Routes then read values by key through text, optText and
 * flag.
 */
#include <algorithm>

#include "api/routes.h"
#include "base/json.h"
#include "subscription/fetch.h"

namespace tolvo::api {

BodyMembers BodyMembers::read(const Request& req, std::initializer_list<std::string_view> texts,
                              std::initializer_list<std::string_view> flags) {
  BodyMembers out;
  // Nothing of a body that does not decode counts; the request limits keep its tree small.
  auto body = base::parseJSON(req.body, base::kRequestJson);
  if (!body) return out;
  out.decoded = true;
  out.isNull = body->is_null();
  out.isObject = body->is_object();
  if (!out.isObject) return out;
  auto asked = [](std::initializer_list<std::string_view> keys, const std::string& k) {
    return std::find(keys.begin(), keys.end(), k) != keys.end();
  };
  for (auto& [key, value] : body->items()) {
    const bool isText = asked(texts, key), isFlag = asked(flags, key);
    // Keys that were not asked for, and any null value, are skipped, so a null counts as an absent
    // member.
    if ((!isText && !isFlag) || value.is_null()) continue;
    if (isText && value.is_string()) {
      auto& text = value.get_ref<std::string&>();
      // A text over the subscription body limit only sets tooLarge and is not stored.
      if (text.size() > subscription::kSubBodyLimit)
        out.tooLarge = true;
      else
        out.texts[key] = std::move(text);
    } else if (isFlag && value.is_boolean()) {
      out.flags[key] = value.get<bool>();
    } else {
      // An asked key of the wrong type, such as "fastest":"yes", sets mistyped and its value is
      // dropped.
      out.mistyped = true;
    }
  }
  return out;
}

std::string BodyMembers::text(const std::string& key) const {
  auto it = texts.find(key);
  // Returns an empty string when the key is absent. optText is the one that tells absent apart
  // from empty.
  return it == texts.end() ? std::string() : it->second;
}

std::optional<std::string> BodyMembers::optText(const std::string& key) const {
  auto it = texts.find(key);
  if (it == texts.end()) return std::nullopt;
  return it->second;
}

std::optional<bool> BodyMembers::flag(const std::string& key) const {
  auto it = flags.find(key);
  if (it == flags.end()) return std::nullopt;
  return it->second;
}

}  // namespace tolvo::api
