// Runs the GLib main loop of a test that drives GTK or WebKit until a condition holds.
#pragma once

#include <glib.h>

#include <chrono>
#include <thread>

namespace zephlor::test {

// Iterates the default main context until `done` is true; false when `limit` passed first.
template <class Done>
bool iterate_until(Done done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace zephlor::test
