// 64-bit arithmetic on numbers read from outside (files, replies, the core's counters), which stops
// at the type's ends instead of overflowing: a damaged value gives a wrong number, never undefined
// behaviour.
#pragma once

#include <cstdint>
#include <limits>

namespace tolvo::base {

inline int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return sum;
}

inline int64_t saturatingSub(int64_t a, int64_t b) {
  int64_t diff;
  if (__builtin_sub_overflow(a, b, &diff))
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return diff;
}

// |a - b|, at most the largest int64_t.
inline int64_t saturatingDistance(int64_t a, int64_t b) {
  const int64_t d = saturatingSub(a, b);
  if (d >= 0) return d;
  return d == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -d;
}

}  // namespace tolvo::base
