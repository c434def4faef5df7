// SHA-256, the secure random source and AES-256-GCM, over OpenSSL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace tolvo::base {

std::string sha256(std::string_view data);     // 32 raw bytes
std::string sha256Hex(std::string_view data);  // 64 lower-case hex digits
std::string hexEncode(std::string_view bytes);

// SHA-256 fed piece by piece, for data streamed from a socket or a file.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  std::string hexDigest();  // ends the computation

 private:
  ::evp_md_ctx_st* ctx_;
};

// n bytes from the cryptographically secure random source, or nothing when it fails.
std::optional<std::string> randomBytes(size_t n);

// Ciphertext followed by the 16-byte tag; no associated data.
Result<std::string> aesGcmSeal(std::string_view key32, std::string_view nonce12, std::string_view plain);
Result<std::string> aesGcmOpen(std::string_view key32, std::string_view nonce12, std::string_view sealed);

}  // namespace tolvo::base
