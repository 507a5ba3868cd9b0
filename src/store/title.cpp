// The conversation title: the first non-blank line of the first user message that
// the program did not post itself, cut to 60 code points.
#include <cstdint>

#include "store/store.hpp"

namespace zephlor {

namespace {

constexpr std::string_view kNotePrefix = "[Zephlor]";
constexpr std::size_t kTitleCodePoints = 60;

// Decodes the code point at `pos`; an invalid byte counts as one code point of its own.
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  std::size_t need = 0;
  char32_t cp = 0;
  if (lead < 0x80) {
    length = 1;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    need = 1, cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    need = 2, cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    need = 3, cp = lead & 0x07;
  } else {
    length = 1;
    return 0xFFFD;
  }
  if (pos + need >= text.size()) {
    length = 1;
    return 0xFFFD;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) {
      length = 1;
      return 0xFFFD;
    }
    cp = (cp << 6) | (byte(pos + i) & 0x3F);
  }
  length = need + 1;
  return cp;
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trim_white_space(std::string_view line) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last code point that is not white space
  std::size_t length = 0;
  bool seen = false;
  for (std::size_t pos = 0; pos < line.size(); pos += length) {
    const char32_t cp = decode_at(line, pos, length);
    if (is_white_space(cp)) continue;
    if (!seen) begin = pos, seen = true;
    end = pos + length;
  }
  return seen ? line.substr(begin, end - begin) : std::string_view();
}

std::string first_line_title(std::string_view content) {
  std::string_view taken;
  std::size_t start = 0;
  while (start <= content.size()) {
    std::size_t stop = content.find('\n', start);
    if (stop == std::string_view::npos) stop = content.size();
    taken = trim_white_space(content.substr(start, stop - start));
    if (!taken.empty()) break;
    start = stop + 1;
  }
  std::size_t pos = 0;
  std::size_t length = 0;
  for (std::size_t count = 0; pos < taken.size(); ++count, pos += length) {
    if (count == kTitleCodePoints) return std::string(taken.substr(0, pos)) + "…";
    decode_at(taken, pos, length);
  }
  return std::string(taken);
}

}  // namespace

std::optional<std::string> session_title(const std::vector<Message>& messages) {
  for (const Message& message : messages) {
    if (message.role != "user") continue;
    if (message.content && message.content->starts_with(kNotePrefix)) continue;
    if (!message.content) return std::nullopt;
    return first_line_title(*message.content);
  }
  return std::nullopt;
}

}  // namespace zephlor
