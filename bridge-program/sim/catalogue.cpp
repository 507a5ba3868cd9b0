/*
 * Holds the simulated FLOEFD's tool list as a JSON table and checks call arguments against it. The
 * first use parses the table and expands its compact rows into entries with a JSON Schema style
 * "parameters" object; later calls read that same list. A caller finds an entry by name with
 * find_tool and passes it to argument_problem, which returns a message for the first mismatch or
 * an empty string when there is none.
 */
#include "sim/catalogue.hpp"

#include <algorithm>
#include <cmath>

namespace zephlor::floefd_bridge::sim {
namespace {

using nlohmann::json;

// name, kind, summary, properties, required[, further schema members]
const char* const kCatalogue = R"json([
["session_status","read","Report whether FLOEFD is attached, its version, the open model, its projects and the active project.",{},[]],
["project_overview","read","Summarise the active project: general settings, ambient conditions, mesh, features by kind and whether results exist.",{},[]],
["get_mesh_settings","read","Read the global mesh settings of the active project (level 1-7, minimum gap) and whether a mesh exists.",{},[]],
["get_calculation_control","read","Read the calculation control options of the active project (iterations, travels, goal convergence).",{},[]],
["list_components","read","List the assembly's components with path, material and size; filter matches name, path or description.",{"filter":{"type":"string","description":"Part of a component name, path or description"}},[]],
["resolve_geometry","read","Find the components that a selector or a text query names, with their bounding boxes.",{"query":{"type":"string"},"selector":{"type":"object","description":"{\"components\": [names]}"}},[]],
["highlight_geometry","read","Highlight the geometry of a selector in the FLOEFD window.",{"selector":{"type":"object","description":"{\"components\": [names]}"}},["selector"]],
["list_features","read","List the features of the active project, optionally of one kind (see list_feature_kinds).",{"kind":{"type":"string"}},[]],
["read_feature","read","Read one feature of the active project: kind, target components and properties.",{"name":{"type":"string"}},["name"]],
["search_edb","read","Search the engineering database (solid materials and fan curves) by name.",{"query":{"type":"string"},"category":{"type":"string","enum":["solids","fans"]}},[]],
["list_feature_kinds","read","List the feature kinds that create_feature accepts, with their properties and units.",{},[]],
["create_feature","write","Create a feature (heat source, fan, opening, perforated plate, local mesh, solid material, goal) on components.",{"kind":{"type":"string"},"name":{"type":"string"},"targets":{"type":"array","items":{"type":"string"}},"properties":{"type":"object"}},["kind","name","targets","properties"]],
["update_feature","write","Change properties (and optionally the target components) of an existing feature.",{"name":{"type":"string"},"properties":{"type":"object"},"targets":{"type":"array","items":{"type":"string"}}},["name"]],
["remove_feature","write","Delete a feature from the active project. This cannot be undone.",{"name":{"type":"string"}},["name"]],
["set_general_settings","write","Change general settings: analysis type, fluid, gravity, heat conduction in solids, radiation.",{"analysis_type":{"type":"string","enum":["internal","external"]},"fluid":{"type":"string"},"gravity":{"type":"boolean"},"heat_conduction_in_solids":{"type":"boolean"},"radiation":{"type":"boolean"}},[],{"minProperties":1}],
["set_ambient_conditions","write","Set the ambient temperature (degC) and pressure (Pa) of the active project.",{"temperature_C":{"type":"number"},"pressure_Pa":{"type":"number"}},[],{"minProperties":1}],
["set_global_mesh","write","Set the global mesh level (1-7) and minimum gap size (mm).",{"level":{"type":"integer"},"min_gap_mm":{"type":"number"}},[],{"minProperties":1}],
["set_calculation_control","write","Set the maximum iterations, maximum travels and whether to stop when goals converge.",{"max_iterations":{"type":"integer"},"max_travels":{"type":"number"},"stop_when_goals_converged":{"type":"boolean"}},[],{"minProperties":1}],
["list_project_templates","read","List the project templates that create_project can start from.",{},[]],
["create_project","write","Create a project from a template or as a copy of an existing project, optionally making it active.",{"name":{"type":"string"},"copy_of":{"type":"string"},"template":{"type":"string"},"activate":{"type":"boolean","default":true}},["name"]],
["activate_project","write","Make another project of the model the active one.",{"name":{"type":"string"}},["name"]],
["delete_project","write","Delete a project with its results. This cannot be undone.",{"name":{"type":"string"}},["name"]],
["rename_project","write","Give a project a new name.",{"name":{"type":"string"},"new_name":{"type":"string"}},["name","new_name"]],
["set_computational_domain","write","Set the computational domain box of the active project (mm).",{"min_mm":{"type":"array","items":{"type":"number"}},"max_mm":{"type":"array","items":{"type":"number"}}},["min_mm","max_mm"]],
["view_plot","read","Show a plot (or the current view when no plot is named) and return a screenshot of the FLOEFD window.",{"plot":{"type":"string"}},[]],
["get_units","read","Read the unit system of the model.",{},[]],
["set_units","write","Change the unit system or single units (temperature, length).",{"system":{"type":"string"},"temperature":{"type":"string","enum":["°C","K","°F"]},"length":{"type":"string","enum":["mm","m","in"]}},[],{"minProperties":1}],
["create_material","write","Add a solid material to the engineering database.",{"name":{"type":"string"},"conductivity_W_mK":{"type":"number"},"density_kg_m3":{"type":"number"},"specific_heat_J_kgK":{"type":"number"}},["name","conductivity_W_mK"]],
["create_fan","write","Add a fan curve (linear from maximum pressure to maximum flow) to the engineering database.",{"name":{"type":"string"},"max_flow_m3_h":{"type":"number"},"max_pressure_Pa":{"type":"number"}},["name","max_flow_m3_h","max_pressure_Pa"]],
["get_model_extent","read","Read the bounding box of the assembly (mm).",{},[]],
["fit_computational_domain","write","Fit the computational domain around the model for forced or natural convection.",{"cooling":{"type":"string","enum":["forced","natural"]}},[]],
["set_component_control","write","Disable or enable components in the calculation.",{"components":{"type":"array","items":{"type":"string"}},"disabled":{"type":"boolean"}},["components","disabled"]],
["generate_mesh","write","Generate the mesh of the active project without solving.",{},[]],
["run_solver","write","Run the calculation of the active project. It runs until it converges or is stopped.",{},[]],
["get_goal_results","read","Read the goal values of the last calculation of the active project.",{},[]],
["get_default_solid","read","Read the default solid material of the active project.",{},[]],
["set_default_solid","write","Set the default solid material, used by components without a solid material feature.",{"material":{"type":"string"}},["material"]],
["get_material_priority","read","Read the component priority used where solids overlap.",{},[]],
["set_material_priority","write","Set the component priority used where solids overlap (highest first).",{"order":{"type":"array","items":{"type":"string"}}},["order"]],
["create_network_assembly","write","Replace components by a two-resistor thermal network (junction-to-case, junction-to-board).",{"name":{"type":"string"},"components":{"type":"array","items":{"type":"string"}},"r_jc_K_W":{"type":"number"},"r_jb_K_W":{"type":"number"},"power_W":{"type":"number"}},["name","components","r_jc_K_W","r_jb_K_W"]],
["list_result_parameters","read","List the result parameters that plots can show.",{},[]],
["create_goals_plot","write","Create a goals plot of some or all goals.",{"name":{"type":"string"},"goals":{"type":"array","items":{"type":"string"}}},["name"]],
["create_cut_plot","write","Create a cut plot on a plane through the model.",{"name":{"type":"string"},"plane":{"type":"string","enum":["XY","YZ","ZX"]},"offset_mm":{"type":"number"},"parameter":{"type":"string"}},["name","plane","parameter"]],
["create_surface_plot","write","Create a surface plot on components.",{"name":{"type":"string"},"components":{"type":"array","items":{"type":"string"}},"parameter":{"type":"string"}},["name","components","parameter"]],
["open_model","write","Open a model file in FLOEFD.",{"path":{"type":"string"}},["path"]],
["save_model","write","Save the model, or save it under a new path.",{"path":{"type":["string","null"]}},[]],
["close_model","write","Close the model, saving it first when save is true.",{"save":{"type":"boolean"}},["save"]],
["creo_status","read","Report whether Creo runs, its working directory and the models in its session.",{},[]],
["creo_open_model","write","Open a model in Creo.",{"path":{"type":"string"}},["path"]],
["creo_save_model","write","Save a model of the Creo session (the displayed one by default).",{"name":{"type":"string"}},[]],
["creo_close_model","write","Close a model window in Creo; the model stays in session.",{"name":{"type":"string"}},[]],
["creo_erase_models","write","Erase the models that are not displayed from the Creo session. This cannot be undone.",{},[]],
["creo_set_working_directory","write","Set Creo's working directory.",{"path":{"type":"string"}},["path"]]
])json";

