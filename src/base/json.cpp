#include "base/json.h"

#include <optional>
#include <unordered_map>
#include <vector>

#include "base/text.h"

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

// Builds the tree of parseJSON, refusing at the first array, object or value past the limits, so
// that nothing past them is ever built. Each member goes in without a search: the ordered object's
// own insert compares the key with every member before it, so an object of n members took n²
// steps. A repeated key keeps its last value in its first place, as the
// library's own reader does.
class TreeBuilder final : public nlohmann::json_sax<Json> {
 public:
  explicit TreeBuilder(const JsonLimits& limits) : limits_(limits) {}

  bool null() override { return place(nullptr) != nullptr; }
  bool boolean(bool v) override { return place(v) != nullptr; }
  bool number_integer(number_integer_t v) override { return place(v) != nullptr; }
  bool number_unsigned(number_unsigned_t v) override { return place(v) != nullptr; }
  bool number_float(number_float_t v, const string_t&) override { return place(v) != nullptr; }
  bool string(string_t& v) override { return place(std::move(v)) != nullptr; }
  bool binary(binary_t& v) override { return place(Json::binary(std::move(v))) != nullptr; }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // "[json.exception.parse_error.101] parse error at line 1, ..." without the library's tag
    std::string_view what = e.what();
    if (what.starts_with("[json.exception.")) what = trimView(what.substr(what.find(']') + 1));
    refusal_ = Error(std::string(what));
    return false;
  }

  Result<Json> take() {
    if (refusal_) return std::move(*refusal_);
    return std::move(root_);
  }

 private:
  using Members = Json::object_t::Container;
  // Objects with fewer members are searched for a repeated key; larger ones get an index.
  static constexpr size_t kIndexFrom = 16;

  struct Open {
    Json* node;
    std::unordered_map<std::string, size_t> index;  // member positions, once indexed
  };

  bool open(Json empty) {
    if (stack_.size() >= static_cast<size_t>(limits_.depth)) {
      refusal_ = Error("слишком глубокая вложенность", ErrorKind::TooLarge);
      return false;
    }
    Json* at = place(std::move(empty));
    if (!at) return false;
    stack_.push_back({at, {}});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  // Puts v where the text has it: the root, the next element, or the member of the last key.
  Json* place(Json v) {
    if (++values_ > limits_.values) {
      refusal_ = Error("слишком много значений", ErrorKind::TooLarge);
      return nullptr;
    }
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Open& o = stack_.back();
    if (o.node->is_array()) {
      auto& items = o.node->get_ref<Json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    // The members as the list they are, past the object's own searching insert.
    auto& members = static_cast<Members&>(o.node->get_ref<Json::object_t&>());
    if (auto i = memberAt(o, members)) {
      members[*i].second = std::move(v);
      return &members[*i].second;
    }
    members.emplace_back(std::move(key_), std::move(v));
    if (!o.index.empty()) o.index.emplace(members.back().first, members.size() - 1);
    return &members.back().second;
  }

  std::optional<size_t> memberAt(Open& o, const Members& members) {
    if (o.index.empty()) {
      if (members.size() < kIndexFrom) {
        for (size_t i = 0; i < members.size(); ++i)
          if (members[i].first == key_) return i;
        return std::nullopt;
      }
      for (size_t i = 0; i < members.size(); ++i) o.index.emplace(members[i].first, i);
    }
    auto it = o.index.find(key_);
    if (it == o.index.end()) return std::nullopt;
    return it->second;
  }

  const JsonLimits limits_;
  Json root_;
  std::vector<Open> stack_;
  std::string key_;
  size_t values_ = 0;
  std::optional<Error> refusal_;
};

}  // namespace

std::string dumpJSON(const Json& j, int indent) {
  return escapeForHtml(j.dump(indent, ' ', false, Json::error_handler_t::replace));
}

std::string dumpJSON(const nlohmann::json& j, int indent) {
  return escapeForHtml(j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<Json> parseJSON(std::string_view text, JsonLimits limits) {
  TreeBuilder builder(limits);
  Json::sax_parse(text.begin(), text.end(), &builder);
  return builder.take();
}

}  // namespace tolvo::base
