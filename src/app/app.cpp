/*
 * Implements App's status accessors, the saving of the state with recovery of an unwritable
 * settings folder, shortening of error texts for the status line, and new subscription ids.
 * saveErr and recoverWritableDisk write status directly and expect mu held, while setStatus and
 * currentStatus take mu themselves.
 */
#include "app/app.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/sealed_state.h"
#include "base/files.h"
#include "base/text.h"

namespace tolvo::app {

void App::setStatus(std::string text) {
  std::lock_guard lock(mu);
  status = std::move(text);
}

std::string App::currentStatus() {
  std::lock_guard lock(mu);
  return status;
}

base::Status App::saveErr() {
  // With the disk marked unwritable, an empty subscription list refuses the save. Otherwise the
  // old files are moved aside before the encrypted state is written.
  if (!diskWritable.load()) {
    if (state.Subs.empty()) return base::Error("настройки заблокированы");
    if (auto st = recoverWritableDisk("подписка"); !st) {
      status = "Не удалось сохранить подписку: " + shortErr(st.error());
      return st;
    }
  }
  if (auto st = saveStateEncrypted(dir, state); !st) {
    status = "Не удалось сохранить настройки: " + shortErr(st.error());
    return st;
  }
  return {};
}

base::Status App::recoverWritableDisk(const std::string& reason) {
  if (dir.empty()) return base::Error("нет каталога настроек");
  const std::string stamp = std::to_string(clock->unixMs() / 1000);
  // Each existing file is renamed with ".broken.<seconds>", and a missing one is skipped. The
  // first failed rename returns at once and leaves diskWritable false.
  for (const char* name : {"state.json.enc", "state.json", "state.key"}) {
    const std::string path = base::joinPath(dir, name);
    if (!base::pathExists(path)) continue;
    if (std::rename(path.c_str(), (path + ".broken." + stamp).c_str()) != 0)
      return base::Error::wrap(std::string("backup ") + name, base::Error(std::strerror(errno)));
  }
  diskWritable = true;
  if (!base::trim(reason).empty()) status = "Восстановил сохранение (" + reason + ")";
  return {};
}

std::string shortErr(const base::Error& err) {
  std::string text = err.text();
  auto lf = text.find('\n');
  // Requiring lf >= 1 keeps a text that starts with a newline from shrinking to nothing. For
  // example, "timeout\ndetails" gives "timeout".
  if (lf != std::string::npos && lf >= 1) return text.substr(0, lf);
  if (text.size() <= 80) return text;
  // Cut on a character boundary: a split letter would reach the window as U+FFFD.
  return base::utf8Prefix(text, 80) + "…";
}

std::string newID() {
  // An identity in the form of a Unix time, read in nanoseconds, which the clock seam does not give.
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // For example, tv_sec 2 and tv_nsec 5 give "2000000005".
  return std::to_string(static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec);
}

}  // namespace tolvo::app
