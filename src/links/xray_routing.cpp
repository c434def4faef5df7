/*
 * Builds the routing rules, DNS server list and domain strategy for the core's configuration.
 * buildRouting lays out an ordered rule list: api traffic to the api outbound, direct rules for
 * the servers' own names and addresses, handling of the DNS inbound, private ranges direct, and
 * then, per profile, either everything to "proxy" or domain and address lists direct ahead of a
 * final catch-all. The core takes the first rule that matches, so this order decides where each
 * connection goes. Name lookups go through a HostResolver, with timedHostResolver as the default.
 */
#include "links/xray_routing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>

#include "base/resolve.h"
#include "base/text.h"
#include "links/share_link.h"
#include "links/xray_config.h"

namespace tolvo::links {
namespace {

using base::Json;

// The portal's main names, services, static content, caches, cloud and infrastructure, then its
// content-feed, film and car-classifieds sites.
const char* const kPortalNames[] = {
    "yandex.ru",       "yandex.com",     "yandex.net",           "ya.ru",
    "yastatic.net",    "yandex.st",      "yastat.net",           "yandex.cloud",
    "yandexcloud.net", "yandex-team.ru", "yandexadexchange.net", "yandexmetrica.com",
    "yandex.by",       "yandex.kz",      "yandex.tech",          "dzen.ru",
    "kinopoisk.ru",    "auto.ru",
};
// Names that also get a suffix pattern.
const char* const kPortalSuffixNames[] = {
    "yandex.ru",    "yandex.com", "yandex.net",   "ya.ru",   "yastatic.net",
    "yandex.cloud", "dzen.ru",    "kinopoisk.ru", "auto.ru",
};
// The state-services portal and four banks.
const char* const kPortalTrusted[] = {
    "gosuslugi.ru", "sberbank.ru", "sber.ru", "tbank.ru", "tinkoff.ru", "vtb.ru", "alfabank.ru",
};
// National top-level domains: two Latin ones and the Cyrillic one in its ASCII form.
const char* const kNationalTlds[] = {"ru", "su", "xn--p1ai"};
// Two marketplaces, a classifieds site, a social network and a mail portal.
const char* const kRuSites[] = {
    "ozon.ru", "ozon.com", "wildberries.ru", "wb.ru", "avito.ru", "vk.com", "userapi.com", "mail.ru",
};

// IPv4 this-network, private, loopback and link-local blocks, plus IPv6 unique-local and
// link-local; client traffic to these goes direct.
const char* const kPrivateRanges[] = {"0.0.0.0/8",     "10.0.0.0/8",     "127.0.0.0/8", "169.254.0.0/16",
                                      "172.16.0.0/12", "192.168.0.0/16", "fc00::/7",    "fe80::/10"};

// Dots are escaped so they match literally. "ya.ru" gives "regexp:.*\.ya\.ru$", which matches
// "mail.ya.ru" but not "ya.ru" itself; that is why every suffix name also has its own "domain:"
// entry in kPortalNames. For a TLD such as "ru", it matches any name ending in ".ru".
std::string suffixPattern(const std::string& name) {
  std::string escaped;
  for (char c : name) {
    if (c == '.') escaped += '\\';
    escaped += c;
  }
  return "regexp:.*\\." + escaped + "$";
}

// An IPv4-mapped IPv6 address in its IPv4 form; other texts unchanged.
std::string unmapped(const std::string& s) {
  in6_addr a6;
  if (inet_pton(AF_INET6, s.c_str(), &a6) != 1 || !IN6_IS_ADDR_V4MAPPED(&a6)) return s;
  char buf[INET_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET, a6.s6_addr + 12, buf, sizeof buf)) return s;
  return buf;
}

bool isIpLiteral(const std::string& s) {
  in_addr a4;
  in6_addr a6;
  return inet_pton(AF_INET, s.c_str(), &a4) == 1 || inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

Json rule(const char* key, Json value, const char* outbound) {
  return Json{{"type", "field"}, {key, std::move(value)}, {"outboundTag", outbound}};
}

// Only IPv4 and IPv6 addresses are converted; any other family or a failed conversion gives an
// empty text, which the resolver drops.
std::string addressText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    if (inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf)) return buf;
    return {};
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf)) return buf;
  }
  return {};
}

}  // namespace

