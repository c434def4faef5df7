#include "base/json.h"

namespace tolvo::base {

namespace {

std::string escapeForHtml(const std::string& raw) {
  // These characters can only stand inside strings, so replacing them everywhere is exact.
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
             (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else
      out += c;
  }
  return out;
}

}  // namespace

std::string dumpJSON(const Json& j, int indent) {
  return escapeForHtml(j.dump(indent, ' ', false, Json::error_handler_t::replace));
}

std::string dumpJSON(const nlohmann::json& j, int indent) {
  return escapeForHtml(j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::optional<Json> parseJSON(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

}  // namespace tolvo::base
