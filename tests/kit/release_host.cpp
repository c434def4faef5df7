/*
 * Serves test-built downloads over HTTPS with certificates of the test CA. ReleaseHost writes the
 * archive, reads the file back as the served bytes and hashes them for digests(); the release path
 * redirects to the objects host, which alone answers with the zip. UpdateHost answers from a
 * manifest and a file table that the test changes at any time, guarded by a mutex because the
 * handlers run on the server's threads. standInCoreArchive supplies the entries ReleaseHost
 * usually serves.
 */
#include "kit/release_host.h"

#include <fstream>
#include <sstream>

#include "base/crypto.h"

namespace tolvo::testkit {

ReleaseHost::ReleaseHost(const TestCA& ca, const std::vector<ZipEntry>& archive, const std::string& workDir)
    : server_(ca.issue({.sans = {std::string("DNS:") + kHost, std::string("DNS:") + kObjectsHost}})) {
  std::string path = workDir + "/release.zip";
  writeZip(path, archive);
  // Reading the written file back makes the served bytes and the digest exactly what writeZip
  // produced.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  zip_ = ss.str();
  sha_ = base::sha256Hex(zip_);
  server_.http().Get(releasePath(), [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(std::string("https://") + kObjectsHost + objectPath());
  });
  server_.http().Get(objectPath(), [this](const httplib::Request& req, httplib::Response& res) {
    // A request reaching this path under any other Host, such as the release host, gets 421
    // Misdirected Request instead of the archive.
    if (req.get_header_value("Host") != kObjectsHost) {
      res.status = 421;
      return;
    }
    res.set_content(zip_, "application/zip");
  });
  server_.start();
}

std::map<std::string, std::string> ReleaseHost::connectMap() const {
  // Both names lead to the same loopback listener; the Host header tells them apart.
  return {{std::string(kHost) + ":443", server_.loopback()},
          {std::string(kObjectsHost) + ":443", server_.loopback()}};
}

namespace {

std::vector<std::string> dnsNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    const bool address = !n.empty() && n.find_first_not_of("0123456789.") == std::string::npos;
    out.push_back((address ? "IP:" : "DNS:") + n);
  }
  return out;
}

}  // namespace

UpdateHost::UpdateHost(const TestCA& ca, const std::vector<std::string>& names, const std::string& bindIP,
                       int port)
    : server_(ca.issue({.sans = dnsNames(names)})) {
  // Until manifest() is called this answers 404 with an empty body.
  server_.http().Get("/app/version.json", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    res.status = status_;
    res.set_content(body_, "application/json");
  });
  // The catch-all serves only paths stored by file() under their exact request path; anything else
  // is 404.
  server_.http().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    auto it = files_.find(req.path);
    if (it == files_.end()) {
      res.status = 404;
      return;
    }
    res.set_content(it->second, "application/octet-stream");
  });
  server_.startAt(bindIP, port);
}

void UpdateHost::manifest(int status, const std::string& body) {
  std::lock_guard lock(mu_);
  status_ = status;
  body_ = body;
}

void UpdateHost::file(const std::string& path, const std::string& data) {
  std::lock_guard lock(mu_);
  files_[path] = data;
}

std::vector<ZipEntry> standInCoreArchive() {
  // 120 KiB of random bytes; geosite.dat reuses its first 4096.
  std::string noise = base::randomBytes(120 * 1024).value();
  return {
      {ZipEntry::File, "xray",
       "#!/bin/sh\n"
       "if [ \"$1\" = version ]; then echo 'Xray 26.7.28 (tolvo stand-in)'; exit 0; fi\n"
       "echo \"stand-in core: unexpected arguments: $*\" >&2; exit 2\n",
       0755},
      {ZipEntry::File, "geoip.dat", noise, 0644},
      {ZipEntry::File, "geosite.dat", noise.substr(0, 4096), 0644},
      {ZipEntry::File, "LICENSE", "stand-in\n", 0644},
  };
}

}  // namespace tolvo::testkit
