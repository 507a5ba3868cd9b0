// Starting a program that outlives our interest in it: an installer, a browser, a file
// manager. It runs in a session of its own with only the standard streams inherited; we
// never wait for it, yet it is reaped when it ends so it leaves no zombie behind.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace zephlor::platform {

// Starts `program` (a path, or a name looked up in PATH) with `args`, no shell involved.
// Fails with the system's text, "{message} (os error {n})", when it cannot be started.
Status<> start_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace zephlor::platform
