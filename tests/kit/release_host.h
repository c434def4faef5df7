// A loopback release host for the tunnel core: serves a zip built by the test at the release
// path, through a redirect to a second host name as the public site does, over HTTPS with a
// certificate of the test CA. Its archive digest is what the client is given as built in.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "kit/test_server.h"
#include "kit/tls_certs.h"
#include "kit/zip_archive.h"

namespace tolvo::testkit {

class ReleaseHost {
 public:
  static constexpr const char* kHost = "release.test";
  static constexpr const char* kObjectsHost = "objects.release.test";

  ReleaseHost(const TestCA& ca, const std::vector<ZipEntry>& archive, const std::string& workDir);

  std::string base() const { return std::string("https://") + kHost; }
  // The digest table to inject: the served archive under its release name.
  std::map<std::string, std::string> digests() const { return {{"Xray-linux-64.zip", sha_}}; }
  // Connect-map entries for both host names.
  std::map<std::string, std::string> connectMap() const;
  int downloads() { return server_.count(objectPath()); }
  int releaseRequests() { return server_.count(releasePath()); }

  static std::string releasePath() { return "/XTLS/Xray-core/releases/download/v26.7.28/Xray-linux-64.zip"; }
  static std::string objectPath() { return "/objects/Xray-linux-64.zip"; }

 private:
  TestServer server_;
  std::string zip_;
  std::string sha_;
};

// The stand-in core's archive: an executable "xray" that answers "version", data files beside it
// (incompressible, so that the archive has the size of a real build).
std::vector<ZipEntry> standInCoreArchive();

}  // namespace tolvo::testkit
