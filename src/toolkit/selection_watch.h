// Counts changes of owner of the X clipboard and primary selection, on a display connection of its
// own and a thread that sleeps until the server reports one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

namespace tolvo::toolkit {

class SelectionWatch {
 public:
  // Nothing when the display cannot be opened or lacks the XFIXES extension.
  static std::unique_ptr<SelectionWatch> start();
  ~SelectionWatch();
  SelectionWatch(const SelectionWatch&) = delete;
  SelectionWatch& operator=(const SelectionWatch&) = delete;

  uint64_t changes() const { return changes_.load(); }

 private:
  SelectionWatch() = default;
  void run();
  void* dpy_ = nullptr;
  int eventBase_ = 0;
  int wake_ = -1;
  std::atomic<uint64_t> changes_{0};
  std::thread thread_;
};

}  // namespace tolvo::toolkit
