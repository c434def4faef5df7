// The one-key code a user pastes: a public key id beginning with "TOLVO-", ":" and a secret.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvo::subscription {

struct OneKeyCode {
  std::string keyID;   // normalised: upper case, "-" for "_", no doubled "-"
  std::string secret;  // trimmed, at least 16 bytes

  // The code as the service takes it: id, ":" and secret.
  std::string wire() const { return keyID + ":" + secret; }
};

// Whether pasted text is to be read as a one-key code rather than a link or URL.
bool looksLikeTolvoOneKey(std::string_view text);
base::Result<OneKeyCode> parseTolvoOneKey(std::string_view text);

}  // namespace tolvo::subscription
