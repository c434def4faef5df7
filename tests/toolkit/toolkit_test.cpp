// The toolkit against a real window: Xvfb, the gallery, clicks and keys from xdotool, screenshots.
#include <GL/gl.h>
#include <gtest/gtest.h>
#include <imgui_internal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <future>
#include <iostream>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "base/task.h"
#include "base/text.h"
#include "desktop/logo.h"
#include "kit/ink_cells.h"
#include "kit/temp_home.h"
#include "kit/ui_tree.h"
#include "kit/wait.h"
#include "kit/xvfb.h"
#include "toolkit/gallery.h"
#include "toolkit/on_ui.h"
#include "toolkit/png.h"
#include "toolkit/selections.h"
#include "toolkit/text_layout.h"

namespace tolvo::toolkit {
namespace {

using base::Json;
using testkit::findNode;
using testkit::waitFor;

class Ui : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { xs_ = testkit::XServer::start(); }
  static void TearDownTestSuite() { xs_.reset(); }

  void SetUp() override {
    if (!xs_) GTEST_SKIP() << "no Xvfb here";
    auto a = App::create("ru.tolvo.vpn");
    ASSERT_TRUE(a.ok()) << a.error().text();
    app_ = std::move(*a);
    g_ = testkit::buildGallery(*app_);
  }
  void TearDown() override {
    testkit::keepGLDriverMapped();
    g_.reset();
    app_.reset();
  }

  // Runs the steps on a driver thread while this thread runs the UI loop.
  void drive(const std::function<void()>& steps) {
    std::thread t([&] {
      steps();
      app_->quit();
    });
    app_->run();
    t.join();
  }

  // Runs fn on the UI thread and gives its result.
  template <class F>
  auto ui(F fn) -> decltype(fn()) {
    return testkit::onUI(*app_, fn);
  }

  Json dump() {
    return ui([this] { return app_->dumpTree(); });
  }

  // The widget's rectangle once a frame has drawn it.
  Rect drawn(const std::string& name) {
    Rect r;
    bool ok = waitFor([&] {
      Json j = dump();
      const Json* n = findNode(j, name);
      if (!n || !(*n)["drawn"].get<bool>()) return false;
      auto a = (*n)["rect"];
      r = {a[0].get<float>(), a[1].get<float>(), a[2].get<float>(), a[3].get<float>()};
      return r.W > 0 && r.H > 0;
    });
    EXPECT_TRUE(ok) << name << " never drawn: " << dump().dump().substr(0, 3000);
    return r;
  }

  std::vector<std::string> events() {
    return ui([this] { return g_->events; });
  }
  bool waitEvent(const std::string& e) {
    return waitFor([&] {
      auto ev = events();
      return std::find(ev.begin(), ev.end(), e) != ev.end();
    });
  }

  std::string windowId() {
    std::string id;
    waitFor([&] {
      auto r = base::runProgram({"xdotool", "search", "--onlyvisible", "--name", "^TOLVO-VPN$"});
      if (!r || r->exitCode != 0) return false;
      id = base::trim(r->out);
      id = id.substr(0, id.find('\n'));
      return !id.empty();
    });
    return id;
  }

  void xdo(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    auto r = base::runProgram(args);
    ASSERT_TRUE(r.ok() && r->exitCode == 0) << (r ? r->err : r.error().text());
  }

  // Keys sent before ImGui has made the entry active would go nowhere.
  void focusEntry(const std::string& name) {
    click(drawn(name));
    ASSERT_TRUE(waitFor([&] { return (*findNode(dump(), name))["focused"].get<bool>(); })) << name;
  }

  // xdotool's words that put the pointer on the middle of r.
  static std::vector<std::string> moveTo(const std::string& wid, const Rect& r) {
    return {"mousemove", "--window", wid, std::to_string(int(r.X + r.W / 2)),
            std::to_string(int(r.Y + r.H / 2))};
  }

  void click(const Rect& r) {
    xdo(moveTo(windowId(), r));
    xdo({"click", "1"});
  }

  std::optional<RgbaImage> screenshot() {
    testkit::TempHome tmp;
    std::string path = tmp.file("shot.png");
    auto r = base::runProgram({"import", "-window", windowId(), path});
    if (!r || r->exitCode != 0) return std::nullopt;
    return decodePNG(tmp.read("shot.png"));
  }

