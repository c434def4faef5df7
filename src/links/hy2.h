// Hysteria2 share links ("hy2://" or "hysteria2://").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "links/node.h"

namespace tolvo::links {

struct Hy2Link {
  std::string user;      // "u" when the link has none
  std::string password;  // never empty
  std::string host;
  int64_t port = 443;
  std::string sni;
  bool insecure = false;
  std::string pin;  // 64 lower-case hex digits, or empty
  int mtu = 0;      // 1200 to 1400, or 0 for none
  std::string name;
  std::string raw;  // the trimmed link, with the scheme it was written with
};

base::Result<Hy2Link> parseHy2(std::string_view raw);
Node hy2ToNode(const Hy2Link& h);

// A certificate pin: hex digits kept and lowered, every other character dropped; empty unless
// exactly 64 digits remain (so byte pairs written with colons pass).
std::string normalizePin(std::string_view pin);

// The TUN MTU for a UDP node: the node's own mtu when it lies in 1200 to 1400 and not above the
// default, else the default (which is at least 1200, else 1280).
int hy2TunMTU(int defaultMtu, const Node& n);

}  // namespace tolvo::links
