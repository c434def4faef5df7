// The system's trust roots, in the test's own mount namespace, replaced by one PEM text for as
// long as the object lives: TLS clients there trust the test's CA and nothing else.
#pragma once

#include <string>

namespace tolvo::testkit {

class SoleTrustRoots {
 public:
  // Writes pem to path and binds it over the system's bundle; throws when it cannot.
  SoleTrustRoots(const std::string& path, const std::string& pem);
  ~SoleTrustRoots();
  SoleTrustRoots(const SoleTrustRoots&) = delete;
  SoleTrustRoots& operator=(const SoleTrustRoots&) = delete;
};

}  // namespace tolvo::testkit
