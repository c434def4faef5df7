// A temporary HOME for one test: created fresh, set as HOME, removed with everything in it.
#pragma once

#include <sys/types.h>

#include <string>

namespace tolvo::testkit {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& rel) const { return path_ + "/" + rel; }
  // Writes a file (parents created) with the mode given.
  void write(const std::string& rel, const std::string& data, mode_t mode = 0644) const;
  std::string read(const std::string& rel) const;
  bool exists(const std::string& rel) const;
  mode_t mode(const std::string& rel) const;

 private:
  std::string path_;
  std::string oldHome_;
  bool hadHome_ = false;
};

// A folder of fake programs put first on PATH for the life of the object.
class FakeBin {
 public:
  // pattern names the folder in mkdtemp form. The client takes any program whose path holds
  // "tolvo" for its own, so fakes that must read as other programs need a pattern without it.
  explicit FakeBin(const char* pattern = "tolvo-bin-XXXXXX");
  ~FakeBin();
  FakeBin(const FakeBin&) = delete;
  FakeBin& operator=(const FakeBin&) = delete;

  // Adds an executable shell script named name with the given body (after "#!/bin/sh").
  void script(const std::string& name, const std::string& body) const;
  // Takes the host's program name off PATH: every later PATH folder that holds it is replaced by
  // a folder of links to its other entries. A script of that name added here still counts.
  void hide(const std::string& name);
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string oldPath_;
  int shadows_ = 0;
};

}  // namespace tolvo::testkit
