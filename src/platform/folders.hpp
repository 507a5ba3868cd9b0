// Where the platform keeps per-user folders. On Linux these follow the XDG base
// directories; a Windows build answers from the known folders instead.
#pragma once

#include <filesystem>
#include <optional>

namespace zephlor::platform {

// The roaming application-data base ($XDG_DATA_HOME, else ~/.local/share).
std::optional<std::filesystem::path> roaming_app_data_dir();
// The local application-data base; on Linux the same base as the roaming one.
std::optional<std::filesystem::path> local_app_data_dir();
// The user's cache base ($XDG_CACHE_HOME, else ~/.cache).
std::optional<std::filesystem::path> cache_dir();
// The user's documents folder ($XDG_DOCUMENTS_DIR, user-dirs.dirs, else ~/Documents).
std::optional<std::filesystem::path> documents_dir();
// A temporary folder private to this user ($XDG_RUNTIME_DIR, else a 0700 folder of
// our own under the system temporary folder, owned by this user). Never a shared folder.
std::optional<std::filesystem::path> private_temp_dir();
// The folder that holds the running executable.
std::optional<std::filesystem::path> program_dir();

}  // namespace zephlor::platform
