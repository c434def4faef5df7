/*
 * Serves the X clipboard from one thread with its own display connection. start interns the atoms,
 * subscribes to owner-change notices when XFIXES is present, and starts run. readClipboard queues
 * callbacks under mu_ and wakes the thread through the eventfd. run drains X events into handle,
 * gathers the queued callbacks into one Read via startRead, and ends it with finishRead when the
 * answer comes or the deadline passes. read_ is touched only by that thread; asked_ and gone_ are
 * shared under mu_.
 */
#include "toolkit/selections.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <string_view>

namespace tolvo::toolkit {

// A read's deadline bounds real waiting for the owner's answer: the monotonic clock, which never steps.
using SteadyClock = std::chrono::steady_clock;

// One conversion under way. Each gets a window of its own, so that an answer that comes after its
// deadline goes to a window that is gone and cannot pass for the next read's.
struct Selections::Read {
  ::Window win = 0;
  // UTF8_STRING first, XA_STRING after the owner refuses it.
  Atom target = 0;
  SteadyClock::time_point deadline;
  // Every ask taken in one batch; all get the same text.
  std::vector<std::function<void(std::string)>> waiting;
};

namespace {

// The STRING target is Latin-1.
std::string latin1ToUtf8(std::string_view s) {
  // Bytes below 0x80 pass as they are; others become two bytes, so 0xE9 gives 0xC3 (0xC0 | 3) and
  // 0xA9 (0x80 | 0x29).
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += char(c);
    } else {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

std::unique_ptr<Selections> Selections::start() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return nullptr;
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    XCloseDisplay(dpy);
    return nullptr;
  }
  std::unique_ptr<Selections> s(new Selections());
  s->dpy_ = dpy;
  s->wake_ = wake;
  s->clipboard_ = XInternAtom(dpy, "CLIPBOARD", False);
  s->utf8_ = XInternAtom(dpy, "UTF8_STRING", False);
  s->incr_ = XInternAtom(dpy, "INCR", False);
  s->property_ = XInternAtom(dpy, "TOLVO_SELECTION", False);
  int errorBase = 0;
  // Without XFIXES, reads still work and changes() reports nothing.
  if (XFixesQueryExtension(dpy, &s->eventBase_, &errorBase)) {
    s->fixes_ = true;
    const unsigned long mask = XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                               XFixesSelectionClientCloseNotifyMask;
    ::Window root = DefaultRootWindow(dpy);
    XFixesSelectSelectionInput(dpy, root, XA_PRIMARY, mask);
    XFixesSelectSelectionInput(dpy, root, s->clipboard_, mask);
  }
  XFlush(dpy);
  s->thread_ = std::thread([p = s.get()] { p->run(); });
  return s;
}

Selections::~Selections() {
  // Set before the wake so run leaves its loop and drops the callbacks still left instead of
  // calling them.
  stop_ = true;
  uint64_t one = 1;
  if (wake_ >= 0) (void)::write(wake_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  if (dpy_) XCloseDisplay(static_cast<Display*>(dpy_));
  if (wake_ >= 0) ::close(wake_);
}

std::optional<uint64_t> Selections::changes() const {
  if (!fixes_) return std::nullopt;
  return changes_.load();
}

void Selections::readClipboard(std::function<void(std::string)> done) {
  {
    std::lock_guard lock(mu_);
    // Once the thread has ended, the callback stays in done and is answered below with an empty
    // string.
    if (!gone_) {
      asked_.push_back(std::move(done));
      done = nullptr;
    }
  }
  if (done) return done({});
  // Wakes run's poll so startRead picks the ask up.
  uint64_t one = 1;
  (void)::write(wake_, &one, sizeof one);
}

void Selections::run() {
  Display* dpy = static_cast<Display*>(dpy_);
  pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake_, POLLIN, 0}};
  while (!stop_) {
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      handle(&ev);
    }
    // A read starts only when none is running, so asks made during one wait for the next.
    if (!read_) startRead();
    int timeout = -1;
    if (read_) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(read_->deadline - SteadyClock::now()).count();
      // Deadline reached: every waiter gets an empty string.
      if (left <= 0) {
        finishRead({});
        continue;
      }
      timeout = static_cast<int>(left);
    }
    // startRead or finishRead may leave replies in Xlib's buffer, which a poll on the socket would
    // not see.
    if (XPending(dpy) > 0) continue;
    if (::poll(fds, 2, timeout) < 0) continue;
    // The eventfd is drained so the next poll does not return at once.
    if (fds[1].revents) {
      uint64_t n = 0;
      (void)::read(wake_, &n, sizeof n);
    }
    // A connection the server closed answers nothing more: every read from now on finds nothing.
    if (fds[0].revents & (POLLHUP | POLLERR)) break;
  }
  // The thread is ending with a read still open; after a closed connection its waiters get an
  // empty string.
  if (read_) {
    // At the end nobody is left to take an answer.
    if (stop_) read_->waiting.clear();
    finishRead({});
  }
  std::vector<std::function<void(std::string)>> left;
  {
    std::lock_guard lock(mu_);
    gone_ = true;
    left.swap(asked_);
  }
  // Asks left after a lost connection are answered empty; on destruction they are dropped.
  if (!stop_)
    for (auto& fn : left) fn({});
}

