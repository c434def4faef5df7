#include "desktop/clipboards.h"

#include <condition_variable>
#include <mutex>

#include "base/text.h"
#include "host/clipboard.h"

namespace tolvo::desktop {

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

std::string readAppClipboard(toolkit::Window* window) {
  if (toolkit::App* app = toolkit::App::current())
    if (std::string t = base::trim(app->clipboard().content()); !t.empty()) return t;
  if (window)
    if (std::string t = base::trim(window->clipboard().content()); !t.empty()) return t;
  return readOSClipboardShared();
}

std::shared_ptr<toolkit::Entry> newPasteAwareEntry() {
  auto e = std::make_shared<toolkit::Entry>(true);
  e->setWrap(true);
  e->setPasteHook([](const std::string& carried) {
    std::string text = base::trim(carried);
    if (text.empty())
      if (toolkit::App* app = toolkit::App::current()) text = base::trim(app->clipboard().content());
    if (text.empty()) text = readOSClipboardShared();
    // Nothing found: the paste goes on with what it carried, blanks and all.
    if (text.empty()) return carried;
    MemClipboard mem(std::move(text));
    return mem.content();
  });
  return e;
}

}  // namespace tolvo::desktop
