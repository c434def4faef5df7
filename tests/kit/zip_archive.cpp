#include "kit/zip_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>

namespace tolvo::testkit {

namespace {

void writeArchive(const std::string& path, const std::vector<ZipEntry>& entries, bool tarGz) {
  archive* a = archive_write_new();
  if (tarGz) {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  } else {
    archive_write_set_format_zip(a);
  }
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK)
    throw std::runtime_error(std::string("zip: ") + archive_error_string(a));
  for (const auto& z : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, z.name.c_str());
    archive_entry_set_mtime(e, 1'700'000'000, 0);
    if (z.kind == ZipEntry::Dir) {
      archive_entry_set_filetype(e, AE_IFDIR);
      archive_entry_set_perm(e, 0755);
    } else if (z.kind == ZipEntry::Symlink) {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_perm(e, 0777);
      archive_entry_set_symlink(e, z.data.c_str());
    } else {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, z.mode);
      archive_entry_set_size(e, static_cast<la_int64_t>(z.data.size()));
    }
    if (archive_write_header(a, e) != ARCHIVE_OK)
      throw std::runtime_error(std::string("zip: ") + archive_error_string(a));
    if (z.kind == ZipEntry::File && !z.data.empty()) archive_write_data(a, z.data.data(), z.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace

void writeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  writeArchive(path, entries, false);
}
void writeTarGz(const std::string& path, const std::vector<ZipEntry>& entries) {
  writeArchive(path, entries, true);
}

}  // namespace tolvo::testkit
