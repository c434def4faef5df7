/*
 * Wraps OpenSSL's EVP interface for one-shot and streamed SHA-256, hex encoding, secure random
 * bytes and AES-256-GCM. The sealed form is the ciphertext followed by a 16-byte tag: aesGcmSeal
 * sizes its output as the plaintext plus 16 and writes the tag into the last 16 bytes, while
 * aesGcmOpen splits those bytes off again and lets the final decrypt step check them. Sha256 owns
 * one EVP_MD_CTX from construction to destruction; hexDigest finalizes it.
 */
#include "base/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace tolvo::base {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* u8(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string hexEncode(std::string_view bytes) {
  // The high nibble comes first: byte 0xA7 gives "a7".
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  return hexEncode(sha256(data));
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
}
Sha256::~Sha256() {
  EVP_MD_CTX_free(ctx_);
}
void Sha256::update(std::string_view data) {
  EVP_DigestUpdate(ctx_, data.data(), data.size());
}
std::string Sha256::hexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  // Finalizing ends the context's computation; further updates are not part of this digest.
  EVP_DigestFinal_ex(ctx_, md, &len);
  return hexEncode(std::string_view(reinterpret_cast<char*>(md), len));
}

std::optional<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  // Zero bytes give an empty string without calling RAND_bytes.
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return std::nullopt;
  return out;
}

Result<std::string> aesGcmSeal(std::string_view key, std::string_view nonce, std::string_view plain) {
  // Only a 32-byte key and a 12-byte nonce are accepted, before any OpenSSL call.
  if (key.size() != 32 || nonce.size() != 12) return Error("aes-gcm: неверный ключ");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // GCM adds no padding, so the ciphertext is as long as the plaintext: 5 bytes of plaintext seal
  // to 21 bytes.
  std::string out(plain.size() + 16, '\0');
  int len = 0, fin = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u8(key), u8(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o, &len, u8(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, o + plain.size()) != 1)
    return Error("aes-gcm: шифрование не удалось");
  return out;
}

Result<std::string> aesGcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed) {
  if (key.size() != 32 || nonce.size() != 12) return Error("aes-gcm: неверный ключ");
  // Input shorter than a tag fails with the same text as a failed tag check.
  if (sealed.size() < 16) return Error("cipher: message authentication failed");
  size_t n = sealed.size() - 16;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(n, '\0');
  // The last 16 bytes are the tag; the n bytes before them are the ciphertext.
  std::string tag(sealed.substr(n));
  int len = 0, fin = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u8(key), u8(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), o, &len, u8(sealed), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), o + len, &fin) != 1)
    return Error("cipher: message authentication failed");
  return out;
}

}  // namespace tolvo::base
