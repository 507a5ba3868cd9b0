// The first window's size against the work area of the screen it opens on.
#include <gtest/gtest.h>

#include "platform/window_size.hpp"

namespace zephlor::platform {
namespace {

TEST(WindowSize, FitsTheWorkArea) {
  const WindowSize wanted{1440, 900};
  const WindowSize minimum{480, 600};
  struct Case {
    WindowSize work_area;
    WindowSize fitted;
  };
  const Case cases[] = {
      {{1920, 1080}, {1440, 900}},  // room to spare
      {{1440, 900}, {1440, 900}},   // just fits
      {{1400, 900}, {1400, 900}},   // narrower screen
      {{1366, 728}, {1366, 728}},   // a panel takes the bottom of a 1366x768 screen
      {{400, 500}, {480, 600}},     // smaller than the window can be: the minimum
      {{0, 0}, {1440, 900}},        // work area unknown
  };
  for (const Case& c : cases) {
    const WindowSize got = fit_window_size(wanted, minimum, c.work_area);
    EXPECT_EQ(got, c.fitted) << c.work_area.width << "x" << c.work_area.height << " gave " << got.width << "x"
                             << got.height;
  }
}

}  // namespace
}  // namespace zephlor::platform