  static Color pixel(const RgbaImage& img, int x, int y) {
    const uint8_t* p = &img.Pixels[(size_t(y) * img.Width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }

  static inline std::unique_ptr<testkit::XServer> xs_;
  std::unique_ptr<App> app_;
  std::unique_ptr<testkit::Gallery> g_;
};

TEST_F(Ui, AClickRunsTheButtonHandlerAndADisabledButtonStaysQuiet) {
  drive([&] {
    click(drawn("disabled"));
    click(drawn("high"));
    EXPECT_TRUE(waitEvent("tap:high"));
    click(drawn("medium"));
    EXPECT_TRUE(waitEvent("tap:medium"));
    auto ev = events();
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "tap:disabled"), 0);
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "tap:high"), 1);
  });
}

// A loaded machine: both clicks arrive while the UI thread is busy, so one poll reads them all.
TEST_F(Ui, ClicksFasterThanTheFramesEachReachTheirButton) {
  drive([&] {
    const Rect high = drawn("high"), medium = drawn("medium");
    const std::string wid = windowId();
    std::vector<std::string> args = moveTo(wid, high);
    args.insert(args.end(), {"click", "1"});
    for (const auto& a : moveTo(wid, medium)) args.push_back(a);
    args.insert(args.end(), {"click", "1"});
    app_->runOnUI([] { std::this_thread::sleep_for(std::chrono::milliseconds(700)); });
    xdo(args);
    EXPECT_TRUE(waitEvent("tap:medium"));
    auto ev = events();
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "tap:high"), 1);
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "tap:medium"), 1);
  });
}

TEST_F(Ui, ValuesSetFromCodeRunTheirHandlersOncePerChange) {
  drive([&] {
    ui([&] {
      g_->check->setChecked(true);
      g_->check->setChecked(true);  // no change, no handler
      g_->select->setSelected("РФ напрямую · вне VPN");
      g_->select->setSelected("не из списка");
      g_->guard->setChecked(false);  // its handler ticks it again, re-entrantly
    });
    EXPECT_EQ(events(),
              (std::vector<std::string>{"check:1", "select:РФ напрямую · вне VPN", "guard:0", "guard:1"}));
    EXPECT_TRUE(ui([&] { return g_->guard->checked(); }));
    click(drawn("check"));
    EXPECT_TRUE(waitEvent("check:0"));
    EXPECT_FALSE(ui([&] { return g_->check->checked(); }));
  });
}

TEST_F(Ui, TabsFireOnEveryChangeFromCodeOrClick) {
  drive([&] {
    ui([&] {
      g_->tabs->select(1);
      g_->tabs->select(1);
    });
    EXPECT_EQ(events(), std::vector<std::string>{"tab:1"});
    drawn("open-info");  // the second tab is the one drawn now
    Json tabs = *findNode(dump(), "tabs");
    auto b = tabs["buttons"][0];
    click({b[0].get<float>(), b[1].get<float>(), b[2].get<float>(), b[3].get<float>()});
    EXPECT_TRUE(waitEvent("tab:0"));
    EXPECT_EQ(events(), (std::vector<std::string>{"tab:1", "tab:0"}));
  });
}

TEST_F(Ui, TheQueueRunsCallsInTheOrderTheyWereHandedOver) {
  drive([&] {
    std::vector<int> seen;
    std::thread a([&] {
      for (int i = 0; i < 500; ++i) app_->runOnUI([&, i] { seen.push_back(i); });
    });
    std::thread b([&] {
      for (int i = 0; i < 500; ++i) app_->runOnUI([&, i] { seen.push_back(1000 + i); });
    });
    a.join();
    b.join();
    auto got = ui([&] { return seen; });
    ASSERT_EQ(got.size(), 1000u);
    std::vector<int> fromA, fromB;
    for (int v : got) (v < 1000 ? fromA : fromB).push_back(v);
    EXPECT_TRUE(std::is_sorted(fromA.begin(), fromA.end()));
    EXPECT_TRUE(std::is_sorted(fromB.begin(), fromB.end()));
  });
}

TEST_F(Ui, AnIdleWindowDrawsNothingAndABurstOfPostsDrawsOneFrame) {
  drive([&] {
    drawn("high");
    ASSERT_TRUE(waitFor([&] { return app_->sleeping(); }));
    uint64_t before = app_->framesDrawn();
    base::OneShot gate;
    app_->runOnUI([&] { gate.waitFor(5000); });
    for (int i = 0; i < 200; ++i) app_->runOnUI([&, i] { g_->label->setText("пост " + std::to_string(i)); });
    gate.fire();
    ASSERT_TRUE(waitFor([&] { return app_->framesDrawn() > before && app_->sleeping(); }))
        << before << " " << app_->framesDrawn() << " " << app_->sleeping();
    EXPECT_EQ(app_->framesDrawn(), before + 1);
    Json label = *findNode(dump(), "label");
    EXPECT_EQ(label["text"], "пост 199");
  });
}

