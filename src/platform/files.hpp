// Small file-system services the layers above share: reading a file that must be a plain
// file, and making folders that only this user may enter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace zephlor::platform {

// The bytes of `file`, at most `max_bytes` of them. None when it cannot be opened or read,
// or is not a regular file: a folder, a FIFO or a device is never opened for reading, so a
// FIFO in its place cannot make the caller wait.
std::optional<std::string> read_regular_file(const std::filesystem::path& file,
                                             std::size_t max_bytes = SIZE_MAX);

// Creates `dir` owner-only (0700) with its missing parents (those get the usual modes).
// A folder that exists already is left as it is; something else in its place is an error.
std::error_code create_private_dir(const std::filesystem::path& dir);

// Takes group and other permissions away from a folder of ours that exists already. Only a
// real folder (not a link) owned by this user is changed.
std::error_code make_dir_owner_only(const std::filesystem::path& dir);

// Creates `file` empty and owner-only (0600) unless something is there already.
std::error_code create_private_file(const std::filesystem::path& file);

}  // namespace zephlor::platform
