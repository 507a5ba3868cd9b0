#include "app/web_storage.hpp"

#include "lib/settings.hpp"
#include "platform/folders.hpp"

namespace zephlor {

namespace {

// WebKit's own folder name for this program, kept so that what the pages stored before
// stays theirs.
constexpr const char* kWebFolder = "zephlor";

}  // namespace

std::optional<WebStorageDirs> prepare_web_storage_dirs() {
  auto data = platform::roaming_app_data_dir();
  auto cache = platform::cache_dir();
  if (!data || !cache) return std::nullopt;
  WebStorageDirs dirs{*data / kWebFolder, *cache / kWebFolder};
  for (const auto& dir : {dirs.data, dirs.cache}) {
    if (!create_app_data_dir(dir)) return std::nullopt;
  }
  return dirs;
}

}  // namespace zephlor
