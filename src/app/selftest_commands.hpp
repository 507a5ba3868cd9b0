// Commands that exist only when a test asks the page to check itself: a channel that
// sends a run of numbered messages before its reply, and the report of the page.
#pragma once

#include <functional>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"

namespace zephlor {

// Set in the environment of a test run (any non-empty value).
inline constexpr const char* kSelfTestEnv = "ZEPHLOR_SELFTEST";

// selftest_channel {count, onEvent}: sends {"n":0}..{"n":count-1}, replies count.
// selftest_report {result}: hands the page's result to `on_report`, replies null.
void register_selftest_commands(Dispatcher& dispatcher, std::function<void(const nlohmann::json&)> on_report);

// The script that tells a page to run its self-check.
inline constexpr const char* kSelfTestInitScript = "window.__ZEPHLOR_SELFTEST__ = true;";

}  // namespace zephlor
