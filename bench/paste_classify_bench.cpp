// How long the subscription entry takes to tell what a large paste is, before anything is fetched.
#include <benchmark/benchmark.h>

#include <string>

#include "subscription/input_kind.h"

using namespace tolvo::subscription;

namespace {

const std::string kLink = "vless://11111111-2222-3333-4444-555555555555@v.example:443?security=tls#V";

std::string mib(const std::string& unit) {
  std::string out;
  while (out.size() < (1u << 20)) out += unit;
  return out.substr(0, 1u << 20);
}

void classify(benchmark::State& st, const std::string& text) {
  for (auto _ : st) benchmark::DoNotOptimize(classifySubInput(text));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(text.size()));
}

// One line of noise without any line feed: no file road, no link, no code.
void BM_OneLineOfNoise(benchmark::State& st) {
  classify(st, mib("x"));
}
// Many lines, the link only at the end: the file road reads them all.
void BM_LinesThenALink(benchmark::State& st) {
  classify(st, mib("# just a comment line\n") + "\n" + kLink);
}
// A JSON-looking paste that is not JSON.
void BM_BrokenJSON(benchmark::State& st) {
  classify(st, "{" + mib("\"a\":[1,"));
}
// Words with a code marker far in: the one-key test scans the rest.
void BM_WordsWithAMarker(benchmark::State& st) {
  classify(st, mib("word ") + " TOLVO-AB:x");
}

}  // namespace

BENCHMARK(BM_OneLineOfNoise);
BENCHMARK(BM_LinesThenALink);
BENCHMARK(BM_BrokenJSON);
BENCHMARK(BM_WordsWithAMarker);
BENCHMARK_MAIN();
