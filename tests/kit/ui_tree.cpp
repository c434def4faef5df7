#include "kit/ui_tree.h"

namespace tolvo::testkit {

const base::Json* findNode(const base::Json& j, const std::string& name) {
  if (j.is_object()) {
    if (j.contains("name") && j["name"] == name) return &j;
    for (auto& [k, v] : j.items())
      if (const base::Json* f = findNode(v, name)) return f;
  } else if (j.is_array()) {
    for (const auto& v : j)
      if (const base::Json* f = findNode(v, name)) return f;
  }
  return nullptr;
}

bool holdsText(const base::Json& j, const std::string& text) {
  if (j.is_object()) {
    if (auto t = j.find("text");
        t != j.end() && t->is_string() && t->get<std::string>().find(text) != std::string::npos)
      return true;
    for (const auto& [k, v] : j.items())
      if (holdsText(v, text)) return true;
  } else if (j.is_array()) {
    for (const auto& v : j)
      if (holdsText(v, text)) return true;
  }
  return false;
}

}  // namespace tolvo::testkit
