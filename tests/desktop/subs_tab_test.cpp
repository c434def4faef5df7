// The subscriptions tab and the clipboard card: adding from the entry, the clipboard and a file,
// the device-limit dialog, the list's select and remove, the refresh.
#include "desktop/subs_tab.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "desktop/window_fixture.h"

namespace tolvo::desktop {
namespace {

using testing::Feed;
using testing::nodeRecord;

TEST(LooksLikeSubscriptionLink, TakesLinksAndCodesOnly) {
  struct Case {
    const char* text;
    bool want;
  };
  const std::vector<Case> cases = {{"  VLESS://abc@host:443", true},
                                   {"TOLVO-ABCD-1234", true},
                                   {"see panel.example/sub/xyz here", true},
                                   {"\nhttps://sub.example/a\n", true},
                                   {"hysteria2://x", true},
                                   {"tolvo-phantom://x", true},
                                   {"ftp://files.example/a", false},
                                   {"просто слова", false},
                                   {"", false}};
  for (const auto& tc : cases) EXPECT_EQ(looksLikeSubscriptionLink(tc.text), tc.want) << tc.text;
}

TEST(ReadImportFile, ReadsRegularFilesWithinTheLimitOnly) {
  testkit::TempHome home;
  // A FIFO without a writer and a device would block a plain read; both are refused at once.
  const std::string fifo = home.file("pipe.tolvo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(readImportFile(fifo).ok());
  EXPECT_FALSE(readImportFile("/dev/zero").ok());
  EXPECT_FALSE(readImportFile(home.file("missing.tolvo")).ok());

  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const std::string big(300'000, 'a');
  // A letter of two bytes across the limit falls out whole; a byte that is not UTF-8 is marked.
  const std::string across = std::string(kImportLimit - 1, 'b') + "ж" + "tail";
  const std::vector<Case> cases = {
      {"small", "https://sub.example/a\n", "https://sub.example/a\n"},
      {"over the limit", big, big.substr(0, kImportLimit)},
      {"cut inside a letter", across, std::string(kImportLimit - 1, 'b')},
      {"not UTF-8", "https://x.example/\xff", "https://x.example/\xEF\xBF\xBD"},
  };
  for (const auto& tc : cases) {
    home.write(std::string(tc.name) + ".txt", tc.text);
    auto r = readImportFile(home.file(std::string(tc.name) + ".txt"));
    ASSERT_TRUE(r.ok()) << tc.name;
    EXPECT_EQ(*r, tc.want) << tc.name;
  }
}

const std::string kFeedURL = "https://sub.example/sub/abc";

class SubsTab : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    if (IsSkipped()) return;
    api_->serve(kFeedURL,
                Feed{"Моя подписка", Json::array({nodeRecord("Амстердам", "nl.example", "vless://nl"),
                                                  nodeRecord("Берлин", "de.example", "vless://de")})});
    // No reader program finds anything unless a test puts text in an X selection.
    bin_.hide("wl-paste");
    own("clipboard", "");
    own("primary", "");
  }
  // Waits for the notice, then closes it.
  void expectNotice(const std::string& text) {
    EXPECT_TRUE(waitDialog(text));
    closeDialogs();
  }
};

TEST_F(SubsTab, ALinkInTheClipboardShowsTheCardWhoseAddBringsTheServers) {
  run([&] {
    ASSERT_TRUE(waitNode("clipboard-card", [](const Json& n) { return n["visible"] == false; }));
    own("clipboard", "  " + kFeedURL + "\n");
    // The next 2 s poll checks the clipboard again.
    EXPECT_TRUE(waitNode("clipboard-card", [](const Json& n) { return n["visible"] == true; }));
    tapSends("card-add", "/api/add");
    EXPECT_EQ(Json::parse(api_->seen("/api/add").back().body), (Json{{"url", kFeedURL}}));
    expectNotice("Подписка сохранена · фильтрую серверы…");
    EXPECT_EQ(node("tabs")["selected"], 0);
    EXPECT_TRUE(waitText("server-count", "2 ключ(ей)"));
    EXPECT_TRUE(waitText("sub-title:0", "1. Моя подписка"));
    EXPECT_EQ(node("sub-count:0")["text"], "активна · 2 ключ(ей)");
    EXPECT_EQ(node("sub-title:0")["bold"], true);
    // The link is still there, so the card comes back at the check after the add.
    EXPECT_TRUE(waitNode("clipboard-card", [](const Json& n) { return n["visible"] == true; }));
    // Something else in the clipboard: the card goes.
    own("clipboard", "просто слова");
    EXPECT_TRUE(waitNode("clipboard-card", [](const Json& n) { return n["visible"] == false; }));

    // A link cut inside a letter: the add is refused in Russian and nothing goes out.
    own("clipboard", kFeedURL + "\xD0");
    EXPECT_TRUE(waitNode("clipboard-card", [](const Json& n) { return n["visible"] == true; }));
    const int adds = api_->count("/api/add");
    tap("card-add", [&] { return dialogShown("текст не в кодировке UTF-8"); });
    closeDialogs();
    EXPECT_EQ(api_->count("/api/add"), adds);
  });
}

TEST_F(SubsTab, TheEntryAddsWhatWasTypedAndAnEmptyOneTheClipboardOrNothing) {
  run([&] {
    selectTab(2);
    tap("sub-add", [&] { return dialogShown("Вставьте ссылку подписки"); });
    closeDialogs();
    EXPECT_EQ(api_->count("/api/add"), 0);

    typeInto("sub-entry", kFeedURL);
    ASSERT_TRUE(waitText("sub-entry", kFeedURL));
    // An action under way: the add waits its turn with a notice, and sends nothing.
    api_->hold("/api/ping");
    selectTab(1);
    tapSends("ping", "/api/ping");
    selectTab(2);
    tap("sub-add", [&] { return dialogShown("Подождите — выполняется другая операция"); });
    closeDialogs();
    api_->release();
    EXPECT_TRUE(waitNode("power", [](const Json& n) { return n["disabled"] == false; }));
    EXPECT_EQ(api_->count("/api/add"), 0);

    tapSends("sub-add", "/api/add");
    expectNotice("Подписка сохранена");
    // A successful add empties the entry.
    EXPECT_TRUE(waitText("sub-entry", ""));

    // An empty entry takes the link from the clipboard.
    own("clipboard", kFeedURL);
    selectTab(2);
    tapSends("sub-add", "/api/add");
    EXPECT_EQ(Json::parse(api_->seen("/api/add").back().body), (Json{{"url", kFeedURL}}));
    expectNotice("Подписка сохранена");
    // The same link again keeps one subscription.
    EXPECT_TRUE(waitText("sub-title:0", "1. Моя подписка"));
    EXPECT_TRUE(node("sub-row:1").is_null());
  });
}

TEST_F(SubsTab, TheDeviceLimitDialogOpensOnlyASafeCabinetLink) {
  testkit::TempHome home;
  bin_.script("xdg-open", "printf '%s\\n' \"$@\" > '" + home.file("opened.tmp") + "'\nmv '" +
                              home.file("opened.tmp") + "' '" + home.file("opened") + "'\n");
  const std::string url = "https://sub.example/sub/full";
  struct Case {
    const char* name;
    Json refusal;
    std::string message;  // the dialog's text
    bool confirm;         // the dialog asks to open the cabinet
    std::string opened;   // what the opener got, or empty
    std::string error;    // the error dialog after confirming, or empty
  };
  const std::vector<Case> cases = {
      {"cabinet link",
       {{"ok", false},
        {"code", "device_limit"},
        {"error", "Все слоты заняты"},
        {"cabinet_url", "https://sub.example/app/cabinet"}},
       "Все слоты заняты\n\nОткрыть личный кабинет, чтобы отвязать слот?",
       true,
       "https://sub.example/app/cabinet",
       ""},
      {"script link",
       {{"ok", false},
        {"code", "device_required"},
        {"error", "Нужно устройство"},
        {"cabinet_url", "javascript:alert(1)"}},
       "Нужно устройство\n\nОткрыть личный кабинет, чтобы отвязать слот?",
       true,
       "",
       "ссылка кабинета отклонена: "},
      {"no link",
       {{"ok", false},
        {"code", "device_not_bound"},
        {"error", "Устройство не привязано"},
        {"cabinet_url", ""}},
       "Устройство не привязано\n\nОтвяжите устройство в кабинете или боте, затем повторите.",
       false,
       "",
       ""},
  };
  run([&] {
    selectTab(2);
    typeInto("sub-entry", url);
    ASSERT_TRUE(waitText("sub-entry", url));
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name);
      api_->serve(url, Feed{"", Json::array(), Canned{403, tc.refusal.dump() + "\n"}});
      tapSends("sub-add", "/api/add");
      ASSERT_TRUE(waitNode("dialog-message", [&](const Json& n) { return n["text"] == tc.message; }));
      EXPECT_EQ(dump()["dialogs"][0]["title"], "Лимит устройств");
      if (tc.confirm) {
        tap("dialog-confirm", [&] { return !dialogShown("Открыть личный кабинет"); });
        if (!tc.error.empty()) {
          EXPECT_TRUE(waitDialog(tc.error));
          EXPECT_EQ(dump()["dialogs"][0]["title"], "Ошибка");
        }
        if (!tc.opened.empty()) {
          ASSERT_TRUE(waitFor([&] { return home.exists("opened"); }));
          EXPECT_EQ(home.read("opened"), tc.opened + "\n");
          (void)std::remove(home.file("opened").c_str());
        }
      }
      closeDialogs();
      EXPECT_FALSE(home.exists("opened"));
      // A failed add keeps the text, so the user can try again.
      EXPECT_EQ(node("sub-entry")["text"], url);
    }
  });
}

