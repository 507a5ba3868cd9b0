// The notes folder, taken from the settings at every call.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace zephlor {

// The trimmed `dir` setting when it holds text (a relative folder is relative to the
// current folder), else <Documents>/Zephlor/Notes, else the same under the private
// temporary folder. Touches no disk.
std::filesystem::path resolve_notes_dir(std::string_view dir_setting);
// The folder after creating it with its missing parents, or the user's error text.
Result<std::filesystem::path> ensure_notes_dir(std::string_view dir_setting);

}  // namespace zephlor
