// The function tools offered to the model, built from the bridge's tool catalogue.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/bridge.hpp"

namespace zephlor {

// The tool the chat turn answers itself while FLOEFD is solving.
inline constexpr const char* kStopSolverTool = "stop_solver";

// Definitions of the entries whose "kind" is exactly "read" or "write", in order.
std::vector<nlohmann::json> tool_definitions(const std::vector<nlohmann::json>& entries);
// The definitions whose function name is "create_project".
std::vector<nlohmann::json> keep_create_project(const std::vector<nlohmann::json>& definitions);
// Names of the entries of kind "write" that have a text name: calls of these are previewed
// and queued as changes.
std::vector<std::string> write_tool_names(const std::vector<nlohmann::json>& entries);
// The built-in stop_solver definition.
nlohmann::json stop_solver_definition();
// What the model may call while FLOEFD is solving: create_project (when catalogued), then
// stop_solver.
std::vector<nlohmann::json> solving_tools(Bridge& bridge);

}  // namespace zephlor
