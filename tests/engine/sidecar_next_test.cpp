/*
 * Checks how pickNextSidecarRaw walks a link list from the current entry to the next usable
 * sidecar, first without a smoke test and then with one that can reject candidates.
 */
#include "engine/sidecar_next.h"

#include <gtest/gtest.h>

#include <map>

#include "link_fixtures.h"

namespace tolvo::engine {
namespace {

using namespace fixtures;
using V = std::vector<std::string>;

const std::string h1 = hy2("h1.example", 443, "one");
const std::string h1b = hy2("h1.example", 443, "one again");  // h1's endpoint
const std::string h2 = hy2("h2.example", 443, "two");
const std::string w1 = awg("w1.example:51820");
const std::string v1 = vless("u", "v.example", 443, "", "v");

TEST(SidecarNext, RotationWithoutSmokeTests) {
  struct Row {
    V list;
    std::string current;
    std::string want;
  };
  // The current link is trimmed before matching, and the search wraps past the end of the list. A
  // list whose only other links share the current endpoint yields nothing.
  const Row rows[] = {
      {{h1, h1b, v1, "  ", "hy2://broken", h2, w1},
       h1,
       h2},  // same endpoint, VLESS, blank, unparsable skipped
      {{h1, h2}, " " + h2 + " ", h1},
      {{v1, w1}, "", w1},
      {{h1, h1b}, h1, ""},
      {{}, h1, ""},
  };
  for (const auto& r : rows) {
    auto got = pickNextSidecarRaw(r.list, r.current, {});
    EXPECT_EQ(got.raw, r.want) << r.current;
    EXPECT_EQ(got.ms, -1);
  }
}

TEST(SidecarNext, SmokeTestsOneAfterAnother) {
  std::map<std::string, int64_t> results = {{"h2.example", -1}, {"w1.example", 140}};
  V tested;
  SmokeFn smoke = [&](const links::Node& n) {
    tested.push_back(n.Host);
    return results.at(n.Host);
  };
  auto got = pickNextSidecarRaw({h1, h2, w1}, h1, smoke);
  EXPECT_EQ(got.raw, w1);
  EXPECT_EQ(got.ms, 140);
  // h1 is the current link and is never smoke-tested; h2's -1 rejects it, and w1's 140 ms is
  // returned with it.
  EXPECT_EQ(tested, (V{"h2.example", "w1.example"}));

  results["w1.example"] = -1;
  got = pickNextSidecarRaw({h1, h2, w1}, h1, smoke);
  EXPECT_EQ(got.raw, "");
  EXPECT_EQ(got.ms, -1);
}

}  // namespace
}  // namespace tolvo::engine
