/*
 * Always reports a start problem to the user, and gives the request overrides one shared
 * "not_running" error.
 */
#include "driver/absent_floefd.hpp"

namespace zephlor::floefd_bridge {

std::optional<std::string> AbsentFloefd::start_problem() {
  return std::string(
      "此计算机上没有 FLOEFD 自动化接口：桥接程序只能在装有 FLOEFD 的 Windows 上驱动 FLOEFD。");
}

DriverResult AbsentFloefd::unavailable() {
  return driver_error("not_running", "FLOEFD automation is not available on this computer.");
}

}  // namespace zephlor::floefd_bridge
