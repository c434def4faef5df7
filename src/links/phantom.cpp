#include "links/phantom.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "base/base64.h"
#include "base/json.h"
#include "base/resolve.h"
#include "base/text.h"
#include "links/link_url.h"
#include "links/share_link.h"

namespace tolvo::links {
namespace {

using base::Error;
using base::Json;

// These layers are tried, in this order, only when the bundle's own order leaves no name that has
// a URI.
const char* const kDefaultOrder[] = {"hy2", "cdn_direct", "reality"};

// Reads the decoded JSON into a bundle; keys other than v, order and uris are ignored, and a
// field of the wrong type fails the whole bundle.
base::Result<PhantomBundle> decodeBundle(std::string_view bytes) {
  auto j = base::parseJSON(bytes);
  if (!j)
    return Error::wrap("phantom json",
                       j.error().is(base::ErrorKind::TooLarge) ? j.error() : Error("неверный JSON"));
  PhantomBundle b;
  b.V = 0;
  // A JSON null gives an empty bundle, which parsePhantom then refuses because its order is empty.
  if (j->is_null()) return b;
  if (!j->is_object()) return Error::wrap("phantom json", Error("ожидался объект"));
  for (auto it = j->begin(); it != j->end(); ++it) {
    const Json& v = it.value();
    // A null value counts as absent, whatever its key.
    if (v.is_null()) continue;
    if (it.key() == "v") {
      // v accepts any integer that fits int64, negative ones included; a float or a string fails
      // the bundle.
      if (v.is_number_unsigned() && v.get<uint64_t>() <= INT64_MAX)
        b.V = static_cast<int64_t>(v.get<uint64_t>());
      else if (v.is_number_integer() && !v.is_number_unsigned())
        b.V = v.get<int64_t>();
      else
        return Error::wrap("phantom json", Error("v: ожидалось целое число"));
    } else if (it.key() == "order") {
      if (!v.is_array()) return Error::wrap("phantom json", Error("order: ожидался список"));
      for (const Json& e : v) {
        if (!e.is_string()) return Error::wrap("phantom json", Error("order: ожидалась строка"));
        b.Order.push_back(e.get<std::string>());
      }
    } else if (it.key() == "uris") {
      if (!v.is_object()) return Error::wrap("phantom json", Error("uris: ожидался объект"));
      for (auto u = v.begin(); u != v.end(); ++u) {
        if (!u.value().is_string()) return Error::wrap("phantom json", Error("uris: ожидалась строка"));
        b.URIs.try_emplace(u.key(), u.value().get<std::string>());
      }
    }
  }
  return b;
}

}  // namespace

base::Result<PhantomParse> parsePhantom(std::string_view raw) {
  const std::string t = base::trim(raw);
  if (!base::istartsWith(t, "tolvo-phantom://")) return Error("нужен tolvo-phantom://");
  if (!base::isUtf8(t)) return Error(kLinkNotUtf8);
  std::string rest = t.substr(16);
  PhantomParse out;
  if (size_t hash = rest.find('#'); hash != std::string::npos) {
    // The label is decoded as a query value, so "+" becomes a space. A bad escape leaves the label
    // empty, and it later becomes "Phantom".
    out.label = base::trim(queryDecode(std::string_view(rest).substr(hash + 1)).value_or(""));
    rest.resize(hash);
  }
  // Everything up to the first slash is dropped; the blob is the text after it.
  if (size_t slash = rest.find('/'); slash != std::string::npos) rest = rest.substr(slash + 1);
  rest = base::trim(rest);

  std::string padded = rest;
  // The blob is padded to a multiple of four, so a 10-character blob gets two "=". When the padded
  // decode fails, the unpadded raw alphabet is tried.
  padded.append((4 - padded.size() % 4) % 4, '=');
  auto bytes = base::base64Decode(padded, base::B64::Url);
  if (!bytes) bytes = base::base64Decode(rest, base::B64::RawUrl);
  if (!bytes) return Error::wrap("phantom blob", Error("недопустимые данные base64"));

  auto decoded = decodeBundle(*bytes);
  if (!decoded) return decoded.error();
  PhantomBundle& b = out.bundle;
  for (const auto& [k, v] : decoded->URIs) {
    std::string key = base::trim(k), value = base::trim(v);
    // Entries whose key or value trims to empty are dropped; when two keys trim to the same name,
    // the first in the decoded map's order wins.
    if (!key.empty() && !value.empty()) b.URIs.try_emplace(key, value);
  }
  // retain adds a name at most once and only when it has a URI, so URIs.at never throws for an
  // Order entry.
  auto retain = [&](const std::string& name) {
    if (name.empty() || !b.URIs.count(name)) return;
    for (const auto& have : b.Order)
      if (have == name) return;
    b.Order.push_back(name);
  };
  for (const auto& name : decoded->Order) retain(base::trim(name));
  if (b.Order.empty())
    for (const char* name : kDefaultOrder) retain(name);
  if (b.Order.empty()) return Error("phantom: пустой набор транспортов");
  // A v of 0 or less, an absent v included, becomes 1.
  b.V = decoded->V <= 0 ? 1 : decoded->V;
  if (out.label.empty()) out.label = "Phantom";
  return out;
}

base::Result<Node> phantomToNode(std::string_view raw) {
  auto p = parsePhantom(raw);
  if (!p) return p.error();
  // Host and port come from the first layer in order that parses; when none parses, the host stays
  // empty and the port stays 443.
  Node n{.UUID = "phantom", .Port = 443, .Name = p->label, .Raw = base::trim(raw)};
  for (const auto& layer : p->bundle.Order) {
    if (auto layerNode = parseEndpoint(p->bundle.URIs.at(layer))) {
      n.Host = layerNode->Host;
      n.Port = layerNode->Port;
      break;
    }
  }
  n.Q = {{"type", "phantom"}, {"security", "phantom"}, {"layers", base::join(p->bundle.Order, ",")}};
  return n;
}

base::Result<PhantomDial> pickPhantomDial(std::string_view raw, const std::string& preferred,
                                          const std::set<std::string>* tried, bool allowUdp, bool allowTcp) {
  auto p = parsePhantom(raw);
  if (!p) return p.error();
  const PhantomBundle& b = p->bundle;
  auto isTried = [&](const std::string& name) { return tried && tried->count(name); };

  std::vector<std::string> candidates;
  // The preferred layer goes first when it exists and has not been tried, and the other layers
  // follow in bundle order. When every layer has been tried, the whole order is used again.
  if (!preferred.empty() && b.URIs.count(preferred) && !isTried(preferred)) candidates.push_back(preferred);
  for (const auto& name : b.Order)
    if (name != preferred && !isTried(name)) candidates.push_back(name);
  if (candidates.empty()) candidates = b.Order;

  std::optional<Error> last;
  for (const auto& layer : candidates) {
    std::string link = base::trim(b.URIs.at(layer));
    if (link.empty()) continue;
    // A layer skipped for its protocol records its reason, which is returned if no later layer
    // succeeds.
    if (layer == "hy2" && !allowUdp) {
      last = Error("hy2: UDP выкл");
      continue;
    }
    if (layer != "hy2" && !allowTcp) {
      last = Error(layer + ": TCP выкл");
      continue;
    }
    auto node = parseEndpoint(link);
    if (!node) {
      last = node.error();
      continue;
    }
    // The probe's result is ignored: it sends one byte, and resolving and sending are each bounded
    // by 600 ms.
    if (layer == "hy2") (void)udpProbeOK(node->Host, node->Port, 600);
    // A layer node keeps its own name only when that name holds "phantom" in any letter case;
    // otherwise it is named "label · layer".
    if (node->Name.empty() || base::toLower(node->Name).find("phantom") == std::string::npos)
      node->Name = p->label.empty() ? layer : p->label + " · " + layer;
    // The markers record the chosen layer and the trimmed bundle link in the node's parameters.
    node->Q["phantom"] = "1";
    node->Q["phantom_layer"] = layer;
    node->Q["phantom_raw"] = base::trim(raw);
    return PhantomDial{std::move(*node), layer};
  }
  // The error of the last layer that failed is returned in place of the generic one.
  if (last) return *last;
  return Error("phantom: нет доступного транспорта");
}

bool udpProbeOK(std::string_view hostIn, int64_t port, int64_t limitMs) {
  std::string host = base::trim(hostIn);
  if (host.empty() || port <= 0) return false;
  // A limit of zero or less becomes 800 ms.
  if (limitMs <= 0) limitMs = 800;
  auto addrs = base::resolveHost(host, port, SOCK_DGRAM, limitMs);
  if (!addrs) return false;
  for (const auto& a : *addrs) {
    // Each resolved address is tried in turn, and the first socket that connects ends the probe
    // with true. A UDP connect sends nothing, so true only means a socket could be set up, not
    // that the server answered.
    int fd = socket(a.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0) {
      close(fd);
      continue;
    }
    // The send may block at most for the limit; its outcome does not matter.
    timeval tv{.tv_sec = limitMs / 1000, .tv_usec = (limitMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const char zero = 0;
    (void)send(fd, &zero, 1, MSG_NOSIGNAL);
    close(fd);
    return true;
  }
  return false;
}

}  // namespace tolvo::links
