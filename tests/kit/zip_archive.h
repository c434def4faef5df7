// Zip and gzip-compressed tar archives written at test time (libarchive).
#pragma once

#include <string>
#include <vector>

namespace tolvo::testkit {

struct ZipEntry {
  enum Kind { File, Dir, Symlink } kind = File;
  std::string name;
  std::string data;  // a file's bytes, or a link's target
  unsigned mode = 0644;
};

void writeZip(const std::string& path, const std::vector<ZipEntry>& entries);
void writeTarGz(const std::string& path, const std::vector<ZipEntry>& entries);

}  // namespace tolvo::testkit
