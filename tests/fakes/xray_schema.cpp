/*
 * Checks a tunnel-core JSON configuration and returns the first problem as text, or an empty
 * string when it passes. A Walker pass goes down the object tree and matches each object to a
 * dotted path in the embedded schema. At each object it rejects unknown keys, checks value shapes
 * against a local type table and checks enum values from the schema. A Rules pass then checks
 * constraints that span fields: unique tags that resolve, key and address formats, transport
 * pairings and asset files in assetDir. Walker must run first, because Rules reads many fields
 * with get<> and assumes their types already passed. Both passes stop at the first problem by
 * throwing a Fault, which validateXrayConfig turns into the returned message.
 */
#include "fakes/xray_schema.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <regex>
#include <set>
#include <string_view>

namespace tolvo::embedded {
// Text of the embedded schema; schema() parses it once. It is keyed by dotted paths such as
// "inbound" or "streamSettings.sockopt", each holding "fields" and "enums".
extern const std::string_view xray_config_fields;
}

namespace tolvo::fakes {
namespace {

using Json = nlohmann::ordered_json;

// A distinct type, so validateXrayConfig can tell rule failures apart from JSON library exceptions
// and return the text unchanged.
struct Fault {
  std::string text;
};

[[noreturn]] void fail(const std::string& text) {
  throw Fault{text};
}

// Parsed on first use and kept for the process. Its keys are object paths; a "[]" suffix means
// array elements and a "{}" suffix means map values. "_meta.caseInsensitiveEnums" lists the
// "path.key" names whose enum values compare without case.
const nlohmann::json& schema() {
  static const nlohmann::json s = nlohmann::json::parse(tolvo::embedded::xray_config_fields);
  return s;
}

// Keys the client writes that this core version reads nowhere. The real core ignores them; they
// are accepted here by name so that every other unknown key still fails.
const std::set<std::string> kIgnoredByCore = {
    "streamSettings.xhttpSettings.scMaxConcurrentPosts",
    "streamSettings.sockopt.tcpNoDelay",
    "streamSettings.sockopt.udpFragment",
    "streamSettings.sockopt.fragment",
};

// Keys that the core drops when xhttpSettings has an "extra" object; the client always writes
// these three beside it.
const std::set<std::string> kDroppedBesideExtra = {"scMaxConcurrentPosts", "scMaxEachPostBytes",
                                                   "scMinPostsIntervalMs"};

// Value shapes checked by checkType. Range is an integer or an "n" or "n-m" digit string; PortSpec
// is any integer or any string; Any accepts everything.
enum class T { Str, Int, Bool, Obj, Arr, StrOrStrs, Strs, Range, PortSpec, BoolOrInt, Any };

// Value types of the fields the client writes, and of their near neighbours.
const std::map<std::string, T>& types() {
  // Keyed as "<schema path>.<field>", the same string Walker::object builds for each key. A field
  // missing here gets only its name and enum checked, not its type.
  static const std::map<std::string, T> t = {
      {"config.log", T::Obj},
      {"config.api", T::Obj},
      {"config.dns", T::Obj},
      {"config.routing", T::Obj},
      {"config.policy", T::Obj},
      {"config.inbounds", T::Arr},
      {"config.outbounds", T::Arr},
      {"config.stats", T::Obj},
      {"log.loglevel", T::Str},
      {"log.access", T::Str},
      {"log.error", T::Str},
      {"log.dnsLog", T::Bool},
      {"api.tag", T::Str},
      {"api.listen", T::Str},
      {"api.services", T::Strs},
      {"policy.levels", T::Obj},
      {"policy.system", T::Obj},
      {"policy.levels{}.handshake", T::Int},
      {"policy.levels{}.connIdle", T::Int},
      {"policy.levels{}.uplinkOnly", T::Int},
      {"policy.levels{}.downlinkOnly", T::Int},
      {"policy.levels{}.bufferSize", T::Int},
      {"policy.levels{}.statsUserUplink", T::Bool},
      {"policy.levels{}.statsUserDownlink", T::Bool},
      {"policy.levels{}.statsUserOnline", T::Bool},
      {"policy.system.statsInboundUplink", T::Bool},
      {"policy.system.statsInboundDownlink", T::Bool},
      {"policy.system.statsOutboundUplink", T::Bool},
      {"policy.system.statsOutboundDownlink", T::Bool},
      {"dns.servers", T::Arr},
      {"dns.hosts", T::Obj},
      {"dns.tag", T::Str},
      {"dns.queryStrategy", T::Str},
      {"dns.clientIp", T::Str},
      {"dns.disableCache", T::Bool},
      {"dns.disableFallback", T::Bool},
      {"dns.disableFallbackIfMatch", T::Bool},
      {"dns.servers[].address", T::Str},
      {"dns.servers[].port", T::Int},
      {"dns.servers[].skipFallback", T::Bool},
      {"dns.servers[].domains", T::Strs},
      {"dns.servers[].expectedIPs", T::Strs},
      {"dns.servers[].expectIPs", T::Strs},
      {"dns.servers[].queryStrategy", T::Str},
      {"dns.servers[].tag", T::Str},
      {"routing.domainStrategy", T::Str},
      {"routing.rules", T::Arr},
      {"routing.balancers", T::Arr},
      {"routing.rules[].type", T::Str},
      {"routing.rules[].outboundTag", T::Str},
      {"routing.rules[].balancerTag", T::Str},
      {"routing.rules[].ruleTag", T::Str},
      {"routing.rules[].domain", T::StrOrStrs},
      {"routing.rules[].domains", T::StrOrStrs},
      {"routing.rules[].ip", T::StrOrStrs},
      {"routing.rules[].port", T::PortSpec},
      {"routing.rules[].sourcePort", T::PortSpec},
      {"routing.rules[].localPort", T::PortSpec},
      {"routing.rules[].network", T::StrOrStrs},
      {"routing.rules[].inboundTag", T::StrOrStrs},
      {"routing.rules[].protocol", T::StrOrStrs},
      {"routing.rules[].user", T::StrOrStrs},
      {"routing.rules[].source", T::StrOrStrs},
      {"routing.rules[].sourceIP", T::StrOrStrs},
      {"inbound.protocol", T::Str},
      {"inbound.port", T::PortSpec},
      {"inbound.listen", T::Str},
      {"inbound.settings", T::Obj},
      {"inbound.tag", T::Str},
      {"inbound.streamSettings", T::Obj},
      {"inbound.sniffing", T::Obj},
      {"inbound.sniffing.enabled", T::Bool},
      {"inbound.sniffing.destOverride", T::StrOrStrs},
      {"inbound.sniffing.routeOnly", T::Bool},
      {"inbound.sniffing.metadataOnly", T::Bool},
      {"inbound.sniffing.domainsExcluded", T::Strs},
      {"inbound.settings[dokodemo-door].address", T::Str},
      {"inbound.settings[dokodemo-door].port", T::Int},
      {"inbound.settings[dokodemo-door].network", T::StrOrStrs},
      {"inbound.settings[dokodemo-door].followRedirect", T::Bool},
      {"inbound.settings[dokodemo-door].userLevel", T::Int},
      {"inbound.settings[socks].udp", T::Bool},
      {"inbound.settings[socks].auth", T::Str},
      {"inbound.settings[socks].ip", T::Str},
      {"inbound.settings[socks].userLevel", T::Int},
      {"inbound.settings[http].allowTransparent", T::Bool},
      {"inbound.settings[http].userLevel", T::Int},
      {"inbound.settings[tun].name", T::Str},
      {"inbound.settings[tun].mtu", T::Int},
      {"inbound.settings[tun].gateway", T::Strs},
      {"inbound.settings[tun].dns", T::Strs},
      {"inbound.settings[tun].autoSystemRoutingTable", T::Strs},
      {"inbound.settings[tun].autoOutboundsInterface", T::Str},
      {"inbound.settings[tun].userLevel", T::Int},
      {"outbound.protocol", T::Str},
      {"outbound.tag", T::Str},
      {"outbound.settings", T::Obj},
      {"outbound.streamSettings", T::Obj},
      {"outbound.sendThrough", T::Str},
      {"outbound.mux", T::Obj},
      {"outbound.proxySettings", T::Obj},
      {"outbound.targetStrategy", T::Str},
      {"outbound.settings[vless].vnext", T::Arr},
      {"outbound.settings[vless].address", T::Str},
      {"outbound.settings[vless].port", T::Int},
      {"outbound.settings[vless].id", T::Str},
      {"outbound.settings[vless].flow", T::Str},
      {"outbound.settings[vless].encryption", T::Str},
      {"outbound.settings[vless].level", T::Int},
      {"outbound.settings[vless].vnext[].address", T::Str},
      {"outbound.settings[vless].vnext[].port", T::Int},
      {"outbound.settings[vless].vnext[].users", T::Arr},
      {"outbound.settings[vless].vnext[].users[].id", T::Str},
      {"outbound.settings[vless].vnext[].users[].flow", T::Str},
      {"outbound.settings[vless].vnext[].users[].encryption", T::Str},
      {"outbound.settings[vless].vnext[].users[].level", T::Int},
      {"outbound.settings[vless].vnext[].users[].email", T::Str},
      {"outbound.settings[hysteria].version", T::Int},
      {"outbound.settings[hysteria].address", T::Str},
      {"outbound.settings[hysteria].port", T::Int},
      {"outbound.settings[wireguard].noKernelTun", T::Bool},
      {"outbound.settings[wireguard].secretKey", T::Str},
      {"outbound.settings[wireguard].address", T::Strs},
      {"outbound.settings[wireguard].peers", T::Arr},
      {"outbound.settings[wireguard].mtu", T::Int},
      {"outbound.settings[wireguard].domainStrategy", T::Str},
      {"outbound.settings[wireguard].peers[].publicKey", T::Str},
      {"outbound.settings[wireguard].peers[].preSharedKey", T::Str},
      {"outbound.settings[wireguard].peers[].endpoint", T::Str},
      {"outbound.settings[wireguard].peers[].keepAlive", T::Int},
      {"outbound.settings[wireguard].peers[].allowedIPs", T::Strs},
      {"outbound.settings[freedom].domainStrategy", T::Str},
      {"outbound.settings[freedom].targetStrategy", T::Str},
      {"outbound.settings[freedom].redirect", T::Str},
      {"outbound.settings[freedom].userLevel", T::Int},
      {"outbound.settings[freedom].fragment", T::Obj},
      {"outbound.settings[freedom].noises", T::Arr},
      {"outbound.settings[freedom].fragment.packets", T::Str},
      {"outbound.settings[freedom].fragment.length", T::Range},
      {"outbound.settings[freedom].fragment.interval", T::Range},
      {"outbound.settings[freedom].fragment.maxSplit", T::Range},
      {"outbound.settings[freedom].noises[].type", T::Str},
      {"outbound.settings[freedom].noises[].packet", T::Str},
      {"outbound.settings[freedom].noises[].delay", T::Range},
      {"outbound.settings[freedom].noises[].applyTo", T::Str},
      {"outbound.settings[blackhole].response", T::Obj},
      {"outbound.settings[blackhole].response.type", T::Str},
      {"streamSettings.network", T::Str},
      {"streamSettings.method", T::Str},
      {"streamSettings.security", T::Str},
      {"streamSettings.address", T::Str},
      {"streamSettings.port", T::Int},
      {"streamSettings.tlsSettings", T::Obj},
      {"streamSettings.realitySettings", T::Obj},
      {"streamSettings.xhttpSettings", T::Obj},
      {"streamSettings.hysteriaSettings", T::Obj},
      {"streamSettings.finalmask", T::Obj},
      {"streamSettings.sockopt", T::Obj},
      {"streamSettings.tlsSettings.serverName", T::Str},
      {"streamSettings.tlsSettings.fingerprint", T::Str},
      {"streamSettings.tlsSettings.alpn", T::StrOrStrs},
      {"streamSettings.tlsSettings.allowInsecure", T::Bool},
      {"streamSettings.tlsSettings.pinnedPeerCertSha256", T::Str},
      {"streamSettings.tlsSettings.verifyPeerCertByName", T::Str},
      {"streamSettings.tlsSettings.enableSessionResumption", T::Bool},
      {"streamSettings.tlsSettings.disableSystemRoot", T::Bool},
      {"streamSettings.tlsSettings.minVersion", T::Str},
      {"streamSettings.tlsSettings.maxVersion", T::Str},
      {"streamSettings.realitySettings.serverName", T::Str},
      {"streamSettings.realitySettings.fingerprint", T::Str},
      {"streamSettings.realitySettings.publicKey", T::Str},
      {"streamSettings.realitySettings.password", T::Str},
      {"streamSettings.realitySettings.shortId", T::Str},
      {"streamSettings.realitySettings.spiderX", T::Str},
      {"streamSettings.realitySettings.show", T::Bool},
      {"streamSettings.xhttpSettings.host", T::Str},
      {"streamSettings.xhttpSettings.path", T::Str},
      {"streamSettings.xhttpSettings.mode", T::Str},
      {"streamSettings.xhttpSettings.headers", T::Obj},
      {"streamSettings.xhttpSettings.extra", T::Obj},
      {"streamSettings.xhttpSettings.xmux", T::Obj},
      {"streamSettings.xhttpSettings.scMaxEachPostBytes", T::Range},
      {"streamSettings.xhttpSettings.scMinPostsIntervalMs", T::Range},
      {"streamSettings.xhttpSettings.scMaxConcurrentPosts", T::Range},
      {"streamSettings.xhttpSettings.scStreamUpServerSecs", T::Range},
      {"streamSettings.xhttpSettings.scMaxBufferedPosts", T::Int},
      {"streamSettings.xhttpSettings.xPaddingBytes", T::Range},
      {"streamSettings.xhttpSettings.uplinkChunkSize", T::Range},
      {"streamSettings.xhttpSettings.sessionIDLength", T::Range},
      {"streamSettings.xhttpSettings.noGRPCHeader", T::Bool},
      {"streamSettings.xhttpSettings.noSSEHeader", T::Bool},
      {"streamSettings.hysteriaSettings.version", T::Int},
      {"streamSettings.hysteriaSettings.auth", T::Str},
      {"streamSettings.hysteriaSettings.udpIdleTimeout", T::Int},
      {"streamSettings.finalmask.tcp", T::Arr},
      {"streamSettings.finalmask.udp", T::Arr},
      {"streamSettings.finalmask.quicParams", T::Obj},
      {"streamSettings.finalmask.quicParams.congestion", T::Str},
      {"streamSettings.finalmask.quicParams.bbrProfile", T::Str},
      {"streamSettings.finalmask.quicParams.brutalUp", T::Str},
      {"streamSettings.finalmask.quicParams.brutalDown", T::Str},
      {"streamSettings.finalmask.quicParams.keepAlivePeriod", T::Int},
      {"streamSettings.finalmask.quicParams.maxIdleTimeout", T::Int},
      {"streamSettings.finalmask.quicParams.disablePathMTUDiscovery", T::Bool},
      {"streamSettings.finalmask.quicParams.initStreamReceiveWindow", T::Int},
      {"streamSettings.finalmask.quicParams.maxStreamReceiveWindow", T::Int},
      {"streamSettings.finalmask.quicParams.initConnectionReceiveWindow", T::Int},
      {"streamSettings.finalmask.quicParams.maxConnectionReceiveWindow", T::Int},
      {"streamSettings.finalmask.quicParams.maxIncomingStreams", T::Int},
      {"streamSettings.finalmask.quicParams.debug", T::Bool},
      {"streamSettings.sockopt.mark", T::Int},
      {"streamSettings.sockopt.tcpFastOpen", T::BoolOrInt},
      {"streamSettings.sockopt.tproxy", T::Str},
      {"streamSettings.sockopt.domainStrategy", T::Str},
      {"streamSettings.sockopt.dialerProxy", T::Str},
      {"streamSettings.sockopt.tcpKeepAliveInterval", T::Int},
      {"streamSettings.sockopt.tcpKeepAliveIdle", T::Int},
      {"streamSettings.sockopt.tcpCongestion", T::Str},
      {"streamSettings.sockopt.tcpWindowClamp", T::Int},
      {"streamSettings.sockopt.tcpMaxSeg", T::Int},
      {"streamSettings.sockopt.tcpUserTimeout", T::Int},
      {"streamSettings.sockopt.v6only", T::Bool},
      {"streamSettings.sockopt.interface", T::Str},
      {"streamSettings.sockopt.tcpMptcp", T::Bool},
      {"streamSettings.sockopt.penetrate", T::Bool},
      {"streamSettings.sockopt.tcpNoDelay", T::Bool},
      {"streamSettings.sockopt.udpFragment", T::Bool},
  };
  return t;
}

// An empty array counts as a list of strings.
bool isStrings(const Json& v) {
  return v.is_array() && std::all_of(v.begin(), v.end(), [](const Json& e) { return e.is_string(); });
}

// Accepts 100, "100" and "10-20" but not "-5", "10-" or " 1"; the two bounds are not compared with
// each other.
bool isRange(const Json& v) {
  if (v.is_number_integer()) return true;
  if (!v.is_string()) return false;
  static const std::regex r("^[0-9]+(-[0-9]+)?$");
  return std::regex_match(v.get<std::string>(), r);
}

// On a mismatch the message names the path, the JSON type and the value, for example
// "inbound.port: wrong value type boolean in true".
void checkType(const std::string& where, T t, const Json& v) {
  bool ok = true;
  switch (t) {
    case T::Str:
      ok = v.is_string();
      break;
    case T::Int:
      ok = v.is_number_integer();
      break;
    case T::Bool:
      ok = v.is_boolean();
      break;
    case T::Obj:
      ok = v.is_object();
      break;
    case T::Arr:
      ok = v.is_array();
      break;
    case T::Strs:
      ok = isStrings(v);
      break;
    case T::StrOrStrs:
      ok = v.is_string() || isStrings(v);
      break;
    case T::Range:
      ok = isRange(v);
      break;
    case T::PortSpec:
      ok = v.is_number_integer() || v.is_string();
      break;
    case T::BoolOrInt:
      ok = v.is_boolean() || v.is_number_integer();
      break;
    case T::Any:
      break;
  }
  if (!ok) fail(where + ": wrong value type " + std::string(v.type_name()) + " in " + v.dump());
}

std::string lower(std::string s) {
  // Goes through unsigned char so that bytes above 127 do not reach tolower as negative values.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool isIp(const std::string& s) {
  unsigned char buf[16];
  // inet_pton returns 1 only for a complete literal address, so hostnames fail; 16 bytes is enough
  // room for an IPv6 result.
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool isCidr(const std::string& s) {
  auto slash = s.find('/');
  if (slash == std::string::npos) return isIp(s);
  const std::string ip = s.substr(0, slash), bits = s.substr(slash + 1);
  if (!isIp(ip) || bits.empty() || bits.size() > 3 || !std::all_of(bits.begin(), bits.end(), ::isdigit))
    return false;
  const int n = std::stoi(bits);
  return n <= (ip.find(':') == std::string::npos ? 32 : 128);
}

// Only regular files count; a directory with the right name fails.
bool fileExists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The empty string counts as hex.
bool isHex(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// Gives the decoded length in whole bytes. It strips trailing '=' and adds 6 bits per character,
// and returns 0 if any character lies outside the chosen alphabet. A 44-character standard key
// with one '=' becomes 43 characters, 258 bits and 32 bytes; a 43-character unpadded URL key also
// gives 32.
size_t base64Bytes(const std::string& in, bool url) {
  std::string s = in;
  while (!s.empty() && s.back() == '=') s.pop_back();
  size_t bits = 0;
  for (char c : s) {
    const bool common = std::isalnum(static_cast<unsigned char>(c)) != 0;
    const bool ok = common || (url ? (c == '-' || c == '_') : (c == '+' || c == '/'));
    if (!ok) return 0;
    bits += 6;
  }
  return bits / 8;
}

// 64 hex digits, or any text that decodes to 32 bytes in either base64 alphabet. The empty string
// gives 0 bytes and fails.
bool isWireGuardKey(const std::string& k) {
  return (k.size() == 64 && isHex(k)) || base64Bytes(k, false) == 32 || base64Bytes(k, true) == 32;
}

// Lowercases the name and maps aliases onto one name, so settings lookups use a single schema
// entry: "Mixed" becomes "socks". Names it does not know pass through lowercased.
std::string canonicalProtocol(const std::string& p) {
  const std::string l = lower(p);
  if (l == "tunnel") return "dokodemo-door";
  if (l == "mixed") return "socks";
  if (l == "direct") return "freedom";
  if (l == "block") return "blackhole";
  return l;
}

class Walker {
 public:
  // ci_ collects the "path.key" names whose enums ignore case.
  explicit Walker(std::string assetDir) : assetDir_(std::move(assetDir)) {
    for (const auto& p : schema()["_meta"]["caseInsensitiveEnums"]) ci_.insert(p.get<std::string>());
  }

  // obj is checked against schema()[path], so path must be a schema key. For each key the order
  // is: allowed name, then type, then enum, then descent into the value.
  void object(const Json& obj, const std::string& path) {
    if (!obj.is_object()) fail(path + ": want an object, got " + obj.dump());
    const nlohmann::json& s = schema()[path];
    std::set<std::string> fields;
    for (const auto& f : s["fields"]) fields.insert(f.get<std::string>());
    for (const auto& [key, value] : obj.items()) {
      const std::string where = path + "." + key;
      // A key that is neither a schema field nor named in kIgnoredByCore stops validation, for
      // example "unknown field inbound.foo".
      if (!fields.count(key) && !kIgnoredByCore.count(where)) fail("unknown field " + where);
      auto t = types().find((path == "config" ? "config." : path + ".") + key);
      if (t != types().end()) checkType(where, t->second, value);
      if (s["enums"].contains(key)) checkEnum(path, key, value, s["enums"][key]);
      descend(path, key, value, obj);
    }
  }

 private:
  // The allowed list comes from the schema's enums entry for this key.
  void checkEnum(const std::string& path, const std::string& key, const Json& value,
                 const nlohmann::json& allowed) {
    const std::string where = path + "." + key;
    const bool insensitive = ci_.count(where) > 0;
    auto one = [&](const Json& v) {
      for (const auto& a : allowed) {
        // String entries are matched as placeholders or as plain text; any other entry is compared
        // by JSON equality with the value converted to nlohmann::json.
        if (a.is_string() && v.is_string()) {
          const std::string want = a.get<std::string>(), got = v.get<std::string>();
          if (want == "<from>-<to>") {
            // The first bound must not start with 0: "1-3" matches, but "0-3" and "01-3" do not.
            static const std::regex r("^[1-9][0-9]*-[0-9]+$");
            if (std::regex_match(got, r)) return;
          } else if (want.rfind("<mlkem768x25519plus", 0) == 0) {
            // A placeholder that begins "<mlkem768x25519plus" accepts any value that begins
            // "mlkem768x25519plus.".
            if (got.rfind("mlkem768x25519plus.", 0) == 0) return;
          } else if (insensitive ? lower(want) == lower(got) : want == got) {
            return;
          }
        } else if (a == nlohmann::json(v)) {
          return;
        }
      }
      fail(where + ": value " + v.dump() + " is not accepted");
    };
    // Outside the two stream-settings paths, a network string is a comma list and each item is
    // checked alone. "tcp,udp" is checked as "tcp" and "udp"; "tcp," also checks "", which fails
    // unless "" is allowed.
    const bool commaList = key == "network" && path != "streamSettings" &&
                           path != "streamSettings.xhttpSettings.downloadSettings";
    auto each = [&](const Json& v) {
      if (commaList && v.is_string()) {
        std::string item;
        for (char c : v.get<std::string>() + ",") {
          if (c == ',') {
            one(Json(item));
            item.clear();
          } else {
            item += c;
          }
        }
      } else {
        one(v);
      }
    };
    // Arrays are checked element by element, unless the allowed list starts with a number; then
    // the whole array is compared as one value.
    if (value.is_array() && !(allowed.size() > 0 && allowed[0].is_number())) {
      for (const auto& v : value) each(v);
    } else {
      each(value);
    }
  }

  bool has(const std::string& p) const { return schema().contains(p); }

  // Chooses the schema path for a child value, then walks it as one object, as each value of a
  // "{}" map, or as the object elements of a "[]" array. A child path the schema lacks is not
  // walked.
  void descend(const std::string& path, const std::string& key, const Json& value, const Json& obj) {
    std::string child;
    if (path == "config") {
      // checkType has already required arrays here, so the loop sees every inbound or outbound,
      // and any non-object element fails in object().
      child = key == "inbounds" ? "inbound" : key == "outbounds" ? "outbound" : key;
      if (key == "inbounds" || key == "outbounds") {
        for (const auto& e : value) object(e, child);
        return;
      }
    } else if (key == "streamSettings" || key == "downloadSettings") {
      // Stream settings share one schema wherever they appear, including downloadSettings.
      child = "streamSettings";
    } else if (key == "sockopt" || key == "echSockopt") {
      child = "streamSettings.sockopt";
    } else if (key == "settings" && (path == "inbound" || path == "outbound")) {
      // The protocol picks the settings schema, so "mixed" leads to "inbound.settings[socks]".
      const std::string proto = obj.contains("protocol") && obj["protocol"].is_string()
                                    ? canonicalProtocol(obj["protocol"].get<std::string>())
                                    : "";
      child = path + ".settings[" + proto + "]";
      // Settings of a protocol the schema does not list are not walked at all.
      if (!has(child)) return;  // a protocol the list does not cover
    } else if (key == "settings" && obj.contains("type") && obj["type"].is_string()) {
      // Settings beside a sibling "type" use a per-type entry under this path, and otherwise the
      // shared finalmask entry for that type.
      child = path + ".settings[" + lower(obj["type"].get<std::string>()) + "]";
      if (!has(child))
        child = "streamSettings.finalmask.*[].settings[" + lower(obj["type"].get<std::string>()) + "]";
      if (!has(child)) return;
    } else {
      child = path + "." + key;
      // Objects inside xhttp "extra" share the outer schema.
      const std::string extra = "streamSettings.xhttpSettings.extra.";
      // For example, "streamSettings.xhttpSettings.extra.xmux" is walked as
      // "streamSettings.xhttpSettings.xmux" when the schema has no entry of its own for it.
      if (!has(child) && !has(child + "[]") && !has(child + "{}") && child.rfind(extra, 0) == 0)
        child = "streamSettings.xhttpSettings." + child.substr(extra.size());
    }
    if (value.is_object()) {
      if (has(child + "{}")) {
        for (const auto& [k, v] : value.items()) {
          // Level keys must be decimal digits: "0" passes, while "" or "a" fails.
          if (child == "policy.levels" && (k.empty() || !std::all_of(k.begin(), k.end(), ::isdigit)))
            fail("policy.levels: level key " + k + " is not a number");
          object(v, child + "{}");
        }
      } else if (has(child)) {
        object(value, child);
      }
    } else if (value.is_array() && has(child + "[]")) {
      // Array elements that are not objects are skipped here; the type table decides whether they
      // are allowed.
      for (const auto& e : value)
        if (e.is_object()) object(e, child + "[]");
    }
  }

  std::string assetDir_;
  std::set<std::string> ci_;
};

// ---- the rules that span several fields ----

std::vector<std::string> strings(const Json& v) {
  // A string gives one item, an array gives only its string elements, and any other value gives
  // none.
  std::vector<std::string> out;
  if (v.is_string()) out.push_back(v.get<std::string>());
  if (v.is_array())
    for (const auto& e : v)
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// Any id of 1 to 30 characters passes. One of 32 to 36 characters must be 32 hex digits in groups
// of 8, 4, 4, 4 and 12, and a single '-' may precede each group. Lengths 0, 31 and above 36 fail,
// as does the 36-character hyphenated form with a non-hex digit.
bool isCoreUserId(const std::string& id) {
  const size_t len = id.size();
  if (len >= 1 && len <= 30) return true;
  if (len < 32 || len > 36) return false;
  std::string rest = id;
  for (size_t group : {8u, 4u, 4u, 4u, 12u}) {
    if (!rest.empty() && rest[0] == '-') rest.erase(0, 1);
    if (rest.size() < group || !isHex(rest.substr(0, group))) return false;
    rest.erase(0, group);
  }
  return rest.empty();
}

// Parses the text before the first '-' as the minimum: "0-100" and the integer 0 fail, "10-20"
// passes. Callers pass only values already in range form.
void checkRangeMin(const std::string& where, const Json& v) {
  const std::string s = v.is_string() ? v.get<std::string>() : std::to_string(v.get<int64_t>());
  if (std::stoll(s.substr(0, s.find('-'))) == 0) fail(where + ": the minimum must not be 0");
}

// Compares the lowercased raw name, not the canonical one, so an alias passes only if the schema
// lists that alias itself.
bool listed(const char* where, const std::string& protocol) {
  const auto& list = schema()[where]["enums"]["protocol"];
  return std::find(list.begin(), list.end(), nlohmann::json(lower(protocol))) != list.end();
}

// Second pass over a configuration whose field names and types Walker has already accepted. It
// holds the tags collected so far, so references can be resolved.
class Rules {
 public:
  Rules(const Json& cfg, std::string assetDir) : cfg_(cfg), assetDir_(std::move(assetDir)) {}

  // The order matters. The api and dns tags come first, then the inbounds, which fill inTags_.
  // Every outbound tag is collected before any outbound is checked, so a dialerProxy may name a
  // later outbound. Routing comes last, because it resolves both tag sets.
  void run() {
    if (cfg_.contains("api")) {
      // Routing rules may use this tag as an outboundTag, so an api block without one stops
      // validation.
      if (!cfg_["api"].contains("tag") || cfg_["api"]["tag"].get<std::string>().empty())
        fail("api: tag is required");
      apiTag_ = cfg_["api"]["tag"].get<std::string>();
    }
    // Routing rules may use the dns tag as an inboundTag.
    if (cfg_.contains("dns") && cfg_["dns"].contains("tag")) dnsTag_ = cfg_["dns"]["tag"].get<std::string>();
    for (const auto& in : cfg_.value("inbounds", Json::array())) inbound(in);
    for (const auto& out : cfg_.value("outbounds", Json::array())) {
      const std::string tag = out.value("tag", "");
      // Untagged outbounds are not counted, so several of them may appear.
      if (!tag.empty() && !outTags_.insert(tag).second) fail("outbound: duplicate tag " + tag);
    }
    for (const auto& out : cfg_.value("outbounds", Json::array())) outbound(out);
    if (cfg_.contains("dns")) dns(cfg_["dns"]);
    if (cfg_.contains("routing")) routing(cfg_["routing"]);
  }

 private:
  // The file must exist as a regular file directly in assetDir_.
  void needAsset(const std::string& file, const std::string& matcher) {
    if (!fileExists(assetDir_ + "/" + file))
      fail("failed to load " + file + " for " + matcher + ": not found in " + assetDir_);
  }

  // The protocol is required, and the schema must list its raw name. Tags must be unique, and only
  // tun may omit a port.
  void inbound(const Json& in) {
    const std::string proto = canonicalProtocol(in.value("protocol", ""));
    if (proto.empty()) fail("inbound: protocol is required");
    if (!listed("inbound", in["protocol"].get<std::string>()))
      fail("inbound: unknown protocol " + in["protocol"].get<std::string>());
    const std::string tag = in.value("tag", "");
    if (!tag.empty() && !inTags_.insert(tag).second) fail("inbound: duplicate tag " + tag);
    if (proto != "tun" && !in.contains("port")) fail("inbound " + tag + ": port is required");
    // Only integer ports get a range check of 1 to 65535; string ports pass unchecked.
    if (in.contains("port") && in["port"].is_number_integer() &&
        (in["port"].get<int64_t>() < 1 || in["port"].get<int64_t>() > 65535))
      fail("inbound " + tag + ": port out of range");
    if (in.contains("listen")) {
      const std::string l = in["listen"].get<std::string>();
      // The listen value may be an IP literal, "localhost", or a string starting with "/" or "@";
      // a hostname fails.
      if (!isIp(l) && l != "localhost" && l.rfind("/", 0) != 0 && l.rfind("@", 0) != 0)
        fail("inbound " + tag + ": listen " + l + " is not an address");
    }
    // For tun, gateway and autoSystemRoutingTable entries must be prefixes, and dns entries must
    // be plain addresses.
    if (proto == "tun" && in.contains("settings")) {
      const Json& s = in["settings"];
      for (const char* k : {"gateway", "autoSystemRoutingTable"})
        for (const auto& c : strings(s.value(k, Json::array())))
          if (!isCidr(c)) fail("inbound " + tag + ": " + k + " entry " + c + " is not a prefix");
      for (const auto& d : strings(s.value("dns", Json::array())))
        if (!isIp(d)) fail("inbound " + tag + ": dns entry " + d + " is not an address");
    }
    if (in.contains("streamSettings")) stream(in["streamSettings"], "", in);
  }

  void outbound(const Json& out) {
    const std::string tag = out.value("tag", "");
    const std::string proto = canonicalProtocol(out.value("protocol", ""));
    if (proto.empty()) fail("outbound " + tag + ": protocol is required");
    if (!listed("outbound", out["protocol"].get<std::string>()))
      fail("outbound " + tag + ": unknown protocol " + out["protocol"].get<std::string>());
    // Copies default to empty objects, so the protocol checks below can read absent blocks.
    const Json settings = out.value("settings", Json::object());
    const Json ss = out.value("streamSettings", Json::object());
    if (proto == "vless") vless(tag, settings, ss);
    if (proto == "hysteria") {
      if (!settings.contains("version")) fail("outbound " + tag + ": hysteria version is required");
      if (!settings.contains("address")) fail("outbound " + tag + ": hysteria address is required");
      // method takes precedence over network as the transport name.
      const std::string net = lower(ss.value("method", ss.value("network", "")));
      if (net != "hysteria") fail("outbound " + tag + ": hysteria needs the hysteria transport");
      if (lower(ss.value("security", "")) != "tls") fail("outbound " + tag + ": hysteria needs tls");
    }
    if (proto == "wireguard") {
      if (!isWireGuardKey(settings.value("secretKey", "")))
        fail("outbound " + tag + ": bad wireguard secretKey");
      for (const auto& a : strings(settings.value("address", Json::array())))
        if (!isCidr(a)) fail("outbound " + tag + ": wireguard address " + a + " is not an address");
      const Json peers = settings.value("peers", Json::array());
      if (peers.empty()) fail("outbound " + tag + ": wireguard needs a peer");
      for (const auto& p : peers) {
        if (!isWireGuardKey(p.value("publicKey", ""))) fail("outbound " + tag + ": bad wireguard publicKey");
        const std::string ep = p.value("endpoint", "");
        // The endpoint is split at the last colon, so "[::1]:51820" splits before the port. The
        // host and port must both be non-empty, but the port is not parsed: "host:" and ":51820"
        // fail.
        const auto colon = ep.rfind(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == ep.size())
          fail("outbound " + tag + ": wireguard endpoint " + ep + " is not host:port");
        for (const auto& a : strings(p.value("allowedIPs", Json::array())))
          if (!isCidr(a)) fail("outbound " + tag + ": allowedIPs entry " + a + " is not a prefix");
      }
    }
    if (proto == "freedom") freedom(tag, settings);
    if (out.contains("streamSettings")) stream(ss, tag, out);
  }

  // Accepts two shapes: a flat one with address, port, id and encryption in settings, or vnext
  // with exactly one server holding exactly one user.
  void vless(const std::string& tag, const Json& s, const Json& ss) {
    Json user;
    std::string address;
    if (s.contains("address")) {
      address = s["address"].get<std::string>();
      user = s;
      if (!s.contains("port")) fail("outbound " + tag + ": vless port is required");
    } else {
      const Json vnext = s.value("vnext", Json::array());
      if (vnext.size() != 1) fail("outbound " + tag + ": vless needs exactly one vnext server");
      if (!vnext[0].contains("address")) fail("outbound " + tag + ": vless vnext address is required");
      address = vnext[0]["address"].get<std::string>();
      if (!vnext[0].contains("port")) fail("outbound " + tag + ": vless vnext port is required");
      // Only the vnext form range-checks its port here.
      const int64_t port = vnext[0]["port"].get<int64_t>();
      if (port < 1 || port > 65535)
        fail("outbound " + tag + ": vless port " + std::to_string(port) + " out of range");
      const Json users = vnext[0].value("users", Json::array());
      if (users.size() != 1) fail("outbound " + tag + ": vless needs exactly one user");
      user = users[0];
    }
    if (address.empty()) fail("outbound " + tag + ": vless address is empty");
    if (!isCoreUserId(user.value("id", "")))
      fail("outbound " + tag + ": invalid VLESS id \"" + user.value("id", "") + "\"");
    if (user.value("encryption", "").empty()) fail("outbound " + tag + ": VLESS encryption is required");
    // Encryption must be "none" or begin with "mlkem768x25519plus.".
    if (user.value("encryption", "") != "none" &&
        user["encryption"].get<std::string>().rfind("mlkem768x25519plus.", 0) != 0)
      fail("outbound " + tag + ": VLESS encryption must be \"none\"");
    (void)ss;
  }

  // A fragment needs length and interval, and its minimum length must not be 0. Each "rand" noise
  // needs a packet length range with a nonzero minimum: "10-20" passes, "0-5" and "" fail.
  void freedom(const std::string& tag, const Json& s) {
    if (s.contains("fragment")) {
      const Json& f = s["fragment"];
      if (!f.contains("length") || !f.contains("interval"))
        fail("outbound " + tag + ": fragment needs length and interval");
      checkRangeMin("outbound " + tag + ": fragment length", f["length"]);
    }
    for (const auto& n : s.value("noises", Json::array())) {
      if (n.value("type", "") == "rand") {
        const std::string p = n.value("packet", "");
        static const std::regex r("^[0-9]+(-[0-9]+)?$");
        if (!std::regex_match(p, r))
          fail("outbound " + tag + ": rand noise packet " + p + " is not a length range");
        checkRangeMin("outbound " + tag + ": noise packet", Json(p));
      }
    }
  }

  // Checks one streamSettings block. tag prefixes each message and is empty for inbounds. owner is
  // the enclosing inbound or outbound, used for the proxySettings conflict.
  void stream(const Json& ss, const std::string& tag, const Json& owner) {
    // With no transport named, the raw transport is assumed.
    const std::string net = lower(ss.value("method", ss.value("network", "raw")));
    const std::string sec = lower(ss.value("security", ""));
    // REALITY needs its settings block and one of the listed transports: "ws" fails, while "tcp"
    // or "grpc" pass.
    if (sec == "reality") {
      if (!ss.contains("realitySettings")) fail(tag + ": security reality needs realitySettings");
      if (net != "raw" && net != "tcp" && net != "xhttp" && net != "splithttp" && net != "grpc")
        fail(tag + ": REALITY only works over raw, xhttp or grpc, not " + net);
    }
    if (ss.contains("realitySettings")) {
      const Json& r = ss["realitySettings"];
      // A block without target or dest is checked as a client. Its key (password, else publicKey)
      // must be 43 characters that decode to 32 bytes in the URL alphabet.
      if (!r.contains("target") && !r.contains("dest")) {
        const std::string key = r.value("password", r.value("publicKey", ""));
        if (key.size() != 43 || base64Bytes(key, true) != 32)
          fail(tag + ": invalid REALITY password \"" + key + "\"");
        const std::string sid = r.value("shortId", "");
        // The shortId may be empty or an even number of hex digits, up to 16: "ab12" passes, "abc"
        // and 18 digits fail.
        if (sid.size() > 16 || sid.size() % 2 != 0 || !isHex(sid))
          fail(tag + ": invalid REALITY shortId \"" + sid + "\"");
        const std::string spx = r.value("spiderX", "");
        if (!spx.empty() && spx[0] != '/') fail(tag + ": REALITY spiderX must start with /");
        if (r.contains("serverNames") || r.contains("shortIds"))
          fail(tag + ": REALITY client takes serverName and shortId");
      }
    }
    if (ss.contains("tlsSettings")) {
      // The pin list is comma-separated and colons inside an entry are ignored. "AB:CD:..." with
      // 32 colon-separated pairs gives 64 hex digits and passes.
      const std::string pins = ss["tlsSettings"].value("pinnedPeerCertSha256", "");
      if (!pins.empty()) {
        std::string item;
        for (char c : pins + ",") {
          if (c == ',') {
            if (item.size() != 64 || !isHex(item))
              fail(tag + ": pinnedPeerCertSha256 entry is not a SHA-256");
            item.clear();
          } else if (c != ':') {
            item += c;
          }
        }
      }
    }
    if (ss.contains("xhttpSettings")) {
      const Json& x = ss["xhttpSettings"];
      // With extra present, only host, path, mode, extra and the kDroppedBesideExtra keys may sit
      // beside it.
      if (x.contains("extra")) {
        for (const auto& [k, v] : x.items()) {
          (void)v;
          if (k != "host" && k != "path" && k != "mode" && k != "extra" && !kDroppedBesideExtra.count(k))
            fail(tag + ": xhttpSettings." + k + " beside extra would be dropped");
        }
      }
      // Only the spellings "Host" and "host" are caught.
      if (x.contains("headers") && (x["headers"].contains("Host") || x["headers"].contains("host")))
        fail(tag + ": xhttp headers must not contain Host");
    }
    if (ss.contains("hysteriaSettings")) {
      const Json& h = ss["hysteriaSettings"];
      if (!h.contains("version")) fail(tag + ": hysteriaSettings version is required");
      // An absent value or 0 passes; any other value must lie from 2 to 600.
      const int64_t idle = h.value("udpIdleTimeout", 0);
      if (idle != 0 && (idle < 2 || idle > 600)) fail(tag + ": udpIdleTimeout out of range");
    }
    if (ss.contains("finalmask") && ss["finalmask"].contains("quicParams")) {
      const Json& q = ss["finalmask"]["quicParams"];
      // Each receive window must be at least 16384. maxIdleTimeout must lie in 4..120 and
      // keepAlivePeriod in 2..60, and force-brutal requires brutalUp.
      for (const char* w : {"initStreamReceiveWindow", "maxStreamReceiveWindow",
                            "initConnectionReceiveWindow", "maxConnectionReceiveWindow"})
        if (q.contains(w) && q[w].get<int64_t>() < 16384) fail(tag + ": " + w + " below 16384");
      if (q.contains("maxIdleTimeout") && (q["maxIdleTimeout"] < 4 || q["maxIdleTimeout"] > 120))
        fail(tag + ": maxIdleTimeout out of range");
      if (q.contains("keepAlivePeriod") && (q["keepAlivePeriod"] < 2 || q["keepAlivePeriod"] > 60))
        fail(tag + ": keepAlivePeriod out of range");
      if (lower(q.value("congestion", "")) == "force-brutal" && !q.contains("brutalUp"))
        fail(tag + ": force-brutal needs brutalUp");
    }
    // dialerProxy must name an existing outbound other than its own, and cannot be combined with
    // the owner's proxySettings.
    if (ss.contains("sockopt") && ss["sockopt"].contains("dialerProxy")) {
      const std::string via = ss["sockopt"]["dialerProxy"].get<std::string>();
      if (!outTags_.count(via)) fail(tag + ": dialerProxy names no outbound: " + via);
      if (via == tag) fail(tag + ": dialerProxy names itself");
      if (owner.contains("proxySettings")) fail(tag + ": dialerProxy and proxySettings together");
    }
  }

  // Checks one domain matcher. "regexp:" patterns must compile with std::regex, "geosite:" needs
  // geosite.dat in assetDir_, "ext:" is rejected, and every other form passes unchecked.
  void domainRule(const std::string& where, const std::string& d) {
    if (d.rfind("regexp:", 0) == 0) {
      try {
        std::regex r(d.substr(7));
      } catch (const std::regex_error&) {
        fail(where + ": bad regexp " + d);
      }
    } else if (d.rfind("geosite:", 0) == 0) {
      needAsset("geosite.dat", d);
    } else if (d.rfind("ext:", 0) == 0) {
      fail(where + ": ext: matchers are not expected: " + d);
    }
  }

  void ipRule(const std::string& where, std::string ip) {
    if (!ip.empty() && ip[0] == '!') ip.erase(0, 1);
    if (ip.rfind("geoip:", 0) == 0) {
      needAsset("geoip.dat", ip);
    } else if (ip.rfind("ext:", 0) == 0) {
      fail(where + ": ext: matchers are not expected: " + ip);
    } else if (!isCidr(ip)) {
      fail(where + ": " + ip + " is not an IP or a prefix");
    }
  }

  void dnsAddress(const std::string& a) {
    if (isIp(a) || a == "localhost" || a == "fakedns") return;
    for (const char* p :
         {"https://", "https+local://", "h2c://", "h2c+local://", "quic+local://", "tcp://", "tcp+local://"})
      if (a.rfind(p, 0) == 0) return;
    static const std::regex domain("^[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+$");
    if (!std::regex_match(a, domain)) fail("dns: server address " + a + " is not accepted");
  }

  // Each server is a string address or an object with an address, and the object's domains go
  // through the same matcher checks as routing rules.
  void dns(const Json& d) {
    for (const auto& s : d.value("servers", Json::array())) {
      if (s.is_string()) {
        dnsAddress(s.get<std::string>());
      } else if (s.is_object()) {
        if (!s.contains("address")) fail("dns: server object needs address");
        dnsAddress(s["address"].get<std::string>());
        for (const auto& dom : strings(s.value("domains", Json::array())))
          domainRule("dns server domains", dom);
      } else {
        fail("dns: server must be a string or an object");
      }
    }
    const Json hosts = d.value("hosts", Json::object());
    for (const auto& [k, v] : hosts.items()) {
      (void)k;
      // A value may be one address string or a list of strings; an empty list passes, and the
      // strings are not parsed as addresses.
      if (!v.is_string() && !isStrings(v)) fail("dns: hosts values are addresses");
    }
  }

  // Rules are numbered from 0 in messages. Each needs an outboundTag or a balancerTag, and an
  // outboundTag must name an outbound or the api tag.
  void routing(const Json& r) {
    int i = 0;
    for (const auto& rule : r.value("rules", Json::array())) {
      const std::string where = "routing rule " + std::to_string(i++);
      if (!rule.contains("outboundTag") && !rule.contains("balancerTag")) fail(where + ": needs outboundTag");
      if (rule.contains("outboundTag")) {
        const std::string t = rule["outboundTag"].get<std::string>();
        if (!outTags_.count(t) && t != apiTag_) fail(where + ": outboundTag " + t + " names no outbound");
      }
      // Every inboundTag must name an inbound or the dns tag.
      for (const auto& t : strings(rule.value("inboundTag", Json::array())))
        if (!inTags_.count(t) && t != dnsTag_) fail(where + ": inboundTag " + t + " names no inbound");
      for (const auto& d : strings(rule.value("domain", Json::array()))) domainRule(where, d);
      for (const auto& ip : strings(rule.value("ip", Json::array()))) ipRule(where, ip);
    }
  }

  const Json& cfg_;
  std::string assetDir_;
  std::string apiTag_, dnsTag_;
  std::set<std::string> inTags_, outTags_;
};

}  // namespace

// Returns an empty string on success, or else the text of the first failure. Walker and Rules each
// stop at their first problem.
std::string validateXrayConfig(const nlohmann::ordered_json& cfg, const std::string& assetDir) {
  try {
    // A non-object configuration is reported before either pass reads it.
    if (!cfg.is_object()) return "the configuration is not a JSON object";
    Walker(assetDir).object(cfg, "config");
    Rules(cfg, assetDir).run();
    return {};
  } catch (const Fault& f) {
    return f.text;
  } catch (const nlohmann::json::exception& e) {
    // JSON library errors become decode failures, for example a get<std::string>() on a value of
    // another type in a field the type table does not cover.
    return std::string("failed to decode: ") + e.what();
  }
}

}  // namespace tolvo::fakes
