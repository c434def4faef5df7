/*
 * Tests setSystemProxy and gnomeProxyIsManual, which write and read the GNOME proxy settings by
 * running gsettings. RealGsettings runs the installed gsettings on a keyfile back end inside a
 * temporary config folder, so values read back in the form gsettings prints them.
 * RecordingGsettings puts a script named gsettings on PATH that logs each call and can fail or
 * hang on one key. That lets the tests check the order of writes and which failure is reported. A
 * PATH with no gsettings turns every call into a successful no-op.
 */
#include "host/system_proxy.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "desktop_env.h"
#include "kit/temp_home.h"

namespace tolvo::host {
namespace {

using testkit::FakeBin;
using testkit::TempHome;

// The ignore-hosts value written when bypass is on, in the form passed to gsettings; gsettings
// itself prints it back with a space after each comma.
const std::string kBypassList =
    "['localhost','127.0.0.0/8','::1','*.ru','*.su','*.yandex.ru','*.ya.ru','*.ozon.ru','*.wildberries.ru',"
    "'*.vk.com']";

// The real gsettings on a keyfile back end in a private config folder.
class RealGsettings : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(base::lookPath("gsettings").empty()) << "gsettings (libglib2.0-bin) is needed";
    // The keyfile back end stores values under XDG_CONFIG_HOME, here inside the temporary home, so
    // the test never touches the user's real settings. Unsetting GSETTINGS_SCHEMA_DIR leaves the
    // schemas to be found through the XDG data folders.
    env.set("GSETTINGS_BACKEND", "keyfile");
    env.set("XDG_CONFIG_HOME", home.file("config"));
    env.set("GSETTINGS_SCHEMA_DIR", std::nullopt);
    env.set("XDG_DATA_HOME", home.file("data"));
  }
  std::string get(const std::string& schema, const std::string& key) {
    auto r = base::runProgram({"gsettings", "get", schema, key});
    EXPECT_TRUE(r.ok() && r->exitCode == 0) << schema << " " << key;
    // Returns the trimmed output, or an empty string when the program could not run; a non-zero
    // exit fails the expectation but still returns the output.
    return r.ok() ? base::trim(r->out) : "";
  }

  TempHome home;
  test::ScopedEnv env;
};

