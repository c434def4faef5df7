// Starts a window program and measures it from outside, the same way for any program: the time
// from exec to the first frame on screen (a pixel of the background colour where the window's
// top band is), then the CPU ticks it spends over an idle stretch and its peak resident memory.
//   window_probe SETTLE_S IDLE_S -- PROGRAM [ARGS...]
// Prints one line: first_frame_ms=… idle_ticks=… peak_rss_kb=…
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Returning 0 drops X errors that would otherwise end the probe through Xlib's default handler,
// such as a client-list window that is gone before its property or pixel is read; the poll loop
// then simply tries again.
int ignoreXError(Display*, XErrorEvent*) {
  return 0;
}

// The top-level window whose _NET_WM_PID is pid, from the window manager's client list.
Window findWindow(Display* dpy, pid_t pid) {
  // Only atoms that already exist are looked up, so if the window manager has not yet set either
  // one, no window is found and the caller polls again.
  Atom list = XInternAtom(dpy, "_NET_CLIENT_LIST", True), wmPid = XInternAtom(dpy, "_NET_WM_PID", True);
  if (list == None || wmPid == None) return 0;
  Atom type;
  int format;
  unsigned long n = 0, left = 0;
  unsigned char* data = nullptr;
  // Reads up to 1024 entries of the root window's client list, so at most that many top-level
  // windows are searched.
  if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), list, 0, 1024, False, XA_WINDOW, &type, &format, &n,
                         &left, &data) != Success ||
      !data)
    return 0;
  Window found = 0;
  auto* wins = reinterpret_cast<Window*>(data);
  for (unsigned long i = 0; i < n && !found; ++i) {
    unsigned char* p = nullptr;
    unsigned long pn = 0;
    if (XGetWindowProperty(dpy, wins[i], wmPid, 0, 1, False, XA_CARDINAL, &type, &format, &pn, &left, &p) ==
            Success &&
        p) {
      // A format-32 property comes back from Xlib as an array of unsigned long, so the single pid
      // item is read at that width.
      if (pn == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(p)) == pid) found = wins[i];
      XFree(p);
    }
  }
  XFree(data);
  return found;
}

bool backgroundAt(Display* dpy, Window w, int x, int y) {
  XImage* img = XGetImage(dpy, w, x, y, 1, 1, AllPlanes, ZPixmap);
  if (!img) return false;
  unsigned long px = XGetPixel(img, 0, 0);
  XDestroyImage(img);
  // Only the low 24 bits, the RGB part of the pixel, are compared with the window's background
  // colour.
  return (px & 0xFFFFFF) == 0x000010;
}

long ticks(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  // The command name in parentheses may hold spaces or ')', so parsing starts after the last ')'.
  // Skipping ") " makes the next word field 3, which leaves fields 14 and 15 as utime and stime,
  // in clock ticks.
  auto close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return utime + stime;
}

long peakRssKb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || std::strcmp(argv[3], "--") != 0) {
    std::fprintf(stderr, "usage: window_probe SETTLE_S IDLE_S -- PROGRAM [ARGS...]\n");
    return 2;
  }
  const int settle = std::atoi(argv[1]), idle = std::atoi(argv[2]);
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "no display\n");
    return 2;
  }
  XSetErrorHandler(ignoreXError);

  // The clock starts before fork, so the time to exec the program is counted in first_frame_ms.
  const auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[4], argv + 4);
    _exit(127);
  }
  long firstMs = -1;
  Window w = 0;
  while (Clock::now() - start < std::chrono::seconds(120)) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      std::fprintf(stderr, "the program ended before its first frame\n");
      return 1;
    }
    if (!w) w = findWindow(dpy, pid);
    // A frame counts only once the pixel at (200, 4) of the program's own window, inside its top
    // band, shows the background colour. If the window exists but is still blank, polling goes on
    // every millisecond.
    if (w && backgroundAt(dpy, w, 200, 4)) {
      firstMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // No X calls follow, because the idle stretch is measured from /proc alone.
  XCloseDisplay(dpy);
  long idleTicks = -1, peak = -1;
  if (firstMs >= 0) {
    // Waiting SETTLE_S seconds first keeps start-up work out of the idle tick count.
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    const long t1 = ticks(pid);
    std::this_thread::sleep_for(std::chrono::seconds(idle));
    idleTicks = ticks(pid) - t1;
    peak = peakRssKb(pid);
  }
  kill(pid, SIGTERM);
  for (int i = 0; i < 100 && waitpid(pid, nullptr, WNOHANG) != pid; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  std::printf("first_frame_ms=%ld idle_ticks=%ld peak_rss_kb=%ld\n", firstMs, idleTicks, peak);
  // Exits with 1 when no frame appeared within 120 s. In that case the line is still printed, with
  // -1 values.
  return firstMs >= 0 ? 0 : 1;
}
