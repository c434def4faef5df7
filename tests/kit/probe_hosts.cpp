#include "kit/probe_hosts.h"

#include <sys/mount.h>

#include "base/files.h"

namespace tolvo::testkit {
namespace {

constexpr const char* kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kProbeHosts[] = {"web.telegram.org", "cp.cloudflare.com", "www.gstatic.com"};

}  // namespace

bool trustInThisNamespace(const TestCA& ca, const std::string& workDir) {
  auto roots = base::readFile(kSystemRoots);
  if (!roots.ok()) return false;
  const std::string bundle = workDir + "/roots.pem";
  if (!base::writeFileAtomic(bundle, *roots + "\n" + ca.certPem(), 0644).ok()) return false;
  return ::mount(bundle.c_str(), kSystemRoots, nullptr, MS_BIND, nullptr) == 0;
}

ProbeHosts::ProbeHosts(const TestCA& ca) {
  CertOptions names;
  for (const char* h : kProbeHosts) names.sans.push_back(std::string("DNS:") + h);
  server_ = std::make_unique<TestServer>(ca.issue(names));
  server_->http().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  server_->http().Get("/generate_204", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  server_->start();
}

std::string ProbeHosts::targets() const {
  std::string out;
  for (const char* h : kProbeHosts) out += std::string(h) + ":443 " + server_->loopback() + "\n";
  return out;
}

}  // namespace tolvo::testkit
