// An operating-system error as messages show it: "<system text> (os error N)". Every
// message that carries a system error makes its text here.
#pragma once

#include <cstring>
#include <string>
#include <system_error>

namespace zephlor::platform {

inline std::string os_error_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

// An error code of the system (or generic) category as above; any other category has no
// system number, so its own message stands alone.
inline std::string os_error_text(const std::error_code& error) {
  if (error.category() == std::system_category() || error.category() == std::generic_category())
    return os_error_text(error.value());
  return error.message();
}

}  // namespace zephlor::platform
