/*
 * Turns a parsed JSON value into one fixed byte sequence that a signature can be checked against.
 * canonical_json walks the value recursively and appends to the caller's string, so nested values
 * need no output buffers of their own. It orders object members by the keys that utf16_units
 * converts, and sends both keys and string values through write_json_string. Changing the bytes
 * written for a value makes signatures over the former bytes fail.
 */
#include "update/canonical_json.hpp"

#include <algorithm>
#include <vector>

#include "lib/json.hpp"

namespace zephlor {

namespace {

// The key as UTF-16 code units; characters above U+FFFF become their surrogate pair.
std::u16string utf16_units(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    char32_t cp = c;
    std::size_t n = 1;
    if (c >= 0xF0) n = 4, cp = c & 0x07;
    else if (c >= 0xE0) n = 3, cp = c & 0x0F;
    else if (c >= 0xC0) n = 2, cp = c & 0x1F;
    // The second condition keeps a sequence cut off at the end of the text from reading past it.
    for (std::size_t k = 1; k < n && i + k < utf8.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += n;
    // U+1F600 leaves 0xF600 after the subtraction; its upper ten bits give 0xD83D and its lower
    // ten give 0xDE00.
    if (cp > 0xFFFF) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

}  // namespace

// The escaping of the record writer is the canonical one: only '"' and '\\' get a
// backslash, \b \t \n \f \r, other control characters as \u00xx, the rest as UTF-8.
void write_json_string(std::string_view text, std::string& out) { json::append_quoted(out, text); }

void canonical_json(const nlohmann::json& value, std::string& out) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      std::vector<std::pair<std::u16string, nlohmann::json::const_iterator>> members;
      members.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(utf16_units(it.key()), it);
      // UTF-8 byte order would differ: U+FF5E sorts before U+1F600 there but after it here,
      // because 0xD83D is less than 0xFF5E.
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      out += '{';
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += ',';
        write_json_string(members[i].second.key(), out);
        out += ':';
        canonical_json(members[i].second.value(), out);
      }
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += ',';
        canonical_json(value[i], out);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::string: write_json_string(value.get_ref<const std::string&>(), out); return;
    case nlohmann::json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case nlohmann::json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
    // Values above the signed 64-bit range, such as 18446744073709551615, need this branch to keep
    // their digits.
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
    case nlohmann::json::value_t::number_float: out += json::format_double(value.get<double>()); return;
    default: out += "null"; return;
  }
}

}  // namespace zephlor
