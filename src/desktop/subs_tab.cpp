/*
 * Runs the subscriptions tab: the link entry with its paste, add, file and refresh buttons, the
 * list of subscriptions, and a clipboard card that sits in the main tab's slot. Adds, selects,
 * removals and refreshes are API calls handed to backgroundAction, and their callbacks hold weak
 * pointers so they do nothing once the desktop is gone. Clipboard reads finish later in a
 * callback. The tab's pasting and reading flags keep one read of each kind in flight, and readAt
 * with lastRead let checkClipboardCard reuse the last answer while the clipboard's change counter
 * stays the same. readImportFile cuts an import file to kImportLimit bytes at a letter boundary
 * before its text goes into a request.
 */
#include "desktop/subs_tab.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/task.h"
#include "base/text.h"
#include "desktop/clipboards.h"
#include "desktop/main_tab.h"
#include "desktop/theme.h"
#include "desktop/window.h"
#include "subscription/device_limit.h"
#include "subscription/labels.h"
#include "subscription/sub_files.h"
#include "subscription/url_safety.h"
#include "toolkit/dialogs.h"

namespace tolvo::desktop {
namespace {

using namespace toolkit;

// Shown when an action is refused because another one is running.
constexpr const char* kWait = "Подождите — выполняется другая операция";

// Shows the card when the text looks like a link and hides it otherwise.
void applyCard(Desktop& d, const std::string& text) {
  showCard(d, looksLikeSubscriptionLink(text));
}

// The add of a link or of a file: the same request and completion, its own success text.
void startAdd(Desktop& d, base::Json body, std::string successText, bool testBusy) {
  // The callbacks below hold this weak pointer and return quietly if the desktop is gone.
  std::weak_ptr<Desktop> weak = d.weak_from_this();
  backgroundAction(
      d,
      Action{.work = [body = std::move(body)](Desktop& self) { return self.api->apiCall("/api/add", body); },
             .onSuccess =
                 [weak, successText](const base::Json&) {
                   if (auto self = weak.lock()) {
                     showInfo(*self, successText);
                     // A successful add switches to the first tab.
                     self->tabs->select(0);
                   }
                 },
             .onError =
                 [weak](const base::Error& e) {
                   if (auto self = weak.lock()) showActionError(*self, e);
                 },
             // A failed add keeps the text and the card, so the user can try again.
             .cleanup =
                 [weak](bool ok) {
                   auto self = weak.lock();
                   if (!self || !ok) return;
                   self->subsTab->entry->setText("");
                   showCard(*self, false);
                 },
             .testBusy = testBusy});
}

// The application folder sits in the home folder, so the window needs no look-up of its own.
std::string downloadsFolder(const Desktop& d) {
  // The home folder is taken as the parent of appDir, so "/home/me/.tolvo" gives
  // "/home/me/Downloads", while a trailing slash, as in "/home/me/.tolvo/", gives
  // "/home/me/.tolvo/Downloads".
  std::filesystem::path home = std::filesystem::path(d.opts.appDir).parent_path();
  if (home.empty()) return {};
  std::string dir = (home / "Downloads").string();
  // The folder counts only if it opens as a directory; otherwise the file dialog gets an empty
  // start folder.
  DIR* dp = ::opendir(dir.c_str());
  if (!dp) return {};
  ::closedir(dp);
  return dir;
}

void importFile(Desktop& d) {
  // Refused while busy, before the dialog opens; the add that follows passes testBusy as false.
  if (d.busy) return showInfo(d, kWait);
  std::weak_ptr<Desktop> weak = d.weak_from_this();
  toolkit::showFileOpen(
      {.Endings = {".tolvo", ".txt", ".json"}, .StartDir = downloadsFolder(d)},
      [weak](std::optional<std::string> path) {
        auto self = weak.lock();
        if (!self || !path) return;
        // Whatever error readImportFile gave, the same message is shown here.
        auto text = readImportFile(*path);
        if (!text) return showInfo(*self, "Не удалось прочитать файл");
        subscription::SubFile sf = subscription::parseSubscriptionFile(*text);
        // A file without a subscription link is rejected before any request is sent.
        if (!sf.found) return showInfo(*self, "В файле нет ссылки подписки");
        // The link goes into the entry first, so a failed add leaves it there for another try.
        self->subsTab->entry->setText(sf.url);
        // The request carries both the link and the whole read file text as content.
        startAdd(*self, base::Json{{"url", sf.url}, {"content", *text}},
                 "Файл импортирован · фильтрую серверы…", false);
      },
      *d.window);
}

void putPasted(Desktop& d, const std::string& text) {
  // Replaces whatever the entry held.
  d.subsTab->entry->setText(text);
  showInfo(d, "Ссылка вставлена");
}

void askForPaste(Desktop& d) {
  // The dialog's own field, for pasting by hand when the clipboard read came back empty.
  auto field = newPasteAwareEntry();
  field->setPlaceholder("Ctrl+V · вставьте ссылку подписки");
  field->setMinRows(3);
  field->setName("paste-dialog-entry");
  std::weak_ptr<Desktop> weak = d.weak_from_this();
  auto dialog = toolkit::newCustomConfirm(
      "Ссылка подписки", "Вставить", "Отмена", std::make_shared<VScroll>(field),
      [weak, field](bool yes) {
        auto self = weak.lock();
        if (!self || !yes) return;
        auto put = [](Desktop& s, const std::string& text) {
          if (text.empty()) return showInfo(s, "Буфер пуст — скопируйте ссылку из бота");
          putPasted(s, text);
        };
        // Text typed or pasted into the field takes precedence. An empty field makes the dialog
        // read the clipboard once more, and an empty result shows the hint instead of filling the
        // entry.
        if (std::string text = base::trim(field->text()); !text.empty()) return put(*self, text);
        readClipboardText(*self, [weak, put](std::string text) {
          if (auto s = weak.lock(); s && s->subsTab) put(*s, text);
        });
      },
      *d.window);
  dialog->resize({440, 220});
  dialog->show();
  // Focus is requested from a task after closed.waitFor(40) and then handed to the UI thread; it
  // is skipped if the desktop closes or is gone first.
  base::startTask([weak, field] {
    auto self = weak.lock();
    if (!self || self->closed.waitFor(40)) return;
    self->toUI([field] { field->focus(); });
  });
}

void pasteIntoEntry(Desktop& d) {
  // A second tap while the clipboard is still being read would only ask again.
  if (d.subsTab->pasting) return;
  // Cleared in the read's callback, and only when the desktop and the tab still exist there.
  d.subsTab->pasting = true;
  std::weak_ptr<Desktop> weak = d.weak_from_this();
  readClipboardText(d, [weak](std::string text) {
    auto self = weak.lock();
    if (!self || !self->subsTab) return;
    self->subsTab->pasting = false;
    // An empty clipboard opens the paste dialog instead of filling the entry.
    if (text.empty()) return askForPaste(*self);
    putPasted(*self, text);
  });
}

void refreshActive(Desktop& d) {
  // Silently ignored while busy, unlike the adds, which say why.
  if (d.busy) return;
  // With no subscription there is nothing to refresh, so no request is sent.
  if (d.uiState.subCount() == 0) return showInfo(d, "Сначала добавьте подписку.");
  std::weak_ptr<Desktop> weak = d.weak_from_this();
  // The warning status is set only when backgroundAction reports that the action started.
  if (backgroundAction(
          d, Action{.work =
                        [](Desktop& self) { return self.api->apiCall("/api/refresh", base::Json::object()); },
                    .onSuccess =
                        [weak](const base::Json&) {
                          auto self = weak.lock();
                          // On success, the trimmed status from the state copy is shown if there
                          // is one.
                          if (!self) return;
                          if (std::string st = base::trim(self->uiState.status); !st.empty())
                            setStatusText(*self, st, "success");
                        },
                    .onError =
                        [weak](const base::Error& e) {
                          if (auto self = weak.lock()) showActionError(*self, e);
                        }}))
    setStatusText(d, "Обновляю подписку…", "warning");
}

void selectSub(Desktop& d, const std::string& id) {
  // Selects by subscription id, including for a row that is already active.
  backgroundAction(d, [id](Desktop& self) {
    return self.api->apiCall("/api/select", base::Json{{"sub_id", id}});
  });
}

void removeSub(Desktop& d, const std::string& id) {
  // /api/remove is sent with an empty body, so only the active subscription's row may go on; other
  // rows get a hint instead.
  if (id != d.uiState.active_id) return showInfo(d, "Сначала выберите подписку");
  std::weak_ptr<Desktop> weak = d.weak_from_this();
  toolkit::showConfirm(
      "Подписка", "Удалить эту подписку?",
      [weak](bool yes) {
        auto self = weak.lock();
        if (!self || !yes) return;
        backgroundAction(*self,
                         [](Desktop& s) { return s.api->apiCall("/api/remove", base::Json::object()); });
      },
      *d.window);
}

WidgetPtr subRow(Desktop& d, const app::Sub& sub, size_t i) {
  // The active row is the one whose ID equals the state's active_id.
  const bool active = sub.ID == d.uiState.active_id;
  // Displayed numbers start at 1 while widget names keep the 0-based index, so the third row reads
  // "3." and is named "sub-row:2".
  const std::string n = std::to_string(i + 1);
  auto title = newCanvasText(n + ". " + subscription::displaySubLabel(sub), hex("#F4F7FB"));
  title->setSize(13);
  if (active) title->setStyle(TextStyle::Bold);
  title->setName("sub-title:" + std::to_string(i));
  std::string keys = std::to_string(sub.Nodes.size()) + " ключ(ей)";
  auto count =
      active ? newCanvasText("активна · " + keys, hex("#04CDFF")) : newCanvasText(keys, hex("#7A8FA8"));
  count->setSize(11);
  count->setName("sub-count:" + std::to_string(i));
  auto bg = std::make_shared<Rectangle>(active ? hex("#002A38/CC") : Color{0, 0, 0, 0});
  bg->setRadius(8);
  std::weak_ptr<Desktop> weak = d.weak_from_this();
  const std::string id = sub.ID;
  // The active row keeps a working button; tapping it selects the same subscription again.
  auto choose = std::make_shared<Button>(active ? "Активна" : "Выбрать", [weak, id] {
    if (auto self = weak.lock()) selectSub(*self, id);
  });
  if (active) choose->setImportance(Importance::High);
  choose->setName("sub-select:" + std::to_string(i));
  auto remove = std::make_shared<Button>("×", [weak, id] {
    if (auto self = weak.lock()) removeSub(*self, id);
  });
  remove->setImportance(Importance::Danger);
  remove->setName("sub-remove:" + std::to_string(i));
  auto row = std::make_shared<Border>(nullptr, nullptr, nullptr, newHBox({choose, remove}),
                                      std::vector<WidgetPtr>{newVBox({title, count})});
  auto stack = std::make_shared<Stack>(std::vector<WidgetPtr>{bg, std::make_shared<Padded>(row)});
  stack->setName("sub-row:" + std::to_string(i));
  return stack;
}

}  // namespace

bool looksLikeSubscriptionLink(std::string_view text) {
  const std::string t = base::toLower(base::trim(text));
  for (const char* p :
       {"http://", "https://", "vless://", "hy2://", "hysteria2://", "tolvo-phantom://", "tolvo-"})
    if (t.starts_with(p)) return true;
  return t.find("/sub/") != std::string::npos;
}

void readClipboardText(Desktop& d, std::function<void(std::string)> done) {
  readAppClipboard(d.window, std::move(done));
}

void showCard(Desktop& d, bool on) {
  SubsTab& t = *d.subsTab;
  // Does nothing when the card already has the requested visibility.
  if (on == t.card->visible()) return;
  on ? t.card->show() : t.card->hide();
  // The empty slot would add a second gap above the status box.
  if (d.mainTab) on ? d.mainTab->clipboardSlot->show() : d.mainTab->clipboardSlot->hide();
}

void checkClipboardCard(Desktop& d) {
  // Does nothing until the subscriptions tab exists.
  if (!d.subsTab) return;
  SubsTab& t = *d.subsTab;
  // Without an app, or when the app gives no change counter, changes stays empty and every check
  // reads the clipboard again.
  const std::optional<uint64_t> changes = d.app ? d.app->clipboardChanges() : std::nullopt;
  // When the counter matches the one stored with the last read, that text is reused without a new
  // read.
  if (changes && t.readAt == changes) return applyCard(d, t.lastRead);
  // The answer of the read under way stands for this check too.
  if (t.reading) return;
  // Stays set until the callback runs; checks made in the meantime return above.
  t.reading = true;
  std::weak_ptr<Desktop> weak = d.weak_from_this();
  readClipboardText(d, [weak, changes](std::string text) {
    auto self = weak.lock();
    if (!self || !self->subsTab) return;
    SubsTab& st = *self->subsTab;
    st.reading = false;
    // The counter taken before the read is stored with its text, so a clipboard change during the
    // read makes the next check read again.
    st.readAt = changes, st.lastRead = text;
    applyCard(*self, text);
  });
}

void addSubscription(Desktop& d, const std::string& text) {
  // The empty-link check and then the busy check run at the moment of adding, which on the
  // clipboard path is after the read returns.
  auto add = [](Desktop& self, const std::string& link) {
    if (link.empty()) return showInfo(self, "Вставьте ссылку подписки");
    if (self.busy) return showInfo(self, kWait);
    startAdd(self, base::Json{{"url", link}}, "Подписка сохранена · фильтрую серверы…", true);
  };
  // The trimmed entry text is used when present; otherwise the clipboard is read and trimmed.
  if (std::string link = base::trim(text); !link.empty()) return add(d, link);
  std::weak_ptr<Desktop> weak = d.weak_from_this();
  readClipboardText(d, [weak, add](std::string clip) {
    if (auto self = weak.lock(); self && self->subsTab) add(*self, base::trim(clip));
  });
}

void showActionError(Desktop& d, const base::Error& err) {
  // Only a device-limit error gets its own dialog; every other error goes to showError.
  const subscription::DeviceLimit* dl = subscription::findDeviceLimit(err);
  if (!dl) return showError(d, err);
  std::string msg = base::trim(dl->Msg);
  if (msg.empty()) msg = "Лимит устройств TOLVO — отвяжите слот в кабинете";
  const std::string link = base::trim(dl->CabinetURL);
  // Without a cabinet link there is nothing to open, so only information is shown.
  if (link.empty()) {
    toolkit::showInformation(
        "Лимит устройств", msg + "\n\nОтвяжите устройство в кабинете или боте, затем повторите.", *d.window);
    return;
  }
  std::weak_ptr<Desktop> weak = d.weak_from_this();
  toolkit::showConfirm(
      "Лимит устройств", msg + "\n\nОткрыть личный кабинет, чтобы отвязать слот?",
      [weak, link](bool yes) {
        auto self = weak.lock();
        if (!self || !yes) return;
        // The link is checked by parseSafeHTTPURL only after the user agrees; a rejected link is
        // reported with the reason, and nothing is opened.
        auto safe = subscription::parseSafeHTTPURL(link);
        if (!safe) return showError(*self, base::Error::wrap("ссылка кабинета отклонена", safe.error()));
        if (auto st = self->app->openURL(safe->text); !st) showError(*self, st.error());
      },
      *d.window);
}

base::Result<std::string> readImportFile(const std::string& path) {
  // Opened without blocking, so a FIFO with no writer cannot hold the window; refused unless regular.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return base::Error("не удалось открыть файл");
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Error("это не обычный файл");
  }
  // One byte past the limit tells whether the cut falls inside a letter.
  std::string out(kImportLimit + 1, '\0');
  // Reads until end of file or until the buffer of kImportLimit+1 bytes is full. An interrupted
  // read is retried, and any other read error closes the descriptor and fails.
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return base::Error("не удалось прочитать файл");
    }
    if (n == 0) break;
    got += size_t(n);
  }
  ::close(fd);
  // A short file leaves out holding only the bytes read, and an empty file gives an empty string.
  out.resize(got);
  // A cut through a letter would make the request's JSON invalid, so it falls before the letter;
  // bytes that are not UTF-8 go as the replacement mark.
  return base::utf8Sanitize(base::utf8Prefix(out, kImportLimit));
}

