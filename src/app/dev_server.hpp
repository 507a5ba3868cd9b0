// The front end's development server for a run started against it (ZEPHLOR_DEV_URL):
// the window loads its pages instead of the embedded ones and lets them call commands.
#pragma once

#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace zephlor {

inline constexpr const char* kDevUrlEnv = "ZEPHLOR_DEV_URL";

// The origin of a development server address: scheme and host in lower case and the
// port, without user, path, query, fragment or trailing "/". Only http(s) servers on
// this machine (localhost, 127.0.0.0/8, [::1]) qualify, since their pages may call
// every command.
Result<std::string> dev_server_origin(std::string_view url);

}  // namespace zephlor