TEST_F(Ui, ATimerAsksForOneFrameAndTheLoopSleepsAgain) {
  drive([&] {
    drawn("high");
    ASSERT_TRUE(waitFor([&] { return app_->sleeping(); }));
    uint64_t before = app_->framesDrawn();
    ui([&] { app_->requestFrameAfter(100); });  // a call that changes nothing draws nothing
    ASSERT_TRUE(waitFor([&] { return app_->framesDrawn() == before + 1 && app_->sleeping(); }));
  });
}

TEST_F(Ui, OpenURLHandsTheLinkToTheOpenerAsOneArgument) {
  testkit::TempHome home;
  testkit::FakeBin bin;
  bin.script("xdg-open", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + home.file("argv") +
                             ".tmp'\nmv '" + home.file("argv") + ".tmp' '" + home.file("argv") + "'\n");
  const std::string url = "https://example.org/a b;touch x&c=$(id)";
  EXPECT_TRUE(app_->openURL(url).ok());
  ASSERT_TRUE(waitFor([&] { return home.exists("argv"); }));
  EXPECT_EQ(home.read("argv"), url + "\n");
  EXPECT_FALSE(app_->openURL("--help").ok());
  EXPECT_FALSE(app_->openURL("").ok());
}

TEST_F(Ui, ADialogIsModalUntilItsButtonCloses) {
  drive([&] {
    Rect high = drawn("high");
    ui([&] { g_->lastDialog = showInformation("TOLVO-VPN", "Ссылка вставлена", app_->window()); });
    Rect ok = drawn("dialog-ok");
    Json d = dump();
    ASSERT_EQ(d["dialogs"].size(), 1u);
    EXPECT_EQ(d["dialogs"][0]["title"], "TOLVO-VPN");
    EXPECT_EQ((*findNode(d["dialogs"], "dialog-message"))["text"], "Ссылка вставлена");
    // The window behind the dialog is dimmed by the theme's overlay colour.
    auto shot = screenshot();
    ASSERT_TRUE(shot);
    Color under = pixel(*shot, int(high.X + 4), int(high.Y + high.H / 2));
    EXPECT_LT(under.G, 0x40) << formatColor(under);
    click(high);  // under the dialog: nothing happens
    click(ok);
    ASSERT_TRUE(waitFor([&] { return dump()["dialogs"].empty(); }));
    click(high);
    EXPECT_TRUE(waitEvent("tap:high"));
    EXPECT_EQ(events(), std::vector<std::string>{"tap:high"});
  });
}

TEST_F(Ui, ConfirmDialogsGiveTheChoice) {
  drive([&] {
    ui([&] { g_->tabs->select(1); });
    click(drawn("open-confirm"));
    click(drawn("dialog-confirm"));
    EXPECT_TRUE(waitEvent("confirm:1"));
    click(drawn("open-custom"));
    drawn("custom-entry");
    Json d = dump();
    EXPECT_EQ(d["dialogs"][0]["title"], "Ссылка подписки");
    focusEntry("custom-entry");
    xdo({"type", "--delay", "20", "hy2://x"});
    ASSERT_TRUE(waitFor([&] { return ui([&] { return g_->customEntry->text(); }) == "hy2://x"; }));
    click(drawn("dialog-dismiss"));
    EXPECT_TRUE(waitEvent("custom:0:hy2://x"));
  });
}

