// A loopback copy of the probe hosts built into the client (its web page and its 204 checks) over
// HTTPS of a test CA, which is bind-mounted over the system's trust roots as their only
// certificate. Only for tests in a mount namespace of their own (kit/hostns-run): the mount reaches
// no one else there.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kit/test_server.h"
#include "kit/tls_certs.h"
#include "kit/trust_roots.h"

namespace tolvo::testkit {

class ClientProbeHosts {
 public:
  // workDir receives the combined roots bundle. A test failure when the mount fails.
  explicit ClientProbeHosts(const std::string& workDir);
  ClientProbeHosts(const ClientProbeHosts&) = delete;
  ClientProbeHosts& operator=(const ClientProbeHosts&) = delete;

  // Lines for the stand-in core's "targets" file: every probe host on port 443 leads here.
  std::string coreTargets() const;
  TestServer& server() { return *server_; }
  // The only CA the system trusts now, for other loopback hosts a test serves to the client.
  const TestCA& ca() const { return ca_; }
  int count(const std::string& path) { return server_->count(path); }

 private:
  TestCA ca_;
  std::unique_ptr<TestServer> server_;
  std::optional<SoleTrustRoots> roots_;
};

}  // namespace tolvo::testkit
