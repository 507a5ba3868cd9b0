// Release version texts: "v1.2.3-rc.1+build.7" and their order.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephlor {

struct Version {
  std::vector<std::uint64_t> parts;
  std::optional<std::string> pre_release;  // present (maybe empty) when a '-' came before any '+'
};

// Leading lower-case 'v's and build data after '+' are dropped; a part that is not a
// decimal number fitting 64 bits counts as 0.
Version parse_version(std::string_view text);

// Numeric parts first (a missing part is 0), then a release above its pre-releases, and
// pre-release texts byte by byte.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

}  // namespace zephlor