// Typed text must all land however the loop is kept busy: in one burst between two frames while the
// loop is blocked, and while calls from other threads keep its queue from ever running dry.
TEST_F(Ui, EveryTypedCharacterLandsInTheFocusedEntry) {
  drive([&] {
    focusEntry("entry");
    auto text = [&] { return ui([&] { return g_->entry->text(); }); };
    base::OneShot typed;
    app_->runOnUI([&] { typed.waitFor(30'000); });
    xdo({"type", "--delay", "0", "hy2://x:443"});
    typed.fire();
    EXPECT_TRUE(waitFor([&] { return text() == "hy2://x:443"; })) << text();

    std::atomic<bool> stop{false};
    std::thread busy([&] {
      while (!stop) app_->runOnUI([] {});
    });
    xdo({"type", "--delay", "20", "/sub?a=1"});
    bool landed = waitFor([&] { return text() == "hy2://x:443/sub?a=1"; });
    stop = true;
    busy.join();
    EXPECT_TRUE(landed) << text();
  });
}

TEST_F(Ui, SettingAnotherEntrysTextLeavesTheFocusWhereItIs) {
  drive([&] {
    focusEntry("entry");
    auto focused = [&] { return (*findNode(dump(), "entry"))["focused"].get<bool>(); };
    // Another entry, filled from code while the user types into this one.
    auto other = std::make_shared<toolkit::Entry>(false);
    ui([&] { other->setText("из кода"); });
    xdo({"type", "--delay", "0", "ab"});
    EXPECT_TRUE(waitFor([&] { return ui([&] { return g_->entry->text(); }) == "ab"; }))
        << ui([&] { return g_->entry->text(); });
    EXPECT_TRUE(focused());
    EXPECT_EQ(ui([&] { return other->text(); }), "из кода");

    // Its own text set from code does end its editing, so that the new text shows.
    ui([&] { g_->entry->setText("новый"); });
    EXPECT_TRUE(waitFor([&] { return !focused(); }));
    EXPECT_EQ(ui([&] { return g_->entry->text(); }), "новый");
  });
}

TEST_F(Ui, PaintingAnImageLeavesTheTextureBindingAndUnpackStateAsItFoundThem) {
  drive([&] {
    drawn("image");
    GLuint mine = 0;
    ui([&] {
      glGenTextures(1, &mine);
      glBindTexture(GL_TEXTURE_2D, mine);
      glPixelStorei(GL_UNPACK_ROW_LENGTH, 3);
      glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
      // A new resource is uploaded on the next paint.
      g_->image->setResource({"again", desktop::roundLogoPNG()});
    });
    EXPECT_TRUE(waitFor([&] { return (*findNode(dump(), "image"))["loaded"].get<bool>(); }));
    struct State {
      GLint texture, rowLength, alignment;
    };
    State after = ui([] {
      State st{};
      glGetIntegerv(GL_TEXTURE_BINDING_2D, &st.texture);
      glGetIntegerv(GL_UNPACK_ROW_LENGTH, &st.rowLength);
      glGetIntegerv(GL_UNPACK_ALIGNMENT, &st.alignment);
      return st;
    });
    EXPECT_EQ(after.texture, static_cast<GLint>(mine));
    EXPECT_EQ(after.rowLength, 3);
    EXPECT_EQ(after.alignment, 1);
    ui([&] {
      glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
      glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
      glBindTexture(GL_TEXTURE_2D, 0);
      glDeleteTextures(1, &mine);
    });
  });
}

// Reads the clipboard through the toolkit and gives the text with the time it took; the UI thread
// must go on drawing and answering meanwhile.
struct ClipboardRead {
  std::string text;
  std::chrono::milliseconds took;
};

TEST_F(Ui, TheClipboardIsReadOffTheUIThreadAndAnOwnerThatNeverAnswersGivesNothing) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    std::function<std::unique_ptr<testkit::HungSelectionOwner>()> own;
    std::string want;
    bool slow = false;  // answered only by the time-out
  };
  auto xclip = [](std::vector<std::string> args, std::string text) {
    args.insert(args.begin(), {"/usr/bin/xclip", "-selection", "clipboard", "-i"});
    auto r = base::runProgram(args, {.input = std::move(text)});
    EXPECT_TRUE(r.ok() && r->exitCode == 0);
    return nullptr;
  };
  const std::string big(Selections::kMaxBytes + 1, 'a');
  const std::vector<Case> cases = {
      {"another program's text", [&] { return xclip({}, "  vless://é  "); }, "  vless://é  "},
      {"Latin-1 text only",
       [&] {
         return xclip({"-t", "STRING"}, "caf\xe9");
       },
       "café"},
      {"over the limit", [&] { return xclip({}, big); }, ""},
      {"this window's own text, answered by its UI thread",
       [&] {
         ui([&] { app_->clipboard().setContent("vless://own"); });
         return nullptr;
       },
       "vless://own"},
      {"an owner that never answers",
       [] { return testkit::HungSelectionOwner::start("clipboard", "vless://hung"); }, "", true},
  };
  drive([&] {
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name);
      const uint64_t owners = app_->clipboardChanges().value_or(0);
      auto owner = tc.own();
      ASSERT_TRUE(waitFor([&] { return app_->clipboardChanges().value_or(0) > owners; }));
      auto done = std::make_shared<std::promise<ClipboardRead>>();
      auto answer = done->get_future();
      const uint64_t frames = ui([&] {
        const auto t0 = steady_clock::now();
        app_->clipboard().content([done, t0](std::string text) {
          done->set_value({std::move(text), duration_cast<milliseconds>(steady_clock::now() - t0)});
        });
        g_->entry->setText(tc.name);  // asks for a frame
        return app_->framesDrawn();
      });
      // While the read waits, the UI thread draws and runs what is handed to it.
      EXPECT_TRUE(waitFor([&] { return ui([&] { return app_->framesDrawn(); }) > frames; }));
      ASSERT_EQ(answer.wait_for(seconds(20)), std::future_status::ready);
      const ClipboardRead r = answer.get();
      EXPECT_EQ(r.text, tc.want);
      if (tc.slow) {
        EXPECT_GE(r.took.count(), Selections::kReadTimeoutMs - 5);
      }
    }
  });
}

