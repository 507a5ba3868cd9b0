/*
 * The environment's address and the built-in one both pass through clean_site_url.
 */
#include "lib/site.hpp"

#include <cstdlib>

#include "lib/text.hpp"

#ifndef ZEPHLOR_SITE_URL_DEFAULT
#define ZEPHLOR_SITE_URL_DEFAULT "https://zephlor.example.com"
#endif

namespace zephlor {

std::string clean_site_url(std::string_view text) {
  // Trimming comes first, so slashes before trailing blanks go too; slashes alone leave an empty
  // string.
  std::string_view s = trim_whitespace(text);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string site_base_url() {
  const char* from_env = std::getenv("ZEPHLOR_SITE_URL");
  if (from_env && !trim_whitespace(from_env).empty()) return clean_site_url(from_env);
  return clean_site_url(ZEPHLOR_SITE_URL_DEFAULT);
}

}  // namespace zephlor
