/*
 * Counts owner changes of PRIMARY and CLIPBOARD. start opens a connection of its own, checks for
 * XFIXES, makes a nonblocking eventfd, subscribes on the root window and starts run on a thread.
 * run bumps the atomic counter for each selection notice and sleeps in poll on the socket and the
 * eventfd. The destructor wakes the thread through the eventfd and joins it before closing either.
 */
#include "toolkit/selection_watch.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tolvo::toolkit {

std::unique_ptr<SelectionWatch> SelectionWatch::start() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return nullptr;
  int eventBase = 0, errorBase = 0;
  if (!XFixesQueryExtension(dpy, &eventBase, &errorBase)) {
    XCloseDisplay(dpy);
    return nullptr;
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    XCloseDisplay(dpy);
    return nullptr;
  }
  const unsigned long mask = XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                             XFixesSelectionClientCloseNotifyMask;
  Window root = DefaultRootWindow(dpy);
  XFixesSelectSelectionInput(dpy, root, XA_PRIMARY, mask);
  XFixesSelectSelectionInput(dpy, root, XInternAtom(dpy, "CLIPBOARD", False), mask);
  // Flushed so the subscriptions reach the server before the thread starts waiting.
  XFlush(dpy);
  std::unique_ptr<SelectionWatch> w(new SelectionWatch());
  w->dpy_ = dpy;
  w->eventBase_ = eventBase;
  w->wake_ = wake;
  // The raw pointer stays valid because the destructor joins the thread before anything is freed.
  w->thread_ = std::thread([p = w.get()] { p->run(); });
  return w;
}

SelectionWatch::~SelectionWatch() {
  uint64_t one = 1;
  if (wake_ >= 0) (void)::write(wake_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  if (dpy_) XCloseDisplay(static_cast<Display*>(dpy_));
  if (wake_ >= 0) ::close(wake_);
}

void SelectionWatch::run() {
  Display* dpy = static_cast<Display*>(dpy_);
  pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake_, POLLIN, 0}};
  for (;;) {
    // Events Xlib has already buffered do not make the socket readable, so they are drained before
    // each poll.
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == eventBase_ + XFixesSelectionNotify) changes_.fetch_add(1);
    }
    // A failed poll, such as an interrupted one, just tries again.
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    // A connection the server closed has nothing more to tell.
    if (fds[0].revents & (POLLHUP | POLLERR)) return;
  }
}

}  // namespace tolvo::toolkit
