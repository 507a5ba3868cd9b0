/*
 * Checks, repairs and trims UTF-8 text. The forward scans jump over ASCII, let utf8_step judge
 * what stands at the index and advance by its length, which is at least 1 even for a bad sequence,
 * so each loop ends. The lossy conversion resumes at the fault the check found, so well-formed
 * text needs one scan and one copy. Trimming returns a view into the caller's bytes, which must
 * outlive it.
 */
#include "lib/text.hpp"

#include <cstdint>
#include <cstring>

namespace zephlor {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Index of the first byte >= 0x80 at or after `i`, eight bytes at a time.
std::size_t skip_ascii(const unsigned char* p, std::size_t n, std::size_t i) {
  // The mask tests the top bit of eight bytes at once, so byte order does not matter; the byte
  // loop below then finds the exact position or handles the last few bytes.
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if ((w & 0x8080808080808080ULL) != 0) break;
    i += 8;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

// Does no checking, so `length` must come from a valid step at p. The bytes E2 82 AC give 0x2000 |
// 0x80 | 0x2C = U+20AC.
char32_t decode(const unsigned char* p, std::size_t length) {
  switch (length) {
    case 1: return p[0];
    case 2: return (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3: return (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    default:
      return (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
             (p[3] & 0x3F);
  }
}

// Start of the character that ends at `end` (> begin): up to three continuation bytes back.
std::size_t last_character_start(const unsigned char* p, std::size_t begin, std::size_t end) {
  std::size_t k = end - 1;
  while (k > begin && end - k < 4 && (p[k] & 0xC0) == 0x80) --k;
  return k;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) { return !first_utf8_fault(bytes).has_value(); }

std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes) {
  const unsigned char* p = bytes_of(bytes);
  const std::size_t n = bytes.size();
  for (std::size_t i = skip_ascii(p, n, 0); i < n; i = skip_ascii(p, n, i)) {
    const Utf8Step step = utf8_step(p + i, n - i);
    if (!step.valid) {
      return Utf8Fault{i, step.cut_short ? std::nullopt : std::optional<std::size_t>(step.length)};
    }
    i += step.length;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
  std::optional<Utf8Fault> fault = first_utf8_fault(bytes);
  if (!fault) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  const unsigned char* p = bytes_of(bytes);
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = fault->index; i < bytes.size(); i = skip_ascii(p, bytes.size(), i)) {
    const Utf8Step step = utf8_step(p + i, bytes.size() - i);
    if (!step.valid) {
      // Good stretches are copied in one append: for "a", FF, "b" the fault at 1 copies "a", adds
      // U+FFFD and sets `run` to 2; the append after the loop adds "b".
      out.append(bytes.substr(run, i - run));
      out.append(kReplacement);
      run = i + step.length;
    }
    i += step.length;
  }
  out.append(bytes.substr(run));
  return out;
}

CodePoint code_point_at(std::string_view text, std::size_t pos) {
  // `pos` must be less than text.size(), since utf8_step reads the first byte unconditionally.
  const unsigned char* p = bytes_of(text) + pos;
  const Utf8Step step = utf8_step(p, text.size() - pos);
  return {step.valid ? decode(p, step.length) : U'\uFFFD', step.length};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_whitespace(std::string_view text) {
  // Most texts start and end with a visible ASCII character.
  const auto visible_ascii = [](char c) {
    return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F;
  };
  if (text.empty() || (visible_ascii(text.front()) && visible_ascii(text.back()))) return text;
  const unsigned char* p = bytes_of(text);
  std::size_t start = 0;
  while (start < text.size()) {
    const Utf8Step step = utf8_step(p + start, text.size() - start);
    if (!step.valid || !is_white_space(decode(p + start, step.length))) break;
    start += step.length;
  }
  std::size_t end = text.size();
  while (end > start) {
    const std::size_t k = last_character_start(p, start, end);
    const Utf8Step step = utf8_step(p + k, end - k);
    // The step must fill all of [k, end): for "A" followed by a stray 80 byte, k lands on "A",
    // whose length is 1 and not 2, so trimming stops and the bad byte stays.
    if (!step.valid || step.length != end - k || !is_white_space(decode(p + k, step.length))) break;
    end = k;
  }
  return text.substr(start, end - start);
}

}  // namespace zephlor
