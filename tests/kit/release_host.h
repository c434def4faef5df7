// A loopback release host for the tunnel core: serves a zip built by the test at the release
// path, through a redirect to a second host name as the public site does, over HTTPS with a
// certificate of the test CA. Its archive digest is what the client is given as built in.
#pragma once

#include <map>
#include <mutex>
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

// A loopback update origin of the client: the manifest at /app/version.json and the builds under
// /app/, over HTTPS with a certificate of the test CA for the names given (an address is named as
// one). Listens on loopback at a free port, or where bindIP and port say.
class UpdateHost {
 public:
  UpdateHost(const TestCA& ca, const std::vector<std::string>& names, const std::string& bindIP = "127.0.0.1",
             int port = 0);
  // What /app/version.json answers from now on.
  void manifest(int status, const std::string& body);
  // Serves data at path from now on.
  void file(const std::string& path, const std::string& data);
  std::string loopback() const { return server_.loopback(); }
  int count(const std::string& path) { return server_.count(path); }

 private:
  TestServer server_;
  std::mutex mu_;
  int status_ = 404;
  std::string body_;
  std::map<std::string, std::string> files_;
};

// The stand-in core's archive: an executable "xray" that answers "version", data files beside it
// (incompressible, so that the archive has the size of a real build).
std::vector<ZipEntry> standInCoreArchive();

}  // namespace tolvo::testkit
