#include <algorithm>

#include "api/routes.h"
#include "subscription/fetch.h"

namespace tolvo::api {

namespace {

// Reads token by token without building a tree and keeps only the top-level members asked for,
// so no body, however large or deeply nested, costs more than one pass.
class MemberReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  MemberReader(BodyMembers& out, std::initializer_list<std::string_view> texts,
               std::initializer_list<std::string_view> flags)
      : out_(out), texts_(texts), flags_(flags) {}

  bool null() override {
    if (depth_ == 0) out_.isNull = true;
    if (member()) {
      out_.texts.erase(key_);
      out_.flags.erase(key_);
    }
    return true;
  }
  bool boolean(bool v) override {
    if (member()) {
      if (isFlag(key_))
        out_.flags[key_] = v;
      else
        out_.mistyped = true;
    }
    return true;
  }
  bool number_integer(number_integer_t) override { return other(); }
  bool number_unsigned(number_unsigned_t) override { return other(); }
  bool number_float(number_float_t, const string_t&) override { return other(); }
  bool binary(binary_t&) override { return other(); }
  bool string(string_t& v) override {
    if (!member()) return true;
    if (!isText(key_)) {
      out_.mistyped = true;
    } else if (v.size() > subscription::kSubBodyLimit) {
      out_.tooLarge = true;
    } else {
      out_.texts[key_] = std::move(v);
    }
    return true;
  }
  bool start_object(std::size_t) override {
    if (depth_ == 0) out_.isObject = true;
    other();
    ++depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    other();
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    pending_ = depth_ == 1 && out_.isObject && (isText(k) || isFlag(k));
    if (pending_) key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // Whether this value is a member asked for; a value consumes its key.
  bool member() {
    const bool m = depth_ == 1 && pending_;
    pending_ = false;
    return m;
  }
  bool other() {
    if (member()) out_.mistyped = true;
    return true;
  }
  bool isText(std::string_view k) const { return std::find(texts_.begin(), texts_.end(), k) != texts_.end(); }
  bool isFlag(std::string_view k) const { return std::find(flags_.begin(), flags_.end(), k) != flags_.end(); }

  BodyMembers& out_;
  std::initializer_list<std::string_view> texts_, flags_;
  size_t depth_ = 0;
  bool pending_ = false;
  std::string key_;
};

}  // namespace

BodyMembers BodyMembers::read(const Request& req, std::initializer_list<std::string_view> texts,
                              std::initializer_list<std::string_view> flags) {
  BodyMembers out;
  MemberReader reader(out, texts, flags);
  if (nlohmann::json::sax_parse(req.body, &reader)) {
    out.decoded = true;
  } else {
    // Nothing of a body that does not decode counts.
    out = BodyMembers{};
  }
  if (!out.isObject) {
    out.texts.clear();
    out.flags.clear();
  }
  return out;
}

std::string BodyMembers::text(const std::string& key) const {
  auto it = texts.find(key);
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
