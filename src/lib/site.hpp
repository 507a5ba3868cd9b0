// The address of the maker's web site. The built-in value is a build setting
// (ZEPHLOR_SITE_URL); the environment variable of the same name, when set and not blank,
// takes its place at run time, so tests and a self-hosted gateway can point elsewhere.
#pragma once

#include <string>
#include <string_view>

namespace zephlor {

// The site base address without surrounding white space and without trailing "/".
std::string site_base_url();

// The same clean-up applied to any address text (exposed for tests).
std::string clean_site_url(std::string_view text);

}  // namespace zephlor
