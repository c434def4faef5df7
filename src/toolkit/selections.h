// The X clipboard and primary selection on a display connection of the toolkit's own, served by
// one thread: it counts changes of owner and reads the clipboard with a deadline, so that an owner
// that never answers holds this thread for a moment and never the UI thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvo::toolkit {

class Selections {
 public:
  // A read that gets no answer in this time finds nothing, as the system's readers do.
  static constexpr int64_t kReadTimeoutMs = 1000;
  // More text than this counts as nothing: no link is anywhere near it.
  static constexpr size_t kMaxBytes = 1024 * 1024;

  // Nothing when the display cannot be opened.
  static std::unique_ptr<Selections> start();
  ~Selections();
  Selections(const Selections&) = delete;
  Selections& operator=(const Selections&) = delete;

  // Changes of owner of either selection, anyone's; nothing without the XFIXES extension.
  std::optional<uint64_t> changes() const;
  // Reads the clipboard's text and hands it to done on this object's thread: empty when there is
  // no owner, no text, or no answer in time. A read asked for while one runs is served by the next,
  // so its answer is never older than the ask. Safe from any thread; dropped at the end.
  void readClipboard(std::function<void(std::string)> done);

 private:
  struct Read;
  Selections() = default;
  void run();
  void handle(void* event);
  void startRead();
  void finishRead(std::string text);

  void* dpy_ = nullptr;
  bool fixes_ = false;
  int eventBase_ = 0;
  int wake_ = -1;
  unsigned long clipboard_ = 0, utf8_ = 0, incr_ = 0, property_ = 0;
  std::atomic<uint64_t> changes_{0};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::function<void(std::string)>> asked_;
  bool gone_ = false;           // the thread has ended: asks are answered at once with nothing
  std::unique_ptr<Read> read_;  // this thread's only
  std::thread thread_;
};

}  // namespace tolvo::toolkit
