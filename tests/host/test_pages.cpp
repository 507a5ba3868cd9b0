/*
 * Turns a request path below __test/ into a file in the test pages folder and returns its bytes
 * with a media type chosen by extension. Anything outside the prefix, leading out of the folder or
 * not a regular file gives none, so the host can try the front end's assets next.
 */
#include "host/test_pages.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zephlor {

namespace {

constexpr std::string_view kPrefix = "__test/";

std::string mime_of(const std::filesystem::path& file) {
  const std::string ext = file.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript";
  if (ext == ".css") return "text/css";
  return "application/octet-stream";
}

}  // namespace

std::optional<Asset> load_test_page(std::string_view path) {
  if (const auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  while (path.starts_with('/')) path.remove_prefix(1);
  if (!path.starts_with(kPrefix)) return std::nullopt;
  const std::filesystem::path relative = std::filesystem::path(path.substr(kPrefix.size())).lexically_normal();
  // Normalising folds inner dots first, so "a/../../x" has become "../x" and its first part gives
  // it away. The empty check must precede the look at begin().
  if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") return std::nullopt;
  const std::filesystem::path file = std::filesystem::path(ZEPHLOR_TEST_PAGES_DIR) / relative;
  std::ifstream in(file, std::ios::binary);
  if (!in || !std::filesystem::is_regular_file(file)) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return Asset{bytes.str(), mime_of(file)};
}

}  // namespace zephlor
