// The simulated FLOEFD's tools: reads answer from the model; changes are planned
// (preview), written and read back.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "driver/floefd_driver.hpp"
#include "sim/sim_state.hpp"

namespace zephlor::floefd_bridge::sim {

using ToolOutcome = Result<json, DriverError>;

// The session-status answer ("connected", "floefd_version", "document", ...).
json session_status_json(const SimState& state);

// Runs a read tool; nothing when `name` is not one.
std::optional<ToolOutcome> run_read_tool(const SimState& state, const std::string& name, const json& args);

struct ChangeTool {
  // Preview members: "summary", "warnings", "reversible", "op", "action", "target",
  // "timeout_s", "long_running", and "basis" (the objects whose state the change
  // assumes). Never changes the model.
  std::function<ToolOutcome(const SimState& state, const json& args)> plan;
  // Writes; answers "feature", "undo" (or null) and any further outputs.
  std::function<ToolOutcome(SimState& state, const json& args)> write;
  // Reads the written values back as checks ({item, ok, actual, expected, note}).
  std::function<json(const SimState& state, const json& args)> readback;
};

const ChangeTool* find_change_tool(const std::string& name);

// Shared errors.
Err<DriverError> no_model_error();
Err<DriverError> invalid_arguments(std::string message);

}  // namespace zephlor::floefd_bridge::sim