void Selections::handle(void* event) {
  XEvent& ev = *static_cast<XEvent*>(event);
  Display* dpy = static_cast<Display*>(dpy_);
  if (fixes_ && ev.type == eventBase_ + XFixesSelectionNotify) {
    changes_.fetch_add(1);
    return;
  }
  // Only replies to the current read's window count; late ones meant for destroyed windows fail
  // this test.
  if (!read_ || ev.type != SelectionNotify || ev.xselection.requestor != read_->win) return;
  // None means the owner refused the conversion, or there is no owner.
  if (ev.xselection.property == None) {
    // An owner without UTF-8 may still hold Latin-1 text.
    if (read_->target == utf8_) {
      read_->target = XA_STRING;
      XConvertSelection(dpy, clipboard_, XA_STRING, property_, read_->win, CurrentTime);
      XFlush(dpy);
      return;
    }
    return finishRead({});
  }
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  // The length counts 32-bit units and asks for one beyond kMaxBytes: 262145 units for 1 MiB, so a
  // longer text shows as items above kMaxBytes or after above 0.
  const long words = static_cast<long>(kMaxBytes / 4) + 1;
  // Delete is True, so the property is removed as it is read.
  const int st = XGetWindowProperty(dpy, read_->win, property_, 0, words, True, AnyPropertyType, &type,
                                    &format, &items, &after, &data);
  std::string text;
  // A text sent in pieces (INCR) is one far over the limit.
  if (st == Success && format == 8 && type != incr_ && after == 0 && items <= kMaxBytes && data)
    text.assign(reinterpret_cast<const char*>(data), items);
  if (data) XFree(data);
  // An empty or refused text stays empty through the conversion.
  if (type == XA_STRING) text = latin1ToUtf8(text);
  finishRead(std::move(text));
}

void Selections::startRead() {
  std::vector<std::function<void(std::string)>> asked;
  {
    std::lock_guard lock(mu_);
    asked.swap(asked_);
  }
  // No asks means no read, and run then polls with no timeout.
  if (asked.empty()) return;
  Display* dpy = static_cast<Display*>(dpy_);
  read_ = std::make_unique<Read>();
  // A fresh 1 by 1 window that is never mapped receives the reply.
  read_->win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  read_->target = utf8_;
  read_->deadline = SteadyClock::now() + std::chrono::milliseconds(kReadTimeoutMs);
  read_->waiting = std::move(asked);
  XConvertSelection(dpy, clipboard_, utf8_, property_, read_->win, CurrentTime);
  XFlush(dpy);
}

void Selections::finishRead(std::string text) {
  Display* dpy = static_cast<Display*>(dpy_);
  // With the window gone, any later reply for this read misses the check in handle.
  XDestroyWindow(dpy, read_->win);
  XFlush(dpy);
  // The waiters are moved out and read_ cleared before any is called, so a callback that asks
  // again only queues for the next read.
  auto waiting = std::move(read_->waiting);
  read_.reset();
  for (auto& fn : waiting) fn(text);
}

}  // namespace tolvo::toolkit
