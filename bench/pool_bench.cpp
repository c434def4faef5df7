// The working-pool rules over a 5,000-link feed: a refresh re-match and a failover order. Both run
// under the App lock in their callers, so they must stay far below what a request would notice
// (goal: well under 10 ms each).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/failover_order.h"
#include "engine/pool_rules.h"

namespace {

using namespace tolvo;

// A feed of 5,000 links: servers with several faces each, some sidecars and a phantom.
std::vector<std::string> feedOf(int n, int generation) {
  static const char* const kFaces[] = {"type=tcp&security=tls", "type=xhttp&security=tls&path=/x", "",
                                       "type=xhttp&security=reality"};
  static const char* const kNames[] = {"tolvo-o", "edge", "reality", "xr"};
  std::vector<std::string> feed;
  feed.reserve(n);
  for (int i = 0; feed.size() < static_cast<size_t>(n); ++i) {
    const std::string host = "s" + std::to_string(i / 4) + ".example";
    if (i % 50 == 49) {
      feed.push_back("hy2://u:secret@" + host + ":443?sni=hy.example#hy2 " + std::to_string(generation));
      continue;
    }
    feed.push_back("vless://user-" + std::to_string(i) + "@" + host + ":" + std::to_string(443 + i % 4) +
                   "?" + kFaces[i % 4] + "&sni=" + host + "#" + host + " " + kNames[i % 4] + " v" +
                   std::to_string(generation));
  }
  return feed;
}

void BM_RematchWorkingPool(benchmark::State& bs) {
  const auto oldFeed = feedOf(5000, 1);
  // The old pool as the refresh sees it: links renamed by the new feed, one of them gone.
  std::vector<std::string> oldPool = {oldFeed[49], oldFeed[99]};
  for (int i : {4000, 10, 2001, 3333, 17, 4242}) oldPool.push_back(oldFeed[i]);
  auto newFeed = feedOf(5000, 2);
  newFeed.erase(newFeed.begin() + 10);
  const engine::IsDeadFn dead = [](std::string_view r) { return r.size() % 97 == 0; };
  for (auto _ : bs) benchmark::DoNotOptimize(engine::rematchWorkingPool(oldPool, newFeed, dead));
}
BENCHMARK(BM_RematchWorkingPool)->Unit(benchmark::kMillisecond);

void BM_FailoverPoolRaws(benchmark::State& bs) {
  const auto feed = feedOf(5000, 1);
  const std::string current = feed[2000];
  const engine::KindTried tried = [](const std::string&, const std::string& kind) { return kind != "other"; };
  for (auto _ : bs) benchmark::DoNotOptimize(engine::failoverPoolRaws(feed, current, tried));
}
BENCHMARK(BM_FailoverPoolRaws)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
