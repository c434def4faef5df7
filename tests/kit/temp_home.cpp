/*
 * Gives a test its own HOME and its own folder of fake programs, each made with mkdtemp under the
 * system temp folder and removed with everything in it when the object ends. Both types change
 * process-wide environment variables in the constructor and put back the saved value in the
 * destructor, so objects nested on one variable must end in reverse order of creation. TempHome's
 * file helpers resolve every relative path under its folder. FakeBin's folder goes first on PATH;
 * hide rewrites PATH again and keeps its shadow folders inside that same folder.
 */
#include "kit/temp_home.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tolvo::testkit {
namespace fs = std::filesystem;

namespace {
// mkdtemp rewrites the trailing XXXXXX of tmpl in place through data(); a pattern that does not
// end in six X's makes it fail, and this throws.
std::string makeTemp(const char* pattern) {
  std::string tmpl = (fs::temp_directory_path() / pattern).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}
}  // namespace

TempHome::TempHome() : path_(makeTemp("tolvo-home-XXXXXX")) {
  if (const char* h = std::getenv("HOME")) {
    hadHome_ = true;
    oldHome_ = h;
  }
  ::setenv("HOME", path_.c_str(), 1);
}

TempHome::~TempHome() {
  if (hadHome_)
    ::setenv("HOME", oldHome_.c_str(), 1);
  else
    ::unsetenv("HOME");
  // Errors go into ec so the destructor never throws; owner rights are added back first so a test
  // that took write or search rights off the folder does not stop remove_all.
  std::error_code ec;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void TempHome::write(const std::string& rel, const std::string& data, mode_t mode) const {
  fs::path p = fs::path(path_) / rel;
  fs::create_directories(p.parent_path());
  // trunc drops earlier contents, and the chmod after the write sets the given mode exactly, with
  // no umask applied.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  ::chmod(p.c_str(), mode);
}

std::string TempHome::read(const std::string& rel) const {
  std::ifstream in(fs::path(path_) / rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool TempHome::exists(const std::string& rel) const {
  return fs::exists(fs::path(path_) / rel);
}

mode_t TempHome::mode(const std::string& rel) const {
  struct stat sb {};
  // lstat reports a link's own mode, not its target's; a missing path gives 0. The 07777 mask
  // drops the file type, so a plain 0644 file reads back as 0644.
  if (::lstat((path_ + "/" + rel).c_str(), &sb) != 0) return 0;
  return sb.st_mode & 07777;
}

FakeBin::FakeBin(const char* pattern) : dir_(makeTemp(pattern)) {
  if (const char* p = std::getenv("PATH")) oldPath_ = p;
  // With dir /tmp/tolvo-bin-ab12 and PATH "/usr/bin", PATH becomes "/tmp/tolvo-bin-ab12:/usr/bin";
  // with no PATH it is the folder alone.
  std::string path = dir_ + (oldPath_.empty() ? "" : ":" + oldPath_);
  ::setenv("PATH", path.c_str(), 1);
}

FakeBin::~FakeBin() {
  ::setenv("PATH", oldPath_.c_str(), 1);
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void FakeBin::script(const std::string& name, const std::string& body) const {
  std::string p = dir_ + "/" + name;
  std::ofstream(p, std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
  ::chmod(p.c_str(), 0755);
}

// Works on PATH as it is now, so changes made since construction are kept. Hiding "curl" with PATH
// "/f:/usr/bin" and /usr/bin/curl present gives PATH "/f:/f/.shadow-0", where .shadow-0 links to
// every other entry of /usr/bin. Empty entries are dropped.
void FakeBin::hide(const std::string& name) {
  const char* cur = std::getenv("PATH");
  std::stringstream in(cur ? cur : "");
  std::string folder, path;
  while (std::getline(in, folder, ':')) {
    std::error_code ec;
    if (folder != dir_ && !folder.empty() && fs::exists(fs::path(folder) / name, ec)) {
      // shadows_ keeps counting across calls, so each shadow folder gets a new name.
      const fs::path shadow = fs::path(dir_) / (".shadow-" + std::to_string(shadows_++));
      fs::create_directories(shadow);
      for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.path().filename() != name) fs::create_symlink(e.path(), shadow / e.path().filename(), ec);
      folder = shadow.string();
    }
    path += (path.empty() ? "" : ":") + folder;
  }
  ::setenv("PATH", path.c_str(), 1);
}

}  // namespace tolvo::testkit
