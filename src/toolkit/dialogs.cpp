/*
 * Builds modal dialogs over a window and the usual kinds made from them. Dialog::make puts a bold
 * heading, the body and a row of buttons behind a leading Spacer into a padded Border. show and
 * hide only change flags and the window's dialog list, then ask for a frame. The message and
 * confirm buttons are made before their dialog, so a shared Pending gets the dialog's weak pointer
 * after make, and each click ends in finish. The file picker is its own shared object: it fills a
 * list of buttons for one folder, and its confirm or cancel ends the dialog through a weak
 * pointer.
 */
#include "toolkit/dialogs.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/text.h"
#include "toolkit/app.h"
#include "toolkit/layout.h"
#include "toolkit/widgets.h"

namespace tolvo::toolkit {

namespace fs = std::filesystem;

void Dialog::show() {
  if (visible_ || !window_) return;
  visible_ = true;
  // Clears a hide that the window has not yet acted on, so a dialog shown again before the next
  // frame is not closed.
  closing_ = false;
  auto& list = window_->dialogs_;
  // Removing before appending keeps one entry per dialog and moves a dialog shown again to the end
  // of the window's list.
  list.erase(std::remove(list.begin(), list.end(), shared_from_this()), list.end());
  list.push_back(shared_from_this());
  window_->app().requestFrame();
}

void Dialog::hide() {
  if (!visible_) return;
  visible_ = false;
  // The window closes the popup at the next frame and then lets go of the dialog.
  closing_ = true;
  if (window_) window_->app().requestFrame();
}

void Dialog::resize(Size size) {
  size_ = size;
  sizeChanged_ = true;
  if (window_) window_->app().requestFrame();
}

void Dialog::finish(std::function<void()> handler) {
  // The handler runs after hiding, so visible() is already false inside it.
  hide();
  if (handler) handler();
}

std::shared_ptr<Dialog> Dialog::make(Window& w, std::string title, WidgetPtr body,
                                     std::vector<std::shared_ptr<Button>> buttons, bool resizable) {
  auto d = std::make_shared<Dialog>();
  d->window_ = &w;
  d->title_ = title;
  d->resizable_ = resizable;
  auto heading = newLabel(std::move(title));
  heading->setStyle(TextStyle::Bold);
  heading->setSizeName("subHeadingText");
  heading->setName("dialog-title");
  // The Spacer comes first, so the buttons follow it in the row.
  std::vector<WidgetPtr> row{std::make_shared<Spacer>()};
  for (auto& b : buttons) row.push_back(b);
  auto bar = newHBox(std::move(row));
  auto content = std::make_shared<Border>(heading, bar, nullptr, nullptr, std::vector<WidgetPtr>{body});
  d->root_ = std::make_shared<Padded>(content);
  return d;
}

namespace {

std::shared_ptr<Text> messageLabel(std::string text) {
  auto l = newLabel(std::move(text));
  l->setWrap(true);
  l->setName("dialog-message");
  return l;
}

// The button's handler needs the dialog, which is made after the button.
struct Pending {
  std::weak_ptr<Dialog> dialog;
};

std::shared_ptr<Button> dialogButton(std::string text, Importance imp, std::shared_ptr<Pending> p,
                                     std::function<void()> then) {
  // The handler holds the Pending, not the dialog. The dialog owns the tree that owns this button,
  // so a strong pointer would keep the dialog alive for good. A click after the dialog is gone
  // does nothing.
  auto b = std::make_shared<Button>(std::move(text), [p, then] {
    if (auto d = p->dialog.lock()) d->finish(then);
  });
  b->setImportance(imp);
  return b;
}

std::shared_ptr<Dialog> message(std::string title, std::string text, Window& w) {
  auto p = std::make_shared<Pending>();
  auto ok = dialogButton("OK", Importance::High, p, nullptr);
  ok->setName("dialog-ok");
  auto d = Dialog::make(w, std::move(title), messageLabel(std::move(text)), {ok}, false);
  p->dialog = d;
  d->show();
  return d;
}

}  // namespace

std::shared_ptr<Dialog> showInformation(std::string title, std::string msg, Window& w) {
  return message(std::move(title), std::move(msg), w);
}

std::shared_ptr<Dialog> showError(const base::Error& err, Window& w) {
  return message("Ошибка", err.text(), w);
}

std::shared_ptr<Dialog> showConfirm(std::string title, std::string msg, std::function<void(bool)> done,
                                    Window& w) {
  auto d = newCustomConfirm(std::move(title), "Да", "Нет", messageLabel(std::move(msg)), std::move(done), w);
  // newCustomConfirm makes the dialog resizable and leaves showing to the caller. This plain
  // confirm fixes the size and shows it at once.
  d->resizable_ = false;
  d->show();
  return d;
}

std::shared_ptr<Dialog> newCustomConfirm(std::string title, std::string confirm, std::string dismiss,
                                         WidgetPtr content, std::function<void(bool)> done, Window& w) {
  auto p = std::make_shared<Pending>();
  // done may be empty; each button checks it before calling.
  auto no = dialogButton(std::move(dismiss), Importance::Medium, p, [done] {
    if (done) done(false);
  });
  no->setName("dialog-dismiss");
  auto yes = dialogButton(std::move(confirm), Importance::High, p, [done] {
    if (done) done(true);
  });
  yes->setName("dialog-confirm");
  auto d = Dialog::make(w, std::move(title), std::move(content), {no, yes}, true);
  p->dialog = d;
  return d;
}

namespace {

struct FilePicker : std::enable_shared_from_this<FilePicker> {
  FileOpenOptions opts;
  std::function<void(std::optional<std::string>)> done;
  std::weak_ptr<Dialog> dialog;
  std::shared_ptr<Entry> path = std::make_shared<Entry>(false);
  std::shared_ptr<Box> list = newVBox();
  fs::path dir;

