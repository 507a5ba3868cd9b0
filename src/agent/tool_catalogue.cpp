/*
 * Turns catalogue entries into the function definitions sent to the model and picks the write
 * tools' names out of the same entries. tool_definitions does the conversion, and solving_tools
 * narrows its result to create_project and adds the built-in stop_solver.
 */
#include "agent/tool_catalogue.hpp"

#include <utility>

#include "bridge/bridge_operations.hpp"
#include "lib/json_members.hpp"

namespace zephlor {

namespace {

using Json = nlohmann::json;
using json::member;
using json::member_is_text;

// Yields an explicit null for a missing member, so each definition carries the same keys whatever
// its entry lacks.
Json copy_or_null(const Json& object, const char* key) {
  const Json* m = member(object, key);
  return m ? *m : Json(nullptr);
}

bool offered_to_model(const Json& entry) {
  return member_is_text(entry, "kind", "read") || member_is_text(entry, "kind", "write");
}

}  // namespace

std::vector<Json> tool_definitions(const std::vector<Json>& entries) {
  std::vector<Json> definitions;
  for (const Json& entry : entries) {
    if (!offered_to_model(entry)) continue;
    Json function = Json::object();
    // The catalogue's "summary" becomes the "description" the model reads; the other two members
    // keep their names.
    function["description"] = copy_or_null(entry, "summary");
    function["name"] = copy_or_null(entry, "name");
    function["parameters"] = copy_or_null(entry, "parameters");
    Json definition = Json::object();
    definition["function"] = std::move(function);
    definition["type"] = "function";
    definitions.push_back(std::move(definition));
  }
  return definitions;
}

std::vector<Json> keep_create_project(const std::vector<Json>& definitions) {
  std::vector<Json> kept;
  for (const Json& definition : definitions) {
    // This filter takes finished definitions, not catalogue entries, so the name sits one level
    // down, under "function".
    const Json* function = member(definition, "function");
    if (function && member_is_text(*function, "name", "create_project")) kept.push_back(definition);
  }
  return kept;
}

std::vector<std::string> write_tool_names(const std::vector<Json>& entries) {
  std::vector<std::string> names;
  for (const Json& entry : entries) {
    if (!member_is_text(entry, "kind", "write")) continue;
    const Json* name = member(entry, "name");
    // get<std::string>() throws on a value that is not text, so the type is tested first.
    if (name && name->is_string()) names.push_back(name->get<std::string>());
  }
  return names;
}

Json stop_solver_definition() {
  Json save_results = Json::object();
  save_results["default"] = true;
  save_results["type"] = "boolean";
  Json parameters = Json::object();
  // A braced list of pairs that start with a string becomes a JSON object, here {"save_results":
  // {...}}. No "required" list is given, so the model may leave the argument out.
  parameters["properties"] = Json{{"save_results", std::move(save_results)}};
  parameters["type"] = "object";
  Json function = Json::object();
  function["description"] =
      "Stop the running calculation (as the Stop button in FLOEFD's Solver Monitor). Use only when the user asks "
      "to stop it. Results are saved unless save_results is false.";
  function["name"] = kStopSolverTool;
  function["parameters"] = std::move(parameters);
  Json definition = Json::object();
  definition["function"] = std::move(function);
  definition["type"] = "function";
  return definition;
}

std::vector<Json> solving_tools(Bridge& bridge) {
  // The list is never empty: without create_project in the catalogue it holds stop_solver alone.
  std::vector<Json> tools = keep_create_project(tool_definitions(bridge_tool_list(bridge)));
  tools.push_back(stop_solver_definition());
  return tools;
}

}  // namespace zephlor
