// Settings of the project and the model: sections of named fields, the computational
// domain, component control and the engineering database.
#include "sim/change_kit.hpp"

#include <algorithm>

namespace zephlor::floefd_bridge::sim {
namespace {

// One setting of a tool. arg is the argument name and also the key of the checked value; pointer
// is a JSON pointer relative to the scope root, so "/mesh/level" starts inside the project, not
// the document.
struct Field {
  const char* arg;
  const char* pointer;
  // The wide defaults mean "no limit" in practice. The limits are applied to numbers only, so text
  // and true/false settings leave them out.
  double min = -1e300;
  double max = 1e300;
  bool clamp = false;  // out of range: FLOEFD takes the nearest allowed value
};

struct Section {
  const char* tool;
  const char* scope;  // "project" or "model"
  const char* what;
  std::vector<Field> fields;
};

// Any scope other than "model" means the active project, which is dereferenced untested; callers
// with project scope must first make sure there is one. The second overload gives write a root it
// can change.
const json& scope_root(const SimState& s, const char* scope) {
  if (std::string(scope) == "model") return s.model;
  return *active_project(s.model);
}

json& scope_root(SimState& s, const char* scope) {
  if (std::string(scope) == "model") return s.model;
  return *active_project(s.model);
}

// Collects the given arguments under their argument names, checked and clamped where allowed. Plan
// and write both call it, so they arrive at the same values. Arguments that the section does not
// list are ignored.
Result<json, DriverError> section_values(const SimState& s, const Section& sec, const json& a, json& warnings) {
  json values = json::object();
  for (const auto& f : sec.fields) {
    if (!a.contains(f.arg)) continue;
    json v = a[f.arg];
    if (v.is_number()) {
      const double x = v.get<double>();
      if (x < f.min || x > f.max) {
        if (!f.clamp)
          return invalid_arguments(std::string("'") + f.arg + "' must lie between " + num(f.min) + " and " + num(f.max) + ".");
        // A field with clamp set is corrected instead of refused: max_iterations 5 with the range
        // 10 to 100000 becomes 10, with a warning.
        const double c = std::clamp(x, f.min, f.max);
        // An integer stays an integer, so the setting keeps its type and the warning says 10
        // rather than 10.0.
        v = v.is_number_integer() ? json(static_cast<long long>(c)) : json(c);
        warnings.push_back(std::string(f.arg) + " " + a[f.arg].dump() + " is outside the allowed range " + num(f.min) + "-" +
                           num(f.max) + "; FLOEFD will use " + v.dump() + ".");
      }
    }
    // This check and the next hang on the argument name, not on the section: any field called
    // "material" must name a solid in the database, and any called "order" must list components of
    // the model.
    if (std::string(f.arg) == "material" && !s.model["edb"]["solids"].contains(text(v)))
      return driver_error("unknown_material", "No solid material '" + text(v) + "' in the engineering database.",
                          "Use search_edb, or create_material first.");
    if (std::string(f.arg) == "order") {
      auto ok = check_components(s, v);
      if (!ok) return Err<DriverError>{ok.error()};
    }
    values[f.arg] = v;
  }
  if (values.empty()) {
    std::string names;
    // Builds the list for the message from the section itself, for example "level, min_gap_mm", so
    // it stays right when fields are added.
    for (const auto& f : sec.fields) names += std::string(names.empty() ? "" : ", ") + f.arg;
    return invalid_arguments("Give at least one of: " + names + ".");
  }
  return values;
}

// Each lambda captures its own copy of sec, since the parameter is gone by the time they run. The
// const char* members must therefore point to text that lives on, such as string literals.
ChangeTool section_tool(Section sec) {
  ChangeTool t;
  t.plan = [sec](const SimState& s, const json& a) -> ToolOutcome {
    // Only project settings need an active project. Settings with model scope, such as the units,
    // can be changed with no document open.
    if (std::string(sec.scope) == "project" && !active_project(s.model)) return no_model_error();
    json warnings = json::array();
    auto values = section_values(s, sec, a, warnings);
    if (!values) return Err<DriverError>{values.error()};
    const json& root = scope_root(s, sec.scope);
    std::string summary;
    for (const auto& f : sec.fields) {
      if (!values.value().contains(f.arg)) continue;
      // Shows old and requested value. If the request is clamped, the value that will really be
      // used is in the warning.
      summary += std::string(summary.empty() ? "" : ", ") + f.arg + " " + text(lookup(root, f.pointer)) + " → " + text(a[f.arg]);
    }
    json plan = plan_base("Set " + std::string(sec.what) + ": " + summary, "settings", "set");
    plan["warnings"] = warnings;
    for (const auto& f : sec.fields) {
      if (!values.value().contains(f.arg)) continue;
      const json current = lookup(root, f.pointer);
      add_basis(plan, sec.scope, f.pointer, &current);
    }
    return plan;
  };
  t.write = [sec](SimState& s, const json& a) -> ToolOutcome {
    json warnings = json::array();
    // The values are worked out again from the arguments, since write does not receive the plan.
    // The warnings are dropped here; plan has already passed them on.
    auto values = section_values(s, sec, a, warnings);
    if (!values) return Err<DriverError>{values.error()};
    json& root = scope_root(s, sec.scope);
    json old = json::object();
    for (const auto& f : sec.fields) {
      if (!values.value().contains(f.arg)) continue;
      // The old value must be read before the next line overwrites it. It is stored under the
      // argument name, so old is a ready argument list for the same tool: level 3 set to 5 gives
      // an undo with level 3.
      old[f.arg] = lookup(root, f.pointer);
      root[json::json_pointer(f.pointer)] = values.value()[f.arg];
    }
    // Any change through this tool, to min_gap_mm as well as to the level, makes an existing mesh
    // outdated. generate_mesh sets the flag again.
    if (std::string(sec.tool) == "set_global_mesh") root["mesh"]["generated"] = false;
    return json{{"feature", sec.what}, {"undo", undo(sec.tool, old)}};
  };
  t.readback = [sec](const SimState& s, const json& a) -> json {
    json checks = json::array();
    if (std::string(sec.scope) == "project" && !active_project(s.model)) return checks;
    const json& root = scope_root(s, sec.scope);
    for (const auto& f : sec.fields) {
      // The expected value is the one requested, not the clamped one, so after clamping the check
      // carries two different values.
      if (a.contains(f.arg)) checks.push_back(check(f.arg, lookup(root, f.pointer), a[f.arg]));
    }
    return checks;
  };
  return t;
}

Result<json, DriverError> fitted_domain(const SimState& s, const json& a) {
  if (!active_project(s.model)) return no_model_error();
  const bool natural = a.value("cooling", std::string("forced")) == "natural";
  Extent box = model_extent(s.model["document"]);
  auto& lo = box.min_mm;
  auto& hi = box.max_mm;
  // Natural convection needs room for the plume, mostly above the model.
  for (int i = 0; natural && i < 3; ++i) {
    // Axis 2 (z) is taken as up. For a cube from 0 to 100 mm, x and y get a margin of 50 on both
    // sides, -50 to 150, while z gets 20 below and 100 above, -20 to 200. Without natural cooling
    // the box stays the model extent.
    const double margin = (hi[i] - lo[i]) * (i == 2 ? 1.0 : 0.5);
    lo[i] -= (i == 2 ? 0.2 : 1.0) * margin;
    hi[i] += margin;
  }
  return json{{"min_mm", lo}, {"max_mm", hi}};
}

Result<bool, DriverError> valid_box(const json& box) {
  const json& lo = box["min_mm"];
  const json& hi = box["max_mm"];
  // The sizes are checked before the loop indexes the three values. Equal minimum and maximum are
  // refused too, so the domain cannot be flat in any direction.
  if (lo.size() != 3 || hi.size() != 3) return invalid_arguments("min_mm and max_mm need three values (x, y, z).");
  for (int i = 0; i < 3; ++i) {
    if (lo[i].get<double>() >= hi[i].get<double>()) return invalid_arguments("Every min_mm value must be below its max_mm value.");
  }
  return true;
}

ChangeTool domain_tool(bool fit) {
  ChangeTool t;
  // The one place where the fitted and the given box differ. Plan, write and readback each call it
  // again, so a fitted box follows the model as it is at that moment.
  auto box_of = [fit](const SimState& s, const json& a) -> Result<json, DriverError> {
    if (fit) return fitted_domain(s, a);
    if (!active_project(s.model)) return no_model_error();
    auto ok = valid_box(a);
    if (!ok) return Err<DriverError>{ok.error()};
    return json{{"min_mm", a["min_mm"]}, {"max_mm", a["max_mm"]}};
  };
  t.plan = [box_of, fit](const SimState& s, const json& a) -> ToolOutcome {
    auto box = box_of(s, a);
    if (!box) return Err<DriverError>{box.error()};
    // No test for null is needed here: box_of has already returned an error if no project is
    // active.
    const json& domain = (*active_project(s.model))["domain"];
    json plan = plan_base(std::string(fit ? "Fit" : "Set") + " the computational domain to " + box.value()["min_mm"].dump() +
                              " - " + box.value()["max_mm"].dump() + " mm", "settings", "set");
    add_basis(plan, "project", "/domain", &domain);
    return plan;
  };
  t.write = [box_of](SimState& s, const json& a) -> ToolOutcome {
    auto box = box_of(s, a);
    if (!box) return Err<DriverError>{box.error()};
    json& domain = (*active_project(s.model))["domain"];
    // Copied before the domain is replaced. Undo goes through set_computational_domain even after
    // a fit, because fitting again would not bring back the earlier box.
    json old = domain;
    domain = box.value();
    return json{{"feature", "Computational Domain"}, {"undo", undo("set_computational_domain", old)}};
  };
  t.readback = [box_of](const SimState& s, const json& a) {
    auto box = box_of(s, a);
    if (!box || !active_project(s.model)) return json::array();
    const json& domain = (*active_project(s.model))["domain"];
    return json::array({check("domain min_mm", domain["min_mm"], box.value()["min_mm"]),
                        check("domain max_mm", domain["max_mm"], box.value()["max_mm"])});
  };
  return t;
}

ChangeTool component_control_tool() {
  ChangeTool t;
  t.plan = [](const SimState& s, const json& a) -> ToolOutcome {
    const json* p = active_project(s.model);
    if (!p) return no_model_error();
    auto ok = check_components(s, a["components"]);
    if (!ok) return Err<DriverError>{ok.error()};
    const bool off = a["disabled"];
    json plan = plan_base(std::string(off ? "Disable " : "Enable ") + a["components"].dump() + " in the calculation", "settings", "set");
    plan["target"] = {{"selector", {{"components", a["components"]}}}};
    // The basis is the complete list of disabled components, not just the ones named, because
    // write edits that list.
    add_basis(plan, "project", "/disabled_components", &(*p)["disabled_components"]);
    return plan;
  };
  t.write = [](SimState& s, const json& a) -> ToolOutcome {
    json& list = (*active_project(s.model))["disabled_components"];
    const bool off = a["disabled"];
    // Holds only the components whose state really changes, so undo leaves the others alone. If A
    // is already disabled and A and B are to be disabled, changed is just B, and undo enables only
    // B. A name given twice acts once.
    json changed = json::array();
    for (const auto& c : a["components"]) {
      auto it = std::find(list.begin(), list.end(), c);
      if (off && it == list.end()) {
        list.push_back(c);
        changed.push_back(c);
      } else if (!off && it != list.end()) {
        // Erasing invalidates iterators into the list, which is fine because find starts afresh
        // for each component.
        list.erase(it);
        changed.push_back(c);
      }
    }
    // If every component was already in the wanted state there is nothing to take back, so undo is
    // null.
    json u = changed.empty() ? json(nullptr) : undo("set_component_control", {{"components", changed}, {"disabled", !off}});
    return json{{"feature", "Component Control"}, {"undo", u}};
  };
  t.readback = [](const SimState& s, const json& a) {
    json checks = json::array();
    const json* p = active_project(s.model);
    if (!p) return checks;
    const json& list = (*p)["disabled_components"];
    for (const auto& c : a["components"])
      checks.push_back(check(c.get<std::string>() + " disabled", std::find(list.begin(), list.end(), c) != list.end(), a["disabled"]));
    return checks;
  };
  return t;
}

// Makes the add tool for one category of the database. numbers lists the argument names that are
// also the keys of the new entry; the lambdas hold their own copy of it.
ChangeTool edb_tool(const char* category, const char* what, std::vector<const char*> numbers) {
  ChangeTool t;
  t.plan = [=](const SimState& s, const json& a) -> ToolOutcome {
    const std::string name = a["name"];
    if (name.empty()) return invalid_arguments("Give it a name.");
    if (s.model["edb"][category].contains(name)) return driver_error("already_exists", std::string("The engineering database already has a ") + what + " named '" + name + "'.", "Use the existing entry, or choose another name.");
    for (const char* key : numbers) {
      // Each number is optional, but one that is given must be above 0; zero is refused as well.
      if (a.contains(key) && a[key].get<double>() <= 0) return invalid_arguments(std::string("'") + key + "' must be above 0.");
    }
    json plan = plan_base(std::string("Add ") + what + " '" + name + "' to the engineering database", "material", "create");
    add_basis(plan, "model", std::string("/edb/") + category + "/" + pointer_escape(name), nullptr);
    return plan;
  };
  t.write = [=](SimState& s, const json& a) -> ToolOutcome {
    json entry = json::object();
    // Copies only the listed numbers, so other arguments do not reach the database. With none
    // given, the entry is an empty object and readback has nothing to check.
    for (const char* key : numbers) {
      if (a.contains(key)) entry[key] = a[key];
    }
    s.model["edb"][category][a["name"].get<std::string>()] = entry;
    return json{{"feature", a["name"]}, {"undo", nullptr}};
  };
  t.readback = [=](const SimState& s, const json& a) {
    json checks = json::array();
    const std::string name = a["name"];
    for (const char* key : numbers) {
      if (a.contains(key)) checks.push_back(check(name + " · " + key, lookup(s.model, std::string("/edb/") + category + "/" + pointer_escape(name) + "/" + key), a[key]));
    }
    return checks;
  };
  return t;
}

}  // namespace

// The field values are, in order, argument, pointer, minimum, maximum and clamp. Only level and
// max_iterations are clamped; other numbers outside their range are refused. The first string of a
// section must equal its key in tools, because undo calls the tool by that name.
void add_settings_tools(ChangeTools& tools) {
  tools["set_general_settings"] = section_tool({"set_general_settings", "project", "general settings",
      {{"analysis_type", "/general/analysis_type"}, {"fluid", "/general/fluid"}, {"gravity", "/general/gravity"},
       {"heat_conduction_in_solids", "/general/heat_conduction_in_solids"}, {"radiation", "/general/radiation"}}});
  // The lower limit for the temperature is absolute zero in degrees Celsius.
  tools["set_ambient_conditions"] = section_tool({"set_ambient_conditions", "project", "ambient conditions",
      {{"temperature_C", "/ambient/temperature_C", -273.15, 1e4}, {"pressure_Pa", "/ambient/pressure_Pa", 1, 1e8}}});
  tools["set_global_mesh"] = section_tool({"set_global_mesh", "project", "global mesh",
      {{"level", "/mesh/level", 1, kMaxGlobalMeshLevel, true}, {"min_gap_mm", "/mesh/min_gap_mm", 0.001, 1e4}}});
  tools["set_calculation_control"] = section_tool({"set_calculation_control", "project", "calculation control",
      {{"max_iterations", "/calculation_control/max_iterations", 10, 100000, true}, {"max_travels", "/calculation_control/max_travels", 0.1, 1000},
       {"stop_when_goals_converged", "/calculation_control/stop_when_goals_converged"}}});
  tools["set_units"] = section_tool({"set_units", "model", "units",
      {{"system", "/units/system"}, {"temperature", "/units/temperature"}, {"length", "/units/length"}}});
  // The argument names "material" here and "order" below switch on the extra checks in
  // section_values; renaming them would drop those checks.
  tools["set_default_solid"] = section_tool({"set_default_solid", "project", "default solid", {{"material", "/default_solid"}}});
  tools["set_material_priority"] = section_tool({"set_material_priority", "project", "material priority", {{"order", "/material_priority"}}});
  tools["set_computational_domain"] = domain_tool(false);
  tools["fit_computational_domain"] = domain_tool(true);
  tools["set_component_control"] = component_control_tool();
  tools["create_material"] = edb_tool("solids", "solid material", {"conductivity_W_mK", "density_kg_m3", "specific_heat_J_kgK"});
  tools["create_fan"] = edb_tool("fans", "fan curve", {"max_flow_m3_h", "max_pressure_Pa"});
}

}  // namespace zephlor::floefd_bridge::sim
