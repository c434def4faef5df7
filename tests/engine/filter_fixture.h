// The filter's tests: an App with the stand-in core and the loopback internet, servers that
// accept or refuse, views of the probe cores started, and a trail of the status line.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_fixture.h"
#include "engine/filter.h"
#include "engine/link_fixtures.h"

namespace tolvo::engine {

// Test-side views of the filter's probe cores and status line, shared by the filter's tests.
namespace filtertest {

namespace fs = std::filesystem;

inline const std::string kPbk = "SGVsbG9Xb3JsZEhlbGxvV29ybGRIZWxsb1dvcmxkMTI";

// Samples the status line every millisecond and keeps each change. A status that stands for a
// while (each probe core here takes a while to open its port) is always among them.
class StatusTrail {
 public:
  explicit StatusTrail(app::App& a)
      : a_(a), thread_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            std::string now;
            {
              std::lock_guard lock(a_.mu);
              now = a_.status;
            }
            {
              std::lock_guard lock(mu_);
              if (seen_.empty() || seen_.back() != now) seen_.push_back(now);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // The statuses appeared in this order, others possibly between them.
  bool sawInOrder(const std::vector<std::string>& want) {
    auto all = seen();
    size_t at = 0;
    for (const auto& s : all)
      if (at < want.size() && s == want[at]) ++at;
    return at == want.size();
  }

 private:
  app::App& a_;
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::jthread thread_;
};

class FilterFixture : public EngineTest {
 protected:
  FilterFixture() {
    a.state = app::defaultState();
    a.diskWritable = true;
  }
  ~FilterFixture() override { EXPECT_EQ(filterRunning().load(), 0); }

  // Adds a subscription; the first one added is active.
  app::Sub& sub(const std::string& id, std::vector<std::string> feed, std::vector<std::string> pool,
                std::string active) {
    app::Sub s;
    s.ID = id;
    s.Nodes = std::move(feed);
    s.Filtered = std::move(pool);
    s.ActiveRaw = std::move(active);
    a.state.Subs.push_back(s);
    a.state.SubsNil = false;
    if (a.state.ActiveID.empty()) a.state.ActiveID = id;
    return a.state.Subs.back();
  }
  // A port that refuses every connect for the rest of the test.
  int gone() {
    refusing.push_back(std::make_unique<testkit::RefusingPort>());
    return refusing.back()->port();
  }
  // A port whose server accepts (and holds) every connection.
  int live() {
    servers.push_back(std::make_unique<testkit::AcceptingListener>());
    return servers.back()->port();
  }
  static std::string ipLink(int port, const std::string& name = "ip") {
    return fixtures::vless(kUser, "127.0.0.1", port, "pbk=" + kPbk + "&sid=ab", name);
  }
  static std::string domainLink(int port, const std::string& name = "dom") {
    return fixtures::vless(kUser, "localhost", port, "pbk=" + kPbk + "&sid=ab", name);
  }
  // Answers TCP, but its probe core refuses the configuration: every probe through it fails.
  static std::string refusedLink(int port, const std::string& host = "127.0.0.1") {
    return fixtures::vless(kUser, host, port, "pbk=short&sid=ab", "refused");
  }
  static std::string hy2Link(int port) {
    return fixtures::hy2("127.0.0.1", port, "h" + std::to_string(port));
  }

  // Probe cores started so far ("xray-probe" or "xray-smoke"), in the order they started.
  std::vector<nlohmann::json> probeRuns(const std::string& prefix) {
    std::vector<nlohmann::json> out;
    for (auto& r : core.runs()) {
      const std::string file = fs::path(r["argv"][3].get<std::string>()).filename();
      if (file.rfind(prefix + "-", 0) == 0) out.push_back(r);
    }
    return out;
  }
  void forgetRuns() { fs::remove(core.dir() + "/runs.log"); }
  // The server port a probe core's outbound dials.
  static int serverPort(const nlohmann::json& run) {
    const auto& out = run["config"]["outbounds"][0];
    const auto& s = out["settings"];
    return s.contains("vnext") ? s["vnext"][0]["port"].get<int>() : s["port"].get<int>();
  }
  static std::string serverHost(const nlohmann::json& run) {
    const auto& s = run["config"]["outbounds"][0]["settings"];
    return s.contains("vnext") ? s["vnext"][0]["address"].get<std::string>()
                               : s["address"].get<std::string>();
  }
  std::vector<int> probedPorts(const std::string& prefix) {
    std::vector<int> out;
    for (const auto& r : probeRuns(prefix)) out.push_back(serverPort(r));
    return out;
  }

  static constexpr const char* kUser = "11111111-2222-3333-4444-555555555555";
  std::vector<std::unique_ptr<testkit::AcceptingListener>> servers;
  std::vector<std::unique_ptr<testkit::RefusingPort>> refusing;
};

}  // namespace filtertest

}  // namespace tolvo::engine
