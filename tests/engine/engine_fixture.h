// An App in a temporary HOME with the stand-in core installed, the loopback internet as its probe
// targets and a manual clock for the cache.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/base64.h"
#include "base/clock.h"
#include "fakes/fake_xray_kit.h"
#include "kit/engine_harness.h"
#include "kit/temp_home.h"

namespace tolvo::engine {

// Makes "s1" of links the one subscription and the active one, with active (else its first link)
// as its active link; under the App's lock, as the engine's loops read it meanwhile.
inline void setOnlySub(app::App& a, const std::vector<std::string>& links, const std::string& active = "") {
  std::lock_guard lock(a.mu);
  app::Sub sub;
  sub.ID = "s1";
  sub.Nodes = links;
  sub.ActiveRaw = active.empty() ? links.front() : active;
  a.state.Subs = {sub};
  a.state.SubsNil = false;
  a.state.ActiveID = "s1";
}

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    fakes::installFakeXray(home.path());
    core.set("targets", net.coreTargets());
    a.dir = home.file(".tolvo-vpn-client");
    a.clock = &clock;
    a.probeTargets = net.targets("/204", {"/204", "/204", "/204"});
    // The stand-in core under a sanitizer on a loaded machine can take seconds to open its port;
    // the wait ends as soon as it does.
    a.timings.probePortWaitMs = 30'000;
  }

  // A VLESS REALITY link to a server on loopback.
  static std::string vless(int port, const std::string& user = "11111111-2222-3333-4444-555555555555",
                           const std::string& extra = "") {
    return "vless://" + user + "@127.0.0.1:" + std::to_string(port) +
           "?pbk=SGVsbG9Xb3JsZEhlbGxvV29ybGRIZWxsb1dvcmxkMTI&sid=ab" + extra + "#n";
  }
  static std::string hy2(int port, const std::string& name = "h") {
    return "hy2://u:secret@127.0.0.1:" + std::to_string(port) + "?sni=hy.example#" + name;
  }
  // An AmneziaWG link in its base64 form.
  static std::string awg(const std::string& endpoint);

  // One active subscription "s1" of the one link, in the mode and routing profile given.
  static app::State oneLinkState(const std::string& link, const std::string& mode,
                                 const std::string& profile) {
    app::State st = app::defaultState();
    st.Mode = mode;
    st.RoutingProfile = profile;
    app::Sub sub;
    sub.ID = "s1";
    sub.Nodes = {link};
    sub.ActiveRaw = link;
    st.Subs = {sub};
    st.SubsNil = false;
    st.ActiveID = "s1";
    return st;
  }

  testkit::TempHome home;
  testkit::LoopbackInternet net{home.file("net")};
  fakes::FakeXrayControl core{home.file("core-control")};
  base::ManualClock clock;
  app::App a;
};

inline std::string EngineTest::awg(const std::string& endpoint) {
  const std::string conf =
      "[Interface]\nPrivateKey = SGVsbG9Xb3JsZEhlbGxvV29ybGRIZWxsb1dvcmxkMTI=\n"
      "Address = 10.8.0.2/32\n[Peer]\n"
      "PublicKey = V29ybGRIZWxsb1dvcmxkSGVsbG9Xb3JsZEhlbGxvMTI=\nEndpoint = " +
      endpoint + "\n";
  return "awg://" + base::base64Encode(conf, base::B64::Url) + "#w";
}

}  // namespace tolvo::engine
