#include "host/system_proxy.h"

#include <vector>

#include "base/ports.h"
#include "base/process.h"
#include "base/task.h"
#include "base/text.h"
#include "host/notify.h"

namespace tolvo::host {
namespace {

constexpr const char* kLoopback = "127.0.0.1";
// A wedged settings daemon must not hold up start-up, the exit or the engine's loops for long.
constexpr int64_t kRunTimeoutMs = 5000;

// Runs gsettings with args; on failure the error names the arguments, the cause and the output.
base::Result<std::string> runGsettings(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"gsettings"};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string joined = base::join(args, " ");
  auto run = base::runProgram(argv, {.timeoutMs = kRunTimeoutMs, .maxOutput = 64 * 1024});
  if (!run.ok()) return base::Error("gsettings " + joined + ": " + run.error().text() + " ()");
  std::string combined = run->out + run->err;
  auto failed = [&](const std::string& cause, base::ErrorKind kind) {
    return base::Error("gsettings " + joined + ": " + cause + " (" + base::trim(combined) + ")", kind);
  };
  if (run->timedOut) return failed("превышено время ожидания", base::ErrorKind::Timeout);
  if (run->exitCode != 0)
    return failed("exit status " + std::to_string(run->exitCode), base::ErrorKind::Generic);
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
    // A desktop without the schema keeps its proxy as it was; one whose settings daemon did not
    // answer in time may still point browsers at a port nobody serves, and the caller must hear it.
    // No caller acts on the result, so the alert is what tells the user.
    auto mode = runGsettings({"set", "org.gnome.system.proxy", "mode", "none"});
    if (!mode.ok() && mode.error().is(base::ErrorKind::Timeout)) {
      alertNative("TOLVO-VPN", "Системный прокси не выключен: " + mode.error().text());
      return mode.error();
    }
    return {};
  }
  // The mode goes last: until every key is written the desktop keeps its old proxy, rather than
  // one that points half at us.
  const std::string port = std::to_string(httpPort);
  const std::vector<std::vector<std::string>> writes = {
      {"set", "org.gnome.system.proxy.http", "host", kLoopback},
      {"set", "org.gnome.system.proxy.http", "port", port},
      {"set", "org.gnome.system.proxy.https", "host", kLoopback},
      {"set", "org.gnome.system.proxy.https", "port", port},
      {"set", "org.gnome.system.proxy.socks", "host", kLoopback},
      {"set", "org.gnome.system.proxy.socks", "port", std::to_string(base::kSocksPort)},
      {"set", "org.gnome.system.proxy", "ignore-hosts", proxyIgnoreHosts(bypass)},
      {"set", "org.gnome.system.proxy", "mode", "manual"},
  };
  for (const auto& args : writes)
    if (auto w = runGsettings(args); !w.ok()) return w.error();
  return {};
}

void switchSystemProxyOff() {
  (void)setSystemProxy(false, base::kHttpProxyPort, true);  // a hung switch-off alerts inside
}

void switchSystemProxyOn(bool bypass) {
  auto on = setSystemProxy(true, base::kHttpProxyPort, bypass);
  if (on.ok()) return;
  // Callers hold the proxy lock; a slow notifier must not keep it.
  base::startTask(
      [text = "Системный прокси не включён: " + on.error().text()] { alertNative("TOLVO-VPN", text); });
}

bool gnomeProxyIsManual() {
  if (base::lookPath("gsettings").empty()) return false;
  auto r = runGsettings({"get", "org.gnome.system.proxy", "mode"});
  return r.ok() && r->find("manual") != std::string::npos;
}

}  // namespace tolvo::host
