// Built-in endpoints of the service and the digests of the pinned core release. These are the
// defaults of one settings value; tests and alternative builds construct their own.
#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

namespace tolvo::base {

struct ServiceEndpoints {
  std::string domain;                 // the service domain
  std::string wwwHost;                // the service www host
  std::array<std::string, 4> panels;  // panel addresses 1 to 4 (IPv4)
  std::string retiredPanel;           // rewritten to panel address 3 in control origins
  std::vector<std::string> pins;      // "sha256/" + 44 base64 characters each
};

// The service's own hosts and addresses as this build ships them.
const ServiceEndpoints& builtinEndpoints();

// Expected SHA-256 of each release archive of the pinned core, by archive name.
const std::map<std::string, std::string>& builtinArchiveDigests();

}  // namespace tolvo::base
