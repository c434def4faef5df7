#include "links/face_kind.h"

#include <gtest/gtest.h>

namespace tolvo::links {
namespace {

TEST(IsIpv4Host, Table) {
  struct Case {
    const char* host;
    bool want;
  };
  const Case cases[] = {
      {"1.2.3.4", true},          {" 10.0.0.1\t", true}, {"::ffff:1.2.3.4", true},
      {"::FFFF:0102:0304", true}, {"::1.2.3.4", false},  {"2001:db8::1", false},
      {"01.2.3.4", false},        {"1.2.3", false},      {"256.1.1.1", false},
      {"host.example", false},    {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isIpv4Host(c.host), c.want) << c.host;
}

TEST(FaceKind, Table) {
  struct Case {
    const char* raw;
    FaceKind want;
  };
  const Case cases[] = {
      {"vless://id@1.2.3.4:443?type=tcp&security=reality#tolvo-o2", FaceKind::TolvoO2},  // not TolvoO
      {"vless://id@1.2.3.4:2096?type=xhttp&security=tls#plain", FaceKind::TolvoO2},
      {"vless://id@1.2.3.4:443?type=xhttp&security=tls#plain", FaceKind::TolvoO},
      {"vless://id@1.2.3.4:443?type=xhttp&security=tls&fp=FireFox#plain", FaceKind::TolvoF},
      {"vless://id@[::ffff:1.2.3.4]:443?type=XHTTP&security=TLS", FaceKind::TolvoO},
      {"vless://id@edge.example:443?type=xhttp&security=tls#plain", FaceKind::CfEdge},
      {"vless://id@edge.example:443?type=xhttp&security=tls&fp=firefox#plain", FaceKind::CfEdge},
      {"vless://id@edge.example:443?type=xhttp&security=tls&path=%2FTolvo-H%2Fx#tolvo-p", FaceKind::TolvoH},
      {"vless://id@edge.example:443?type=xhttp&security=tls&path=/tolvo-q#x", FaceKind::TolvoQ},
      {"vless://id@edge.example:443?type=xhttp&security=tls#Tolvo_P", FaceKind::TolvoP},
      {"vless://id@edge.example:2096?type=xhttp&security=tls#tolvo_o2", FaceKind::TolvoO2},
      {"vless://id@edge.example:443?type=xhttp&security=tls#tolvo-f", FaceKind::TolvoF},
      {"vless://id@edge.example:443?type=xhttp&security=tls#tolvo-o", FaceKind::TolvoO},
      {"vless://id@edge.example:443?type=xhttp&security=tls#cdn-direct", FaceKind::CdnDirect},
      {"vless://id@1.2.3.4:443?type=tcp&security=reality#CDN", FaceKind::CdnDirect},
      {"vless://id@cdn.example:443?type=tcp&security=reality#CDN", FaceKind::CfEdge},
      {"vless://id@h.example:443?type=ws&security=tls#x-cdn2-direct", FaceKind::CdnDirect},
      {"vless://id@h.example:443?type=ws&security=none#tolvo-q", FaceKind::TolvoQ},
      {"vless://id@h.example:443?type=tcp&security=reality&path=/tolvo-h#x", FaceKind::Reality},
      {"vless://id@h.example:443#plain", FaceKind::Reality},  // no type, no security
      {"vless://id@h.example:443?type=xhttp#plain", FaceKind::XhttpReality},
      {"vless://id@h.example:443?type=ws&security=tls#plain", FaceKind::Other},
      {"vless://id@h.example:443?type=tcp&security=tls#plain", FaceKind::Other},
      {"hy2://u:p@1.2.3.4:443#tolvo-o", FaceKind::Other},
      {"VLESS://id@1.2.3.4#tolvo-o", FaceKind::Other},
      {"not a link", FaceKind::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(faceKindOfRaw(c.raw), c.want) << c.raw;
}

TEST(FaceKind, Names) {
  const char* names[] = {"tolvo_o", "tolvo_o2", "tolvo_q", "tolvo_p",       "tolvo_f", "cdn_direct",
                         "tolvo_h", "cf_edge",  "reality", "xhttp_reality", "other"};
  for (int i = 0; i <= 10; ++i) EXPECT_EQ(faceKindName(i), names[i]) << i;
  EXPECT_EQ(faceKindName(-1), "other");
  EXPECT_EQ(faceKindName(11), "other");
  EXPECT_EQ(faceKindName(FaceKind::CfEdge), "cf_edge");
}

}  // namespace
}  // namespace tolvo::links