TEST_F(Ui, TheEntryPasteHookDecidesWhatIsInserted) {
  drive([&] {
    ui([&] { app_->clipboard().setContent("  vless://a  "); });
    focusEntry("entry");
    xdo({"key", "ctrl+v"});
    EXPECT_TRUE(waitEvent("paste:  vless://a  "));
    EXPECT_TRUE(waitFor([&] { return ui([&] { return g_->entry->text(); }) == "вставлено"; }));
    // An undo takes the paste back, as with any paste of the entry's own.
    xdo({"key", "ctrl+z"});
    EXPECT_TRUE(waitFor([&] { return ui([&] { return g_->entry->text(); }).empty(); }));

    // An owner that never answers: the paste comes, carrying nothing, once the read gives up.
    auto hung = testkit::HungSelectionOwner::start("clipboard", "vless://hung");
    ASSERT_TRUE(hung);
    xdo({"key", "ctrl+v"});
    EXPECT_TRUE(waitEvent("paste:"));
    EXPECT_TRUE(waitFor([&] { return ui([&] { return g_->entry->text(); }) == "вставлено"; }));
  });
}

TEST_F(Ui, TheFileDialogListsMatchingFilesAndReturnsATypedPathOrNothing) {
  testkit::TempHome home;
  home.write("Downloads/a.tolvo", "x");
  home.write("Downloads/b.TXT", "x");
  home.write("Downloads/c.png", "x");
  home.write("Downloads/sub/d.json", "x");
  ASSERT_EQ(::mkfifo(home.file("Downloads/pipe.tolvo").c_str(), 0600), 0);
  std::vector<std::optional<std::string>> results;
  auto open = [&] {
    ui([&] {
      showFileOpen(
          {.Endings = {".tolvo", ".txt", ".json"}, .StartDir = home.file("Downloads")},
          [&](std::optional<std::string> p) { results.push_back(p); }, app_->window());
    });
  };
  drive([&] {
    open();
    drawn("file-path");
    Json d = dump();
    EXPECT_TRUE(findNode(d, "file:a.tolvo"));
    EXPECT_TRUE(findNode(d, "file:b.TXT"));
    EXPECT_TRUE(findNode(d, "file-dir:sub"));
    EXPECT_FALSE(findNode(d, "file:c.png"));
    // A FIFO is neither listed nor taken when typed: its reader would block.
    EXPECT_FALSE(findNode(d, "file:pipe.tolvo"));
    // The field starts with the folder; a path typed after it is relative to nothing else.
    EXPECT_EQ((*findNode(d, "file-path"))["text"], home.file("Downloads") + "/");
    focusEntry("file-path");
    // ImGui 1.86 takes a frame's typed text before its keys, so the cursor moves first, alone.
    uint64_t f0 = app_->framesDrawn();
    xdo({"key", "End"});
    ASSERT_TRUE(waitFor([&] { return app_->framesDrawn() > f0 && app_->sleeping(); }));
    xdo({"type", "--delay", "20", "sub/d.json"});
    // Keys that arrive in the same frame as a click elsewhere are dropped; wait for the text.
    ASSERT_TRUE(waitFor([&] {
      return (*findNode(dump(), "file-path"))["text"] == home.file("Downloads/sub/d.json");
    })) << (*findNode(dump(), "file-path"))["text"];
    click(drawn("dialog-confirm"));
    ASSERT_TRUE(waitFor([&] { return ui([&] { return results.size(); }) == 1; }));
    EXPECT_EQ(results[0], home.file("Downloads/sub/d.json"));
    open();
    focusEntry("file-path");
    f0 = app_->framesDrawn();
    xdo({"key", "End"});
    ASSERT_TRUE(waitFor([&] { return app_->framesDrawn() > f0 && app_->sleeping(); }));
    xdo({"type", "--delay", "20", "pipe.tolvo"});
    ASSERT_TRUE(waitFor(
        [&] { return (*findNode(dump(), "file-path"))["text"] == home.file("Downloads/pipe.tolvo"); }));
    click(drawn("dialog-confirm"));
    ASSERT_TRUE(waitFor([&] { return app_->sleeping(); }));
    EXPECT_EQ(dump()["dialogs"].size(), 1u);
    EXPECT_EQ(ui([&] { return results.size(); }), 1u);
    click(drawn("dialog-dismiss"));
    ASSERT_TRUE(waitFor([&] { return ui([&] { return results.size(); }) == 2; }));
    EXPECT_EQ(results[1], std::nullopt);
  });
}

