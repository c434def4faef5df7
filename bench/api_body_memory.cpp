// Resident memory of the client binary around control API bodies near the body limit: the client
// in a fresh HOME with the stand-in core, then for each shape of body four posts in a row and four
// at once to /api/options, each answered before the figures are read from /proc (VmRSS now,
// VmHWM the peak so far). Prints the figures after each shape.
//   api_body_memory CLIENT
// Runs as root in a network namespace of its own, which it makes itself, so the fixed port meets
// no other client.
#include <httplib.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "fakes/fake_xray_kit.h"

namespace {

using namespace tolvo;

constexpr int kPort = 17888;
// Just under the client's body limit (six subscription bodies and 64 KiB).
constexpr size_t kBodySize = 24u << 20;

long statusKb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return -1;
}

struct Shape {
  const char* name;
  std::function<std::string()> body;
  bool chunked = false;
};

std::string filled(std::string head, const std::string& unit, const std::string& tail) {
  while (head.size() + unit.size() + tail.size() <= kBodySize) head += unit;
  return head + tail;
}

int post(const std::string& token, const std::string& body, bool chunked) {
  httplib::Client c("127.0.0.1", kPort);
  c.set_read_timeout(300);
  c.set_write_timeout(300);
  const httplib::Headers h = {{"X-TOLVO-Token", token}};
  if (!chunked) {
    auto r = c.Post("/api/options", h, body, "application/json");
    return r ? r->status : -1;
  }
  size_t at = 0;
  auto r = c.Post(
      "/api/options", h,
      [&](size_t, httplib::DataSink& sink) {
        if (at >= body.size()) {
          sink.done();
          return true;
        }
        const size_t n = std::min<size_t>(64 << 10, body.size() - at);
        sink.write(body.data() + at, n);
        at += n;
        return true;
      },
      "application/json");
  return r ? r->status : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: api_body_memory CLIENT\n");
    return 2;
  }
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "api_body_memory: needs root for a network namespace of its own\n");
    return 2;
  }
  (void)base::runProgram({"ip", "link", "set", "lo", "up"});
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");

  const std::string home = "/tmp/api-body-memory-" + std::to_string(::getpid());
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);
  fakes::installFakeXray(home);
  auto child = base::Child::spawn(
      {.argv = {argv[1]},
       .extraEnv = {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config", "GSETTINGS_BACKEND=memory"},
       .outputPath = home + "/client.log"});
  if (!child) {
    std::fprintf(stderr, "api_body_memory: %s\n", child.error().text().c_str());
    return 1;
  }
  const pid_t pid = child->pid();
  const std::string tokenFile = home + "/.tolvo-vpn-client/api_token";
  std::string token;
  for (int i = 0; i < 600 && token.empty(); ++i) {
    std::ifstream in(tokenFile);
    std::getline(in, token);
    if (!token.empty()) {
      httplib::Client c("127.0.0.1", kPort);
      if (auto r = c.Get("/api/state", {{"X-TOLVO-Token", token}}); !r || r->status != 200) token.clear();
    }
    if (token.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (token.empty()) {
    std::fprintf(stderr, "api_body_memory: the client never answered\n");
    return 1;
  }

  const Shape shapes[] = {
      {"24 MiB of \"[\"", [] { return std::string(kBodySize, '['); }},
      {"an array of 12 M numbers", [] { return filled("{\"a\":[", "1,", "1]}"); }},
      {"1.8 M short keys", [] { return filled("{", "\"k\":1,", "\"k\":1}"); }},
      {"one 24 MiB text", [] { return filled("{\"a\":\"", "x", "\"}"); }},
      {"one 24 MiB text, chunked", [] { return filled("{\"a\":\"", "x", "\"}"); }, true},
  };
  std::printf("%-28s %10s %10s %8s\n", "after", "VmRSS MB", "VmHWM MB", "status");
  std::printf("%-28s %10.1f %10.1f %8s\n", "start", statusKb(pid, "VmRSS:") / 1024.0,
              statusKb(pid, "VmHWM:") / 1024.0, "");
  for (const auto& s : shapes) {
    const std::string body = s.body();
    int status = 0;
    for (int i = 0; i < 4; ++i) status = post(token, body, s.chunked);
    std::vector<std::thread> at;
    std::vector<int> codes(4);
    for (int i = 0; i < 4; ++i) at.emplace_back([&, i] { codes[i] = post(token, body, s.chunked); });
    for (auto& t : at) t.join();
    for (int c : codes)
      if (c != status) status = -2;
    std::printf("%-28s %10.1f %10.1f %8d\n", s.name, statusKb(pid, "VmRSS:") / 1024.0,
                statusKb(pid, "VmHWM:") / 1024.0, status);
  }
  child->signal(SIGTERM);
  (void)child->wait(10'000);
  std::filesystem::remove_all(home);
  return 0;
}
