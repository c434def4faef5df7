/*
 * Encodes and decodes base64 in four variants that differ in alphabet (standard or URL-safe) and
 * in whether padding is used. Decoding builds a reverse table for the chosen alphabet, checks
 * length and padding, and then accumulates 6 bits per character, emitting a byte each time 8 bits
 * are available.
 */
#include "base/base64.h"

#include <array>

namespace tolvo::base {
namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool isUrl(B64 v) {
  return v == B64::Url || v == B64::RawUrl;
}
bool isPadded(B64 v) {
  return v == B64::Std || v == B64::Url;
}

}  // namespace

std::string base64Encode(std::string_view data, B64 variant) {
  std::string_view abc = isUrl(variant) ? kUrl : kStd;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                 (static_cast<unsigned char>(data[i + 1]) << 8) | static_cast<unsigned char>(data[i + 2]);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += abc[v & 63];
  }
  // One or two trailing bytes give two or three characters: "M" gives "TQ" and, when padded,
  // "TQ==".
  size_t rest = data.size() - i;
  if (rest) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    if (rest == 2) out += abc[(v >> 6) & 63];
    if (isPadded(variant)) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text, B64 variant) {
  std::string_view abc = isUrl(variant) ? kUrl : kStd;
  std::array<int, 256> rev;
  rev.fill(-1);
  for (size_t k = 0; k < abc.size(); ++k) rev[static_cast<unsigned char>(abc[k])] = static_cast<int>(k);

  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') clean += c;

  size_t pad = 0;
  if (isPadded(variant)) {
    if (clean.size() % 4 != 0) return std::nullopt;
    while (pad < 2 && pad < clean.size() && clean[clean.size() - 1 - pad] == '=') ++pad;
    clean.resize(clean.size() - pad);
  }
  // One leftover character carries only 6 bits, less than a byte, so that length can never be
  // valid.
  if (clean.size() % 4 == 1) return std::nullopt;
  if (isPadded(variant) && pad && (clean.size() + pad) % 4 != 0) return std::nullopt;

  std::string out;
  out.reserve(clean.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : clean) {
    int v = rev[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // The unsigned accumulator may wrap, which is harmless because only the low bits still waiting
    // to be emitted are read.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // The 2 or 4 bits left after the last character are dropped.
  return out;
}

}  // namespace tolvo::base
