#include "links/share_link.h"

#include <iterator>

#include "base/text.h"
#include "links/awg.h"
#include "links/hy2.h"
#include "links/link_url.h"
#include "links/phantom.h"

namespace tolvo::links {

using base::Error;

namespace {

// The first byte of a trimmed link with the letter-case bit set: every kind's prefix starts with its
// own byte, which no other first byte gives, so most links are told apart without comparing more.
char leadByte(std::string_view t) {
  return t.empty() ? '\0' : static_cast<char>(t.front() | 0x20);
}

}  // namespace

bool isPhantomURI(std::string_view raw) {
  const std::string_view t = base::trimView(raw);
  return leadByte(t) == 't' && base::istartsWith(t, "tolvo-phantom://");
}

bool isHy2URI(std::string_view raw) {
  const std::string_view t = base::trimView(raw);
  return leadByte(t) == 'h' && (base::istartsWith(t, "hy2://") || base::istartsWith(t, "hysteria2://"));
}

bool isAwgURI(std::string_view raw) {
  const std::string_view t = base::trimView(raw);
  const char lead = leadByte(t);
  return (lead == '#' && base::istartsWith(t, "#tolvo-awg:")) ||
         (lead == 'a' && base::istartsWith(t, "awg://"));
}

bool isSidecarRaw(std::string_view raw) {
  const std::string_view t = base::trimView(raw);
  return isHy2URI(t) || isAwgURI(t);
}

base::Result<Node> parseEndpoint(std::string_view raw) {
  std::string_view t = base::trimView(raw);
  if (isPhantomURI(t)) return phantomToNode(t);
  if (isHy2URI(t)) {
    auto h = parseHy2(t);
    if (!h) return h.error();
    return hy2ToNode(*h);
  }
  if (isAwgURI(t)) {
    auto c = parseAwgLine(t);
    if (!c) return c.error();
    return awgToNode(*c);
  }
  return parseVless(t);
}

// Reads a VLESS link into a view record, whose buffers it alone may fill.
struct VlessReader {
  // Everything but the parameters, which both parsers read alike; an error exactly when
  // parseVless refuses the text.
  static std::optional<Error> core(std::string_view t, VlessView& v) {
    if (!t.starts_with("vless://")) return Error("нужна vless://");
    auto spans = locateLink(t, PortRule::Digits);
    if (!spans) return spans.error();
    // Decoding never empties a span, so the located host is empty exactly when the decoded one is.
    if (!spans->hasUserinfo || spans->host.empty()) return Error("битая vless-ссылка");

    // Each span was checked by locateLink, so its decoding cannot fail; without a "%" in the text
    // it changes nothing.
    const bool esc = spans->hasEscape;
    v.uuid = esc ? *percentDecodeView(spans->user, false, v.buf_[0]) : spans->user;
    v.host = esc ? *percentDecodeView(spans->host, false, v.buf_[1]) : spans->host;
    // The name is the fragment decoded twice: once as a component, then as a query value.
    const std::string_view once =
        esc ? *percentDecodeView(spans->fragment, false, v.buf_[2]) : spans->fragment;
    auto name = esc || once.find('+') != std::string_view::npos ? percentDecodeView(once, true, v.buf_[3])
                                                                : std::optional<std::string_view>(once);
    v.name = name && !name->empty() ? *name : v.host;
    v.port = 443;
    if (!spans->port.empty()) {
      // All digits here, so the only failure is a value beyond 64 bits.
      if (auto p = parseDecimal(spans->port)) v.port = *p;
    }
    v.rawQuery = spans->rawQuery;
    // The value parseQuery keeps: the first that decodes.
    std::optional<Error> badExtra;
    forEachQueryKey(v.rawQuery, [&](std::string_view key, std::string_view rawValue) {
      if (key != "extra") return true;
      auto value = queryDecode(rawValue);
      if (!value) return true;
      if (auto extra = xhttpExtra(*value); !extra)
        badExtra = Error::wrap("битая vless-ссылка", extra.error());
      return false;
    });
    return badExtra;
  }

  static void params(VlessView& v) {
    struct Want {
      std::string_view key;
      std::string_view* into;
      bool set = false;
    };
    Want wants[] = {{"type", &v.type}, {"security", &v.security}, {"path", &v.path},     {"fp", &v.fp},
                    {"mode", &v.mode}, {"sni", &v.sni},           {"host", &v.hostParam}};
    for (auto& w : wants) *w.into = {};
    // The first good pair of each key wins, as in parseQuery; only the values looked for are decoded,
    // and none when the query holds nothing to decode.
    const bool plain =
        v.rawQuery.find('%') == std::string_view::npos && v.rawQuery.find('+') == std::string_view::npos;
    forEachQueryKey(v.rawQuery, [&](std::string_view key, std::string_view rawValue) {
      for (size_t i = 0; i < std::size(wants); ++i) {
        Want& w = wants[i];
        if (w.set || key != w.key) continue;
        if (auto value = plain ? std::optional<std::string_view>(rawValue)
                               : percentDecodeView(rawValue, true, v.buf_[4 + i])) {
          *w.into = *value;
          w.set = true;
        }
        break;
      }
      return true;
    });
  }
};

base::Result<Node> parseVless(std::string_view raw) {
  std::string_view t = base::trimView(raw);
  VlessView v;
  if (auto err = VlessReader::core(t, v)) return std::move(*err);
  Node n;
  n.Q = parseQuery(v.rawQuery);
  n.Name = std::string(v.name);
  n.Port = v.port;
  n.UUID = std::string(v.uuid);
  n.Host = std::string(v.host);
  n.Raw = std::string(t);
  return n;
}

base::Result<std::optional<base::Json>> xhttpExtra(std::string_view value) {
  using Extra = std::optional<base::Json>;
  if (value.empty()) return Extra();
  auto decoded = queryDecode(value);
  const std::string_view text = decoded ? std::string_view(*decoded) : value;
  const Error tooLarge("extra больше 64 КиБ", base::ErrorKind::TooLarge);
  if (text.size() > kXhttpExtraMaxBytes) return tooLarge;
  auto j = base::parseJSON(text);
  if (!j) {
    if (j.error().is(base::ErrorKind::TooLarge)) return Error::wrap("extra", j.error());
    return Extra();
  }
  if (!j->is_object() || j->empty()) return Extra();
  // Written indented, a value of the largest text that passes can still take many times its size.
  if (base::dumpJSON(*j).size() > kXhttpExtraMaxBytes) return tooLarge;
  return Extra(std::move(*j));
}

bool parseVlessView(std::string_view raw, VlessView& out) {
  if (VlessReader::core(base::trimView(raw), out)) return false;
  VlessReader::params(out);
  return true;
}

std::string nodeTransport(const Node& n) {
  std::string t = base::toLower(n.param("type"));
  if (t == "phantom" || isPhantomURI(n.Raw)) {
    std::string layer = base::trim(n.param("phantom_layer"));
    if (layer.empty()) return "phantom";
    return layer == "hy2" ? "hy2" : "vless";
  }
  if (t == "hy2" || t == "hysteria2" || isHy2URI(n.Raw)) return "hy2";
  if (t == "awg" || t == "wireguard" || isAwgURI(n.Raw)) return "awg";
  return "vless";
}

}  // namespace tolvo::links
