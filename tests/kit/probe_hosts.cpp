#include "kit/probe_hosts.h"

#include <set>

#include "app/engine_settings.h"

namespace tolvo::testkit {
namespace {

std::set<std::string> probeHostNames() {
  const app::ProbeTargets t;
  std::vector<std::string> urls = t.smokeURLs;
  urls.insert(urls.end(), t.healthURLs.begin(), t.healthURLs.end());
  urls.push_back(t.webProbeURL);
  std::set<std::string> hosts;
  for (const auto& u : urls) {
    const size_t from = u.find("://") + 3;
    hosts.insert(u.substr(from, u.find('/', from) - from));
  }
  return hosts;
}

}  // namespace

ClientProbeHosts::ClientProbeHosts(const std::string& workDir) {
  CertOptions names;
  for (const auto& h : probeHostNames()) names.sans.push_back("DNS:" + h);
  server_ = std::make_unique<TestServer>(ca_.issue(names));
  server_->http().Get(
      "/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  server_->http().Get("/generate_204",
                      [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  server_->start();
  // The test CA alone: nothing outside the namespace can be reached anyway, and each handshake reads
  // the whole bundle, which under a sanitizer on a loaded machine takes seconds for the system's roots
  // and pushes a live server's probe past its time-out.
  roots_.emplace(workDir + "/probe-roots.pem", ca_.certPem());
}

std::string ClientProbeHosts::coreTargets() const {
  std::string lines;
  for (const auto& h : probeHostNames()) lines += h + ":443 " + server_->loopback() + "\n";
  return lines;
}

}  // namespace tolvo::testkit
