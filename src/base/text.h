// Small text operations on UTF-8 byte strings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvo::base {

// White space here is Unicode's: ASCII's six and the no-break, wide and ideographic spaces, so a
// link pasted with U+00A0 around it is the link.
// Trims white space from both ends.
std::string trim(std::string_view s);
// The same, as a view into s.
std::string_view trimView(std::string_view s);
// Lower-cases every cased letter of the Latin and Cyrillic blocks ("ҐАНОК" -> "ґанок", "Ё" -> "ё",
// "Ő" -> "ő"); other characters and invalid bytes stay as they are.
std::string toLower(std::string_view s);
// Upper-cases every letter Unicode gives a simple upper case ("ключ" -> "КЛЮЧ"); invalid bytes stay.
std::string utf8Upper(std::string_view s);
// Equal ignoring case, in the sense of toLower.
bool iequals(std::string_view a, std::string_view b);
// s begins with prefix ignoring case, in the sense of toLower.
bool istartsWith(std::string_view s, std::string_view prefix);
std::vector<std::string> split(std::string_view s, char sep);
// The words of s between runs of white space, none empty.
std::vector<std::string> splitFields(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// The longest prefix of at most maxBytes bytes that ends on a UTF-8 character boundary.
std::string utf8Prefix(std::string_view s, size_t maxBytes);
// Replaces each invalid UTF-8 sequence with U+FFFD.
std::string utf8Sanitize(std::string_view s);
// Well-formed UTF-8: no stray, cut or overlong sequence, no surrogate, nothing past U+10FFFF.
bool isUtf8(std::string_view s);

}  // namespace tolvo::base
