// Certificates made at test time: a test CA with leaves, and self-signed leaves, each with the
// SPKI pin the client is expected to compute for it.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

namespace tolvo::testkit {

struct TlsIdentity {
  std::string certPem;
  std::string keyPem;
  std::string certDer;
  std::string pin;  // "sha256/" + base64 of the SHA-256 of the SubjectPublicKeyInfo
};

// Loads the identity's certificate and key into a server context; false when either fails.
bool useIdentity(SSL_CTX& ctx, const TlsIdentity& tls);

struct CertOptions {
  std::vector<std::string> sans;  // "DNS:name" or "IP:address"
  std::string commonName = "tolvo test";
  bool expired = false;
};

// A self-signed leaf: no chain anyone trusts.
TlsIdentity selfSignedLeaf(const CertOptions& opts);
// A self-signed leaf of the stand-in service's own key, the same in every run: test builds of
// the client carry its pin among the built-in ones.
TlsIdentity standInServiceLeaf(const CertOptions& opts);

class TestCA {
 public:
  TestCA();
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  TlsIdentity issue(const CertOptions& opts) const;
  const std::string& certPem() const { return certPem_; }

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string certPem_;
};

}  // namespace tolvo::testkit
