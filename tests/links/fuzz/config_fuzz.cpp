// Every link that parses, written into the core's configuration as a connect writes xray.json: the
// link itself, each layer of a phantom bundle and the layer a connect dials. The text written must
// be valid JSON in valid UTF-8 and carry the link's secrets unchanged, or the core would run with
// another password than the link's.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "kit/fuzz_kit.h"
#include "links/phantom.h"
#include "links/share_link.h"
#include "links/xray_config.h"

using namespace tolvo;
using base::Json;
using fuzzkit::check;

namespace {

// No look-up leaves the process.
std::vector<std::string> fixedAddresses(const std::string&) {
  return {"192.0.2.10"};
}

const Json& at(const Json& j, std::initializer_list<const char*> path) {
  const Json* cur = &j;
  for (const char* key : path) {
    check(cur->is_object() && cur->contains(key));
    cur = &(*cur)[key];
  }
  return *cur;
}

// The one element of a list.
const Json& only(const Json& list) {
  check(list.is_array() && list.size() == 1);
  return list[0];
}

// The secrets of the node where the proxy outbound carries them.
void checkSecrets(const links::Node& n, const Json& proxy) {
  const std::string t = links::nodeTransport(n);
  if (t == "hy2") {
    const std::string& password = n.param("password").empty() ? n.UUID : n.param("password");
    const std::string& user = n.param("user").empty() ? std::string("u") : n.param("user");
    check(at(proxy, {"streamSettings", "hysteriaSettings", "auth"}) ==
          (password.empty() ? std::string() : user + ":" + password));
  } else if (t == "awg") {
    const std::string key = base::trim(n.param("privatekey"));
    check(at(proxy, {"settings", "secretKey"}) == (key.empty() ? n.UUID : key));
    check(at(only(at(proxy, {"settings", "peers"})), {"publicKey"}) == base::trim(n.param("publickey")));
  } else {
    const Json& server = only(at(proxy, {"settings", "vnext"}));
    check(at(only(at(server, {"users"})), {"id"}) == n.UUID);
    const Json& stream = at(proxy, {"streamSettings"});
    if (stream.contains("realitySettings")) {
      check(at(stream, {"realitySettings", "publicKey"}) == n.param("pbk"));
      check(at(stream, {"realitySettings", "shortId"}) == n.param("sid"));
    }
  }
}

// variant picks the mode, the routing profile and the fragment option, so that inputs of every
// length write every form.
void throughConfig(const links::Node& n, const std::string& link, size_t variant) {
  const std::string mode = variant & 1 ? "tun" : "proxy";
  const std::string profile = variant & 2 ? "bypass-ru" : "proxy-all";
  const bool fragment = variant & 4;
  const std::vector<std::string> links{link};
  const auto hosts = links::sidecarBypassHostsFromLinks(links, links, links);
  const std::string text =
      base::dumpJSON(links::xrayConfig(mode, profile, fragment, hosts, n, fixedAddresses), 2);

  check(base::utf8Sanitize(text) == text);
  const Json back = Json::parse(text, nullptr, false);
  check(!back.is_discarded());
  const Json& outbounds = at(back, {"outbounds"});
  check(outbounds.is_array() && !outbounds.empty() && at(outbounds[0], {"tag"}) == "proxy");
  checkSecrets(n, outbounds[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string link(reinterpret_cast<const char*>(data), size);
  auto n = links::parseEndpoint(link);
  if (!n) return 0;
  throughConfig(*n, link, size);
  if (auto p = links::parsePhantom(link)) {
    for (const auto& [layer, uri] : p->bundle.URIs)
      if (auto layerNode = links::parseEndpoint(uri)) throughConfig(*layerNode, uri, size + layer.size());
  }
  // The layer a connect dials; UDP stays off so no probe leaves the process.
  if (auto d = links::pickPhantomDial(link, "", nullptr, false, true)) throughConfig(d->node, link, size);
  return 0;
}