TEST_F(RealGsettings, EnablesReadsBackAndDisablesKeepingTheRest) {
  // The http and https entries get the port that was passed, while socks reads back 10808 even
  // though 10809 was passed.
  ASSERT_TRUE(setSystemProxy(true, 10809, true).ok());
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");
  for (const char* schema : {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https"}) {
    EXPECT_EQ(get(schema, "host"), "'127.0.0.1'") << schema;
    EXPECT_EQ(get(schema, "port"), "10809") << schema;
  }
  EXPECT_EQ(get("org.gnome.system.proxy.socks", "host"), "'127.0.0.1'");
  EXPECT_EQ(get("org.gnome.system.proxy.socks", "port"), "10808");
  EXPECT_EQ(get("org.gnome.system.proxy", "ignore-hosts"),
            "['localhost', '127.0.0.0/8', '::1', '*.ru', '*.su', '*.yandex.ru', '*.ya.ru', '*.ozon.ru', "
            "'*.wildberries.ru', '*.vk.com']");
  EXPECT_TRUE(gnomeProxyIsManual());

  // Disabling changes only the mode: hosts, ports and the socks entry keep their enabled values.
  ASSERT_TRUE(setSystemProxy(false, 10809, true).ok());
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'none'");
  EXPECT_EQ(get("org.gnome.system.proxy.http", "port"), "10809");
  EXPECT_EQ(get("org.gnome.system.proxy.socks", "host"), "'127.0.0.1'");
  EXPECT_FALSE(gnomeProxyIsManual());

  // With bypass off, only the three loopback entries remain in ignore-hosts.
  ASSERT_TRUE(setSystemProxy(true, 10809, false).ok());
  EXPECT_EQ(get("org.gnome.system.proxy", "ignore-hosts"), "['localhost', '127.0.0.0/8', '::1']");
  EXPECT_TRUE(gnomeProxyIsManual());
}

TEST_F(RealGsettings, MissingSchemaIsReportedOnlyWhenEnabling) {
  // A desktop without the GNOME schemas.
  home.write("no-schemas/.keep", "");
  // Both data folders point at a folder without schemas, so gsettings finds none.
  env.set("XDG_DATA_DIRS", home.file("no-schemas"));
  env.set("XDG_DATA_HOME", home.file("no-schemas"));
  auto on = setSystemProxy(true, 10809, false);
  ASSERT_FALSE(on.ok());
  // Enabling stops at its first write, the http host, and reports gsettings's exit status and
  // message.
  EXPECT_EQ(on.error().text(),
            "gsettings set org.gnome.system.proxy.http host 127.0.0.1: exit status 1 (No schemas installed)");
  // Disabling on the same desktop still returns ok, and the mode does not read as manual.
  EXPECT_TRUE(setSystemProxy(false, 10809, true).ok());
  EXPECT_FALSE(gnomeProxyIsManual());
}

// A gsettings stand-in that records each call as its arguments joined by "|" and fails the calls
// whose key is failKey with exit status 4 and "boom", or with hang, never answers them.
class RecordingGsettings : public ::testing::Test {
 protected:
  void install(const std::string& failKey, bool hang = false) {
    // A hang runs sleep 600 in place of the script, so only a timeout in setSystemProxy can end
    // the call.
    const std::string fail = hang ? "exec sleep 600" : "echo ' boom ' >&2; exit 4";
    // $3 is the key in "set schema key value", so only the write of failKey fails. The spaces
    // around boom show up trimmed in the expected error texts.
    bin.script("gsettings", "printf '%s|' \"$@\" >> '" + home.file("calls") + "'\necho >> '" +
                                home.file("calls") + "'\n[ \"$3\" = '" + failKey + "' ] && { " + fail +
                                "; }\nexit 0");
  }
  std::vector<std::string> calls() {
    auto lines = base::split(home.read("calls"), '\n');
    // Each call ends in a newline, so splitting leaves a trailing empty entry that is dropped
    // here.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }

  TempHome home;
  FakeBin bin;
};

TEST_F(RecordingGsettings, WritesTheKeysInOrder) {
  const std::string on = "set|org.gnome.system.proxy|mode|manual|";
  const std::vector<std::string> hostsAndPorts = {
      "set|org.gnome.system.proxy.http|host|127.0.0.1|",  "set|org.gnome.system.proxy.http|port|10809|",
      "set|org.gnome.system.proxy.https|host|127.0.0.1|", "set|org.gnome.system.proxy.https|port|10809|",
      "set|org.gnome.system.proxy.socks|host|127.0.0.1|", "set|org.gnome.system.proxy.socks|port|10808|",
  };
  // The mode last, so that the desktop never points at a proxy that is only half written.
  auto enabled = [&](const std::string& list) {
    std::vector<std::string> v = hostsAndPorts;
    v.push_back("set|org.gnome.system.proxy|ignore-hosts|" + list + "|");
    v.push_back(on);
    return v;
  };
  struct Case {
    const char* name;
    bool enable, bypass;
    std::vector<std::string> want;
  } cases[] = {
      {"enable with bypass", true, true, enabled(kBypassList)},
      {"enable without bypass", true, false, enabled("['localhost','127.0.0.0/8','::1']")},
      {"disable", false, true, {"set|org.gnome.system.proxy|mode|none|"}},
  };
  // No key matches, so every call succeeds.
  install("no-such-key");
  for (const auto& c : cases) {
    // The log is removed before each case so that only this case's calls are compared.
    std::remove(home.file("calls").c_str());
    EXPECT_TRUE(setSystemProxy(c.enable, 10809, c.bypass).ok()) << c.name;
    EXPECT_EQ(calls(), c.want) << c.name;
  }
}

TEST_F(RecordingGsettings, TheFirstFailedWriteIsReportedAndTheModeIsLeftAlone) {
  struct Case {
    const char* failKey;
    bool enable;
    size_t calls;       // runs made, the failed one included
    std::string error;  // empty: success
  } cases[] = {
      {"host", true, 1, "gsettings set org.gnome.system.proxy.http host 127.0.0.1: exit status 4 (boom)"},
      {"port", true, 2, "gsettings set org.gnome.system.proxy.http port 10809: exit status 4 (boom)"},
      {"ignore-hosts", true, 7,
       "gsettings set org.gnome.system.proxy ignore-hosts ['localhost','127.0.0.0/8','::1']: exit status 4 "
       "(boom)"},
      {"mode", true, 8, "gsettings set org.gnome.system.proxy mode manual: exit status 4 (boom)"},
      // A desktop that refuses the switch-off keeps its proxy; nothing else could be done.
      {"mode", false, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.failKey) + (c.enable ? " on" : " off"));
    std::remove(home.file("calls").c_str());
    install(c.failKey);
    auto st = setSystemProxy(c.enable, 10809, false);
    EXPECT_EQ(st.ok() ? "" : st.error().text(), c.error);
    const auto made = calls();
    EXPECT_EQ(made.size(), c.calls);
    // When a write before mode fails, no mode write may appear at all, so the desktop keeps its
    // previous mode.
    if (c.enable && std::string(c.failKey) != "mode") {
      for (const auto& call : made) EXPECT_EQ(call.find("|mode|"), std::string::npos) << call;
    }
  }
}

TEST_F(RecordingGsettings, ASwitchOffThatRunsOutOfTimeIsReported) {
  install("mode", /*hang=*/true);
  bin.script("notify-send", "printf '%s|' \"$@\" >> '" + home.file("alerts") + "'");
  ::testing::internal::CaptureStderr();
  auto off = setSystemProxy(false, 10809, true);
  const std::string fallback = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(off.ok());
  // The hung mode write ends in a Timeout error, and its text has empty parentheses because the
  // script wrote nothing to standard error.
  EXPECT_TRUE(off.error().is(base::ErrorKind::Timeout));
  const std::string error = "gsettings set org.gnome.system.proxy mode none: превышено время ожидания ()";
  EXPECT_EQ(off.error().text(), error);
  // Its callers drop the result: the user hears of it through an alert, or on standard error when
  // another alert came less than its interval before.
  const std::string text = "Системный прокси не выключен: " + error;
  const std::string alerted = base::readFile(home.file("alerts")).valueOr("");
  // The recorded notify-send call has -a with the app name, then --, the title and the text.
  EXPECT_TRUE(alerted == "-a|TOLVO-VPN|--|TOLVO-VPN|" + text + "|" ||
              fallback.find("TOLVO-VPN: " + text + "\n") != std::string::npos)
      << alerted << fallback;
}

TEST_F(RecordingGsettings, GetOutputDecidesManual) {
  struct Case {
    const char* body;
    bool want;
  } cases[] = {
      {"echo \"'manual'\"", true},
      {"echo \"'none'\"", false},
      {"echo \"'manual'\"; exit 1", false},
  };
  for (const auto& c : cases) {
    bin.script("gsettings", c.body);
    EXPECT_EQ(gnomeProxyIsManual(), c.want) << c.body;
  }
}

TEST(SystemProxy, WithoutGsettingsNothingHappens) {
  FakeBin bin;  // an empty folder as the whole PATH
  test::ScopedEnv env;
  env.set("PATH", bin.dir());
  // With gsettings not found, both enabling and disabling return ok without doing anything.
  EXPECT_TRUE(setSystemProxy(true, 10809, true).ok());
  EXPECT_TRUE(setSystemProxy(false, 10809, true).ok());
  EXPECT_FALSE(gnomeProxyIsManual());
}

}  // namespace
}  // namespace tolvo::host
