// An operating-system error as messages show it: "<system text> (os error N)".
#pragma once

#include <cstring>
#include <string>

namespace zephlor::platform {

inline std::string os_error_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

}  // namespace zephlor::platform