// Turns each row into a named entry, keeping the table's order. The set_global_mesh row, for
// example, ends up with parameters holding "type":"object", its two properties and
// "minProperties":1. Rows are read by position, so a new one needs at least five elements in the
// same order.
json build_catalogue() {
  json tools = json::array();
  // This parse may throw, so a syntax slip in the table shows up at the first use of the catalogue
  // and not at build time.
  for (const auto& row : json::parse(kCatalogue)) {
    json parameters = {{"type", "object"}, {"properties", row[3]}};
    // An empty list adds no "required" member, which is why argument_problem reads it with a
    // default.
    if (!row[4].empty()) parameters["required"] = row[4];
    // The optional sixth element is merged into the top level of the schema, beside "properties",
    // and would replace a member of the same name.
    if (row.size() > 5) parameters.update(row[5]);
    tools.push_back({{"name", row[0]}, {"kind", row[1]}, {"summary", row[2]}, {"parameters", parameters}});
  }
  return tools;
}

// Tests a value against one schema type name. An unknown name accepts every value, so a misspelt
// type in the table switches the check off instead of refusing calls.
bool has_type(const json& value, const std::string& type) {
  if (type == "string") return value.is_string();
  if (type == "number") return value.is_number();
  // JSON writers may send a whole number as 3.0, which the parser stores as a float. It counts as
  // an integer here, while 3.5 does not.
  if (type == "integer") return value.is_number_integer() || (value.is_number_float() && is_whole(value.get<double>()));
  if (type == "boolean") return value.is_boolean();
  if (type == "array") return value.is_array();
  if (type == "object") return value.is_object();
  if (type == "null") return value.is_null();
  return true;
}

