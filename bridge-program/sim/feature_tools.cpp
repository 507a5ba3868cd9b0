// Features of the active project: create, update, remove, network assemblies.
#include "sim/change_kit.hpp"

#include <algorithm>
#include <map>

namespace zephlor::floefd_bridge::sim {
namespace {

// The limits for one property, filled by position in feature_kinds, so the order of these members
// matters. For a "string" rule min and max are not read; rows that need choices pass 0, 0, false
// just to reach the last member.
struct PropertyRule {
  const char* type;  // "number", "integer", "string"
  double min = -1e300;
  double max = 1e300;
  // With clamp set, an out-of-range number is moved to the nearest limit and reported as a
  // warning; without it the whole request is refused.
  bool clamp = false;
  // An empty list sets no fixed choices; fan_curve and material are such rows, and
  // feature_properties looks them up in the engineering database instead.
  std::vector<std::string> choices = {};
};

// Built once, on the first call, and then shared by planning and writing. A property without a row
// under its kind is refused, so a new property has to be added here before any tool accepts it.
const std::map<std::string, std::map<std::string, PropertyRule>>& feature_kinds() {
  static const std::map<std::string, std::map<std::string, PropertyRule>> kinds = {
      {"heat_source", {{"power_W", {"number", 0, 1e6}}}},
      {"fan", {{"fan_curve", {"string"}}, {"direction", {"string", 0, 0, false, {"exhaust", "intake"}}}}},
      {"environment_pressure", {{"pressure_Pa", {"number", 1, 1e8}}, {"temperature_C", {"number", -273.15, 1e4}}}},
      {"perforated_plate", {{"free_area_ratio", {"number", 0.01, 1}}, {"hole_diameter_mm", {"number", 0.01, 1e3}}}},
      {"local_mesh", {{"level", {"integer", 1, kMaxLocalMeshLevel, true}}}},
      {"solid_material", {{"material", {"string"}}}},
      {"goal", {{"type", {"string", 0, 0, false, {"max", "min", "average"}}},
                {"parameter", {"string", 0, 0, false, {"temperature_solid", "temperature_fluid", "volume_flow_rate"}}}}},
  };
  return kinds;
}

// Checks the properties of a feature kind; clamped values come back with a warning.
Result<json, DriverError> feature_properties(const SimState& s, const std::string& kind, const json& props, json& warnings) {
  const auto kit = feature_kinds().find(kind);
  if (kit == feature_kinds().end()) return invalid_arguments("Unknown feature kind '" + kind + "'. See list_feature_kinds.");
  if (!props.is_object()) return invalid_arguments("'properties' must be an object.");
  // Only the properties given are checked and returned, which lets an update pass just the ones it
  // changes.
  json out = json::object();
  for (const auto& [key, value] : props.items()) {
    const auto rit = kit->second.find(key);
    if (rit == kit->second.end()) return invalid_arguments("A " + kind + " has no property '" + key + "'. See list_feature_kinds.");
    const PropertyRule& rule = rit->second;
    // v may be replaced by a clamped value further down, while value keeps the number asked for so
    // that the warning can quote it.
    json v = value;
    if (std::string(rule.type) == "string") {
      if (!v.is_string()) return invalid_arguments("'" + key + "' must be text.");
      if (!rule.choices.empty() && std::find(rule.choices.begin(), rule.choices.end(), v.get<std::string>()) == rule.choices.end())
        return invalid_arguments("'" + key + "' must be one of " + json(rule.choices).dump() + ".");
      // Fan and material names are checked against the state at the time of the call, so the same
      // arguments can pass or fail as the database changes.
      if (key == "fan_curve" && !s.model["edb"]["fans"].contains(v.get<std::string>()))
        return driver_error("unknown_fan", "No fan curve '" + v.get<std::string>() + "' in the engineering database.",
                            "Use search_edb with category fans, or create_fan first.");
      if (key == "material" && !s.model["edb"]["solids"].contains(v.get<std::string>()))
        return driver_error("unknown_material", "No solid material '" + v.get<std::string>() + "' in the engineering database.",
                            "Use search_edb, or create_material first.");
    } else {
      if (!v.is_number()) return invalid_arguments("'" + key + "' must be a number.");
      const double x = v.get<double>();
      if (x < rule.min || x > rule.max) {
        if (!rule.clamp)
          return invalid_arguments("'" + key + "' must lie between " + num(rule.min) + " and " + num(rule.max) + ".");
        // Only the local mesh level clamps, with limits 1 to 9: a request for 12 stores 9, and a
        // request for 0 stores 1. The cast makes the result a JSON integer, so it is written as 9
        // and not 9.0.
        v = static_cast<long long>(std::clamp(x, rule.min, rule.max));
        warnings.push_back(key + " " + value.dump() + " is outside the allowed range " + num(rule.min) + "-" + num(rule.max) +
                           "; FLOEFD will use " + v.dump() + ".");
      }
    }
    out[key] = v;
  }
  return out;
}

// Escaping keeps a slash in a name from being read as another pointer level: "In/Out" becomes
// /features/In~1Out.
std::string feature_pointer(const std::string& name) { return "/features/" + pointer_escape(name); }

// Compares what the model now holds with what was requested. With no active project, or no such
// feature, the answer is a single "missing" check instead of one check per property.
json feature_checks(const SimState& s, const std::string& name, const json& props, const json& targets) {
  json checks = json::array();
  const json* p = active_project(s.model);
  const char* where = nullptr;
  const json* f = p ? find_feature(*p, name, &where) : nullptr;
  if (!f) {
    checks.push_back(check(name, "missing", "present"));
    return checks;
  }
  // The keys go into the pointer unescaped, which works because no property name in feature_kinds
  // holds a slash or tilde. The values are those requested, so a level of 12 that was stored as 9
  // is compared as 9 against 12.
  for (const auto& [key, value] : props.items()) checks.push_back(check(name + " · " + key, lookup(*f, "/properties/" + key), value));
  if (targets.is_array()) checks.push_back(check(name + " · targets", (*f)["targets"], targets));
  return checks;
}

// The plan step reads the state and makes every refusal, write changes the state, and readback
// compares the result with the same arguments. The arguments must already hold name, kind, targets
// and properties, because operator[] on a const json does not handle a missing key.
ChangeTool create_feature_tool() {
  ChangeTool t;
  t.plan = [](const SimState& s, const json& a) -> ToolOutcome {
    const json* p = active_project(s.model);
    if (!p) return no_model_error();
    const std::string name = a["name"], kind = a["kind"];
    const char* where = nullptr;
    if (name.empty()) return invalid_arguments("Give the feature a name.");
    if (find_feature(*p, name, &where)) return driver_error("already_exists", "A feature named '" + name + "' already exists.", "Choose another name, or use update_feature.");
    json warnings = json::array();
    auto props = feature_properties(s, kind, a["properties"], warnings);
    if (!props) return Err<DriverError>{props.error()};
    auto ok = check_components(s, a["targets"]);
    if (!ok) return Err<DriverError>{ok.error()};
    json plan = plan_base("Create " + kind + " '" + name + "' on " + a["targets"].dump(), "feature", "create");
    plan["warnings"] = warnings;
    plan["target"] = {{"selector", {{"components", a["targets"]}}}};
    // There is no feature at this place yet, so the basis gets nullptr; update and remove pass the
    // current content instead.
    add_basis(plan, "project", feature_pointer(name), nullptr);
    return plan;
  };
  t.write = [](SimState& s, const json& a) -> ToolOutcome {
    json warnings = json::array();
    // write receives the original arguments and not the plan's result, so the properties are
    // checked and clamped again here. Storing a["properties"] directly would put an unclamped
    // level in the model. The warnings are dropped because the plan already carried them.
    auto props = feature_properties(s, a["kind"], a["properties"], warnings);
    if (!props) return Err<DriverError>{props.error()};
    (*active_project(s.model))["features"][a["name"].get<std::string>()] =
        {{"kind", a["kind"]}, {"targets", a["targets"]}, {"properties", props.value()}};
    // The undo entry names the tool that reverses this change, with the arguments it needs.
    return json{{"feature", a["name"]}, {"undo", undo("remove_feature", {{"name", a["name"]}})}};
  };
  t.readback = [](const SimState& s, const json& a) { return feature_checks(s, a["name"], a["properties"], a["targets"]); };
  return t;
}

ChangeTool update_feature_tool() {
  ChangeTool t;
  t.plan = [](const SimState& s, const json& a) -> ToolOutcome {
    const json* p = active_project(s.model);
    if (!p) return no_model_error();
    const std::string name = a["name"];
    // Looks in "features" directly and not through find_feature, so an entry kept under "plots"
    // cannot be updated with this tool.
    auto it = (*p)["features"].find(name);
    if (it == (*p)["features"].end())
      return driver_error("target_missing", "No feature named '" + name + "' in the active project.", "Use list_features to see the feature names.");
    if (!a.contains("properties") && !a.contains("targets")) return invalid_arguments("Give 'properties' or 'targets' to change.");
    json warnings = json::array();
    // Without 'properties' an empty object is checked, which passes and yields no changes, so a
    // request that only moves the targets goes through the same path.
    auto props = feature_properties(s, (*it)["kind"], a.value("properties", json::object()), warnings);
    if (!props) return Err<DriverError>{props.error()};
    if (a.contains("targets")) {
      auto ok = check_components(s, a["targets"]);
      if (!ok) return Err<DriverError>{ok.error()};
    }
    std::string summary;
    // Walks the checked keys but shows each value as requested; when a value is clamped, the
    // warnings tell which one will really be used.
    for (const auto& [key, value] : props.value().items())
      summary += (summary.empty() ? "" : ", ") + key + " " + text(lookup(*it, "/properties/" + key)) + " → " + text(a["properties"][key]);
    if (a.contains("targets")) summary += (summary.empty() ? "" : ", ") + std::string("targets → ") + a["targets"].dump();
    json plan = plan_base("Change '" + name + "': " + summary, "feature", "update");
    plan["warnings"] = warnings;
    plan["target"] = {{"selector", {{"components", a.value("targets", (*it)["targets"])}}}};
    add_basis(plan, "project", feature_pointer(name), &*it);
    return plan;
  };
  t.write = [](SimState& s, const json& a) -> ToolOutcome {
    // This operator[] would insert an empty entry for an unknown name, so write relies on plan
    // having found the feature first.
    json& f = (*active_project(s.model))["features"][a["name"].get<std::string>()];
    json warnings = json::array();
    auto props = feature_properties(s, f["kind"], a.value("properties", json::object()), warnings);
    if (!props) return Err<DriverError>{props.error()};
    json old = {{"name", a["name"]}};
    // The undo arguments hold only what this call changes; a change of targets alone leaves
    // 'properties' out.
    if (!props.value().empty()) old["properties"] = json::object();
    for (const auto& [key, value] : props.value().items()) {
      // The old value has to be saved before the next line overwrites it, or the undo would
      // restore the new value.
      old["properties"][key] = lookup(f, "/properties/" + key);
      f["properties"][key] = value;
    }
    if (a.contains("targets")) {
      old["targets"] = f["targets"];
      f["targets"] = a["targets"];
    }
    return json{{"feature", a["name"]}, {"undo", undo("update_feature", old)}};
  };
  t.readback = [](const SimState& s, const json& a) {
    // A null stands for targets that were not given; feature_checks compares targets only when it
    // gets an array.
    return feature_checks(s, a["name"], a.value("properties", json::object()), a.value("targets", json(nullptr)));
  };
  return t;
}

// Also removes entries kept under "plots". The deletion has no undo, so the plan is marked as not
// reversible and write returns a null undo.
ChangeTool remove_feature_tool() {
  ChangeTool t;
  t.plan = [](const SimState& s, const json& a) -> ToolOutcome {
    const json* p = active_project(s.model);
    if (!p) return no_model_error();
    const char* where = nullptr;
    const json* f = find_feature(*p, a["name"], &where);
    if (!f) return driver_error("target_missing", "No feature named '" + a["name"].get<std::string>() + "' in the active project.", "Use list_features to see the feature names.");
    json plan = plan_base("Delete " + text((*f)["kind"]) + " '" + a["name"].get<std::string>() + "'", "feature", "remove");
    plan["reversible"] = false;
    if (f->contains("targets")) plan["target"] = {{"selector", {{"components", (*f)["targets"]}}}};
    // find_feature sets where to the collection that holds the entry, which completes the pointer.
    add_basis(plan, "project", std::string("/") + where + "/" + pointer_escape(a["name"]), f);
    return plan;
  };
  t.write = [](SimState& s, const json& a) -> ToolOutcome {
    json& p = *active_project(s.model);
    // Erasing a key that is absent does nothing, so both collections can be cleared without
    // finding out which one held the name.
    p["features"].erase(a["name"].get<std::string>());
    p["plots"].erase(a["name"].get<std::string>());
    return json{{"feature", a["name"]}, {"undo", nullptr}};
  };
  t.readback = [](const SimState& s, const json& a) {
    const json* p = active_project(s.model);
    const char* where = nullptr;
    const bool present = p && find_feature(*p, a["name"], &where);
    // Here "removed" is the expected value, so an entry that can still be found is reported as
    // "present" against it.
    return json::array({check(a["name"].get<std::string>(), present ? "present" : "removed", "removed")});
  };
  return t;
}

// Checks the arguments and builds the body that stored_item_tool takes for a network assembly.
// Both resistances must be strictly positive, so 0 is refused; power_W is optional and becomes 0.
Result<json, DriverError> network_assembly_body(const SimState& s, const json& a) {
  auto ok = check_components(s, a["components"]);
  if (!ok) return Err<DriverError>{ok.error()};
  if (a["r_jc_K_W"].get<double>() <= 0 || a["r_jb_K_W"].get<double>() <= 0)
    return invalid_arguments("Thermal resistances must be above 0 K/W.");
  return json{{"components", a["components"]}, {"r_jc_K_W", a["r_jc_K_W"]}, {"r_jb_K_W", a["r_jb_K_W"]},
              {"power_W", a.value("power_W", 0.0)}};
}

}  // namespace

// The undo entries above refer to "remove_feature" and "update_feature" by these keys, so renaming
// a key means changing those texts too.
void add_feature_tools(ChangeTools& tools) {
  tools["create_feature"] = create_feature_tool();
  tools["update_feature"] = update_feature_tool();
  tools["remove_feature"] = remove_feature_tool();
  tools["create_network_assembly"] = stored_item_tool("network_assembly", "features", "feature", network_assembly_body);
}

}  // namespace zephlor::floefd_bridge::sim
