// SHA-256, the secure random source and AES-256-GCM, over OpenSSL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvo::base {

std::string sha256(std::string_view data);     // 32 raw bytes
std::string sha256Hex(std::string_view data);  // 64 lower-case hex digits
std::string hexEncode(std::string_view bytes);

// n bytes from the cryptographically secure random source, or nothing when it fails.
std::optional<std::string> randomBytes(size_t n);

// Ciphertext followed by the 16-byte tag; no associated data.
Result<std::string> aesGcmSeal(std::string_view key32, std::string_view nonce12, std::string_view plain);
Result<std::string> aesGcmOpen(std::string_view key32, std::string_view nonce12, std::string_view sealed);

}  // namespace tolvo::base
