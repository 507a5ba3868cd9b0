// Text rules shared by every module: UTF-8 checking, the one lossy conversion (each
// invalid sequence becomes one U+FFFD, the maximal invalid prefix of a would-be
// character counting as one sequence), Unicode White_Space and the line-break check
// of header values.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zephlor {

// What stands at the start of a byte run: a well-formed character of `length` bytes,
// or an invalid sequence of `length` bytes (the part to replace with one U+FFFD);
// `cut_short` says the invalid sequence is a character that the end of the run cut off.
struct Utf8Step {
  std::size_t length = 1;
  bool valid = true;
  bool cut_short = false;
};

// The step at p[0], reading at most n (>= 1) bytes. Overlong forms, surrogates and values
// above U+10FFFF are invalid.
inline Utf8Step utf8_step(const unsigned char* p, std::size_t n) {
  const unsigned char lead = p[0];
  if (lead < 0x80) return {1, true, false};
  std::size_t need = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (k >= n) return {k, false, true};
    const unsigned char c = p[k];
    if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) return {k, false, false};
  }
  return {need + 1, true, false};
}

// Length of the well-formed sequence at p[0] within n bytes, or 0 when it is invalid.
inline std::size_t utf8_sequence_length(const unsigned char* p, std::size_t n) {
  const Utf8Step step = utf8_step(p, n);
  return step.valid ? step.length : 0;
}

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Where the first invalid sequence starts and, unless the text ends inside it, how many
// bytes it covers.
struct Utf8Fault {
  std::size_t index = 0;
  std::optional<std::size_t> length;  // none: a character cut off by the end of the text
};
std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes);

// Bytes as text, each invalid UTF-8 sequence replaced with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The character at `pos` and its length in bytes; an invalid sequence reads as U+FFFD.
struct CodePoint {
  char32_t value = 0;
  std::size_t length = 1;
};
CodePoint code_point_at(std::string_view text, std::size_t pos);

// Unicode White_Space: tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and the ideographic space U+3000.
bool is_white_space(char32_t c);

// `text` without White_Space at both ends.
std::string_view trim_whitespace(std::string_view text);

// True when `text` holds nothing but White_Space.
inline bool is_blank(std::string_view text) { return trim_whitespace(text).empty(); }

// True when `text` holds a carriage return or a line feed (not allowed in header values).
inline bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace zephlor
