/*
 * Answers read-only queries about the simulated FLOEFD session. run_read_tool picks a function by
 * tool name and hands it the state as const, so a query can only copy data out, never change it.
 * Functions that need a project fetch it with active_project and return no_model_error when there
 * is none, while session_status_json still answers when nothing is running or open. The results
 * are JSON objects or a DriverError. The two error helpers at the end are shared with the tools
 * that change the model.
 */
#include <algorithm>
#include <cctype>

#include "sim/png.hpp"
#include "sim/tools.hpp"

namespace zephlor::floefd_bridge::sim {
namespace {

std::string lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes. Conversion goes byte by byte.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Ignores case: "fan" is found in "Rear FAN 2". An empty needle is found in every text, so callers
// test for an empty filter or query themselves.
bool contains_text(const std::string& haystack, const std::string& needle) {
  return lower(haystack).find(lower(needle)) != std::string::npos;
}

ToolOutcome project_overview(const SimState& s, const json&) {
  const json* p = active_project(s.model);
  if (!p) return no_model_error();
  json by_kind = json::object();
  // Groups feature names by kind. The first name of a kind makes [] insert a null, which push_back
  // turns into an array; kinds without features therefore do not appear at all.
  for (const auto& [name, feature] : (*p)["features"].items()) by_kind[feature["kind"].get<std::string>()].push_back(name);
  // Results are reduced to one word below: null becomes "none", a set outdated flag "outdated",
  // and anything else "current". The values themselves come from get_goal_results.
  const json& results = (*p)["results"];
  return json{{"project", s.model["document"]["active_project"]}, {"general", (*p)["general"]},
              {"ambient", (*p)["ambient"]}, {"mesh", (*p)["mesh"]}, {"domain", (*p)["domain"]},
              {"default_solid", (*p)["default_solid"]}, {"disabled_components", (*p)["disabled_components"]},
              {"features_by_kind", by_kind}, {"plots", json::array()},
              {"results", results.is_null() ? json("none") : json(results.value("outdated", false) ? "outdated" : "current")}};
}

ToolOutcome list_components(const SimState& s, const json& a) {
  const json* p = active_project(s.model);
  if (!p) return no_model_error();
  const std::string filter = a.value("filter", "");
  json out = json::array();
  for (const auto& [name, c] : s.model["document"]["components"].items()) {
    // A component is skipped only if the filter is in none of the three texts; a match in name,
    // path or description is enough. An empty filter keeps all components.
    if (!filter.empty() && !contains_text(name, filter) && !contains_text(c["path"], filter) &&
        !contains_text(c["description"], filter))
      continue;
    std::string source;
    // The call delivers two values, the material as its result and source through the pointer, so
    // it has to run before the entry below is built.
    const std::string material = material_of(*p, name, &source);
    const auto& disabled = (*p)["disabled_components"];
    out.push_back({{"name", name}, {"path", c["path"]}, {"description", c["description"]}, {"material", material},
                   {"material_source", source}, {"bbox_mm", c["bbox_mm"]},
                   {"disabled", std::find(disabled.begin(), disabled.end(), name) != disabled.end()}});
  }
  return json{{"components", out}, {"count", out.size()}};
}

// The components a selector names; an error names the first unknown one.
Result<json, DriverError> selector_components(const SimState& s, const json& selector) {
  // Checks the shape before anything is indexed. An empty array is accepted and gives an empty
  // list: resolve_geometry then reports not_found, while highlight_geometry returns a count of 0.
  if (!selector.is_object() || !selector.contains("components") || !selector["components"].is_array())
    return invalid_arguments("A selector is an object {\"components\": [component names]}.");
  json out = json::array();
  for (const auto& c : selector["components"]) {
    // The string test must precede get<std::string>(), which throws on other types. The message
    // uses dump(), so an entry such as 5 can be shown as well.
    if (!c.is_string() || !s.model["document"]["components"].contains(c.get<std::string>()))
      return driver_error("target_missing", "No component named " + c.dump() + " in the model.",
                          "Use list_components to find component names.");
    out.push_back(c);
  }
  return out;
}

ToolOutcome resolve_geometry(const SimState& s, const json& a) {
  if (!active_project(s.model)) return no_model_error();
  json names = json::array();
  // At least one of the two arguments is needed. If both are given the selector wins and the query
  // is ignored.
  if (!a.contains("selector") && a.value("query", "").empty()) return invalid_arguments("Give a 'query' or a 'selector'.");
  if (a.contains("selector")) {
    auto r = selector_components(s, a["selector"]);
    if (!r) return Err<DriverError>{r.error()};
    names = r.value();
  } else {
    const std::string query = a.value("query", "");
    for (const auto& [name, c] : s.model["document"]["components"].items()) {
      // Name and description are searched, but not the path, unlike the filter of list_components.
      // One query may match several components, and all of them are returned.
      if (!query.empty() && (contains_text(name, query) || contains_text(c["description"], query))) names.push_back(name);
    }
  }
  if (names.empty()) return driver_error("not_found", "No geometry matches the query.", "Try a component name or a word from its description.");
  json matches = json::array();
  for (const auto& n : names) {
    const auto& c = s.model["document"]["components"][n.get<std::string>()];
    matches.push_back({{"name", n}, {"path", c["path"]}, {"bbox_mm", c["bbox_mm"]}});
  }
  // The returned selector has the shape that selector_components accepts, so a caller can pass it
  // on unchanged, for example to highlight_geometry.
  return json{{"matches", matches}, {"selector", {{"components", names}}}};
}

ToolOutcome highlight_geometry(const SimState& s, const json& a) {
  if (!active_project(s.model)) return no_model_error();
  auto r = selector_components(s, a["selector"]);
  if (!r) return Err<DriverError>{r.error()};
  // The state is const, so nothing is recorded as highlighted; the answer is the checked list of
  // names and its length.
  return json{{"highlighted", r.value()}, {"count", r.value().size()}};
}

ToolOutcome list_features(const SimState& s, const json& a) {
  const json* p = active_project(s.model);
  if (!p) return no_model_error();
  const std::string kind = a.value("kind", "");
  json out = json::array();
  for (const auto& [name, f] : (*p)["features"].items()) {
    if (!kind.empty() && f["kind"] != kind) continue;
    out.push_back({{"name", name}, {"kind", f["kind"]}, {"targets", f["targets"]}});
  }
  // Plots are kept apart from features but listed together with them, under the same kind filter.
  // A plot without components gets an empty target list.
  for (const auto& [name, plot] : (*p)["plots"].items()) {
    if (!kind.empty() && plot["kind"] != kind) continue;
    out.push_back({{"name", name}, {"kind", plot["kind"]}, {"targets", plot.value("components", json::array())}});
  }
  return json{{"features", out}, {"count", out.size()}};
}

ToolOutcome read_feature(const SimState& s, const json& a) {
  const json* p = active_project(s.model);
  if (!p) return no_model_error();
  const std::string name = a.value("name", "");
  // Features are searched before plots, so a feature hides a plot of the same name. The name is
  // added to the copy because in the store it is the key, not part of the value.
  if (auto it = (*p)["features"].find(name); it != (*p)["features"].end()) {
    json out = *it;
    out["name"] = name;
    return out;
  }
  if (auto it = (*p)["plots"].find(name); it != (*p)["plots"].end()) {
    json out = *it;
    out["name"] = name;
    return out;
  }
  return driver_error("not_found", "No feature named '" + name + "' in the active project.", "Use list_features to see the feature names.");
}

ToolOutcome search_edb(const SimState& s, const json& a) {
  const std::string query = a.value("query", "");
  const std::string category = a.value("category", "");
  json out = json::object();
  for (const char* cat : {"solids", "fans"}) {
    // An unknown category skips both lists and gives an empty object rather than an error. A known
    // category without hits still appears, with an empty array.
    if (!category.empty() && category != cat) continue;
    json hits = json::array();
    for (const auto& [name, item] : s.model["edb"][cat].items()) {
      if (query.empty() || contains_text(name, query)) {
        json entry = item;
        entry["name"] = name;
        hits.push_back(entry);
      }
    }
    out[cat] = hits;
  }
  return out;
}

// A fixed catalogue that does not depend on the state, so it works with no model open. The text is
// parsed at each call, which means a JSON mistake in it shows up as an exception at run time, not
// when compiling.
ToolOutcome list_feature_kinds(const SimState&, const json&) {
  return json::parse(R"json({"kinds": [
    {"kind": "heat_source", "properties": {"power_W": "number >= 0, total power spread over the targets"}},
    {"kind": "fan", "properties": {"fan_curve": "a fan from the engineering database", "direction": "exhaust or intake"}},
    {"kind": "environment_pressure", "properties": {"pressure_Pa": "number > 0", "temperature_C": "number"}},
    {"kind": "perforated_plate", "properties": {"free_area_ratio": "0 < number <= 1", "hole_diameter_mm": "number > 0"}},
    {"kind": "local_mesh", "properties": {"level": "integer 1-9"}},
    {"kind": "solid_material", "properties": {"material": "a solid from the engineering database"}},
    {"kind": "goal", "properties": {"type": "max, min or average", "parameter": "temperature_solid, temperature_fluid or volume_flow_rate"}}
  ]})json");
}

