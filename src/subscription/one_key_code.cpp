/*
 * Recognizes and parses one-key codes written as "ID:secret" or "ID secret". looksLikeTolvoOneKey
 * first rejects known URL schemes. It then accepts text that starts with the "TOLVO-" prefix, or
 * that contains the prefix followed by a colon or a further field. parseTolvoOneKey splits the
 * code, normalizes the ID, and requires the prefix and a secret of at least 16 bytes.
 */
#include "subscription/one_key_code.h"

#include "base/text.h"

namespace tolvo::subscription {
namespace {

constexpr std::string_view kPrefix = "TOLVO-";

// Example: "tolvo__ab-c" becomes "TOLVO--AB-C", and squeezing the repeated dashes gives
// "TOLVO-AB-C".
std::string normalizeKeyID(std::string_view id) {
  std::string out = base::utf8Upper(id);
  for (char& c : out)
    if (c == '_') c = '-';
  std::string squeezed;
  squeezed.reserve(out.size());
  for (char c : out)
    if (c != '-' || squeezed.empty() || squeezed.back() != '-') squeezed += c;
  return squeezed;
}

}  // namespace

bool looksLikeTolvoOneKey(std::string_view text) {
  const std::string t = base::trim(text);
  if (t.empty()) return false;
  const std::string low = base::toLower(t);
  for (std::string_view scheme : {"http://", "https://", "vless://", "hy2://", "hysteria2://",
                                  "tolvo-phantom://", "awg://", "tolvo-awg://"})
    if (low.starts_with(scheme)) return false;
  const std::string up = base::utf8Upper(t);
  if (up.starts_with(kPrefix)) return true;
  const size_t at = up.find(kPrefix);
  if (at == std::string::npos) return false;
  const std::string_view rest = std::string_view(up).substr(at);
  // Example: "key TOLVO-AB secret" leaves "TOLVO-AB SECRET" after the prefix, which has two fields
  // and so counts.
  return rest.find(':') != std::string_view::npos || base::splitFields(rest).size() > 1;
}

base::Result<OneKeyCode> parseTolvoOneKey(std::string_view text) {
  const std::string t = base::trim(text);
  if (t.empty()) return base::Error("пустой ключ");
  std::string id, secret;
  // Only the first colon splits, so the secret may itself contain colons.
  if (const size_t colon = t.find(':'); colon != std::string::npos) {
    id = base::trim(std::string_view(t).substr(0, colon));
    secret = base::trim(std::string_view(t).substr(colon + 1));
  } else {
    auto fields = base::splitFields(t);
    // Fields after the second are ignored.
    if (fields.size() < 2) return base::Error("нужен формат TOLVO-XXXX-…:secret");
    id = fields[0];
    secret = fields[1];
  }
  OneKeyCode code{normalizeKeyID(id), secret};
  if (!code.keyID.starts_with(kPrefix) || code.secret.size() < 16) return base::Error("неверный One-Key");
  return code;
}

}  // namespace tolvo::subscription
