// The client's built-in probe hosts on loopback, for a real client binary that filters its links:
// one HTTPS server of the test CA answers for all of them, the stand-in core sends their names there,
// and the CA is mounted into the system's trust roots, so the client needs no setting of the tests.
// The mount is seen only inside the test's own mount namespace (HOSTNS tests).
#pragma once

#include <memory>
#include <string>

#include "kit/test_server.h"
#include "kit/tls_certs.h"

namespace tolvo::testkit {

// Bind-mounts the system's roots plus ca over the system's bundle; workDir keeps the new bundle.
bool trustInThisNamespace(const TestCA& ca, const std::string& workDir);

class ProbeHosts {
 public:
  explicit ProbeHosts(const TestCA& ca);
  // The stand-in core's "targets": each probe host's :443 to this server.
  std::string targets() const;
  // Page loads of the web probe ("/").
  int pageLoads() { return server_->count("/"); }

 private:
  std::unique_ptr<TestServer> server_;
};

}  // namespace tolvo::testkit
