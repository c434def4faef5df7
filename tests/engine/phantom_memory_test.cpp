#include "engine/phantom_memory.h"

#include <gtest/gtest.h>

#include "link_fixtures.h"

namespace tolvo::engine {
namespace {

using namespace fixtures;

const std::string kHy2Layer = hy2("127.0.0.1", 4443);
const std::string kCdnLayer = vless("cu", "cdn.example", 443, "type=tcp&security=tls", "cdn");
const std::string kRealityLayer = vless("ru", "r.example", 443, "", "r");

TEST(PhantomMemory, BlankTextsAreNeverStoredAndCopiesAreCopies) {
  app::App a;
  const std::string p = phantom({{"reality", kRealityLayer}});
  setPhantomLayerLocked(a, "  ", "reality");
  setPhantomLayerLocked(a, p, " ");
  markPhantomTried(a, "", "reality");
  markPhantomTried(a, p, "\t");
  EXPECT_TRUE(a.phantomLayer.empty());
  EXPECT_TRUE(a.phantomTried.empty());

  setPhantomLayerLocked(a, " " + p + "\n", " reality ");
  EXPECT_EQ(getPhantomLayer(a, p), "reality");
  markPhantomTried(a, p, "hy2");
  auto copy = getPhantomTried(a, "  " + p);
  copy.insert("cdn_direct");
  EXPECT_EQ(getPhantomTried(a, p), std::set<std::string>{"hy2"});
  clearPhantomTriedLocked(a, p);
  EXPECT_TRUE(getPhantomTried(a, p).empty());
  EXPECT_EQ(getPhantomLayer(a, p), "reality");
}

TEST(PhantomMemory, EscalationWalksTheLayersAndStartsOver) {
  app::App a;
  const std::string p = phantom({{"hy2", kHy2Layer}, {"cdn_direct", kCdnLayer}, {"reality", kRealityLayer}});
  const std::string q = phantom({{"reality", kRealityLayer}}, "Q");
  // The connect remembered hy2; each failure moves one layer on and marks the failed one.
  setPhantomLayerLocked(a, p, "hy2");
  setPhantomLayerLocked(a, q, "reality");
  struct Step {
    bool moved;
    std::string layer;
    std::set<std::string> tried;
  };
  const Step steps[] = {
      {true, "cdn_direct", {"hy2"}},
      {true, "reality", {"hy2", "cdn_direct"}},
      // All tried: the pick starts again from the first layer, which is a move away from reality.
      {true, "hy2", {"hy2", "cdn_direct", "reality"}},
      // Nothing new is left: the next round starts from a clean set.
      {false, "hy2", {}},
      {true, "cdn_direct", {"hy2"}},
  };
  for (const auto& st : steps) {
    EXPECT_EQ(escalatePhantomLayer(a, p), st.moved) << st.layer;
    EXPECT_EQ(getPhantomLayer(a, p), st.layer);
    EXPECT_EQ(getPhantomTried(a, p), st.tried) << st.layer;
  }
  // The other bundle kept its own memory all along; with one usable layer it escalates to nothing.
  EXPECT_EQ(getPhantomLayer(a, q), "reality");
  EXPECT_FALSE(escalatePhantomLayer(a, q));
  EXPECT_TRUE(getPhantomTried(a, q).empty());
  EXPECT_FALSE(escalatePhantomLayer(a, kRealityLayer));
}

TEST(PhantomMemory, EscalationHonoursTheAllowedProtocols) {
  app::App a;
  a.state.AllowUdp = false;
  const std::string p = phantom({{"hy2", kHy2Layer}, {"cdn_direct", kCdnLayer}, {"reality", kRealityLayer}});
  setPhantomLayerLocked(a, p, "cdn_direct");
  EXPECT_TRUE(escalatePhantomLayer(a, p));
  EXPECT_EQ(getPhantomLayer(a, p), "reality");
  // hy2 needs UDP, so after reality nothing is left.
  EXPECT_FALSE(escalatePhantomLayer(a, p));
  EXPECT_TRUE(getPhantomTried(a, p).empty());
}

}  // namespace
}  // namespace tolvo::engine
