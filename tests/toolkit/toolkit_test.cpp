// The toolkit against a real window: Xvfb, the gallery, clicks and keys from xdotool, screenshots.
#include <GL/gl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <iostream>
#include <thread>

#include "base/process.h"
#include "base/task.h"
#include "base/text.h"
#include "desktop/logo.h"
#include "kit/temp_home.h"
#include "kit/ui_tree.h"
#include "kit/wait.h"
#include "kit/xvfb.h"
#include "toolkit/gallery.h"
#include "toolkit/on_ui.h"
#include "toolkit/png.h"
#include "toolkit/selections.h"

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

TEST_F(Ui, TextDrawsInItsColourAndAGlyphTheFontsLackAsAVisibleMark) {
  drive([&] {
    ui([&] {
      auto letters = newCanvasText("ЖЖЖ", Color{255, 255, 255, 255});
      letters->setSize(40);
      letters->setName("letters");
      auto flag = newCanvasText("🇳🇱", Color{255, 255, 255, 255});
      flag->setSize(40);
      flag->setName("flag");
      app_->window().setContent(newVBox({letters, flag}));
    });
    Rect letters = drawn("letters"), flag = drawn("flag");
    ASSERT_TRUE(waitFor([&] { return app_->sleeping(); }));
    auto img = screenshot();
    ASSERT_TRUE(img);
    auto brightest = [&](const Rect& r) {
      int best = 0;
      for (int y = int(r.Y); y < int(r.Y + r.H) && y < img->Height; ++y)
        for (int x = int(r.X); x < int(r.X + r.W) && x < img->Width; ++x)
          best = std::max<int>(best, pixel(*img, x, y).G);
      return best;
    };
    // Full strokes of the letters reach the text's own colour through the alpha atlas.
    EXPECT_GE(brightest(letters), 0xF0);
    // The flag is two characters the fonts lack: each becomes the mark, drawn side by side.
    EXPECT_GE(brightest(flag), 0x80);
    int left = img->Width, right = -1;
    for (int y = int(flag.Y); y < int(flag.Y + flag.H) && y < img->Height; ++y)
      for (int x = int(flag.X); x < int(flag.X + flag.W) && x < img->Width; ++x)
        if (pixel(*img, x, y).G >= 0x80) left = std::min(left, x), right = std::max(right, x);
    EXPECT_GT(right - left, 40) << left << ".." << right;
  });
}

}  // namespace
}  // namespace tolvo::toolkit
