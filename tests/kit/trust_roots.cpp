/*
 * Writes the given PEM to a file and bind-mounts it over the system CA bundle path, undoing the
 * mount when the object ends.
 */
#include "kit/trust_roots.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/files.h"

namespace tolvo::testkit {
namespace {

constexpr const char* kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";

}  // namespace

SoleTrustRoots::SoleTrustRoots(const std::string& path, const std::string& pem) {
  if (auto st = base::writeFileAtomic(path, pem, 0644); !st)
    throw std::runtime_error("trust roots: " + st.error().text());
  // Binding a file needs the target file to exist and the right to mount.
  if (::mount(path.c_str(), kSystemRoots, nullptr, MS_BIND, nullptr) != 0)
    throw std::runtime_error(std::string("trust roots: cannot bind over the system's: ") +
                             std::strerror(errno));
}

// MNT_DETACH unmounts lazily, so files still open do not block it.
SoleTrustRoots::~SoleTrustRoots() {
  ::umount2(kSystemRoots, MNT_DETACH);
}

}  // namespace tolvo::testkit
