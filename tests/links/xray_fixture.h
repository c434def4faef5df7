// Shared pieces of the configuration tests: sample links, a resolver table and the stand-in
// core's check run as a real process.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "fakes/fake_xray_kit.h"
#include "kit/temp_home.h"
#include "links/share_link.h"
#include "links/xray_config.h"
#include "links/xray_core.h"

namespace tolvo::links {

inline const std::string kUuid = "11111111-2222-3333-4444-555555555555";
inline const std::string kPbk = "SGVsbG9Xb3JsZEhlbGxvV29ybGRIZWxsb1dvcmxkMTI";
inline const std::string kPin = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline const std::string kAwgPayload =
    "W0ludGVyZmFjZV0KUHJpdmF0ZUtleSA9IFFVRkJRVUZCUVVGQlFVRkJRVUZCUVVGQlFVRkJRVUZCUVVGQlFVRkJRVUU9CkFkZHJlc3Mg"
    "PSAxMC44LjAu"
    "MgpbUGVlcl0KUHVibGljS2V5ID0gUWtKQ1FrSkNRa0pDUWtKQ1FrSkNRa0pDUWtKQ1FrSkNRa0pDUWtKQ1FrST0KRW5kcG9pbnQgPSAx"
    "OTguNTEu"
    "MTAwLjIwOjUxODIwCkFsbG93ZWRJUHMgPSAwLjAuMC4wLzAsIDo6LzAKUGVyc2lzdGVudEtlZXBhbGl2ZSA9IDkwCg==";

inline Node mustParse(const std::string& raw) {
  auto n = parseEndpoint(raw);
  EXPECT_TRUE(n.ok()) << raw << ": " << (n.ok() ? "" : n.error().text());
  return n.ok() ? *n : Node{};
}

// Answers from a fixed table, so that configurations do not depend on the machine's resolver.
inline HostResolver tableResolver(std::map<std::string, std::vector<std::string>> table) {
  return [table](const std::string& host) {
    auto it = table.find(host);
    return it == table.end() ? std::vector<std::string>{} : it->second;
  };
}

// Runs each check on a task of its own, at most three at a time; gives their results in order.
inline std::vector<std::string> checkAll(const std::vector<std::function<std::string()>>& checks) {
  std::vector<std::string> out;
  for (size_t i = 0; i < checks.size(); i += 3) {
    std::vector<std::future<std::string>> running;
    for (size_t j = i; j < checks.size() && j < i + 3; ++j)
      running.push_back(std::async(std::launch::async, checks[j]));
    for (auto& f : running) out.push_back(f.get());
  }
  return out;
}

// The stand-in core in a HOME of its own, as provisioning leaves it.
class CoreHome {
 public:
  CoreHome() : exe_(fakes::installFakeXray(home_.path())) {}
  const std::string& exe() const { return exe_; }
  std::string coreDir() const { return base::dirName(exe_); }
  const testkit::TempHome& home() const { return home_; }

  // Writes cfg and runs "run -test -c" on it the way the client runs the core; gives the core's
  // error text, empty when it accepts the configuration.
  std::string check(const base::Json& cfg, const std::vector<std::string>& env = {}) const {
    const std::string path = home_.file("check-" + std::to_string(++checks_) + ".json");
    EXPECT_TRUE(base::writeFileAtomic(path, base::dumpJSON(cfg), 0600).ok());
    std::vector<std::string> argv = xrayRunArgs(exe_, path);
    argv.insert(argv.begin() + 1 + 1, "-test");
    base::RunOptions opts;
    opts.extraEnv = env;
    auto r = base::runProgram(argv, opts);
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return "did not start";
    if (r->exitCode == 0 && r->out.find("Configuration OK.") != std::string::npos) return "";
    return "exit " + std::to_string(r->exitCode) + ": " + r->err.substr(0, 400);
  }

 private:
  testkit::TempHome home_;
  std::string exe_;
  mutable std::atomic<int> checks_{0};
};

}  // namespace tolvo::links
