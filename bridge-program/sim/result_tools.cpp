// Mesh, solver and result plots.
#include "sim/change_kit.hpp"

#include <algorithm>

namespace zephlor::floefd_bridge::sim {
namespace {

// Without a goals argument the plot takes all goals of the project. active_project is dereferenced
// untested, so a project must be active when this is called.
Result<json, DriverError> goals_plot_body(const SimState& s, const json& a) {
  const json& features = (*active_project(s.model))["features"];
  json goals = json::array();
  for (const auto& [name, f] : features.items()) {
    if (f["kind"] == "goal") goals.push_back(name);
  }
  if (a.contains("goals")) {
    // Stops at the first name that is not a goal of this project; a feature of another kind is
    // refused too. An empty list passes and is stored as it is.
    for (const auto& g : a["goals"]) {
      if (std::find(goals.begin(), goals.end(), g) == goals.end())
        return driver_error("target_missing", "No goal named " + g.dump() + ".", "Use list_features with kind goal.");
    }
    goals = a["goals"];
  }
  return json{{"goals", goals}};
}

// The same five names are written out in run_read_tool for list_result_parameters. A change here
// has to be made there too, or callers are offered a parameter that check_parameter refuses.
const std::vector<std::string> kResultParameters = {"temperature_solid", "temperature_fluid", "velocity", "pressure", "heat_flux"};

// Only success or failure matters here; the null value on success is a placeholder that callers
// ignore.
Result<json, DriverError> check_parameter(const json& a) {
  if (std::find(kResultParameters.begin(), kResultParameters.end(), a["parameter"].get<std::string>()) == kResultParameters.end())
    return invalid_arguments("Unknown result parameter. See list_result_parameters.");
  return json(nullptr);
}

Result<json, DriverError> cut_plot_body(const SimState&, const json& a) {
  auto ok = check_parameter(a);
  if (!ok) return Err<DriverError>{ok.error()};
  return json{{"plane", a["plane"]}, {"offset_mm", a.value("offset_mm", 0.0)}, {"parameter", a["parameter"]}};
}

Result<json, DriverError> surface_plot_body(const SimState& s, const json& a) {
  auto ok = check_parameter(a);
  if (!ok) return Err<DriverError>{ok.error()};
  auto comps = check_components(s, a["components"]);
  if (!comps) return Err<DriverError>{comps.error()};
  return json{{"components", a["components"]}, {"parameter", a["parameter"]}};
}

ChangeTool generate_mesh_tool() {
  ChangeTool t;
  t.plan = [](const SimState& s, const json&) -> ToolOutcome {
    const json* p = active_project(s.model);
    if (!p) return no_model_error();
    json plan = plan_base("Generate the mesh of '" + s.model["document"]["active_project"].get<std::string>() +
                              "' at level " + (*p)["mesh"]["level"].dump() + " (no solving)", "mesh", "generate");
    // Ten minutes, against 172800 seconds, or 48 hours, for a solver run.
    plan["timeout_s"] = 600;
    add_basis(plan, "project", "/mesh", &(*p)["mesh"]);
    return plan;
  };
  t.write = [](SimState& s, const json&) -> ToolOutcome {
    json& mesh = (*active_project(s.model))["mesh"];
    mesh["generated"] = true;
    // Each level doubles the number of cells: level 1 gives 36000 and level 4, the fallback, 18000
    // * 16 = 288000. The shift is done in int, so with 32 bits it would overflow from level 17 on.
    mesh["cells"] = 18000 << mesh.value("level", 4);
    return json{{"feature", "Mesh"}, {"undo", nullptr}, {"cells", mesh["cells"]}};
  };
  // A missing project counts as "not generated", so the check shows a difference instead of
  // dereferencing null.
  t.readback = [](const SimState& s, const json&) {
    const json* p = active_project(s.model);
    return json::array({check("mesh generated", p ? (*p)["mesh"].value("generated", false) : false, true)});
  };
  return t;
}

ChangeTool run_solver_tool() {
  ChangeTool t;
  t.plan = [](const SimState& s, const json&) -> ToolOutcome {
    const json* p = active_project(s.model);
    if (!p) return no_model_error();
    json plan = plan_base("Run the calculation of '" + s.model["document"]["active_project"].get<std::string>() + "'", "solver", "run");
    plan["long_running"] = true;
    plan["timeout_s"] = 172800;
    if (!(*p)["results"].is_null()) plan["warnings"].push_back("The existing results of this project are replaced.");
    return plan;
  };
  // The driver runs the calculation itself; this only reads it back.
  t.write = [](SimState&, const json&) -> ToolOutcome { return json{{"feature", nullptr}, {"undo", nullptr}}; };
  t.readback = [](const SimState& s, const json&) {
    const json* p = active_project(s.model);
    const json results = p ? (*p)["results"] : json(nullptr);
    // Without results there is nothing to say about how the run ended, so one check replaces the
    // two below. Those are independent: a run stopped by the user can still have current results.
    if (results.is_null()) return json::array({check("results", "none", "current")});
    return json::array({check("calculation", results.value("stopped", false) ? "stopped by the user" : "finished", "finished"),
                        check("results", results.value("outdated", false) ? "outdated" : "current", "current")});
  };
  return t;
}

}  // namespace

// The three plots differ only in the function that builds their body. All pass "plots", the
// section that list_features, read_feature and view_plot read.
void add_result_tools(ChangeTools& tools) {
  tools["create_goals_plot"] = stored_item_tool("goals_plot", "plots", "plot", goals_plot_body);
  tools["create_cut_plot"] = stored_item_tool("cut_plot", "plots", "plot", cut_plot_body);
  tools["create_surface_plot"] = stored_item_tool("surface_plot", "plots", "plot", surface_plot_body);
  tools["generate_mesh"] = generate_mesh_tool();
  tools["run_solver"] = run_solver_tool();
}

}  // namespace zephlor::floefd_bridge::sim
