// Whole configurations for a table of nodes, modes, routing profiles and the fragment option:
// compared with the checked-in golden files as parsed JSON, and each one run through the
// stand-in core's strict check. TOLVO_UPDATE_GOLDEN=1 rewrites the golden files.
#include <gtest/gtest.h>

#include <cstdlib>

#include "links/xray_fixture.h"

namespace tolvo::links {
namespace {

struct Sample {
  const char* name;
  std::string raw;
};

std::vector<Sample> samples() {
  return {
      {"reality_tcp", "vless://" + kUuid +
                          "@r.example.com:443?security=reality&sni=www.example.org&fp=chrome&pbk=" + kPbk +
                          "&sid=ab12&flow=xtls-rprx-vision#R"},
      {"reality_defaults", "vless://" + kUuid + "@198.51.100.7:8443?pbk=" + kPbk + "&flow=xtls-rprx-vision"},
      {"reality_upper",
       "vless://" + kUuid + "@u.example.com?security=REALITY&pbk=" + kPbk + "&spx=%252Fwatch"},
      {"tls_tcp_pin", "vless://" + kUuid + "@t.example.com:8443?type=tcp&security=tls&pinSHA256=" + kPin},
      {"xhttp_tls", "vless://" + kUuid +
                        "@cdn.example.net?type=xhttp&security=tls&sni=front.example.net&host=h.example.net"
                        "&path=%2Fapi&mode=packet-up&fp=firefox#X"},
      {"xhttp_reality_extra", "vless://" + kUuid + "@xr.example.com?type=xhttp&security=reality&pbk=" + kPbk +
                                  "&extra=%7B%22xPaddingBytes%22%3A%22100-1000%22%7D"},
      {"hy2", "hy2://user:pass@hy.example.com:8443?sni=s.example.com&mtu=1250#H"},
      {"hy2_insecure", "hysteria2://u:pw@203.0.113.9?insecure=1"},
      {"awg", "awg://" + kAwgPayload + "#W"},
  };
}

const char* const kModes[] = {"proxy", "tun"};
const char* const kProfiles[] = {"bypass-ru", "proxy-all", ""};

const std::vector<std::string> kExtraHosts = {"side.example.com", "203.0.113.50", " r.example.com "};

HostResolver goldenResolver() {
  return tableResolver({
      {"r.example.com", {"203.0.113.5", "::ffff:203.0.113.6", "203.0.113.5"}},
      {"side.example.com", {"2001:db8::5"}},
      {"hy.example.com", {"203.0.113.8"}},
  });
}

// Every combination is checked by the core; the golden files cover each node in both modes, and
// the profiles and the fragment option where they change something.
bool inGolden(const std::string& node, const std::string& mode, const std::string& profile, bool fragment) {
  if (profile.empty()) return false;  // the same as "bypass-ru", asserted below
  if (node == "reality_tcp") return true;
  if (node == "tls_tcp_pin" || node == "xhttp_tls") return profile == "bypass-ru" && mode == "proxy";
  return profile == "bypass-ru" && !fragment;
}

std::string goldenPath(const std::string& name) {
  return std::string(TOLVO_SOURCE_DIR) + "/tests/links/golden/" + name + ".json";
}

TEST(XrayGolden, TableMatchesAndPassesTheCore) {
  CoreHome core;
  const bool update = std::getenv("TOLVO_UPDATE_GOLDEN") != nullptr;
  int golden = 0;
  std::vector<std::string> names;
  std::vector<std::function<std::string()>> checks;
  for (const auto& s : samples()) {
    const Node node = mustParse(s.raw);
    ASSERT_TRUE(checkNodeForXray(node).ok()) << s.name << ": " << checkNodeForXray(node).error().text();
    for (const char* mode : kModes) {
      for (const char* profile : kProfiles) {
        for (bool fragment : {false, true}) {
          const std::string name = std::string(s.name) + "-" + mode + "-" + (*profile ? profile : "empty") +
                                   (fragment ? "-fragment" : "");
          SCOPED_TRACE(name);
          const base::Json cfg = xrayConfig(mode, profile, fragment, kExtraHosts, node, goldenResolver());
          // An empty profile is "bypass-ru", and the fragment changes only VLESS over TLS: those
          // configurations equal one the core checks anyway.
          const bool tls = usesTlsFragment(node, true);
          if (!*profile || (fragment && !tls)) {
            EXPECT_EQ(nlohmann::json(cfg),
                      nlohmann::json(xrayConfig(mode, *profile ? profile : "bypass-ru", fragment && tls,
                                                kExtraHosts, node, goldenResolver())));
          } else {
            names.push_back(name);
            checks.push_back([&core, cfg] { return core.check(cfg, xrayRunEnv(core.coreDir())); });
          }
          if (!inGolden(s.name, mode, profile, fragment)) continue;
          ++golden;
          if (update) {
            ASSERT_TRUE(base::writeFileAtomic(goldenPath(name), base::dumpJSON(cfg) + "\n", 0644).ok());
            continue;
          }
          auto text = base::readFile(goldenPath(name));
          ASSERT_TRUE(text.ok()) << goldenPath(name);
          auto want = base::parseJSON(*text);
          ASSERT_TRUE(want.ok());
          // Member order carries no meaning; list order does.
          EXPECT_EQ(nlohmann::json(cfg), nlohmann::json(*want));
        }
      }
    }
  }
  EXPECT_GT(golden, 20);
  const auto faults = checkAll(checks);
  for (size_t i = 0; i < faults.size(); ++i) EXPECT_EQ(faults[i], "") << names[i];
  EXPECT_GT(faults.size(), 40u);
}

}  // namespace
}  // namespace tolvo::links