std::shared_ptr<SubsTab> buildSubsTab(Desktop& d) {
  // The tab's buttons go through the button helper, which locks a weak pointer before calling the
  // handler.
  auto t = std::make_shared<SubsTab>();
  std::weak_ptr<Desktop> weak = d.weak_from_this();
  t->entry = newPasteAwareEntry();
  t->entry->setPlaceholder("http://…/sub/… · hy2:// · Ctrl+V");
  t->entry->setMinRows(2);
  t->entry->setName("sub-entry");
  auto button = [&](const char* label, const char* name, std::function<void(Desktop&)> fn) {
    auto b = std::make_shared<Button>(label, [weak, fn] {
      if (auto self = weak.lock()) fn(*self);
    });
    b->setName(name);
    return b;
  };
  t->paste = button("Вставить", "sub-paste", pasteIntoEntry);
  // The entry text is read when the button is tapped, not when it is built.
  t->add = button("Добавить", "sub-add",
                  [](Desktop& self) { addSubscription(self, self.subsTab->entry->text()); });
  t->add->setImportance(Importance::High);
  t->file = button("Файл .tolvo", "sub-file", importFile);
  t->refresh = button("Обновить подписку", "sub-refresh", refreshActive);
  t->list = newVBox();
  t->list->setName("sub-list");
  auto scroll = std::make_shared<VScroll>(t->list);
  scroll->setMinSize({220, 72});
  auto top = newVBox(
      {t->entry, std::make_shared<Grid>(3, std::vector<WidgetPtr>{t->paste, t->add, t->file}), t->refresh});
  t->root = std::make_shared<Border>(top, nullptr, nullptr, nullptr, std::vector<WidgetPtr>{scroll});

  // An empty text makes the add read the clipboard itself.
  t->cardAdd = button("Добавить", "card-add", [](Desktop& self) { addSubscription(self, ""); });
  t->cardAdd->setImportance(Importance::High);
  auto cardText = newLabel("В буфере — ссылка");
  cardText->setWrap(true);
  t->card = std::make_shared<Card>(
      "", "",
      std::make_shared<Border>(nullptr, nullptr, nullptr, t->cardAdd, std::vector<WidgetPtr>{cardText}));
  t->card->setName("clipboard-card");
  // The card starts hidden; showCard, called from the card checks and the adds, changes that
  // later.
  t->card->hide();
  // The card is placed in the main tab's slot only if the main tab already exists, and the slot
  // starts hidden along with it.
  if (d.mainTab) {
    d.mainTab->clipboardSlot->add(t->card);
    d.mainTab->clipboardSlot->hide();
  }
  return t;
}

// Needs d.subsTab built. An empty list shows one placeholder and no rows; otherwise every row is
// rebuilt from the state copy on each call.
void refreshSubsList(Desktop& d) {
  const UiState& s = d.uiState;
  std::vector<WidgetPtr> rows;
  if (s.subs.empty()) {
    auto empty = newLabel("Вставьте ссылку из бота");
    empty->setName("sub-empty");
    rows.push_back(empty);
  }
  for (size_t i = 0; i < s.subs.size(); ++i) rows.push_back(subRow(d, s.subs[i], i));
  d.subsTab->list->setChildren(std::move(rows));
}

}  // namespace tolvo::desktop
