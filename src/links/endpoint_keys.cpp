/*
 * Builds normalised text keys from nodes and share links, so two links can be compared by what
 * they connect to rather than by how they are spelled. Each key joins lowercased parts with "|"
 * and fills an empty path, fingerprint, mode, type or security with a fixed default.
 * tunnelEndpointKey dispatches on the kind of link. Phantom links are keyed by their first host
 * and layer order, and sidecar links by host, port and transport. Anything else is read as VLESS,
 * or else used as its trimmed text.
 */
#include "links/endpoint_keys.h"

#include "base/text.h"
#include "links/phantom.h"
#include "links/share_link.h"

namespace tolvo::links {
namespace {

std::string orDefault(std::string v, const char* def) {
  return v.empty() ? def : v;
}

std::string keyOf(std::initializer_list<std::string> parts) {
  return base::join(std::vector<std::string>(parts), "|");
}

std::string dialKeyOf(std::string_view host, int64_t port, std::string_view path, std::string_view fp,
                      std::string_view mode) {
  // Example: host " Example.COM ", port 443 and an empty path, fp and mode give
  // "example.com|443|/|chrome|auto", the same key as when those defaults are written out.
  return keyOf({base::toLower(base::trimView(host)), std::to_string(port),
                orDefault(base::toLower(path), "/"), orDefault(base::toLower(fp), "chrome"),
                orDefault(base::toLower(mode), "auto")});
}

std::string vlessTunnelKey(std::string_view uuid, std::string_view host, int64_t port, std::string_view type,
                           std::string_view security) {
  return keyOf({base::toLower(uuid), base::toLower(host), std::to_string(port),
                orDefault(base::toLower(type), "tcp"), orDefault(base::toLower(security), "reality")});
}

std::string userHostPortKey(std::string_view uuid, std::string_view host, int64_t port) {
  return keyOf({base::toLower(uuid), base::toLower(host), std::to_string(port)});
}

}  // namespace

std::string dialKey(const Node& n) {
  return dialKeyOf(n.Host, n.Port, n.param("path"), n.param("fp"), n.param("mode"));
}

std::string dialKey(const VlessView& v) {
  return dialKeyOf(v.host, v.port, v.path, v.fp, v.mode);
}

bool sameDial(const Node& a, const Node& b) {
  return dialKey(a) == dialKey(b);
}

std::string tunnelEndpointKey(const VlessView& v) {
  return vlessTunnelKey(v.uuid, v.host, v.port, v.type, v.security);
}

std::string softEndpointKey(const VlessView& v) {
  return userHostPortKey(v.uuid, v.host, v.port);
}

std::string tunnelEndpointKey(std::string_view raw) {
  const std::string_view t = base::trimView(raw);
  if (isPhantomURI(t)) {
    auto p = parsePhantom(t);
    // An unparsable phantom link is keyed by its whole trimmed text, so it matches only the same
    // text.
    if (!p) return "phantom|" + std::string(t);
    std::string host;
    // The host comes from the first layer, in bundle order, whose link parses and has a host; it
    // stays empty when none does.
    for (const auto& layer : p->bundle.Order) {
      auto n = parseEndpoint(p->bundle.URIs.at(layer));
      if (n && !n->Host.empty()) {
        host = base::toLower(n->Host);
        break;
      }
    }
    return "phantom|" + host + "|" + base::join(p->bundle.Order, ",");
  }
  if (isSidecarRaw(t)) return sidecarEndpointKey(t);
  // What is neither a phantom nor a sidecar parses as VLESS or not at all.
  VlessView v;
  if (!parseVlessView(t, v)) return std::string(t);
  return tunnelEndpointKey(v);
}

bool sameTunnelEndpoint(std::string_view a, std::string_view b) {
  // An empty link never matches, not even another empty one; identical texts match without
  // parsing.
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  return tunnelEndpointKey(a) == tunnelEndpointKey(b);
}

std::string softEndpointKey(std::string_view raw) {
  // Unlike tunnelEndpointKey, this leaves out type and security, so VLESS links to the same user,
  // host and port match even over different transports.
  if (!isPhantomURI(raw) && !isSidecarRaw(raw)) {
    VlessView v;
    return parseVlessView(raw, v) ? softEndpointKey(v) : base::trim(raw);
  }
  auto n = parseEndpoint(raw);
  if (!n) return base::trim(raw);
  // Sidecar keys leave out the user and add the transport, as in sidecarEndpointKey; other parsed
  // links key on the lowercased UUID, host and port.
  if (isSidecarRaw(raw)) return keyOf({base::toLower(n->Host), std::to_string(n->Port), nodeTransport(*n)});
  return userHostPortKey(n->UUID, n->Host, n->Port);
}

std::string sidecarEndpointKey(std::string_view raw) {
  auto n = parseEndpoint(raw);
  if (!n) return base::trim(raw);
  return keyOf({base::toLower(n->Host), std::to_string(n->Port), nodeTransport(*n)});
}

}  // namespace tolvo::links