// Only ASCII letters, digits, '-' and '.' pass, and empty text fails. A text carrying ':' or '*'
// is never turned into a domain rule.
bool isHostNameText(const std::string& host) {
  if (host.empty()) return false;
  return std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

// Each call resolves within limitMs; a failed lookup gives an empty list. Duplicates can remain
// and are removed by the caller.
HostResolver timedHostResolver(int64_t limitMs) {
  return [limitMs](const std::string& host) {
    std::vector<std::string> out;
    auto found = base::resolveHost(host, 0, SOCK_STREAM, limitMs);
    if (!found) return out;
    for (const auto& a : *found) {
      std::string text = addressText(a.addr);
      if (!text.empty()) out.push_back(std::move(text));
    }
    return out;
  };
}

std::vector<std::string> portalDirectDomains() {
  std::vector<std::string> out;
  for (const char* n : kPortalNames) out.push_back(std::string("domain:") + n);
  for (const char* n : kPortalSuffixNames) out.push_back(suffixPattern(n));
  for (const char* n : kPortalTrusted) out.push_back(std::string("domain:") + n);
  return out;
}

// Starts from the portal list, so bypass-ru always directs at least what the portal-only profiles
// direct.
std::vector<std::string> ruDirectDomains() {
  std::vector<std::string> out = portalDirectDomains();
  for (const char* t : kNationalTlds) out.push_back(suffixPattern(t));
  for (const char* n : kRuSites) out.push_back(std::string("domain:") + n);
  return out;
}

// hy2 and awg always route everything through the tunnel. Otherwise an empty profile means
// "bypass-ru", and any other name passes through; buildRouting treats every name other than
// "sidecar-all" and "bypass-ru" like the portal-only list.
std::string effectiveRoutingProfile(const std::string& transport, const std::string& routingProfile) {
  if (transport == "hy2" || transport == "awg") return "sidecar-all";
  return routingProfile.empty() ? "bypass-ru" : routingProfile;
}

base::Json serverBypassRules(const std::vector<std::string>& extraHosts, const Node& n,
                             const HostResolver& resolve) {
  std::vector<std::string> hosts;
  const std::string own = base::trim(n.Host);
  if (!own.empty()) hosts.push_back(own);
  for (const std::string& h : extraHosts) {
    std::string t = base::trim(h);
    if (t.empty() || std::find(hosts.begin(), hosts.end(), t) != hosts.end()) continue;
    hosts.push_back(std::move(t));
  }

  const HostResolver lookup = resolve ? resolve : timedHostResolver();
  Json rules = Json::array();
  for (const std::string& host : hosts) {
    if (isIpLiteral(host)) {
      rules.push_back(rule("ip", Json::array({host}), "direct"));
      continue;
    }
    // The host comes from subscription text and the core reads prefixes ("regexp:", "geosite:",
    // "ext:" ...) and bare substrings in a domain rule: only a plain host name gets one, as an
    // exact match.
    if (isHostNameText(host))
      rules.push_back(rule("domain", Json::array({"full:" + base::toLower(host)}), "direct"));
    // Duplicates are removed per host only, so two hosts sharing an address give two identical
    // rules.
    std::vector<std::string> written;
    for (const std::string& found : lookup(host)) {
      const std::string addr = unmapped(found);
      if (!isIpLiteral(addr) || std::find(written.begin(), written.end(), addr) != written.end()) continue;
      written.push_back(addr);
      rules.push_back(rule("ip", Json::array({addr}), "direct"));
    }
  }
  return rules;
}

// The lists are scanned in the order working, nodes, filtered. Only links that isSidecarRaw
// accepts and parseEndpoint parses count, and the first occurrence of each trimmed host wins.
std::vector<std::string> sidecarBypassHostsFromLinks(const std::vector<std::string>& working,
                                                     const std::vector<std::string>& nodes,
                                                     const std::vector<std::string>& filtered) {
  std::vector<std::string> out;
  for (const auto* list : {&working, &nodes, &filtered}) {
    for (const std::string& raw : *list) {
      if (!isSidecarRaw(raw)) continue;
      auto node = parseEndpoint(raw);
      if (!node) continue;
      std::string host = base::trim(node->Host);
      if (host.empty() || std::find(out.begin(), out.end(), host) != out.end()) continue;
      out.push_back(std::move(host));
    }
  }
  return out;
}

RoutingParts buildRouting(const std::string& profile, const Json& clientTags,
                          const std::vector<std::string>& extraHosts, const Node& n,
                          const HostResolver& resolve) {
  RoutingParts r;
  r.rules = Json::array();
  r.rules.push_back(Json{{"type", "field"}, {"inboundTag", Json::array({"api"})}, {"outboundTag", "api"}});
  // The server rules come right after the api rule, so traffic to the servers never reaches the
  // later rules that send it to "proxy".
  for (auto& b : serverBypassRules(extraHosts, n, resolve)) r.rules.push_back(std::move(b));
  const Json portalIps = Json::array({kPortalResolver1, kPortalResolver2});
  // DNS-inbound traffic to the portal resolvers leaves directly, and all other DNS-inbound traffic
  // goes through the tunnel.
  r.rules.push_back(Json{{"type", "field"},
                         {"inboundTag", Json::array({"dns-in"})},
                         {"ip", portalIps},
                         {"outboundTag", "direct"}});
  r.rules.push_back(
      Json{{"type", "field"}, {"inboundTag", Json::array({"dns-in"})}, {"outboundTag", "proxy"}});
  Json priv = Json::array();
  for (const char* p : kPrivateRanges) priv.push_back(p);
  r.rules.push_back(
      Json{{"type", "field"}, {"inboundTag", clientTags}, {"ip", priv}, {"outboundTag", "direct"}});

  const Json allToProxy = {
      {"type", "field"}, {"inboundTag", clientTags}, {"network", "tcp,udp"}, {"outboundTag", "proxy"}};
  auto portalDns = [](const std::vector<std::string>& list) {
    return Json{{"address", kPortalResolver1}, {"domains", list}, {"skipFallback", true}};
  };
  // Everything from the client inbounds is tunnelled, with no domain lists and only the two public
  // resolvers.
  if (profile == "sidecar-all") {
    r.rules.push_back(allToProxy);
    r.dnsServers = Json::array({kGoogleDohURL, kCloudflareResolver});
    r.domainStrategy = "AsIs";
    return r;
  }
  const bool bypassRu = profile == "bypass-ru";
  // The same list directs traffic and, through portalDns, picks the names resolved by the first
  // portal resolver; skipFallback keeps those names off the public resolvers.
  const std::vector<std::string> list = bypassRu ? ruDirectDomains() : portalDirectDomains();
  r.rules.push_back(rule("ip", portalIps, "direct"));
  r.rules.push_back(
      Json{{"type", "field"}, {"inboundTag", clientTags}, {"domain", list}, {"outboundTag", "direct"}});
  // geoip:ru comes from the country lists in the core's data files.
  if (bypassRu)
    r.rules.push_back(Json{{"type", "field"},
                           {"inboundTag", clientTags},
                           {"ip", Json::array({"geoip:ru"})},
                           {"outboundTag", "direct"}});
  r.rules.push_back(allToProxy);
  r.dnsServers = Json::array({portalDns(list), kGoogleDohURL, kCloudflareResolver});
  r.domainStrategy = "IPIfNonMatch";
  return r;
}

}  // namespace tolvo::links
