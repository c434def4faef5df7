/*
 * Finds a subscription link and title in pasted text or a file. Byte-order marks are removed
 * first. Then a JSON object with a link under "subscription", "url" or "sub" is tried, then the
 * first line that starts with a link, then any field that is an http(s) URL containing "/sub/".
 * Only "#profile-title:" lines read before the first link set the title.
 */
#include "subscription/sub_files.h"

#include "base/json.h"
#include "base/text.h"

namespace tolvo::subscription {
namespace {

bool isLinkStart(std::string_view s) {
  return s.starts_with("http://") || s.starts_with("https://") || s.starts_with("vless://");
}

// Punctuation that a URL pasted into prose tends to carry at its end.
std::string stripTrailing(std::string s) {
  while (!s.empty() && std::string_view(")],.\"'").find(s.back()) != std::string_view::npos) s.pop_back();
  return s;
}

std::string firstText(const base::Json& j, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = j.find(k);
    if (it != j.end() && it->is_string() && !base::trim(it->get<std::string>()).empty())
      return base::trim(it->get<std::string>());
  }
  return {};
}

}  // namespace

SubFile parseSubscriptionFile(std::string_view input) {
  std::string text(input);
  // UTF-8 byte-order marks are removed wherever they occur, not only at the start.
  for (size_t p; (p = text.find("\xEF\xBB\xBF")) != std::string::npos;) text.erase(p, 3);
  text = base::trim(text);
  if (text.empty()) return {};

  if (text.front() == '{') {
    if (auto j = base::parseJSON(text); j && j->is_object()) {
      std::string url = firstText(*j, {"subscription", "url", "sub"});
      // JSON wins only when its URL starts like a link; otherwise the JSON text goes through the
      // line scan.
      if (isLinkStart(url)) return {url, firstText(*j, {"title", "profile_title", "name"}), true};
    }
  }

  SubFile out;
  for (const std::string& raw : base::split(text, '\n')) {
    std::string line = base::trim(raw);
    if (line.empty()) continue;
    // Case-insensitive; 15 is the length of "#profile-title:".
    if (base::istartsWith(line, "#profile-title:")) {
      out.title = base::trim(line.substr(15));
    } else if (line.front() == '#') {
      continue;
    } else if (isLinkStart(line)) {
      out.url = stripTrailing(base::splitFields(line).front());
      out.found = true;
      return out;
    }
  }
  for (const std::string& f : base::splitFields(text)) {
    std::string cand = stripTrailing(f);
    // "/sub/" is matched in any case, the scheme only in lower case, and vless links are not taken
    // here.
    if ((cand.starts_with("http://") || cand.starts_with("https://")) &&
        base::toLower(cand).find("/sub/") != std::string::npos) {
      out.url = cand;
      out.found = true;
      return out;
    }
  }
  return out;
}

}  // namespace tolvo::subscription