TEST_F(Ui, ScreenshotShowsTheThemeBackgroundAndButtonColours) {
  drive([&] {
    Rect high = drawn("high"), medium = drawn("medium"), danger = drawn("danger");
    Rect label = drawn("label");
    ASSERT_TRUE(waitFor([&] { return app_->sleeping(); }));
    auto img = screenshot();
    ASSERT_TRUE(img);
    // Right of the centred label's text there is only background.
    EXPECT_EQ(pixel(*img, int(label.X + 2), int(label.Y + label.H / 2)), (Color{0x00, 0x00, 0x10, 255}));
    // Filled buttons show their colour beside the text; the medium one only an outline.
    EXPECT_EQ(pixel(*img, int(high.X + 4), int(high.Y + high.H / 2)), (Color{0x04, 0xCD, 0xFF, 255}));
    EXPECT_EQ(pixel(*img, int(danger.X + 4), int(danger.Y + danger.H / 2)), (Color{0xFF, 0x6B, 0x8A, 255}));
    EXPECT_EQ(pixel(*img, int(medium.X + 4), int(medium.Y + medium.H / 2)), (Color{0x00, 0x00, 0x10, 255}));
    Color edge = pixel(*img, int(medium.X + 1), int(medium.Y + medium.H / 2));
    EXPECT_GT(edge.B, 0x80) << formatColor(edge);
  });
}

}  // namespace
}  // namespace tolvo::toolkit

