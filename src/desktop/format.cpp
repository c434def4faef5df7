/*
 * Builds the byte-count and session-timer texts with locale-free number formatting.
 */
#include "desktop/format.h"

#include <charconv>

namespace tolvo::desktop {
namespace {

// to_chars ignores the locale, so a Russian one cannot turn "1.5" into "1,5".
std::string fixed(double v, int decimals) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  return std::string(buf, r.ptr);
}

std::string twoDigits(int64_t v) {
  std::string s = std::to_string(v);
  // Pads to two digits only, so hours of 100 or more keep all their digits.
  return s.size() < 2 ? "0" + s : s;
}

}  // namespace

std::string humanBytes(int64_t n) {
  if (n < 0) n = 0;
  // The thresholds are powers of 1024; for example, 1536 gives "1.5 КБ", and gigabytes get two
  // decimals.
  if (n < 1024) return std::to_string(n) + " Б";
  if (n < 1048576) return fixed(n / 1024.0, 1) + " КБ";
  if (n < 1073741824) return fixed(n / 1048576.0, 1) + " МБ";
  return fixed(n / 1073741824.0, 2) + " ГБ";
}

std::string formatSessionTimer(int64_t startMs, base::Clock& clock) {
  if (startMs <= 0) return "00:00:00";
  // Integer division truncates, so 59999 ms counts as 59 s. A clock behind startMs is clamped to
  // zero.
  int64_t secs = (clock.unixMs() - startMs) / 1000;
  if (secs < 0) secs = 0;
  return twoDigits(secs / 3600) + ":" + twoDigits(secs / 60 % 60) + ":" + twoDigits(secs % 60);
}

}  // namespace tolvo::desktop
