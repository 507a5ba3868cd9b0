// Byte scanning shared by the JSON writer and reader: finding the next byte that needs
// attention in a string (quote, backslash, control byte or non-ASCII byte). Internal to
// the JSON layer; UTF-8 sequences are checked with lib/text.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lib/text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zephlor::json::detail {

inline bool is_special_byte(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }

// Index of the first special byte in [p, p + n), or n when there is none.
inline std::size_t find_special(const char* p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Signed compare: bytes >= 0x80 are negative, so "< 0x20" also catches them.
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                               _mm_cmplt_epi8(v, space));
    int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#else
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    std::uint64_t hit = has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\')) | ((w - ones * 0x20) & ~w & highs) |
                        (w & highs);
    if (hit != 0) {
      for (std::size_t k = i; k < i + 8; ++k) {
        if (is_special_byte(static_cast<unsigned char>(p[k]))) return k;
      }
    }
  }
#endif
  for (; i < n; ++i) {
    if (is_special_byte(static_cast<unsigned char>(p[i]))) return i;
  }
  return n;
}

}  // namespace zephlor::json::detail
