// Small file-system services the layers above share: reading a file that must be a plain
// file, and making folders that only this user may enter.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/result.hpp"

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

// Writes all of `bytes` to `fd`, going on after interrupts and short writes. Answers 0 or
// the errno value of the failure.
int write_all(int fd, std::string_view bytes);

// Creates a new file in `dir` under a fresh name of its own (".<random>.tmp"), writes
// `content` and flushes it to disk. The name is created exclusively, so an existing file
// or a link planted in the folder is never opened or written through. Answers the path,
// or the errno value of the failure with nothing left behind.
Result<std::filesystem::path, int> write_temp_file(const std::filesystem::path& dir, std::string_view content,
                                                   mode_t mode);

// Replaces `target` whole: a temporary file beside it (write_temp_file) renamed over it,
// so a reader sees the old file or the new one, also after a crash. A link at `target` is
// replaced, not followed. Answers 0 or the errno value; a failed replace leaves the target
// as it was and no temporary file.
int replace_file(const std::filesystem::path& target, std::string_view content, mode_t mode);

// Creates `file` empty and owner-only (0600) unless something is there already.
std::error_code create_private_file(const std::filesystem::path& file);

}  // namespace zephlor::platform