namespace tolvo::toolkit {
namespace {

TEST_F(Ui, AListRebuiltToTheSameLookDrawsNothingAndItsNewButtonsTakeClicks) {
  auto rows = [&](const std::string& second) {
    std::vector<WidgetPtr> out;
    for (const std::string& t : {std::string("первый"), second}) {
      auto b = std::make_shared<Button>(t, [this, t] { g_->events.push_back("row:" + t); });
      b->setName("row:" + std::to_string(out.size()));
      out.push_back(b);
    }
    return out;
  };
  std::shared_ptr<Box> list;
  drive([&] {
    ui([&] {
      list = newVBox(rows("второй"));
      app_->window().setContent(list);
    });
    Rect before = drawn("row:1");
    ASSERT_TRUE(waitFor([&] { return app_->sleeping(); }));
    const uint64_t frames = app_->framesDrawn();
    ui([&] { list->setChildren(rows("второй")); });
    ASSERT_TRUE(waitFor([&] { return app_->sleeping(); }));
    EXPECT_EQ(app_->framesDrawn(), frames);
    // The new button stands where the old one was drawn, and a click reaches it.
    Json row = *findNode(dump(), "row:1");
    EXPECT_TRUE(row["drawn"].get<bool>());
    EXPECT_EQ(row["rect"][1].get<float>(), before.Y);
    click(before);
    EXPECT_TRUE(waitEvent("row:второй"));
    // A changed look draws.
    const uint64_t frames2 = app_->framesDrawn();
    ui([&] { list->setChildren(rows("другой")); });
    ASSERT_TRUE(waitFor([&] { return app_->framesDrawn() > frames2; }));
    EXPECT_EQ((*findNode(dump(), "row:1"))["text"], "другой");
  });
}

// The code points of the client's own texts: every string literal under src/ that holds more than
// ASCII (comments and character literals left out).
std::set<char32_t> ownTextCharacters() {
  std::set<char32_t> out;
  auto ident = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  auto take = [&](std::string_view lit) {
    for (size_t i = 0; i < lit.size();) {
      const auto b = static_cast<unsigned char>(lit[i]);
      const int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      char32_t c = len == 1 ? b : b & (0xFF >> (len + 1));
      for (int k = 1; k < len && i + k < lit.size(); ++k) c = c << 6 | (lit[i + k] & 0x3F);
      if (c >= 0x80) out.insert(c);
      i += len;
    }
  };
  for (const auto& e : std::filesystem::recursive_directory_iterator(TOLVO_SOURCE_DIR "/src")) {
    const std::string ext = e.path().extension();
    if (ext != ".cpp" && ext != ".h") continue;
    const std::string s = *base::readFile(e.path().string());
    for (size_t i = 0; i < s.size();) {
      if (s.compare(i, 2, "//") == 0) {
        i = s.find('\n', i);
      } else if (s.compare(i, 2, "/*") == 0) {
        i = s.find("*/", i + 2);
        if (i != std::string::npos) i += 2;
      } else if (s[i] == '\'' && !(i > 0 && ident(s[i - 1]))) {  // 20'000 is a number
        for (++i; i < s.size() && s[i] != '\''; ++i)
          if (s[i] == '\\') ++i;
        ++i;
      } else if (s[i] == '"') {
        size_t p = i;
        while (p > 0 && ident(s[p - 1])) --p;
        const std::string prefix = s.substr(p, i - p);
        if (!prefix.empty() && prefix.back() == 'R') {
          const size_t open = s.find('(', i);
          const std::string close = ")" + s.substr(i + 1, open - i - 1) + "\"";
          const size_t end = s.find(close, open);
          take(std::string_view(s).substr(open + 1, end - open - 1));
          i = end + close.size();
        } else {
          std::string lit;
          for (++i; i < s.size() && s[i] != '"'; ++i)
            if (s[i] == '\\')
              ++i;
            else
              lit += s[i];
          take(lit);
          ++i;
        }
      } else {
        ++i;
      }
      if (i == std::string::npos) break;
    }
  }
  return out;
}

TEST_F(Ui, EveryCharacterOfTheClientsOwnTextsHasItsGlyphFromTheFirstBake) {
  const std::set<char32_t> chars = ownTextCharacters();
  ASSERT_TRUE(chars.count(U'О') && chars.count(U'∞') && chars.count(U'·')) << chars.size();
  drive([&] {
    // Asked before any text is drawn: what the window shows first needs no second bake.
    for (char32_t c : chars)
      for (TextStyle st : {TextStyle::Regular, TextStyle::Bold})
        EXPECT_TRUE(ui([&] { return app_->hasGlyph(st, c); }))
            << "U+" << std::hex << uint32_t(c) << (st == TextStyle::Bold ? " bold" : "");
  });
}

// A fontconfig setup for this test alone: the machine's, without its colour fonts.
struct NoEmojiFont {
  testkit::TempHome home;
  NoEmojiFont() {
    home.write("fonts.conf", testkit::fontsWithoutColour());
    setenv("FONTCONFIG_FILE", home.file("fonts.conf").c_str(), 1);
  }
  ~NoEmojiFont() { unsetenv("FONTCONFIG_FILE"); }
};

// Each case: a text, and what its cells must be besides never the mark (marks: how many of them
// are the mark; colour: whether one holds colour).
struct Shown {
  const char* name;
  std::string text;
  int marks = 0;
  bool colour = false;
  size_t cells = 0;  // 0: any number
};

class GlyphCells : public Ui {
 protected:
  // Draws each text at 40 units in white, one under the other, below the mark's own drawing, and
  // checks its cells against the table.
  void check(const std::vector<Shown>& cases) {
    drive([&] {
      ui([&] {
        std::vector<WidgetPtr> rows;
        auto add = [&](const std::string& name, const std::string& text) {
          auto t = newCanvasText(text, Color{255, 255, 255, 255});
          t->setSize(40);
          t->setName(name);
          rows.push_back(t);
        };
        add("mark", "\u0378");  // unassigned: no face has it
        for (const auto& c : cases) add(c.name, c.text);
        app_->window().setContent(newVBox(rows));
      });
      std::vector<Rect> rects;
      rects.push_back(drawn("mark"));
      for (const auto& c : cases) rects.push_back(drawn(c.name));
      ASSERT_TRUE(waitFor([&] { return app_->sleeping(); }));
      auto img = screenshot();
      ASSERT_TRUE(img);
      const Color bg{0x00, 0x00, 0x10, 255};
      auto markCells = testkit::inkCells(*img, rects[0], bg);
      ASSERT_EQ(markCells.size(), 1u);
      const testkit::InkCell& mark = markCells[0];
      for (size_t i = 0; i < cases.size(); ++i) {
        const Shown& c = cases[i];
        auto cells = testkit::inkCells(*img, rects[i + 1], bg);
        bool colour = false;
        for (const auto& cell : cells) colour = colour || cell.Colour;
        EXPECT_EQ(testkit::markCount(cells, mark), c.marks) << c.name;
        EXPECT_EQ(colour, c.colour) << c.name;
        if (c.cells) {
          EXPECT_EQ(cells.size(), c.cells) << c.name;
        }
      }
    });
  }
};

TEST_F(GlyphCells, TextsFromOutsideDrawWithTheMachinesGlyphsAndFlagsInColour) {
  check({
      {"math", "∞ ≤ ≈ − √"},
      {"greek-georgian", "Αθήνα საქართველო"},  // the embedded face, not baked
      {"cjk", "東京"},                         // only a font of the machine
      {"beyond-bmp", "\U0001D5E1\U0001D5DF"},  // past 16 bits, from the embedded face
      {"flag", "🇳🇱", 0, true, 1},
      {"invalid",
       "a\xFF"
       "b\xE2\x82",
       2, false, 4},  // each bad sequence a mark, nothing lost
  });
}

TEST_F(GlyphCells, WithoutAnEmojiFontAFlagReadsAsItsLetters) {
  NoEmojiFont fonts;
  // The fixture's app read no fonts of the machine yet; this one reads them without the emoji font.
  g_.reset();
  app_.reset();
  auto a = App::create("ru.tolvo.vpn");
  ASSERT_TRUE(a.ok());
  app_ = std::move(*a);
  g_ = testkit::buildGallery(*app_);
  check({
      {"flag", "🇳🇱", 0, false, 2},
      {"globe", "🌐", 1, false, 1},
  });
}

// The units a text is laid out in: glyphs as UTF-8, pictures as [picture], line ends as |.
std::string units(const TextLayout& l, ImFont* f) {
  std::string out;
  for (size_t i = 0; i < l.Lines.size(); ++i) {
    if (i) out += "|";
    for (size_t u = l.Lines[i].Begin; u < l.Lines[i].End; ++u) {
      const TextUnit& t = l.Units[u];
      if (t.Image) {
        out += t.Image->Colour ? "[picture]" : "[glyph]";
        continue;
      }
      char buf[5] = {};
      ImTextCharToUtf8(buf, f->FindGlyphNoFallback(t.Glyph) ? t.Glyph : f->FallbackChar);
      out += buf;
    }
  }
  return out;
}

TEST_F(Ui, TextsSplitIntoGlyphsAndPicturesAndWrapNeverCutsAPicture) {
  struct Case {
    std::string text;
    std::string units;
    float wrap = 0;  // in flags' widths; below 0, a pixel less than the text's own width
  };
  const std::vector<Case> cases = {
      {"a\xFF"
       "b",
       "a□b"},
      {"\xE2\x82", "□"},
      {std::string("a\0b", 3), "a□b"},
      {"\xED\xA0\x80z", "□□□z"},  // an encoded surrogate
      {"x\r\ny\u200F", "x|y"},
      {"a\uFFFDb", "a□b"},
      {"🇳🇱 NL", "[picture] NL"},
      {"🇳", "N"},
      {"🇽🇽", "XX"},  // no such flag
      {"👨‍👩‍👧", "[picture]"},
      {"👍🏽", "[picture]"},
      {"1️⃣", "[picture]"},
      {"↔️", "[picture]"},
      {"↔", "↔"},  // a symbol, unless a selector asks for the emoji
      {"🇳🇱🇳🇱🇳🇱", "[picture]|[picture]|[picture]", 1.5f},
      {"НЛ 🇳🇱", "НЛ|[picture]", -1},
  };
  drive([&] {
    ui([&] {
      Glyphs glyphs(defaultTheme());
      ImFont* f = ImGui::GetIO().Fonts->Fonts[0];
      const float px = f->FontSize;
      const float flag = layoutText(glyphs, TextStyle::Regular, f, px, "🇳🇱").Width;
      EXPECT_GT(flag, px / 2);
      for (const auto& c : cases) {
        const float wrap =
            c.wrap < 0 ? layoutText(glyphs, TextStyle::Regular, f, px, c.text).Width - 1 : c.wrap * flag;
        TextLayout l = layoutText(glyphs, TextStyle::Regular, f, px, c.text, wrap);
        EXPECT_EQ(units(l, f), c.units) << c.text;
      }
      // A sequence is one picture of its own, not the picture of its first character.
      auto pixels = [&](const std::u32string& seq) {
        const InlineImage* img = glyphs.emoji(seq, int(px));
        std::vector<unsigned char> out;
        if (!img) return out;
        out.resize(size_t(img->X1 - img->X0) * size_t(img->Y1 - img->Y0) * 4);
        GLint bound = 0;
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
        glBindTexture(GL_TEXTURE_2D, img->Texture);
        glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
        glBindTexture(GL_TEXTURE_2D, GLuint(bound));
        return out;
      };
      for (const std::u32string& seq : {std::u32string(U"1\uFE0F\u20E3"), std::u32string(U"👍🏽"),
                                        std::u32string(U"👨\u200D👩\u200D👧")}) {
        const auto whole = pixels(seq), first = pixels(seq.substr(0, 1));
        EXPECT_FALSE(whole.empty());
        EXPECT_NE(whole, first) << int(seq.size());
      }
    });
  });
}

}  // namespace
}  // namespace tolvo::toolkit
