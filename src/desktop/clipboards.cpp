#include "desktop/clipboards.h"

#include <condition_variable>
#include <mutex>

#include "base/task.h"
#include "base/text.h"
#include "host/clipboard.h"

namespace tolvo::desktop {
namespace {

// The system's readers on a task of their own; the answer goes to the UI thread.
void readOSClipboardLater(std::function<void(std::string)> done) {
  base::startTask([done = std::move(done)] {
    std::string text = readOSClipboardShared();
    toolkit::App::post([done, text = std::move(text)] { done(text); });
  });
}

}  // namespace

std::string readOSClipboardShared() {
  static std::mutex mu;
  static std::condition_variable done;
  static bool running = false;
  static uint64_t runs = 0;
  static std::string last;
  std::unique_lock lock(mu);
  if (running) {
    const uint64_t mine = runs;
    done.wait(lock, [&] { return runs != mine; });
    return last;
  }
  running = true;
  lock.unlock();
  std::string text = base::trim(host::readOSClipboard());
  lock.lock();
  last = text;
  running = false;
  ++runs;
  done.notify_all();
  return text;
}

void readAppClipboard(toolkit::Window* window, std::function<void(std::string)> done) {
  toolkit::App* app = toolkit::App::current();
  if (!app) return readOSClipboardLater(std::move(done));
  // The window's clipboard is read only when it is not the application's, which was just read.
  toolkit::Clipboard* own =
      window && &window->clipboard() != &app->clipboard() ? &window->clipboard() : nullptr;
  app->clipboard().content([own, done = std::move(done)](std::string text) {
    if (text = base::trim(text); !text.empty()) return done(text);
    if (!own) return readOSClipboardLater(done);
    own->content([done](std::string t) {
      if (t = base::trim(t); !t.empty()) return done(t);
      readOSClipboardLater(done);
    });
  });
}

std::shared_ptr<toolkit::Entry> newPasteAwareEntry() {
  auto e = std::make_shared<toolkit::Entry>(true);
  e->setWrap(true);
  // The paste carries the application's clipboard: when that is empty the system's readers are
  // next, on a task of their own.
  e->setPasteHook([](const std::string& carried, std::function<void(std::string)> insert) {
    auto paste = [carried, insert](std::string text) {
      // Nothing found: the paste goes on with what it carried, blanks and all.
      if (text.empty()) return insert(carried);
      MemClipboard(std::move(text)).content(insert);
    };
    if (std::string text = base::trim(carried); !text.empty()) return paste(std::move(text));
    base::startTask([paste] { paste(readOSClipboardShared()); });
  });
  return e;
}

}  // namespace tolvo::desktop
