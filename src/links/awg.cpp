#include "links/awg.h"

#include "base/base64.h"
#include "base/text.h"
#include "links/link_url.h"

namespace tolvo::links {

using base::Error;

base::Result<AwgConf> parseAwgLine(std::string_view line) {
  const std::string t = base::trim(line);
  std::string payload;
  // The prefix is matched ignoring case; for "#tolvo-awg:" the payload starts after the first
  // colon, which is the one in the prefix.
  if (base::istartsWith(t, "#tolvo-awg:"))
    payload = base::trim(std::string_view(t).substr(t.find(':') + 1));
  else if (base::istartsWith(t, "awg://"))
    payload = base::trim(std::string_view(t).substr(6));
  else
    return Error("нужен #tolvo-awg: или awg://");
  if (!base::isUtf8(t)) return Error(kLinkNotUtf8);

  std::string name;
  // The label is cut at the first '#'; a label that fails to decode, or decodes to empty, is kept
  // as written.
  if (size_t hash = payload.find('#'); hash != std::string::npos) {
    std::string label = payload.substr(hash + 1);
    auto decoded = queryDecode(label);
    name = decoded && !decoded->empty() ? *decoded : label;
    payload.resize(hash);
  }

  std::optional<std::string> conf;
  // Tried in order: padded standard, unpadded standard, then URL-safe; the first that decodes
  // wins.
  for (base::B64 v : {base::B64::Std, base::B64::RawStd, base::B64::Url})
    if ((conf = base::base64Decode(payload, v))) break;
  if (!conf) return Error::wrap("awg base64", Error("недопустимые данные base64"));

  auto c = parseAwgConfText(*conf);
  if (!c) return c.error();
  // The name and raw link are set here because parseAwgConfText sees only the decoded text.
  c->name = name.empty() ? "AmneziaWG" : name;
  c->raw = t;
  return c;
}

base::Result<AwgConf> parseAwgConfText(std::string_view text) {
  AwgConf c;
  std::string section;
  for (const std::string& rawLine : base::split(text, '\n')) {
    std::string line = base::trim(rawLine);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    // A header such as "[Peer]" sets the lowercased section name; keys under any other section are
    // skipped.
    if (line.front() == '[' && line.back() == ']') {
      size_t a = line.find_first_not_of("[]");
      size_t b = line.find_last_not_of("[]");
      section = a == std::string::npos ? "" : base::toLower(line.substr(a, b - a + 1));
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = base::trim(base::toLower(line.substr(0, eq)));
    std::string value = base::trim(line.substr(eq + 1));
    if (section == "interface") {
      if (key == "privatekey")
        c.privateKey = value;
      else if (key == "address")
        c.address = base::trim(base::split(value, ',')[0]);
    } else if (section == "peer") {
      if (key == "publickey")
        c.publicKey = value;
      else if (key == "endpoint")
        c.endpoint = value;
      else if (key == "allowedips") {
        for (const std::string& item : base::split(value, ','))
          if (std::string ip = base::trim(item); !ip.empty()) c.allowedIPs.push_back(ip);
      } else if (key == "persistentkeepalive") {
        // A keepalive that isn't a decimal number becomes 0.
        c.keepalive = parseDecimal(value).value_or(0);
      }
    }
  }
  if (c.privateKey.empty() || c.publicKey.empty() || c.endpoint.empty()) return Error("неполный AWG conf");
  // The keys and addresses go into the core's configuration, which must carry them unchanged.
  bool utf8 = base::isUtf8(c.privateKey) && base::isUtf8(c.publicKey) && base::isUtf8(c.endpoint) &&
              base::isUtf8(c.address);
  for (const std::string& ip : c.allowedIPs) utf8 = utf8 && base::isUtf8(ip);
  if (!utf8) return Error(kLinkNotUtf8);
  // An empty AllowedIPs becomes all IPv4 traffic, so the field is never empty.
  if (c.allowedIPs.empty()) c.allowedIPs = {"0.0.0.0/0"};
  return c;
}

Node awgToNode(const AwgConf& c) {
  std::string host = c.endpoint;
  int64_t port = 51830;
  // The last colon splits off the port, so "[2001:db8::1]:51820" gives host "[2001:db8::1]" and
  // port 51820; when the colon is first or the rest isn't a number, the whole endpoint stays the
  // host and the port stays 51830.
  size_t colon = c.endpoint.rfind(':');
  if (colon != std::string::npos && colon != 0) {
    if (auto p = parseDecimal(std::string_view(c.endpoint).substr(colon + 1))) {
      host = c.endpoint.substr(0, colon);
      port = *p;
    }
  }
  // Brackets are then stripped from both ends, so the host above becomes "2001:db8::1".
  size_t a = host.find_first_not_of("[]");
  host = a == std::string::npos ? "" : host.substr(a, host.find_last_not_of("[]") - a + 1);

  Node n{.UUID = c.privateKey, .Host = host, .Port = port, .Name = c.name, .Raw = c.raw};
  n.Q = {{"type", "awg"},
         {"security", "awg"},
         {"privatekey", c.privateKey},
         {"publickey", c.publicKey},
         {"endpoint", c.endpoint},
         {"address", c.address},
         {"allowedips", base::join(c.allowedIPs, ",")},
         {"keepalive", std::to_string(c.keepalive)}};
  return n;
}

}  // namespace tolvo::links
