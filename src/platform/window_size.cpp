/*
 * Fits width and height independently, so the proportions asked for may change.
 */
#include "platform/window_size.hpp"

#include <algorithm>

namespace zephlor::platform {

namespace {
int fit(int wanted, int minimum, int available) {
  if (available <= 0) return wanted;
  // The minimum is applied last so it wins: wanted 800, minimum 600, available 500 gives 600.
  return std::max(minimum, std::min(wanted, available));
}
}  // namespace

WindowSize fit_window_size(WindowSize wanted, WindowSize minimum, WindowSize work_area) {
  return {fit(wanted.width, minimum.width, work_area.width), fit(wanted.height, minimum.height, work_area.height)};
}

}  // namespace zephlor::platform
