// Commands of the page self-check (test programs only): a channel that sends a run of
// numbered messages before its reply, and the report of the page.
#pragma once

#include <functional>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"

namespace zephlor {

// selftest_channel {count, onEvent}: sends {"n":0}..{"n":count-1}, replies count.
// selftest_report {result}: hands the page's result to `on_report`, replies null.
void register_selftest_commands(Dispatcher& dispatcher, std::function<void(const nlohmann::json&)> on_report);

// The report handler of both test programs: one "SELFTEST <json>" line on stdout.
void print_selftest_report(const nlohmann::json& result);

}  // namespace zephlor