ToolOutcome view_plot(const SimState& s, const json& a) {
  const json* p = active_project(s.model);
  if (!p) return no_model_error();
  const std::string plot = a.value("plot", "");
  // Without a plot name the current view is returned, even if the project has no results. A named
  // plot must exist and the project must have results.
  if (plot.empty()) return json{{"plot", "current view"}, {"image_data_url", screenshot_data_url(false, 7)}};
  auto it = (*p)["plots"].find(plot);
  if (it == (*p)["plots"].end())
    return driver_error("not_found", "No plot named '" + plot + "'.", "Create it first (create_cut_plot, create_surface_plot or create_goals_plot).");
  if ((*p)["results"].is_null())
    return driver_error("no_results", "The plot has no results to show yet.", "Run the solver first (run_solver).");
  // The number passed along depends only on the length of the name: a plot called "Cut 1" has five
  // characters and gives 65, as does any other name of that length.
  return json{{"plot", plot}, {"image_data_url", screenshot_data_url(true, static_cast<unsigned>(plot.size() * 13))}};
}

ToolOutcome get_model_extent(const SimState& s, const json&) {
  if (!active_project(s.model)) return no_model_error();
  // The extent is worked out from the document's components on each call, and the size is max
  // minus min per axis: from 10 to 40 mm gives 30.
  const Extent box = model_extent(s.model["document"]);
  const auto& lo = box.min_mm;
  const auto& hi = box.max_mm;
  return json{{"min_mm", lo}, {"max_mm", hi}, {"size_mm", {hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]}}};
}

