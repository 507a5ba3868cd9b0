/*
 * Decides whether a text can be a note id and turns a free-form title into a file stem. Titles are
 * repaired step by step: forbidden characters become spaces, white space is joined, the result is
 * cut and trimmed, and empty or reserved results get a substitute. Ids are only tested, never
 * changed. Both paths share one table of forbidden characters, in which "#" is refused for titles
 * but allowed in ids.
 */
#include "notes/note_names.hpp"

#include <array>

#include "notes/note_text.hpp"

namespace zephlor {

namespace {

constexpr std::size_t kMaxIdChars = 84;
constexpr std::size_t kMaxStemChars = 80;

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_forbidden(char32_t c, bool hash_too) {
  switch (c) {
    case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
      return true;
    case '#':
      return hash_too;
    default:
      return is_control(c);
  }
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Only the part before the first full stop counts, in any ASCII letter case: "com1.log" gives
// "COM1" and is reserved, while "console" is not.
bool is_reserved_device_name(std::string_view stem) {
  std::string part(stem.substr(0, stem.find('.')));
  for (char& c : part) c = ascii_upper(c);
  static constexpr std::array<std::string_view, 4> kPlain{"CON", "PRN", "AUX", "NUL"};
  for (std::string_view name : kPlain)
    if (part == name) return true;
  return part.size() == 4 && (part.starts_with("COM") || part.starts_with("LPT")) && part[3] >= '0' && part[3] <= '9';
}

// Pieces of `text` between runs of white space, joined by single spaces.
std::string join_white_space(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto cp = code_point_at(text, pos);
    if (is_white_space(cp.value)) {
      // Leading white space sets nothing while the output is empty, and a trailing run is never
      // written, so " a  b " gives "a b".
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(text.substr(pos, cp.length));
    }
    pos += cp.length;
  }
  return out;
}

}  // namespace

bool has_forbidden_name_char(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto cp = code_point_at(text, pos);
    if (is_forbidden(cp.value, false)) return true;
    pos += cp.length;
  }
  return false;
}

bool is_valid_note_id(std::string_view id) {
  if (id.empty() || trim_whitespace(id) != id) return false;
  if (id.front() == '.' || id.back() == '.') return false;
  return notes_text::char_count(id) <= kMaxIdChars && !has_forbidden_name_char(id);
}

std::string clean_name_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto cp = code_point_at(text, pos);
    // A space keeps the neighbours apart: "a/b" becomes "a b", not "ab".
    if (is_forbidden(cp.value, true)) out.push_back(' ');
    else out.append(text.substr(pos, cp.length));
    pos += cp.length;
  }
  return out;
}

std::string title_to_stem(std::string_view title) {
  std::string joined = join_white_space(clean_name_chars(title));
  std::string_view stem = joined;
  stem = stem.substr(0, notes_text::prefix_bytes(stem, kMaxStemChars));
  // The character limit alone is not enough: 80 four-byte characters take 320 bytes, and this cuts
  // them to 63 characters, 252 bytes.
  stem = stem.substr(0, notes_text::prefix_within_bytes(stem, kMaxNoteIdBytes));
  // Trimming follows the cuts because a cut can leave a space or full stop at the end, which
  // is_valid_note_id refuses.
  stem = notes_text::trim_chars(stem, [](char32_t c) { return c == '.' || is_white_space(c); });
  if (stem.empty()) return "Untitled";
  if (is_reserved_device_name(stem)) {
    constexpr std::string_view kSuffix = " note";
    return std::string(stem.substr(0, notes_text::prefix_within_bytes(stem, kMaxNoteIdBytes - kSuffix.size()))) +
           std::string(kSuffix);
  }
  return std::string(stem);
}

}  // namespace zephlor
