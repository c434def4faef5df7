#include "links/endpoint_keys.h"

#include "base/text.h"
#include "links/phantom.h"
#include "links/share_link.h"

namespace tolvo::links {
namespace {

std::string orDefault(const std::string& v, const char* def) {
  return v.empty() ? def : v;
}

std::string keyOf(std::initializer_list<std::string> parts) {
  return base::join(std::vector<std::string>(parts), "|");
}

}  // namespace

std::string dialKey(const Node& n) {
  return keyOf({base::toLower(base::trim(n.Host)), std::to_string(n.Port),
                orDefault(base::toLower(n.param("path")), "/"),
                orDefault(base::toLower(n.param("fp")), "chrome"),
                orDefault(base::toLower(n.param("mode")), "auto")});
}

bool sameDial(const Node& a, const Node& b) {
  return dialKey(a) == dialKey(b);
}

std::string tunnelEndpointKey(std::string_view raw) {
  const std::string t = base::trim(raw);
  if (isPhantomURI(t)) {
    auto p = parsePhantom(t);
    if (!p) return "phantom|" + t;
    std::string host;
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
  auto n = parseEndpoint(t);
  if (!n) return t;
  return keyOf({base::toLower(n->UUID), base::toLower(n->Host), std::to_string(n->Port),
                orDefault(base::toLower(n->param("type")), "tcp"),
                orDefault(base::toLower(n->param("security")), "reality")});
}

bool sameTunnelEndpoint(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  return tunnelEndpointKey(a) == tunnelEndpointKey(b);
}

std::string softEndpointKey(std::string_view raw) {
  auto n = parseEndpoint(raw);
  if (!n) return base::trim(raw);
  if (isSidecarRaw(raw)) return keyOf({base::toLower(n->Host), std::to_string(n->Port), nodeTransport(*n)});
  return keyOf({base::toLower(n->UUID), base::toLower(n->Host), std::to_string(n->Port)});
}

std::string sidecarEndpointKey(std::string_view raw) {
  auto n = parseEndpoint(raw);
  if (!n) return base::trim(raw);
  return keyOf({base::toLower(n->Host), std::to_string(n->Port), nodeTransport(*n)});
}

}  // namespace tolvo::links
