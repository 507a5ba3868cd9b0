/*
 * Breaks version texts into numeric parts plus an optional pre-release text and orders two of
 * them. compare_versions parses both sides afresh on each call, so nothing is shared between
 * calls. Bad input is never reported: a part that cannot be read weighs the same as a zero or a
 * missing one.
 */
#include "update/version.hpp"

#include <charconv>

#include "lib/text.hpp"

namespace zephlor {

namespace {

std::uint64_t numeric_part(std::string_view part) {
  std::uint64_t value = 0;
  if (part.empty()) return 0;
  for (char c : part)
    if (c < '0' || c > '9') return 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  return ec == std::errc() && end == part.data() + part.size() ? value : 0;
}

}  // namespace

Version parse_version(std::string_view text) {
  text = trim_whitespace(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  // Build data has to go before the search for '-': in "1.2+a-b" the dash belongs to the build
  // data and must not start a pre-release.
  if (std::size_t plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  Version version;
  if (std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
  }
  // Runs at least once, so parts is never empty: "" gives {0}, "1.2" gives {1, 2} and "1." gives
  // {1, 0}.
  for (;;) {
    std::size_t dot = text.find('.');
    version.parts.push_back(numeric_part(text.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return version;
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  const Version va = parse_version(a), vb = parse_version(b);
  const std::size_t n = std::max(va.parts.size(), vb.parts.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t x = i < va.parts.size() ? va.parts[i] : 0;
    const std::uint64_t y = i < vb.parts.size() ? vb.parts[i] : 0;
    if (x != y) return x <=> y;
  }
  if (va.pre_release.has_value() != vb.pre_release.has_value())
    return va.pre_release ? std::strong_ordering::less : std::strong_ordering::greater;
  if (!va.pre_release) return std::strong_ordering::equal;
  return *va.pre_release <=> *vb.pre_release;  // std::string compares bytes as unsigned char
}

}  // namespace zephlor
