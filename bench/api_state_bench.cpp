// /api/state round trips on loopback, with the application folder and the core where users have
// them. The window asks once every 2 s; a thousand replies a second leaves the lock free nearly
// all the time even with three subscriptions of a thousand links.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <thread>

#include "api/routes.h"
#include "api/server.h"
#include "app/app.h"
#include "app/sealed_state.h"
#include "base/files.h"
#include "host/tun_caps.h"

namespace {

using namespace tolvo;

// A home of its own with the application folder as a user has it: made by the start-up's own
// check, with a core installed, so that every request pays what the user's requests pay.
struct UserHome {
  std::string home;
  std::string dir;
  UserHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tolvo-bench-XXXXXX").string();
    home = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
    ::setenv("HOME", home.c_str(), 1);
    dir = app::appDir();
    if (!app::ensureAppDir(dir)) dir.clear();
    const std::string core = host::coreExecutable(dir);
    if (!base::ensureDir(base::dirName(core), 0700) ||
        !base::writeFileAtomic(core, "#!/bin/sh\necho 'Xray 25.1.1'\n", 0755))
      dir.clear();
  }
  ~UserHome() {
    std::error_code ec;
    if (!home.empty()) std::filesystem::remove_all(home, ec);
  }
};

void BM_StateRoundTrip(benchmark::State& bs) {
  UserHome user;
  if (user.dir.empty()) {
    bs.SkipWithError("no application folder");
    return;
  }
  app::App a;
  a.dir = user.dir;
  a.state = app::defaultState();
  const int subs = 3, links = static_cast<int>(bs.range(0));
  for (int s = 0; s < subs; ++s) {
    app::Sub sub{.ID = std::to_string(s), .URL = "https://sub.example/" + std::to_string(s)};
    for (int i = 0; i < links; ++i)
      sub.Nodes.push_back("vless://00000000-0000-0000-0000-00000000000" + std::to_string(i % 10) + "@h" +
                          std::to_string(i) + ".example:443?security=reality&sni=x.example#node-" +
                          std::to_string(i));
    a.state.Subs.push_back(sub);
  }
  a.state.SubsNil = false;
  const std::string token = "bench-token-0123456789abcdefghij";
  api::ApiContext ctx{a, token, {}};
  api::ControlServer server(api::buildRoutes(ctx), token);
  if (!server.bind(0, 1, 0, base::systemClock())) {
    bs.SkipWithError("bind failed");
    return;
  }
  std::thread t([&] { server.serve(); });
  httplib::Client c("127.0.0.1", server.port());
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  httplib::Headers h{{"X-TOLVO-Token", token}};
  size_t bytes = 0;
  for (auto _ : bs) {
    auto r = c.Get("/api/state", h);
    if (!r || r->status != 200) {
      bs.SkipWithError("request failed");
      break;
    }
    bytes += r->body.size();
  }
  bs.SetItemsProcessed(bs.iterations());
  bs.SetBytesProcessed(static_cast<int64_t>(bytes));
  server.stop();
  t.join();
}
BENCHMARK(BM_StateRoundTrip)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
