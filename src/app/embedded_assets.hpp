// The front-end files compiled into the program, zlib-compressed. The table is
// generated at build time (target zephlor_frontend_assets).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zephlor {

struct EmbeddedFile {
  const char* path;  // relative to the site root, "/"-separated, e.g. "assets/index-1a2b.js"
  const char* mime;
  const unsigned char* data;  // zlib stream
  std::size_t size;
  std::size_t raw_size;
};

std::span<const EmbeddedFile> embedded_frontend_files();

struct Asset {
  std::string bytes;
  std::string mime;
};

// The file at `path` ("/" or "" is "index.html"; a leading "/" and a query are ignored),
// inflated. None when there is no such file.
std::optional<Asset> load_frontend_asset(std::string_view path);

}  // namespace zephlor
