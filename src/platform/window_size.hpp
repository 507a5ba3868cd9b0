// The size a new window opens at: the size asked for, made to fit the screen it opens on.
#pragma once

namespace zephlor::platform {

struct WindowSize {
  int width = 0;
  int height = 0;
  bool operator==(const WindowSize&) const = default;
};

// `wanted` within `work_area` (the monitor less its panels), never below `minimum`, which
// the window cannot go under anyway. An unknown (empty) work area leaves `wanted` as is.
WindowSize fit_window_size(WindowSize wanted, WindowSize minimum, WindowSize work_area);

}  // namespace zephlor::platform
