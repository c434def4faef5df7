/*
 * Tests the marks that record which kind was tried on a host, kept in App::failoverTriedKind under
 * a key made of the lower-cased, trimmed host, a bar and the trimmed kind. Marks are set, unset
 * and cleared, blank parts are refused, and the calls work with App::mu already held.
 */
#include "engine/failover_tried.h"

#include <gtest/gtest.h>

namespace tolvo::engine {
namespace {

TEST(FailoverTried, KeysAreTrimmedAndTheHostLowerCased) {
  EXPECT_EQ(failoverTriedKey("  Srv.Example.COM ", " cdn_direct "), "srv.example.com|cdn_direct");
  // Empty parts still make a key: just the bar.
  EXPECT_EQ(failoverTriedKey("", ""), "|");
}

TEST(FailoverTried, MarksClearsAndRefusesBlankParts) {
  app::App a;
  EXPECT_FALSE(failoverKindTried(a, "srv.example", "reality"));

  markFailoverKindTried(a, " SRV.example ", "reality ", true);
  EXPECT_TRUE(failoverKindTried(a, "srv.example", "reality"));
  EXPECT_TRUE(failoverKindTried(a, "Srv.Example", " reality"));
  EXPECT_FALSE(failoverKindTried(a, "srv.example", "cf_edge"));

  // A blank host or a blank kind is ignored both when marking and when unmarking, so the set keeps
  // its one entry.
  for (auto [host, kind] : {std::pair{"  ", "reality"}, std::pair{"srv.example", " "}}) {
    markFailoverKindTried(a, host, kind, true);
    markFailoverKindTried(a, host, kind, false);
  }
  EXPECT_EQ(a.failoverTriedKind.size(), 1u);

  markFailoverKindTried(a, "srv.example", "cf_edge", true);
  // Unmarking one kind leaves the host's other kind marked.
  markFailoverKindTried(a, "srv.example", "reality", false);
  EXPECT_FALSE(failoverKindTried(a, "srv.example", "reality"));
  EXPECT_TRUE(failoverKindTried(a, "srv.example", "cf_edge"));

  clearFailoverKindTried(a);
  EXPECT_FALSE(failoverKindTried(a, "srv.example", "cf_edge"));
}

TEST(FailoverTried, MayBeCalledWhileMuIsHeld) {
  app::App a;
  // With a.mu locked here, the calls must not need to lock it themselves.
  std::lock_guard lock(a.mu);
  markFailoverKindTried(a, "h", "reality", true);
  EXPECT_TRUE(failoverKindTried(a, "h", "reality"));
}

}  // namespace
}  // namespace tolvo::engine
