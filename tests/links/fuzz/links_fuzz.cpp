// Arbitrary text from a subscription or the clipboard through every link parser and key, and
// arbitrary bytes through the phantom bundle decoder. Nothing may crash, leak, hang or throw.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/json.h"
#include "base/text.h"
#include "kit/fuzz_kit.h"
#include "links/endpoint_keys.h"
#include "links/face_kind.h"
#include "links/hy2.h"
#include "links/phantom.h"
#include "links/share_link.h"

using namespace tolvo;
using fuzzkit::check;

namespace {

void throughNode(std::string_view text) {
  auto n = links::parseEndpoint(text);
  if (!n) {
    check(!n.error().text().empty());
    return;
  }
  check(n->Raw == base::trim(text));
  (void)base::dumpJSON(links::nodeToJson(*n));
  (void)links::nodeTransport(*n);
  (void)links::faceKindOfNode(*n);
  (void)links::dialKey(*n);
  (void)links::isDialableNode(*n);
  (void)links::hy2TunMTU(1280, *n);
}

// The view parse that long lists go through reads every text as the Node parse does.
void sameThroughView(std::string_view text) {
  auto n = links::parseVless(text);
  links::VlessView v;
  check(links::parseVlessView(text, v) == static_cast<bool>(n));
  if (!n) return;
  check(v.uuid == n->UUID && v.host == n->Host && v.name == n->Name && v.port == n->Port);
  check(v.type == n->param("type") && v.security == n->param("security") && v.path == n->param("path"));
  check(v.fp == n->param("fp") && v.mode == n->param("mode") && v.sni == n->param("sni"));
  check(v.hostParam == n->param("host"));
  check(links::faceKindOfView(v) == links::faceKindOfNode(*n));
  check(links::dialKey(v) == links::dialKey(*n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  throughNode(text);
  sameThroughView(text);
  sameThroughView("vless://" + std::string(text));
  (void)links::faceKindOfRaw(text);
  (void)links::tunnelEndpointKey(text);
  (void)links::softEndpointKey(text);
  (void)links::sameTunnelEndpoint(text, "vless://id@h.example");

  // The same bytes as a bundle's decoded blob. UDP stays off so no probe leaves the process.
  std::string bundle = "tolvo-phantom://" + base::base64Encode(text, base::B64::RawUrl);
  for (const std::string& link : {std::string(text), bundle}) {
    if (auto p = links::parsePhantom(link)) check(!p->bundle.Order.empty() && p->bundle.V >= 1);
    throughNode(link);
    if (auto d = links::pickPhantomDial(link, "reality", nullptr, false, true))
      check(d->node.param("phantom_layer") == d->layer);
  }
  return 0;
}