ToolOutcome get_goal_results(const SimState& s, const json&) {
  const json* p = active_project(s.model);
  if (!p) return no_model_error();
  if ((*p)["results"].is_null())
    return driver_error("no_results", "The active project has no results yet.", "Run the solver first (run_solver).");
  // Works on a copy, because the project name is added to the answer but does not belong in the
  // stored results.
  json out = (*p)["results"];
  out["project"] = s.model["document"]["active_project"];
  return out;
}

// The key serves both to look up the section and to name it in the answer. It must exist in the
// project, as [] on a const json does not handle a missing key; the callers pass fixed section
// names.
ToolOutcome project_member(const SimState& s, const char* key) {
  const json* p = active_project(s.model);
  if (!p) return no_model_error();
  return json{{key, (*p)[key]}};
}

ToolOutcome creo_status(const SimState& s, const json&) {
  json out = s.model["creo"];
  out["vb_api_registered"] = true;
  return out;
}

}  // namespace

json session_status_json(const SimState& s) {
  // Not running is tested before not attached, so the more basic cause is reported. Both are
  // normal answers with connected set to false, not errors.
  if (!s.running)
    return {{"connected", false}, {"reason", {{"code", "not_running"}, {"message", "FLOEFD is not running."}}}};
  if (!s.attached)
    return {{"connected", false}, {"reason", {{"code", "disconnected"}, {"message", "The bridge is not attached to FLOEFD."}}}};
  const json& doc = s.model["document"];
  json projects = json::array();
  if (doc.is_object()) {
    for (const auto& [name, p] : doc["projects"].items()) projects.push_back(name);
  }
  // With no document open the same keys are still present: names and paths are null, projects is
  // empty and unsaved_changes is false. Callers need not test for missing keys.
  return {{"connected", true},
          {"floefd_version", kFloefdVersion},
          {"pid", kFloefdPid},
          {"progid", s.progid.empty() ? "FLOEFD.Application" : s.progid},
          {"document", doc.is_object() ? doc["name"] : json(nullptr)},
          {"document_path", doc.is_object() ? doc["path"] : json(nullptr)},
          {"unsaved_changes", doc.is_object() && doc.value("dirty", false)},
          {"projects", projects},
          {"active_project", doc.is_object() ? doc["active_project"] : json(nullptr)},
          {"solving", s.solving}};
}

