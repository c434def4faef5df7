// The client process with its real window under Xvfb and openbox, on the real API port: the window
// polls the state through the control API, closing hides it and the process keeps serving; every
// text it shows is drawn with its glyphs, read back from the screen.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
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

class Process : public testkit::DesktopSuite {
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

  base::Child start(std::vector<std::string> env = {}) {
    env.insert(env.end(), {"GSETTINGS_BACKEND=keyfile", "XDG_CONFIG_HOME=" + home.file(".config"),
                           "TOLVO_UI_TREE=" + tree});
    auto c = base::Child::spawn(
        {.argv = {TOLVO_BINARY_DIR "/tolvo-vpn"}, .extraEnv = env, .outputPath = home.file("client.log")});
    EXPECT_TRUE(c.ok());
    return std::move(c.value());
  }
  std::optional<Json> readTree() {
    auto b = base::readFile(tree);
    if (!b) return std::nullopt;
    auto j = base::parseJSON(*b);
    if (!j) return std::nullopt;
    return std::move(*j);
  }
  std::string windowId() { return testkit::visibleWindowId(); }
  std::optional<Json> state() {
    httplib::Client c("127.0.0.1", 17888);
    std::string token = base::trim(home.read(".tolvo-vpn-client/api_token"));
    auto r = c.Get("/api/state", httplib::Headers{{"X-TOLVO-Token", token}});
    if (!r || r->status != 200) return std::nullopt;
    auto j = base::parseJSON(r->body);
    if (!j) return std::nullopt;
    return std::move(*j);
  }
  bool serving() {
    httplib::Client c("127.0.0.1", 17888);
    auto r = c.Get("/assets/logo.png");
    return r && r->status == 200;
  }
};

TEST_F(Process, TheWindowPollsTheStateAndClosingOnlyHidesIt) {
  base::Child c = start();
  // The first refresh shows what only the state record can give: no subscription yet.
  std::optional<Json> t;
  ASSERT_TRUE(waitFor(
      [&] {
        t = readTree();
        const Json* hint = t ? findNode(*t, "hint") : nullptr;
        return hint && (*hint)["text"] == "Добавьте подписку из Telegram-бота";
      },
      std::chrono::seconds(60)))
      << home.read("client.log");
  EXPECT_EQ((*t)["title"], "TOLVO-VPN");
  // The status box shows the status line that the API gives.
  EXPECT_TRUE(waitFor([&] {
    auto st = state();
    t = readTree();
    if (!st || !t) return false;
    std::string want = base::trim((*st)["status"].get<std::string>());
    if (want.empty()) want = "Отключено";
    return (*findNode(*t, "status-text"))["text"] == want;
  }));
  EXPECT_EQ((*findNode(*t, "power"))["text"], "ВКЛ");
  ASSERT_TRUE(waitFor([&] { return !windowId().empty(); }, std::chrono::seconds(30)));

  const std::string wid = windowId();
  ASSERT_TRUE(testkit::closeWithAltF4(wid).ok());
  uint64_t hiddenAt = 0;
  ASSERT_TRUE(waitFor(
      [&] {
        t = readTree();
        if (!t || (*t)["visible"].get<bool>()) return false;
        hiddenAt = (*t)["refreshes"].get<uint64_t>();
        return true;
      },
      std::chrono::seconds(30)));
  EXPECT_TRUE(waitFor([&] { return windowId().empty(); }));
  EXPECT_TRUE(c.running());
  EXPECT_TRUE(serving());
  // Hidden, the window keeps polling and repainting.
  EXPECT_TRUE(waitFor(
      [&] {
        t = readTree();
        return t && (*t)["refreshes"].get<uint64_t>() > hiddenAt;
      },
      std::chrono::seconds(30)));
  EXPECT_TRUE(c.running());

  c.signal(SIGTERM);
  EXPECT_TRUE(c.wait(20'000));
}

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

// The window's screen read back: a subscription whose servers carry flags and other scripts, and
// the account lines of a fresh account. Its own address answers nothing, so the stored servers stay.
class WindowGlyphs : public Process {
 protected:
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

  Json node(const std::string& name) {
    auto t = readTree();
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
      auto t = readTree();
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
  home.write("fonts.conf", testkit::fontsWithoutColour());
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
