// The test-only pages (the page self-check), built beside the test programs and served
// under /__test/ next to the embedded front end, with the same content security policy.
#pragma once

#include <optional>
#include <string_view>

#include "app/embedded_assets.hpp"

namespace zephlor {

// The self-check page, relative to the site root.
inline constexpr std::string_view kSelfTestPage = "__test/index.html";

// The test page at `path` ("/__test/..." or "__test/...", a query is ignored); none when
// `path` is not below /__test/ or names no file there.
std::optional<Asset> load_test_page(std::string_view path);

}  // namespace zephlor