// A schema type is either one name or a list of alternatives, of which one match is enough. For
// save_model, "path" has the type ["string","null"], so null passes and 5 does not. A type that is
// neither a string nor a list sets no limit.
bool matches_type(const json& value, const json& type) {
  if (type.is_string()) return has_type(value, type.get<std::string>());
  if (type.is_array()) {
    for (const auto& t : type) {
      if (t.is_string() && has_type(value, t.get<std::string>())) return true;
    }
    return false;
  }
  return true;
}

// A list of alternatives is shown as JSON, so the message for save_model's path reads: must be of
// type ["string","null"].
std::string type_text(const json& type) {
  return type.is_string() ? type.get<std::string>() : type.dump();
}

}  // namespace

// True for a finite value without a fraction that fits a signed 64-bit integer, so a caller can
// convert it without overflow: 7.0 passes, while 7.5, 1e19, NaN and infinity fail.
bool is_whole(double x) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // The bounds are uneven on purpose: -2^63 is a valid 64-bit value, but 2^63 is one above the
  // largest. Both are exact as doubles, so the comparisons do not round.
  return std::isfinite(x) && std::trunc(x) == x && x >= -kLimit && x < kLimit;
}

const json& tool_catalogue() {
  // Built once, on the first call; the language makes other threads wait for that to finish. The
  // list is const and lives until the program ends, so references and pointers into it stay valid.
  static const json catalogue = build_catalogue();
  return catalogue;
}

// Compares names exactly, including case, and returns null for an unknown one. The pointer leads
// into the shared catalogue, so the caller must not free it.
const json* find_tool(const std::string& name) {
  for (const auto& entry : tool_catalogue()) {
    if (entry["name"] == name) return &entry;
  }
  return nullptr;
}

// Checks run from general to specific: object, required names, minimum count, then each value.
// `entry` must be a catalogue entry, since its "parameters" member is read without a test. Ranges
// that appear only in a summary are not tested, so a mesh level of 9 passes here, and a schema
// "default" is not filled in.
std::string argument_problem(const json& entry, const json& arguments) {
  // Everything below looks arguments up by key, so null or an array has to be turned away first.
  if (!arguments.is_object()) return "The arguments must be a JSON object.";
  const json& parameters = entry["parameters"];
  for (const auto& required : parameters.value("required", json::array())) {
    // Presence is all that counts here. {"name":null} gets past this check and is refused further
    // down, because null is not a string.
    if (!arguments.contains(required.get<std::string>()))
      return "Missing argument '" + required.get<std::string>() + "'.";
  }
  // Without "minProperties" the limit is 0, which no size can fall below. For set_units, whose
  // limit is 1, an empty object is refused.
  if (arguments.size() < parameters.value("minProperties", std::size_t{0})) {
    std::string names;
    // JSON objects iterate in key order, not table order, so set_ambient_conditions lists
    // "pressure_Pa, temperature_C". The loop below reports the first bad argument in that same
    // order.
    for (const auto& [key, schema] : parameters["properties"].items()) names += (names.empty() ? "" : ", ") + key;
    return "Give at least one of: " + names + ".";
  }
  for (const auto& [key, schema] : parameters["properties"].items()) {
    auto it = arguments.find(key);
    // Required names were handled above, so an argument absent here is optional.
    if (it == arguments.end()) continue;
    // The type is tested before the values, so a wrong type is reported as such even when the
    // property also has an enum.
    if (schema.contains("type") && !matches_type(*it, schema["type"]))
      return "Argument '" + key + "' must be of type " + type_text(schema["type"]) + ".";
    // Enum values must be equal as JSON, with no case folding: create_cut_plot accepts the plane
    // "XY" and refuses "xy".
    if (schema.contains("enum") && std::find(schema["enum"].begin(), schema["enum"].end(), *it) == schema["enum"].end())
      return "Argument '" + key + "' must be one of " + schema["enum"].dump() + ".";
    // Elements are checked one by one: targets ["Fan1", 3] fails on the 3. The number of elements
    // is not looked at, so an empty array passes.
    if (schema.contains("items") && it->is_array()) {
      for (const auto& item : *it) {
        if (!matches_type(item, schema["items"]["type"]))
          return "Every element of '" + key + "' must be of type " + type_text(schema["items"]["type"]) + ".";
      }
    }
  }
  // The empty string is the success value; callers test for it instead of a separate flag.
  return {};
}

}  // namespace zephlor::floefd_bridge::sim
