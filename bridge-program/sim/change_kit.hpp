// Pieces the simulated change tools share: the preview skeleton, the basis a change
// assumes, read-back checks, undo records, and the families that make up the registry.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "sim/tools.hpp"

namespace zephlor::floefd_bridge::sim {

using ChangeTools = std::map<std::string, ChangeTool>;

// Every family adds its tools to the registry of find_change_tool.
void add_settings_tools(ChangeTools& tools);
void add_feature_tools(ChangeTools& tools);
void add_project_tools(ChangeTools& tools);
void add_document_tools(ChangeTools& tools);
void add_creo_tools(ChangeTools& tools);
void add_result_tools(ChangeTools& tools);

// A preview with its defaults: reversible, 60 s, not long-running, no warnings, no basis.
json plan_base(std::string summary, const char* op, const char* action);
// Records what the change assumes about one object: its current state (`current`), or
// its absence (nullptr).
void add_basis(json& plan, const char* scope, const std::string& pointer, const json* current);
// One read-back check; numbers match within a relative 1e-9.
json check(std::string item, const json& actual, const json& expected, std::string note = {});
// The value at a JSON pointer below `root`, or null.
json lookup(const json& root, const std::string& pointer);
json undo(const char* tool, json arguments);
// A value for a message: text as it is, anything else as JSON.
std::string text(const json& v);
// A number for a message: 7 rather than 7.0.
std::string num(double x);

Result<bool, DriverError> check_components(const SimState& s, const json& names);
bool known_extension(const std::string& path);
// The feature or plot named `name`; `where` is set to "features" or "plots".
const json* find_feature(const json& project, const std::string& name, const char** where);

// Network assemblies and plots are stored like features; the undo removes them. `body`
// checks the arguments and gives the stored members.
using ItemBody = std::function<Result<json, DriverError>(const SimState&, const json&)>;
ChangeTool stored_item_tool(const char* kind, const char* where, const char* op, ItemBody body);

}  // namespace zephlor::floefd_bridge::sim