TEST_F(SubsTab, AFileImportSendsItsLinkAndText) {
  testkit::TempHome home;
  std::filesystem::create_directories(home.file("Downloads"));
  const std::string file = "{\"subscription\": \"" + kFeedURL + "\", \"title\": \"Моя\"}\n";
  home.write("Downloads/my.tolvo", file);
  home.write("Downloads/empty.txt", "ничего\n");
  home.write("Downloads/photo.png", "png");
  opts_.appDir = home.file(".tolvo-vpn-client");
  run([&] {
    auto pick = [&](const std::string& name) {
      selectTab(2);
      tap("sub-file", [&] { return !node("file-path").is_null(); });
      // The dialog starts in Downloads and lists only the files it can take.
      EXPECT_EQ(node("file-path")["text"], home.file("Downloads") + "/");
      EXPECT_TRUE(node("file:photo.png").is_null());
      tap("file:" + name, [&] { return node("file-path")["text"] == home.file("Downloads/" + name); });
      tap("dialog-confirm", [&] { return node("file-path").is_null(); });
    };
    pick("empty.txt");
    EXPECT_TRUE(waitDialog("В файле нет ссылки подписки"));
    closeDialogs();
    EXPECT_EQ(api_->count("/api/add"), 0);

    pick("my.tolvo");
    ASSERT_TRUE(waitFor([&] { return api_->count("/api/add") == 1; }));
    EXPECT_EQ(Json::parse(api_->seen("/api/add")[0].body), (Json{{"url", kFeedURL}, {"content", file}}));
    EXPECT_TRUE(waitDialog("Файл импортирован · фильтрую серверы…"));
    closeDialogs();
    EXPECT_EQ(node("tabs")["selected"], 0);
    EXPECT_TRUE(waitText("server-count", "2 ключ(ей)"));
  });
}

