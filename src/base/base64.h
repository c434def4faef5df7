// Base64 in the standard and URL-safe alphabets, padded and unpadded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvo::base {

enum class B64 { Std, RawStd, Url, RawUrl };

std::string base64Encode(std::string_view data, B64 variant = B64::Std);
// Strict decoding: the alphabet and padding of the variant, CR and LF skipped; nothing on error.
std::optional<std::string> base64Decode(std::string_view text, B64 variant = B64::Std);

}  // namespace tolvo::base
