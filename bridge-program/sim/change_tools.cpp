/*
 * Gathers the six families of change tools in one map by name and answers lookups from it.
 */
#include "sim/change_kit.hpp"

namespace zephlor::floefd_bridge::sim {
namespace {

ChangeTools build_tools() {
  ChangeTools tools;
  add_settings_tools(tools);
  add_feature_tools(tools);
  add_project_tools(tools);
  add_document_tools(tools);
  add_creo_tools(tools);
  add_result_tools(tools);
  return tools;
}

}  // namespace

const ChangeTool* find_change_tool(const std::string& name) {
  // Built on the first lookup and constant afterwards, so returned pointers stay valid.
  static const ChangeTools tools = build_tools();
  auto it = tools.find(name);
  return it == tools.end() ? nullptr : &it->second;
}

}  // namespace zephlor::floefd_bridge::sim
