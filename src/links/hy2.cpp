#include "links/hy2.h"

#include "base/text.h"
#include "links/link_url.h"

namespace tolvo::links {

using base::Error;

std::string normalizePin(std::string_view pin) {
  std::string out;
  for (char c : pin) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
      out += c;
    else if (c >= 'A' && c <= 'F')
      out += static_cast<char>(c - 'A' + 'a');
  }
  return out.size() == 64 ? out : std::string();
}

base::Result<Hy2Link> parseHy2(std::string_view raw) {
  const std::string asWritten = base::trim(raw);
  std::string t = asWritten;
  // Only the scheme spelling is rewritten here; asWritten keeps the original text for raw.
  if (base::istartsWith(t, "hysteria2://")) t = "hy2://" + t.substr(12);
  if (!base::istartsWith(t, "hy2://")) return Error("нужен hy2://");
  // The port is read leniently below: an unreadable one falls back to 443. A port list or range
  // is refused, or the tunnel would dial 443, a port the server never named.
  auto parts = splitLink(t, PortRule::NoList);
  if (!parts) return parts.error();
  auto q = parseQuery(parts->rawQuery);
  auto first = [&](const char* key) {
    auto it = q.find(key);
    return it == q.end() ? std::string() : it->second;
  };

  Hy2Link h;
  h.user = parts->user.empty() ? "u" : parts->user;
  h.password = parts->password;
  h.host = parts->host;
  auto port = parseDecimal(parts->port);
  // A missing, unreadable, zero or negative port becomes 443, while values above 65535 are kept.
  h.port = port && *port >= 1 ? *port : 443;
  h.sni = base::trim(first("sni"));
  // An absent or blank sni falls back to the host.
  if (h.sni.empty()) h.sni = h.host;
  std::string insecure = first("insecure");
  h.insecure = insecure == "1" || base::iequals(insecure, "true");
  h.pin = normalizePin(first("pinSHA256"));
  // The spelling pinSha256 is read only when pinSHA256 is absent or does not normalize to 64
  // digits.
  if (h.pin.empty()) h.pin = normalizePin(first("pinSha256"));
  auto mtu = parseDecimal(base::trim(first("mtu")));
  // An mtu that does not parse or lies outside 1200 to 1400 is stored as 0.
  h.mtu = mtu && *mtu >= 1200 && *mtu <= 1400 ? static_cast<int>(*mtu) : 0;
  if (parts->fragment.empty()) {
    h.name = h.host;
  } else {
    auto name = queryDecode(parts->fragment);
    // A fragment that fails to decode, or decodes to empty, is used as written.
    h.name = name && !name->empty() ? *name : parts->fragment;
  }
  // Host and password are checked only after all fields are filled; splitLink accepts an empty
  // authority, so an empty host is caught here.
  if (h.host.empty() || h.password.empty()) return Error("битый hy2://");
  h.raw = asWritten;
  return h;
}

Node hy2ToNode(const Hy2Link& h) {
  // The password takes the UUID slot, so isDialableNode treats it as the user id.
  Node n{.UUID = h.password, .Host = h.host, .Port = h.port, .Name = h.name, .Raw = h.raw};
  n.Q = {{"type", "hy2"}, {"security", "hy2"}, {"sni", h.sni}, {"password", h.password}, {"user", h.user}};
  if (h.insecure) n.Q["insecure"] = "1";
  // The pin is normalized again, so a Hy2Link filled by hand with a pin that is not 64 digits adds
  // no pinSHA256.
  if (std::string pin = normalizePin(h.pin); !pin.empty()) n.Q["pinSHA256"] = pin;
  if (h.mtu >= 1200 && h.mtu <= 1400) n.Q["mtu"] = std::to_string(h.mtu);
  return n;
}

int hy2TunMTU(int defaultMtu, const Node& n) {
  // Example: defaultMtu 0 becomes 1280, and a node mtu of 1350 then lies above it, so 1280 is
  // returned; with a default of 1400 the 1350 is used.
  if (defaultMtu < 1200) defaultMtu = 1280;
  auto mtu = parseDecimal(base::trim(n.param("mtu")));
  if (mtu && *mtu >= 1200 && *mtu <= 1400 && *mtu <= defaultMtu) return static_cast<int>(*mtu);
  return defaultMtu;
}

}  // namespace tolvo::links
