// The client process with its real window under Xvfb and openbox, showing a subscription whose
// servers carry flags and other scripts, and the account lines of a fresh account: every cell the
// screen shows is a glyph or a picture, never the replacement mark, unless no font has the
// character. The subscription's own address answers nothing, so the stored servers stay.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "fakes/fake_xray_kit.h"
#include "kit/ink_cells.h"
#include "kit/temp_home.h"
#include "kit/ui_tree.h"
#include "kit/wait.h"
#include "kit/xvfb.h"
#include "toolkit/png.h"

namespace tolvo {
namespace {

using base::Json;
using testkit::findNode;
using testkit::InkCell;
using testkit::waitFor;

const toolkit::Color kBackground{0x00, 0x00, 0x10, 255};

std::string percentEncoded(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
      out += char(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

class WindowGlyphs : public testkit::DesktopSuite {
 protected:
  testkit::TempHome home;
  testkit::FakeBin bin;
  std::string tree = home.file("ui-tree.json");

  void SetUp() override {
    if (!desktop()) GTEST_SKIP() << "no Xvfb or openbox here";
    bin.hide("notify-send");
    const std::string core = fakes::installFakeXray(home.path());
    if (::geteuid() == 0) {
      auto r = base::runProgram({"setcap", "cap_net_admin,cap_net_raw+ep", core});
      ASSERT_TRUE(r.ok() && r->exitCode == 0);
    }
  }

  // A stored subscription with one server of each name, and no account data yet.
  void seed(const std::vector<std::string>& names) {
    Json nodes = Json::array();
    for (const auto& n : names)
      nodes.push_back(
          "vless://11111111-2222-3333-4444-555555555555@127.0.0.1:9?security=reality&pbk="
          "SGVsbG9Xb3JsZEhlbGxvV29ybGRIZWxsb1dvcmxkMTI&sid=ab&sni=example.com#" +
          percentEncoded(n));
    Json st = {
        {"subs", Json::array({{{"id", "s1"}, {"url", "http://127.0.0.1:9/sub/none"}, {"nodes", nodes}}})},
        {"active_id", "s1"}};
    home.write(".tolvo-vpn-client/state.json", st.dump(), 0600);
  }

  base::Child start(std::vector<std::string> env = {}) {
    env.insert(env.end(), {"GSETTINGS_BACKEND=keyfile", "XDG_CONFIG_HOME=" + home.file(".config"),
                           "TOLVO_UI_TREE=" + tree});
    auto c = base::Child::spawn(
        {.argv = {TOLVO_BINARY_DIR "/tolvo-vpn"}, .extraEnv = env, .outputPath = home.file("client.log")});
    EXPECT_TRUE(c.ok());
    return std::move(c.value());
  }
  Json node(const std::string& name) {
    auto b = base::readFile(tree);
    auto t = b ? base::parseJSON(*b) : std::nullopt;
    const Json* n = t ? findNode(*t, name) : nullptr;
    return n ? *n : Json();
  }
  bool waitText(const std::string& name, const std::string& text) {
    return waitFor([&] { return node(name)["text"] == text && node(name)["drawn"] == true; },
                   std::chrono::seconds(60));
  }
  void selectTab(int i) {
    for (int k = 0; k < 4 && node("tabs")["selected"] != i; ++k) {
      const Json b = node("tabs")["buttons"][i];
      const std::string wid = testkit::visibleWindowId("TOLVO-VPN", std::chrono::seconds(20));
      ASSERT_FALSE(wid.empty());
      ASSERT_TRUE(
          testkit::xdotool({"mousemove", "--window", wid,
                            std::to_string(int(b[0].get<float>() + b[2].get<float>() / 2)),
                            std::to_string(int(b[1].get<float>() + b[3].get<float>() / 2)), "click", "1"})
              .ok());
      waitFor([&] { return node("tabs")["selected"] == i; }, std::chrono::seconds(10));
    }
    ASSERT_EQ(node("tabs")["selected"], i);
  }
  // The window as the screen shows it once the tree (written after each poll) has settled twice.
  std::optional<toolkit::RgbaImage> screenshot() {
    auto refreshes = [&] {
      auto b = base::readFile(tree);
      auto t = b ? base::parseJSON(*b) : std::nullopt;
      return t ? (*t)["refreshes"].get<uint64_t>() : 0;
    };
    const uint64_t now = refreshes();
    waitFor([&] { return refreshes() >= now + 2; }, std::chrono::seconds(20));
    const std::string wid = testkit::visibleWindowId("TOLVO-VPN", std::chrono::seconds(20));
    auto shot = base::runProgram({"import", "-window", wid, home.file("shot.png")});
    if (!shot || shot->exitCode != 0) return std::nullopt;
    return toolkit::decodePNG(home.read("shot.png"));
  }
  std::vector<InkCell> cells(const toolkit::RgbaImage& img, const std::string& name) {
    const Json r = node(name)["rect"];
    return testkit::inkCells(
        img, {r[0].get<float>(), r[1].get<float>(), r[2].get<float>(), r[3].get<float>()}, kBackground);
  }
};

// U+0378 is unassigned: no font has it, so the first server's name is the mark itself.
const std::vector<std::string> kNames = {"\u0378", "🇳🇱 Нидерланды", "🇯🇵 東京", "საქართველო"};

TEST_F(WindowGlyphs, FlagsOtherScriptsAndTheFreshAccountsInfinityDrawWithTheirGlyphs) {
  seed(kNames);
  base::Child c = start();
  ASSERT_TRUE(waitText("account-expiry", "Срок: ∞ · бессрочно")) << home.read("client.log");
  ASSERT_TRUE(waitText("account-traffic", "Трафик: 0 ГБ / ∞"));
  ASSERT_TRUE(waitText("hint", "\u0378 · нажмите Вкл или быстрый сервер"));
  auto main = screenshot();
  ASSERT_TRUE(main);
  // The hint names the first server: its first cell is the mark as the main tab draws it.
  const auto hint = cells(*main, "hint");
  ASSERT_FALSE(hint.empty());
  for (const char* line : {"account-expiry", "account-traffic"}) {
    const auto cs = cells(*main, line);
    EXPECT_GT(cs.size(), 5u) << line;
    EXPECT_EQ(testkit::markCount(cs, hint[0]), 0) << line;
  }

  selectTab(1);
  ASSERT_TRUE(waitText("server-name:3", kNames[3]));
  auto servers = screenshot();
  ASSERT_TRUE(servers);
  const auto mark = cells(*servers, "server-name:0");
  ASSERT_EQ(mark.size(), 1u);
  struct Row {
    const char* name;
    bool flag;
  };
  for (const Row& row :
       {Row{"server-name:1", true}, Row{"server-name:2", true}, Row{"server-name:3", false}}) {
    const auto cs = cells(*servers, row.name);
    ASSERT_GT(cs.size(), 1u) << row.name;
    EXPECT_EQ(testkit::markCount(cs, mark[0]), 0) << row.name;
    EXPECT_EQ(cs[0].Colour, row.flag) << row.name;
  }
  c.signal(SIGTERM);
  EXPECT_TRUE(c.wait(20'000));
}

TEST_F(WindowGlyphs, WithoutAnEmojiFontAFlagIsDrawnAsItsTwoLetters) {
  // The machine's fonts less its colour ones, for this client alone.
  home.write("fonts.conf", R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <include>/etc/fonts/fonts.conf</include>
  <selectfont><rejectfont><pattern><patelt name="color"><bool>true</bool></patelt></pattern></rejectfont></selectfont>
</fontconfig>
)");
  seed({"🇳🇱 Нидерланды", "NL Нидерланды"});
  base::Child c = start({"FONTCONFIG_FILE=" + home.file("fonts.conf")});
  ASSERT_TRUE(waitText("hint", "🇳🇱 Нидерланды · нажмите Вкл или быстрый сервер")) << home.read("client.log");
  selectTab(1);
  ASSERT_TRUE(waitText("server-name:1", "NL Нидерланды"));
  auto img = screenshot();
  ASSERT_TRUE(img);
  const auto flag = cells(*img, "server-name:0"), letters = cells(*img, "server-name:1");
  ASSERT_EQ(flag.size(), letters.size());
  for (size_t i = 0; i < flag.size(); ++i) {
    EXPECT_TRUE(testkit::sameDrawing(flag[i], letters[i])) << i;
    EXPECT_FALSE(flag[i].Colour) << i;
  }
  c.signal(SIGTERM);
  EXPECT_TRUE(c.wait(20'000));
}

}  // namespace
}  // namespace tolvo
