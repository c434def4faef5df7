#include "host/system_proxy.h"

#include <vector>

#include "base/ports.h"
#include "base/process.h"
#include "base/text.h"

namespace tolvo::host {
namespace {

constexpr const char* kLoopback = "127.0.0.1";
// A wedged settings daemon must not hold up start-up or the engine's loops for long.
constexpr int64_t kRunTimeoutMs = 5000;

// Runs gsettings with args; on failure the error names the arguments, the cause and the output.
base::Result<std::string> runGsettings(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"gsettings"};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string joined = base::join(args, " ");
  auto run = base::runProgram(argv, {.timeoutMs = kRunTimeoutMs, .maxOutput = 64 * 1024});
  if (!run.ok()) return base::Error("gsettings " + joined + ": " + run.error().text() + " ()");
  std::string combined = run->out + run->err;
  std::string cause;
  if (run->timedOut)
    cause = "превышено время ожидания";
  else if (run->exitCode != 0)
    cause = "exit status " + std::to_string(run->exitCode);
  if (!cause.empty())
    return base::Error("gsettings " + joined + ": " + cause + " (" + base::trim(combined) + ")");
  return combined;
}

}  // namespace

std::string proxyIgnoreHosts(bool bypass) {
  std::vector<std::string> hosts{"localhost", "127.0.0.0/8", "::1"};
  if (bypass) {
    for (const char* h :
         {"*.ru", "*.su", "*.yandex.ru", "*.ya.ru", "*.ozon.ru", "*.wildberries.ru", "*.vk.com"})
      hosts.push_back(h);
  }
  std::string out = "[";
  for (size_t i = 0; i < hosts.size(); ++i) out += (i ? ",'" : "'") + hosts[i] + "'";
  return out + "]";
}

base::Status setSystemProxy(bool enable, int httpPort, bool bypass) {
  if (base::lookPath("gsettings").empty()) return {};
  if (!enable) {
    (void)runGsettings({"set", "org.gnome.system.proxy", "mode", "none"});
    return {};
  }
  auto mode = runGsettings({"set", "org.gnome.system.proxy", "mode", "manual"});
  if (!mode.ok()) return mode.error();
  const std::string port = std::to_string(httpPort);
  const std::vector<std::vector<std::string>> rest = {
      {"set", "org.gnome.system.proxy.http", "host", kLoopback},
      {"set", "org.gnome.system.proxy.http", "port", port},
      {"set", "org.gnome.system.proxy.https", "host", kLoopback},
      {"set", "org.gnome.system.proxy.https", "port", port},
      {"set", "org.gnome.system.proxy.socks", "host", kLoopback},
      {"set", "org.gnome.system.proxy.socks", "port", std::to_string(base::kSocksPort)},
      {"set", "org.gnome.system.proxy", "ignore-hosts", proxyIgnoreHosts(bypass)},
  };
  for (const auto& args : rest) (void)runGsettings(args);
  return {};
}

bool gnomeProxyIsManual() {
  if (base::lookPath("gsettings").empty()) return false;
  auto r = runGsettings({"get", "org.gnome.system.proxy", "mode"});
  return r.ok() && r->find("manual") != std::string::npos;
}

}  // namespace tolvo::host