TEST_F(SubsTab, RowsSelectAndRemoveTheActiveOneOnlyAndRefreshShowsItsStatus) {
  api_->serve("https://sub.example/sub/two",
              Feed{"Вторая", Json::array({nodeRecord("Рим", "it.example", "vless://it")})});
  run([&] {
    selectTab(2);
    EXPECT_TRUE(waitText("sub-empty", "Вставьте ссылку из бота"));
    tap("sub-refresh", [&] { return dialogShown("Сначала добавьте подписку."); });
    closeDialogs();
    EXPECT_EQ(api_->count("/api/refresh"), 0);
    for (const std::string& url : {kFeedURL, std::string("https://sub.example/sub/two")}) {
      typeInto("sub-entry", url);
      ASSERT_TRUE(waitText("sub-entry", url));
      tapSends("sub-add", "/api/add");
      EXPECT_TRUE(waitDialog("Подписка сохранена"));
      closeDialogs();
      selectTab(2);
    }
    // The second is active; the first row offers "Выбрать", the active one "Активна".
    ASSERT_TRUE(waitText("sub-count:1", "активна · 1 ключ(ей)"));
    EXPECT_EQ(node("sub-select:0")["text"], "Выбрать");
    EXPECT_EQ(node("sub-select:1")["text"], "Активна");
    EXPECT_EQ(node("sub-select:1")["importance"], "high");

    tap("sub-remove:0", [&] { return dialogShown("Сначала выберите подписку"); });
    closeDialogs();
    EXPECT_EQ(api_->count("/api/remove"), 0);

    tapSends("sub-select:0", "/api/select");
    EXPECT_EQ(Json::parse(api_->seen("/api/select").back().body), (Json{{"sub_id", "s1"}}));
    EXPECT_TRUE(waitText("sub-count:0", "активна · 2 ключ(ей)"));

    waitForPoll();
    tapSends("sub-refresh", "/api/refresh");
    EXPECT_EQ(api_->seen("/api/refresh").back().body, "{}");
    EXPECT_TRUE(waitNode("status-text", [](const Json& n) {
      return n["text"] == "Подписка обновлена · фильтр рабочих…" &&
             n["segments"][0]["color_name"] == "success";
    }));

    // Removing asks first; "Нет" sends nothing, "Да" removes the active one.
    tap("sub-remove:0", [&] { return dialogShown("Удалить эту подписку?"); });
    closeDialogs("dialog-dismiss");
    EXPECT_EQ(api_->count("/api/remove"), 0);
    tap("sub-remove:0", [&] { return dialogShown("Удалить эту подписку?"); });
    tapSends("dialog-confirm", "/api/remove");
    EXPECT_TRUE(waitText("sub-title:0", "1. Вторая"));
    EXPECT_TRUE(node("sub-row:1").is_null());
  });
}

