#include "host/autostart.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "base/files.h"
#include "base/text.h"

namespace tolvo::host {
namespace {

constexpr const char* kEntryName = "tolvo-vpn.desktop";
constexpr size_t kMaxRecordedPath = 64 * 1024;

// Characters the desktop-entry Exec rules reserve; an argument holding one is quoted.
bool needsQuoting(char c) {
  static constexpr std::string_view kReserved = " \"'\\><~|&;$*?#()`";
  return kReserved.find(c) != std::string_view::npos;
}

bool isControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

bool isExistingFile(const std::string& path) {
  struct stat sb {};
  return ::stat(path.c_str(), &sb) == 0 && !S_ISDIR(sb.st_mode);
}

}  // namespace

std::string homeFolder() {
  return envValue("HOME");
}

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string executableOfLink(const std::string& exeLink) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(exeLink.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  std::string path(buf, static_cast<size_t>(n));
  // The kernel marks a replaced executable; the path itself is still the one to launch.
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() &&
      path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
    path.resize(path.size() - deleted.size());
  return path;
}

std::string runningExecutable() {
  return executableOfLink("/proc/self/exe");
}

std::string autostartDesktopPath(const std::string& home) {
  if (home.empty()) return {};
  return base::joinPath(base::joinPath(base::joinPath(home, ".config"), "autostart"), kEntryName);
}

std::string resolveLaunchPath(const std::string& appDir, const std::string& appImage,
                              const std::string& executable) {
  if (std::string p = base::trim(appImage); !p.empty()) return p;
  if (auto recorded = base::readFile(base::joinPath(appDir, "appimage_path"), kMaxRecordedPath)) {
    std::string p = base::trim(*recorded);
    if (!p.empty() && isExistingFile(p)) return p;
  }
  if (executable.empty()) return {};
  if (char* real = ::realpath(executable.c_str(), nullptr)) {
    std::string p = real;
    std::free(real);
    return p;
  }
  return executable;
}

base::Result<std::string> autostartExecValue(const std::string& launchPath) {
  bool quote = false;
  for (char c : launchPath) {
    if (isControl(c)) return base::Error("путь к приложению содержит управляющий символ");
    quote = quote || needsQuoting(c);
  }
  std::string arg;
  if (quote) {
    arg = "\"";
    for (char c : launchPath) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') arg += '\\';
      arg += c;
    }
    arg += '"';
  } else {
    arg = launchPath;
  }
  // The entry's string escaping doubles backslashes; field-code escaping doubles "%".
  std::string out;
  for (char c : arg) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '%')
      out += "%%";
    else
      out += c;
  }
  return out;
}

std::string autostartEntryText(const std::string& execValue) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=TOLVO-VPN\n"
         "Comment=TOLVO-VPN desktop\n"
         "Exec=" +
         execValue +
         "\n"
         "Icon=network-vpn\n"
         "Terminal=false\n"
         "Categories=Network;\n"
         "X-GNOME-Autostart-enabled=true\n";
}

base::Status setAutostart(bool on, const std::string& appDir, const std::string& home) {
  const std::string path = autostartDesktopPath(home);
  if (path.empty()) return base::Error("нет домашнего каталога");
  if (!on) {
    ::unlink(path.c_str());
    return {};
  }
  const std::string launch = resolveLaunchPath(appDir);
  if (launch.empty()) return base::Error("не удалось определить путь к приложению");
  auto exec = autostartExecValue(launch);
  if (!exec) return exec.error();
  // An existing folder keeps the mode its owner gave it.
  const std::string dir = base::dirName(path);
  // A folder that could not be made fails the write below with its own error.
  if (!base::pathExists(dir)) (void)base::ensureDir(dir, 0755);
  // Written through a fresh name and a rename, so a link planted at the entry's name is replaced,
  // never followed.
  return base::writeFileAtomic(path, autostartEntryText(*exec), 0644);
}

bool autostartEnabled(const std::string& home) {
  const std::string path = autostartDesktopPath(home);
  return !path.empty() && base::pathExists(path);
}

}  // namespace tolvo::host
