// Pasting with the toolkit's clipboard, the system's readers as its fall-back, and the clipboard
// card's check, which reads again only when the clipboard has changed.
#include "desktop/clipboards.h"

#include <future>

#include "desktop/window_fixture.h"

namespace tolvo::desktop {
namespace {

class Clipboards : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    if (IsSkipped()) return;
    bin_.hide("wl-paste");
    own("clipboard", "");
    own("primary", "");
  }
  std::string log() { return home_.file("reader.log"); }
  int readerRuns() {
    auto t = base::readFile(log());
    return t ? int(std::count(t->begin(), t->end(), '\n')) : 0;
  }
  // A reader that answers text after a pause and records each run; the real xsel stays away.
  void fakeReader(const std::string& text, const std::string& pause = "0") {
    bin_.hide("xsel");
    bin_.script("xclip", "echo run >> '" + log() + "'\nsleep " + pause + "\nprintf '%s' '" + text + "'\n");
  }
  testkit::TempHome home_;
};

TEST_F(Clipboards, ThePasteShortcutInsertsTheTrimmedTextFromTheClipboardOrTheSelection) {
  run([&] {
    selectTab(2);
    own("clipboard", "  vless://pasted \n");
    typeInto("sub-entry", "");
    xdo({"key", "--clearmodifiers", "ctrl+v"});
    EXPECT_TRUE(waitText("sub-entry", "vless://pasted"));
    // Copy, cut and select-all stay the entry's own.
    xdo({"key", "--clearmodifiers", "ctrl+a"});
    xdo({"key", "--clearmodifiers", "ctrl+x"});
    EXPECT_TRUE(waitText("sub-entry", ""));

    // Nothing in the clipboard: the readers find the primary selection.
    own("clipboard", "");
    own("primary", "\thy2://selected\n");
    xdo({"key", "--clearmodifiers", "ctrl+v"});
    EXPECT_TRUE(waitText("sub-entry", "hy2://selected"));

    // Copied from a web page: no-break and ideographic spaces around the link.
    xdo({"key", "--clearmodifiers", "ctrl+a"});
    xdo({"key", "--clearmodifiers", "ctrl+x"});
    EXPECT_TRUE(waitText("sub-entry", ""));
    own("clipboard", "\u00A0vless://nbsp\u3000\n");
    xdo({"key", "--clearmodifiers", "ctrl+v"});
    EXPECT_TRUE(waitText("sub-entry", "vless://nbsp"));
  });
}

// The window owns the clipboard once it copies: its read asks the window itself, whose UI thread
// answers while the read waits.
TEST_F(Clipboards, TextCutInTheWindowPastesBackWithoutTheSystemsReaders) {
  bin_.hide("xclip");
  bin_.hide("xsel");
  run([&] {
    selectTab(2);
    typeInto("sub-entry", "vless://own");
    ASSERT_TRUE(waitText("sub-entry", "vless://own"));
    xdo({"key", "--clearmodifiers", "ctrl+a"});
    xdo({"key", "--clearmodifiers", "ctrl+x"});
    ASSERT_TRUE(waitText("sub-entry", ""));
    xdo({"key", "--clearmodifiers", "ctrl+v"});
    EXPECT_TRUE(waitText("sub-entry", "vless://own"));
    xdo({"key", "--clearmodifiers", "ctrl+a"});
    xdo({"key", "--clearmodifiers", "BackSpace"});
    ASSERT_TRUE(waitText("sub-entry", ""));
    tap("sub-paste", [&] { return dialogShown("Ссылка вставлена"); });
    EXPECT_EQ(node("sub-entry")["text"], "vless://own");
  });
}

TEST_F(Clipboards, OneReaderRunServesCallersThatComeWhileItRuns) {
  fakeReader("vless://slow", "0.5");
  auto a = std::async(std::launch::async, readOSClipboardShared);
  ASSERT_TRUE(waitFor([&] { return readerRuns() == 1; }));
  auto b = std::async(std::launch::async, readOSClipboardShared);
  EXPECT_EQ(a.get(), "vless://slow");
  EXPECT_EQ(b.get(), "vless://slow");
  EXPECT_EQ(readerRuns(), 1);
}

TEST_F(Clipboards, TheCardReadsTheSystemsReadersOnlyWhenTheClipboardChanged) {
  fakeReader("  vless://from-reader ");
  run([&] {
    ASSERT_TRUE(waitNode("clipboard-card", [](const Json& n) { return n["visible"] == true; }));
    const int runs = readerRuns();
    const int polls = api_->count("/api/state");
    ASSERT_TRUE(waitFor([&] { return api_->count("/api/state") >= polls + 2; }, std::chrono::seconds(20)));
    // Every poll checked the card; none ran a reader, since the clipboard kept its owner.
    EXPECT_EQ(readerRuns(), runs);
    EXPECT_EQ(node("clipboard-card")["visible"], true);
    // A new owner with words in it: the toolkit's clipboard answers and the card goes.
    own("clipboard", "просто слова");
    EXPECT_TRUE(waitNode("clipboard-card", [](const Json& n) { return n["visible"] == false; }));
  });
}

}  // namespace
}  // namespace tolvo::desktop
