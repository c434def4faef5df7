#include "links/xray_core.h"

#include <gtest/gtest.h>

#include <functional>

#include "links/xray_fixture.h"

namespace tolvo::links {
namespace {

using base::Json;

TEST(XrayCore, CommandLinesAndEnvironment) {
  EXPECT_EQ(xrayRunArgs("/c/xray", "/a/xray.json"),
            (std::vector<std::string>{"/c/xray", "run", "-c", "/a/xray.json"}));
  EXPECT_EQ(xrayStatsQueryArgs("/c/xray"),
            (std::vector<std::string>{"/c/xray", "api", "statsquery", "--server=127.0.0.1:10887", "-pattern",
                                      "outbound>>>proxy>>>"}));
  EXPECT_EQ(xrayRunEnv("/home/u/.tolvo-vpn-client/xray"),
            (std::vector<std::string>{"XRAY_LOCATION_ASSET=/home/u/.tolvo-vpn-client/xray"}));
}

TEST(XrayCore, ParseStatsQuery) {
  struct Case {
    const char* out;
    int64_t up;
    int64_t down;
  };
  const Case cases[] = {
      {R"({"stat":[{"name":"outbound>>>proxy>>>traffic>>>uplink","value":100},
                   {"name":"outbound>>>proxy>>>traffic>>>downlink","value":250}]})",
       100, 250},
      // The core leaves out the value of a zero counter; the text reading would take the next number.
      {"{\n    \"stat\": [\n        {\n            \"name\": \"outbound>>>proxy>>>traffic>>>uplink\"\n       "
       " },\n"
       "        {\n            \"name\": \"outbound>>>proxy>>>traffic>>>downlink\",\n            \"value\": "
       "250\n"
       "        }\n    ]\n}\n",
       0, 250},
      {R"({"stat":[{"name":"x>>>UPLINK","value":"7"},{"name":"x>>>downlink","value":"9"}]})", 7, 9},
      {R"({"stat":[{"name":"a>>>uplink","value":1},{"name":"b>>>uplink","value":2},{"name":"c","value":5}]})",
       3, 0},
      {"{}", 0, 0},
      {R"({"stat":[]})", 0, 0},
      {"  \n", 0, 0},
      {"uplink: 12 bytes, downlink = 34", 12, 34},
      {"Uplink none here; downlink", 0, 0},
      {"uplink 99999999999999999999999 downlink 5", 0, 5},
      // Sums stop at the ends of the range; a count past it is the largest.
      {R"({"stat":[{"name":"a>>>uplink","value":9223372036854775807},{"name":"b>>>uplink","value":"9223372036854775807"},
                   {"name":"a>>>downlink","value":-9223372036854775808},{"name":"b>>>downlink","value":-1}]})",
       INT64_MAX, INT64_MIN},
      {R"({"stat":[{"name":"a>>>uplink","value":18446744073709551615},{"name":"b>>>downlink","value":1}]})",
       INT64_MAX, 1},
  };
  for (const auto& c : cases) {
    const Traffic t = parseXrayStatsQuery(c.out);
    EXPECT_EQ(t.up, c.up) << c.out;
    EXPECT_EQ(t.down, c.down) << c.out;
  }
  EXPECT_EQ(extractStatValue("aaa uplink x9y8", "uplink"), 9);
  EXPECT_EQ(extractStatValue("nothing", "uplink"), 0);
}

// A configuration the stand-in accepts, to break one rule at a time.
Json goodConfig(bool tls = false, bool extra = false) {
  std::string raw = "vless://" + kUuid + "@r.example.com?pbk=" + kPbk;
  if (tls) raw = "vless://" + kUuid + "@t.example.com?security=tls";
  if (extra)
    raw = "vless://" + kUuid + "@x.example.com?type=xhttp&security=tls&extra=%7B%22noSSEHeader%22%3Atrue%7D";
  return xrayConfig("proxy", "bypass-ru", tls, {}, mustParse(raw), tableResolver({}));
}

