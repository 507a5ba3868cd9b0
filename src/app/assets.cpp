/*
 * Finds a requested page file in the embedded table and inflates it into a new Asset.
 */
#include <zlib.h>

#include "app/embedded_assets.hpp"

namespace zephlor {

namespace {

std::string_view clean_path(std::string_view path) {
  if (const auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  while (path.starts_with('/')) path.remove_prefix(1);
  // For example, "/?x=1" is cut to "/", then to nothing, and so becomes "index.html".
  return path.empty() ? std::string_view("index.html") : path;
}

}  // namespace

std::optional<Asset> load_frontend_asset(std::string_view path) {
  const std::string_view wanted = clean_path(path);
  for (const EmbeddedFile& file : embedded_frontend_files()) {
    if (wanted != file.path) continue;
    Asset asset;
    asset.mime = file.mime;
    asset.bytes.resize(file.raw_size);
    uLongf size = file.raw_size;
    // size goes in as the buffer's capacity and comes back as the bytes written; damaged or short
    // data is reported like a missing file.
    if (uncompress(reinterpret_cast<Bytef*>(asset.bytes.data()), &size, file.data, file.size) != Z_OK ||
        size != file.raw_size) {
      return std::nullopt;
    }
    return asset;
  }
  return std::nullopt;
}

}  // namespace zephlor