  // Compares lowercase suffixes of the file name: "Notes.TOLVO" matches ".tolvo". An empty list
  // accepts every file.
  bool matches(const fs::path& p) const {
    if (opts.Endings.empty()) return true;
    std::string name = base::toLower(p.filename().string());
    for (const auto& e : opts.Endings)
      if (name.ends_with(base::toLower(e))) return true;
    return false;
  }

  void open(fs::path d) {
    std::error_code ec;
    fs::path canon = fs::weakly_canonical(d, ec);
    // When the path cannot be made canonical, the folder is used as given.
    dir = ec ? d : canon;
    list->removeAll();
    std::vector<fs::directory_entry> entries;
    // Listing stops at the first error and keeps the entries read so far. A folder that cannot be
    // opened gives an empty list.
    for (auto it = fs::directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
      entries.push_back(*it);
    // Folders come before files, and each group is sorted by name.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      bool da = a.is_directory(), db = b.is_directory();
      return da != db ? da : a.path().filename() < b.path().filename();
    });
    // Rows are owned by the picker, so they hold it weakly.
    std::weak_ptr<FilePicker> self = weak_from_this();
    // The ".." row is offered only when there is a folder above.
    if (dir.has_parent_path() && dir != dir.root_path()) {
      auto up = std::make_shared<Button>("..", [self] {
        if (auto s = self.lock()) s->open(s->dir.parent_path());
      });
      up->setName("file-up");
      list->add(up);
    }
    for (const auto& e : entries) {
      std::string name = e.path().filename().string();
      // Names starting with "." are left out, folders included.
      if (name.starts_with(".")) continue;
      fs::path p = e.path();
      if (e.is_directory()) {
        auto b = std::make_shared<Button>(name + "/", [self, p] {
          if (auto s = self.lock()) s->open(p);
        });
        b->setName("file-dir:" + name);
        list->add(b);
      } else if (e.is_regular_file() && matches(p)) {
        auto b = std::make_shared<Button>(name, [self, p] {
          if (auto s = self.lock()) s->path->setText(p.string());
        });
        b->setName("file:" + name);
        list->add(b);
      }
    }
    // The trailing separator lets the user type a name after it: "/home/a" shows as "/home/a/",
    // and the root stays "/".
    path->setText(dir.string() + (dir == dir.root_path() ? "" : "/"));
  }

  void confirm() {
    // An empty entry does nothing, and a relative path is taken against the folder shown.
    std::string typed = base::trim(path->text());
    if (typed.empty()) return;
    fs::path p(typed);
    if (p.is_relative()) p = dir / p;
    std::error_code ec;
    // A typed folder is listed instead of closing the dialog.
    if (fs::is_directory(p, ec)) return open(p);
    // Only a regular file is handed on: reading a FIFO or a device could block its reader.
    if (!fs::is_regular_file(p, ec)) return;
    // done receives the path only after the dialog has been hidden.
    if (auto d = dialog.lock()) d->finish([done = done, s = p.string()] { done(s); });
  }

  void cancel() {
    if (auto d = dialog.lock()) d->finish([done = done] { done(std::nullopt); });
  }
};

}  // namespace

std::shared_ptr<Dialog> showFileOpen(FileOpenOptions opts,
                                     std::function<void(std::optional<std::string>)> done, Window& w) {
  auto picker = std::make_shared<FilePicker>();
  picker->opts = std::move(opts);
  picker->done = std::move(done);
  picker->path->setName("file-path");
  // The entry belongs to the picker, so its handler holds the picker weakly.
  picker->path->setOnSubmitted([weak = std::weak_ptr<FilePicker>(picker)](const std::string&) {
    if (auto p = weak.lock()) p->confirm();
  });
  auto scroll = std::make_shared<VScroll>(picker->list);
  scroll->setMinSize({300, 180});
  scroll->setName("file-list");
  // These buttons hold the picker strongly, which keeps it alive as long as the dialog's tree.
  auto cancel = std::make_shared<Button>("Отмена", [picker] { picker->cancel(); });
  cancel->setName("dialog-dismiss");
  auto openB = std::make_shared<Button>("Открыть", [picker] { picker->confirm(); });
  openB->setImportance(Importance::High);
  openB->setName("dialog-confirm");
  auto body =
      std::make_shared<Border>(picker->path, nullptr, nullptr, nullptr, std::vector<WidgetPtr>{scroll});
  auto d = Dialog::make(w, "Открыть файл", body, {cancel, openB}, true);
  picker->dialog = d;
  std::error_code ec;
  fs::path start = picker->opts.StartDir.empty() ? fs::current_path(ec) : fs::path(picker->opts.StartDir);
  // A start folder that is missing or not a folder falls back to the current one.
  if (!fs::is_directory(start, ec)) start = fs::current_path(ec);
  picker->open(start);
  // Sets the first size before showing.
  d->resize({440, 420});
  d->show();
  return d;
}

}  // namespace tolvo::toolkit
