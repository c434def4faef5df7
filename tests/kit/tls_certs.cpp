/*
 * Builds X.509 certificates in memory with OpenSSL for TLS tests. Small helpers make a P-256 key,
 * an unsigned version-3 certificate with its validity window and subject, and extensions, and turn
 * the results into PEM, DER and an SPKI pin. selfSignedWith and TestCA::issue each set the issuer,
 * add extensions, sign, pack a TlsIdentity and free the key and certificate they worked on. TestCA
 * keeps its own key and certificate in Keys for its whole life so that issue can sign leaves with
 * them. useIdentity reads an identity's PEM text back into a server context.
 */
#include "kit/tls_certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "base/base64.h"
#include "base/crypto.h"

namespace tolvo::testkit {
namespace {

EVP_PKEY* newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("EVP_EC_gen failed");
  return key;
}

// BIO_get_mem_data points into the BIO's own buffer, so the text is copied into out before
// BIO_free.
std::string pemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pemOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase, so the key is written unencrypted.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string derOf(X509* cert) {
  unsigned char* buf = nullptr;
  // With buf null, i2d_X509 allocates the DER buffer itself, which is why it is released with
  // OPENSSL_free.
  int n = i2d_X509(cert, &buf);
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

// Straight from the key, not through the certificate, so it checks the client's own reading.
std::string pinOf(EVP_PKEY* key) {
  unsigned char* buf = nullptr;
  // i2d_PUBKEY gives the DER SubjectPublicKeyInfo; its 32-byte SHA-256 is 44 base64 characters, so
  // a pin is "sha256/" plus 44 characters.
  int n = i2d_PUBKEY(key, &buf);
  std::string spki(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return "sha256/" + base::base64Encode(base::sha256(spki));
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer gives the authority key identifier and the subject gives the subject key hash; for
  // a self-signed certificate both are cert.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("bad extension " + value);
  // X509_add_ext stores a copy, so the local extension is freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* newCert(EVP_PKEY* key, const std::string& cn, bool expired) {
  // Shared by every certificate made in the process: the first gets serial 1001, the next 1002.
  static long serial = 1000;
  X509* cert = X509_new();
  // Version value 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial);
  long day = 24 * 3600;
  // Normal: valid from one day ago to 30 days ahead. Expired: from three days ago to two days ago,
  // already past.
  X509_gmtime_adj(X509_getm_notBefore(cert), expired ? -3 * day : -day);
  X509_gmtime_adj(X509_getm_notAfter(cert), expired ? -2 * day : 30 * day);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                             -1, -1, 0);
  // Still without issuer and signature; the caller adds both.
  return cert;
}

std::string joinSans(const std::vector<std::string>& sans) {
  std::string s;
  for (const auto& x : sans) s += (s.empty() ? "" : ",") + x;
  return s;
}

}  // namespace

// Freed only when the CA object ends, since issue signs with key and names cert as issuer.
struct TestCA::Keys {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~Keys() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

namespace {

// Takes the key.
TlsIdentity selfSignedWith(EVP_PKEY* key, const CertOptions& opts) {
  X509* cert = newCert(key, opts.commonName, opts.expired);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  if (!opts.sans.empty()) addExt(cert, cert, NID_subject_alt_name, joinSans(opts.sans));
  // Ed25519 signs the message itself: no digest is named.
  X509_sign(cert, key, EVP_PKEY_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256());
  // Field order follows the struct: certPem, keyPem, certDer, pin.
  TlsIdentity id{pemOf(cert), pemOf(key), derOf(cert), pinOf(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return id;
}

}  // namespace

TlsIdentity selfSignedLeaf(const CertOptions& opts) {
  return selfSignedWith(newKey(), opts);
}

TlsIdentity standInServiceLeaf(const CertOptions& opts) {
  // A 32-byte SHA-256 output is exactly an Ed25519 private key, so every run derives the same key
  // and the same pin.
  const std::string seed = base::sha256("tolvo stand-in service key");
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  if (!key) throw std::runtime_error("the stand-in service key cannot be made");
  return selfSignedWith(key, opts);
}

// basicConstraints CA:TRUE and keyCertSign let verifiers accept this certificate as an issuer; the
// subject key identifier is what issue's "keyid" authority identifier copies.
TestCA::TestCA() : keys_(std::make_unique<Keys>()) {
  keys_->key = newKey();
  keys_->cert = newCert(keys_->key, "tolvo test CA", false);
  X509_set_issuer_name(keys_->cert, X509_get_subject_name(keys_->cert));
  addExt(keys_->cert, keys_->cert, NID_basic_constraints, "critical,CA:TRUE");
  addExt(keys_->cert, keys_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExt(keys_->cert, keys_->cert, NID_subject_key_identifier, "hash");
  X509_sign(keys_->cert, keys_->key, EVP_sha256());
  // certPem_ is the text a test hands out as its trusted root.
  certPem_ = pemOf(keys_->cert);
}

TestCA::~TestCA() = default;

// Each leaf gets a fresh key, carries the CA's subject as issuer, is marked CA:FALSE for
// serverAuth use, and is signed with the CA's key.
TlsIdentity TestCA::issue(const CertOptions& opts) const {
  EVP_PKEY* key = newKey();
  X509* cert = newCert(key, opts.commonName, opts.expired);
  X509_set_issuer_name(cert, X509_get_subject_name(keys_->cert));
  if (!opts.sans.empty()) addExt(cert, keys_->cert, NID_subject_alt_name, joinSans(opts.sans));
  addExt(cert, keys_->cert, NID_basic_constraints, "CA:FALSE");
  addExt(cert, keys_->cert, NID_authority_key_identifier, "keyid");
  addExt(cert, keys_->cert, NID_ext_key_usage, "serverAuth");
  X509_sign(cert, keys_->key, EVP_sha256());
  TlsIdentity id{pemOf(cert), pemOf(key), derOf(cert), pinOf(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return id;
}

// Evaluation stops at the first failure; the context takes its own references, so the local cert
// and key are freed whatever the result.
bool useIdentity(SSL_CTX& ctx, const TlsIdentity& tls) {
  BIO* cb = BIO_new_mem_buf(tls.certPem.data(), static_cast<int>(tls.certPem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(tls.keyPem.data(), static_cast<int>(tls.keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  bool ok = cert && key && SSL_CTX_use_certificate(&ctx, cert) == 1 && SSL_CTX_use_PrivateKey(&ctx, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace tolvo::testkit
