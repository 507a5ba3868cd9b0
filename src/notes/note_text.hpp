// The character-level rules the note names and excerpts are made of: characters are
// Unicode scalar values, white space is Unicode White_Space.
#pragma once

#include <cstddef>
#include <string_view>

namespace zephlor::notes_text {

struct CodePoint {
  char32_t value = 0;
  std::size_t length = 1;
};

// The character at `pos`; an invalid sequence reads as one U+FFFD of one byte.
inline CodePoint code_point_at(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1};
  std::size_t need = 0;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) need = 1, value = lead & 0x1F;
  else if (lead >= 0xE0 && lead <= 0xEF) need = 2, value = lead & 0x0F;
  else if (lead >= 0xF0 && lead <= 0xF4) need = 3, value = lead & 0x07;
  else return {0xFFFD, 1};
  if (pos + need >= text.size()) return {0xFFFD, 1};
  for (std::size_t k = 1; k <= need; ++k) {
    if ((byte(pos + k) & 0xC0) != 0x80) return {0xFFFD, 1};
    value = (value << 6) | (byte(pos + k) & 0x3F);
  }
  return {value, need + 1};
}

inline bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `text` without the characters that `strip` picks at both ends.
template <class Pred>
std::string_view trim_chars(std::string_view text, Pred strip) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const CodePoint cp = code_point_at(text, pos);
    if (!strip(cp.value)) {
      if (begin == text.size()) begin = pos;
      end = pos + cp.length;
    }
    pos += cp.length;
  }
  return begin == text.size() ? std::string_view() : text.substr(begin, end - begin);
}

inline std::string_view trim_white_space(std::string_view text) { return trim_chars(text, is_white_space); }

// The number of characters in `text`.
inline std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += code_point_at(text, pos).length) ++count;
  return count;
}

// The byte length of the first `limit` characters of `text` (all of it when shorter).
inline std::size_t prefix_bytes(std::string_view text, std::size_t limit) {
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < text.size() && count < limit; ++count) pos += code_point_at(text, pos).length;
  return pos;
}

}  // namespace zephlor::notes_text
