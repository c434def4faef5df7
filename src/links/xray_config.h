// The tunnel core's configuration for one node: inbounds, outbounds, DNS, policy and routing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "links/node.h"

namespace tolvo::links {

// Public resolvers. The portal is the one whose sites fill the direct lists.
inline constexpr const char* kPortalResolver1 = "77.88.8.8";
inline constexpr const char* kPortalResolver2 = "77.88.8.1";
inline constexpr const char* kCloudflareResolver = "1.1.1.1";
inline constexpr const char* kGoogleResolver = "8.8.8.8";
inline constexpr const char* kGoogleDohHost = "dns.google";
inline constexpr const char* kGoogleDohURL = "https://dns.google/dns-query";
inline constexpr const char* kCloudflareDohHost = "cloudflare-dns.com";

inline constexpr const char* kTunName = "tolvo0";

// How long one name look-up of the bypass rules may take: the core is about to be replaced and
// the connect must not hang on a slow resolver.
inline constexpr int64_t kBypassLookupMs = 1500;

// Addresses of a host name in the resolver's order, as texts; empty when the look-up fails.
using HostResolver = std::function<std::vector<std::string>(const std::string& host)>;

// The system resolver under a time limit.
HostResolver timedHostResolver(int64_t limitMs = kBypassLookupMs);

// Refuses, with a short text, a node that the core would refuse at start: a port outside 1 to
// 65535, no host, an unusable VLESS id, or VLESS parameters outside what the core accepts.
// Callers check before they write a configuration; the generator itself never fails.
base::Status checkNodeForXray(const Node& n);

// The whole configuration. mode "tun" adds the TUN inbound; extraHosts are routed direct; an empty
// resolve means timedHostResolver().
base::Json xrayConfig(const std::string& mode, const std::string& routingProfile, bool tlsFragment,
                      const std::vector<std::string>& extraHosts, const Node& node,
                      const HostResolver& resolve = {});

// Outbounds.
// The outbound tagged "proxy" for the node, as the whole configuration carries it.
base::Json xrayProxyOutbound(const Node& node, bool tlsFragment);
base::Json tlsSettingsVlessCDN(const std::string& sni, const std::string& fp, const std::string& pin);
base::Json xrayOutboundHy2(const Node& n);
base::Json xrayOutboundAwg(const Node& n);
// The VLESS proxy outbound; withFragment dials it through the "fragment" outbound.
base::Json xrayOutboundVless(const Node& n, bool withFragment);
// The TLS hello fragment is used only for VLESS over TLS, and only when the option is on.
bool usesTlsFragment(const Node& n, bool tlsFragment);
base::Json xrayOutboundFragment();

// Routing.
// Rules that keep the node's server and the extra hosts outside the tunnel. Host names are
// looked up through resolve (timedHostResolver() when empty).
base::Json serverBypassRules(const std::vector<std::string>& extraHosts, const Node& n,
                             const HostResolver& resolve = {});
// The sidecar hosts of a subscription, from its working links, all its links and its working pool
// in that order; each trimmed host once.
std::vector<std::string> sidecarBypassHostsFromLinks(const std::vector<std::string>& working,
                                                     const std::vector<std::string>& nodes,
                                                     const std::vector<std::string>& filtered);
// The Russian direct list (45 matchers) and its portal part (34 matchers), fresh on every call.
std::vector<std::string> ruDirectDomains();
std::vector<std::string> portalDirectDomains();
// "sidecar-all" for a sidecar transport, "bypass-ru" for an empty profile, else the profile.
std::string effectiveRoutingProfile(const std::string& transport, const std::string& routingProfile);

// A text that only holds host-name characters (letters, digits, "-", "."), so that it cannot
// carry a prefix of the core's rule syntax.
bool isHostNameText(const std::string& host);

}  // namespace tolvo::links