// An empty optional means the name is not a read tool. A read tool that fails still returns a
// value, a ToolOutcome that holds the error, so the two cases must not be mixed up.
std::optional<ToolOutcome> run_read_tool(const SimState& s, const std::string& name, const json& a) {
  if (name == "session_status") return ToolOutcome(session_status_json(s));
  if (name == "project_overview") return project_overview(s, a);
  if (name == "get_mesh_settings") {
    auto r = project_member(s, "mesh");
    // Added only on success, since an error has no value to extend. The limit sits beside "mesh"
    // in the answer, not inside it, and is the same constant to which set_global_mesh clamps the
    // level.
    if (r) r.value()["max_level"] = kMaxGlobalMeshLevel;
    return r;
  }
  if (name == "get_calculation_control") return project_member(s, "calculation_control");
  if (name == "list_components") return list_components(s, a);
  if (name == "resolve_geometry") return resolve_geometry(s, a);
  if (name == "highlight_geometry") return highlight_geometry(s, a);
  if (name == "list_features") return list_features(s, a);
  if (name == "read_feature") return read_feature(s, a);
  if (name == "search_edb") return search_edb(s, a);
  if (name == "list_feature_kinds") return list_feature_kinds(s, a);
  if (name == "list_project_templates") return ToolOutcome(json{{"templates", s.model["templates"]}});
  if (name == "view_plot") return view_plot(s, a);
  if (name == "get_units") return ToolOutcome(json(s.model["units"]));
  if (name == "get_model_extent") return get_model_extent(s, a);
  if (name == "get_goal_results") return get_goal_results(s, a);
  if (name == "get_default_solid") return project_member(s, "default_solid");
  if (name == "get_material_priority") return project_member(s, "material_priority");
  if (name == "list_result_parameters")
    return ToolOutcome(json{{"parameters", {"temperature_solid", "temperature_fluid", "velocity", "pressure", "heat_flux"}}});
  if (name == "creo_status") return creo_status(s, a);
  return std::nullopt;
}

// Returns a bare Err, not a ToolOutcome, so that functions with different result types, such as
// Result<bool, DriverError> and Result<json, DriverError>, can return it directly.
Err<DriverError> no_model_error() {
  return driver_error("no_model", "No model is open in FLOEFD.", "Open a model first (open_model).");
}

Err<DriverError> invalid_arguments(std::string message) {
  return driver_error("invalid_arguments", std::move(message));
}

}  // namespace zephlor::floefd_bridge::sim
