// Character counts and trimming by a chosen class of characters, for note names and
// excerpts (a character is a Unicode scalar value).
#pragma once

#include <cstddef>
#include <string_view>

#include "lib/text.hpp"

namespace zephlor::notes_text {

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

// The byte length of the longest run of whole characters at the start of `text` that
// fits in `max_bytes`.
inline std::size_t prefix_within_bytes(std::string_view text, std::size_t max_bytes) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t next = pos + code_point_at(text, pos).length;
    if (next > max_bytes) break;
    pos = next;
  }
  return pos;
}

}  // namespace zephlor::notes_text
