// A blocking step of a command (a native dialog, a program run) whose failure must reach
// the page as a reply rather than end the worker thread.
#pragma once

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "lib/result.hpp"

namespace zephlor {

// Runs `step` on the calling pool thread. An exception that escapes it is the error,
// as "the blocking task failed: {what}".
template <class Step>
auto run_blocking(Step&& step) -> Result<std::invoke_result_t<Step>> {
  try {
    return std::forward<Step>(step)();
  } catch (const std::exception& e) {
    return make_err(std::string("the blocking task failed: ") + e.what());
  } catch (...) {
    return make_err("the blocking task failed");
  }
}

}  // namespace zephlor
