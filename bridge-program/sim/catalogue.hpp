// The tool catalogue of the simulated FLOEFD, as "bridge.describe" lists it.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace zephlor::floefd_bridge::sim {

// Entries with "name", "kind" ("read" or "write"), "summary" and "parameters".
const nlohmann::json& tool_catalogue();
// The entry of one tool, or nullptr.
const nlohmann::json* find_tool(const std::string& name);
// True for a whole number a 64-bit integer holds. Checked before converting, which is
// undefined for a value out of range.
bool is_whole(double x);
// Checks `arguments` against the tool's parameter schema; the text says what is wrong.
std::string argument_problem(const nlohmann::json& entry, const nlohmann::json& arguments);

}  // namespace zephlor::floefd_bridge::sim