TEST_F(SubsTab, PasteTakesTheClipboardOrAsksInADialog) {
  run([&] {
    selectTab(2);
    // Nothing readable: the paste dialog, whose entry gets the focus.
    tap("sub-paste", [&] { return !node("paste-dialog-entry").is_null(); });
    EXPECT_TRUE(waitNode("paste-dialog-entry", [](const Json& n) { return n["focused"] == true; }));
    EXPECT_EQ(dump()["dialogs"][0]["title"], "Ссылка подписки");
    tap("dialog-confirm", [&] { return dialogShown("Буфер пуст — скопируйте ссылку из бота"); });
    closeDialogs();
    // Typed into the dialog: the tab's entry gets it.
    tap("sub-paste", [&] { return !node("paste-dialog-entry").is_null(); });
    typeInto("paste-dialog-entry", "  hy2://typed  ");
    ASSERT_TRUE(waitText("paste-dialog-entry", "  hy2://typed  "));
    tap("dialog-confirm", [&] { return dialogShown("Ссылка вставлена"); });
    closeDialogs();
    EXPECT_EQ(node("sub-entry")["text"], "hy2://typed");
    // With the primary selection holding a link, the button pastes it at once.
    own("primary", "\n" + kFeedURL + "  ");
    tap("sub-paste", [&] { return dialogShown("Ссылка вставлена"); });
    closeDialogs();
    EXPECT_EQ(node("sub-entry")["text"], kFeedURL);
  });
}

}  // namespace
}  // namespace tolvo::desktop