TEST(StandInCore, RefusesWhatTheRealCoreWould) {
  CoreHome core;
  const auto env = xrayRunEnv(core.coreDir());
  ASSERT_EQ(core.check(goodConfig(), env), "");
  ASSERT_EQ(core.check(goodConfig(true), env), "");
  ASSERT_EQ(core.check(goodConfig(false, true), env), "");
  struct Case {
    const char* what;
    std::function<void(Json&)> spoil;
    const char* fault;
    bool tls = false;
    bool extra = false;
  };
  auto proxy = [](Json& c) -> Json& { return c["outbounds"][0]; };
  auto user = [&](Json& c) -> Json& { return proxy(c)["settings"]["vnext"][0]["users"][0]; };
  const Case cases[] = {
      {"a misspelt key", [](Json& c) { c["inbounds"][1]["sniffing"]["routeonly"] = true; }, "unknown field"},
      {"an unknown top-level key", [](Json& c) { c["reverse"] = Json::object(); },
       "unknown field config.reverse"},
      {"a number as text", [](Json& c) { c["inbounds"][1]["port"] = Json::array({10808}); },
       "wrong value type"},
      {"a text as number", [&](Json& c) { proxy(c)["settings"]["vnext"][0]["port"] = "443"; },
       "wrong value type"},
      {"an unknown protocol", [](Json& c) { c["inbounds"][1]["protocol"] = "socks6"; }, "is not accepted"},
      {"a sniffer the core lacks",
       [](Json& c) { c["inbounds"][1]["sniffing"]["destOverride"].push_back("ftp"); }, "is not accepted"},
      {"flow in capitals", [&](Json& c) { user(c)["flow"] = "XTLS-RPRX-VISION"; }, "is not accepted"},
      {"encryption other than none", [&](Json& c) { user(c)["encryption"] = "auto"; }, "is not accepted"},
      {"an empty VLESS id", [&](Json& c) { user(c)["id"] = ""; }, "invalid VLESS id"},
      {"a port above 65535", [&](Json& c) { proxy(c)["settings"]["vnext"][0]["port"] = 70000; },
       "out of range"},
      {"REALITY over ws", [&](Json& c) { proxy(c)["streamSettings"]["network"] = "ws"; },
       "REALITY only works"},
      {"a bad REALITY key",
       [&](Json& c) { proxy(c)["streamSettings"]["realitySettings"]["publicKey"] = "abc"; },
       "invalid REALITY password"},
      {"an odd short id", [&](Json& c) { proxy(c)["streamSettings"]["realitySettings"]["shortId"] = "abc"; },
       "invalid REALITY shortId"},
      {"allowInsecure", [&](Json& c) { proxy(c)["streamSettings"]["tlsSettings"]["allowInsecure"] = true; },
       "is not accepted", true},
      {"a fragment without interval",
       [](Json& c) { c["outbounds"][3]["settings"]["fragment"].erase("interval"); },
       "needs length and interval", true},
      {"a dialer proxy to nowhere",
       [&](Json& c) { proxy(c)["streamSettings"]["sockopt"]["dialerProxy"] = "frag"; },
       "dialerProxy names no outbound", true},
      {"a key beside extra",
       [&](Json& c) { proxy(c)["streamSettings"]["xhttpSettings"]["noGRPCHeader"] = true; },
       "beside extra would be dropped", false, true},
      {"a misspelt key in extra",
       [&](Json& c) { proxy(c)["streamSettings"]["xhttpSettings"]["extra"]["noSSEheader"] = true; },
       "unknown field", false, true},
      {"a port list in a rule", [](Json& c) { c["routing"]["rules"][1]["port"] = Json::array({443}); },
       "wrong value type"},
      {"a host name in an ip rule",
       [](Json& c) { c["routing"]["rules"][1]["ip"] = Json::array({"example.com"}); }, "is not an IP"},
      {"a rule to no outbound", [](Json& c) { c["routing"]["rules"][1]["outboundTag"] = "proxyy"; },
       "names no outbound"},
      {"a DNS server with a port", [](Json& c) { c["dns"]["servers"][2] = "1.1.1.1:53"; }, "is not accepted"},
      {"a text policy level", [](Json& c) { c["policy"]["levels"]["eight"] = Json::object(); },
       "is not a number"},
      {"a duplicate tag", [](Json& c) { c["outbounds"][2]["tag"] = "direct"; }, "duplicate tag"},
      {"a bad regexp", [](Json& c) { c["routing"]["rules"].back()["domain"] = Json::array({"regexp:(["}); },
       "bad regexp"},
  };
  for (const auto& c : cases) {
    Json cfg = goodConfig(c.tls, c.extra);
    c.spoil(cfg);
    const std::string fault = core.check(cfg, env);
    EXPECT_EQ(fault.rfind("exit 23: Failed to start", 0), 0u) << c.what << ": " << fault;
    EXPECT_NE(fault.find(c.fault), std::string::npos) << c.what << ": " << fault;
  }
}

TEST(StandInCore, CountryListsComeFromTheAssetFolder) {
  // The build-tree binary has no data files beside it: only the environment points it to them.
  CoreHome core;
  const std::string path = core.home().file("plain.json");
  ASSERT_TRUE(base::writeFileAtomic(path, base::dumpJSON(goodConfig()), 0600).ok());
  auto run = [&](const std::vector<std::string>& env) {
    base::RunOptions opts;
    opts.extraEnv = env;
    return base::runProgram({fakes::fakeXrayBinary(), "run", "-test", "-c", path}, opts);
  };
  auto without = run({});
  ASSERT_TRUE(without.ok());
  EXPECT_EQ(without->exitCode, 23);
  EXPECT_NE(without->err.find("geoip.dat"), std::string::npos) << without->err;
  auto with = run(xrayRunEnv(core.coreDir()));
  ASSERT_TRUE(with.ok());
  EXPECT_EQ(with->exitCode, 0) << with->err;
  EXPECT_NE(with->out.find("Configuration OK."), std::string::npos);
}

TEST(StandInCore, FailsLoudlyOnCommandsItDoesNotKnow) {
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {fakes::fakeXrayBinary(), "convert"},
           {fakes::fakeXrayBinary(), "run", "-c", "/nonexistent/x.json"},
           {fakes::fakeXrayBinary(), "api", "statsquery", "-bogus"},
           {fakes::fakeXrayBinary(), "api", "statsquery", "--server=127.0.0.1:1", "-pattern", "x"}}) {
    auto r = base::runProgram(argv);
    ASSERT_TRUE(r.ok());
    EXPECT_NE(r->exitCode, 0) << argv[1];
    EXPECT_FALSE(r->err.empty()) << argv[1];
  }
}

}  // namespace
}  // namespace tolvo::links
