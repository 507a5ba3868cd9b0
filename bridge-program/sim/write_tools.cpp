/*
 * Implements the tools that change the simulated model, each a trio of plan, write and readback
 * held in one table keyed by tool name. plan validates the arguments and describes the change
 * without touching the state, write applies it and returns the call that undoes it or null, and
 * readback compares stored values with expected ones. They belong in that order, since write often
 * dereferences the active project and skips checks that plan made. Factory functions build the
 * tools from shared helpers. Required arguments are read without a presence test, so callers must
 * supply them.
 */
#include <algorithm>
#include <cmath>
#include <map>

#include "sim/tools.hpp"

namespace zephlor::floefd_bridge::sim {
namespace {

// ---- shared pieces --------------------------------------------------------------

json plan_base(std::string summary, const char* op, const char* action) {
  // These are the defaults a tool overrides afterwards: undoable, 60 seconds, not long running, no
  // warnings and no assumptions. The lists start as empty arrays so that a plan without warnings
  // or basis shows [] and not null.
  return {{"summary", std::move(summary)}, {"op", op}, {"action", action}, {"warnings", json::array()},
          {"reversible", true}, {"timeout_s", 60}, {"long_running", false}, {"basis", json::array()}};
}

// Records what the change assumes about one object: its current state, or its absence.
void add_basis(json& plan, const char* scope, const std::string& pointer, const json* current) {
  // A null pointer in current means that the object must not exist, which is how the create tools
  // record that a name was free. A pointer to a JSON null is different: that counts as a state and
  // gets a fingerprint.
  json entry = {{"scope", scope}, {"pointer", pointer}};
  if (current) entry["fingerprint"] = fingerprint(*current);
  else entry["absent"] = true;
  plan["basis"].push_back(std::move(entry));
}

// Numbers match within a tolerance that grows with the expected value, so 7 equals 7.0 and an
// expected 100 allows a difference of about 1e-7. Everything else needs exact JSON equality, so
// arrays must also agree in order.
bool same_value(const json& a, const json& b) {
  if (a.is_number() && b.is_number()) return std::abs(a.get<double>() - b.get<double>()) <= 1e-9 * (1 + std::abs(b.get<double>()));
  return a == b;
}

// ok is derived here from the two values, so a readback reports a mismatch simply by passing what
// it found and what it expected.
json check(std::string item, const json& actual, const json& expected, std::string note = {}) {
  json c = {{"item", std::move(item)}, {"ok", same_value(actual, expected)}, {"actual", actual}, {"expected", expected}};
  if (!note.empty()) c["note"] = std::move(note);
  return c;
}

// A missing path and a stored null both come back as null, and callers cannot tell them apart.
// Testing with contains first keeps at() from throwing on a missing path.
json lookup(const json& root, const std::string& pointer) {
  const json::json_pointer ptr(pointer);
  return root.contains(ptr) ? root.at(ptr) : json(nullptr);
}

// The tool name must be a key of the table in build_tools, and the arguments must have the shape
// that tool expects, because the result is meant to be run as an ordinary change.
json undo(const char* tool, json arguments) { return {{"tool", tool}, {"arguments", std::move(arguments)}}; }

// Strings appear without their JSON quotes in messages; other values appear as JSON.
std::string text(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// 7 rather than 7.0 in messages.
std::string num(double x) {
  return x == static_cast<long long>(x) ? std::to_string(static_cast<long long>(x)) : json(x).dump();
}

// Needs an open document, so callers test for the active project first. An empty list is an error,
// and the first unknown name ends the check. Disabled components still count as known.
Result<bool, DriverError> check_components(const SimState& s, const json& names) {
  if (names.empty()) return invalid_arguments("Name at least one component.");
  for (const auto& n : names) {
    if (!s.model["document"]["components"].contains(n.get<std::string>()))
      return driver_error("target_missing", "No component named '" + n.get<std::string>() + "' in the model.",
                          "Use list_components to find component names.");
  }
  return true;
}

// Only the text after the last dot counts, compared in lower case: "PUMP.SLDASM" passes, while
// "pump.asm.1" fails because its extension is "1". A path without a dot fails too.
bool known_extension(const std::string& path) {
  const auto dot = path.find_last_of('.');
  if (dot == std::string::npos) return false;
  std::string ext = path.substr(dot + 1);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* e : {"sldasm", "sldprt", "asm", "prt", "step", "stp", "iges", "igs", "x_t", "x_b", "sat"}) {
    if (ext == e) return true;
  }
  return false;
}

// ---- settings sections ------------------------------------------------------------

struct Field {
  const char* arg;
  // JSON pointer relative to the root that the section's scope selects, not to the whole model in
  // the project case.
  const char* pointer;
  // Both bounds are inclusive and are tested for numeric arguments only. The defaults stand for no
  // limit.
  double min = -1e300;
  double max = 1e300;
  bool clamp = false;  // out of range: FLOEFD takes the nearest allowed value
};

struct Section {
  // Must equal the key the section is registered under, since write names this tool in its undo
  // call.
  const char* tool;
  const char* scope;  // "project" or "model"
  const char* what;
  // The order here is also the order of the summary, the basis entries and the checks.
  std::vector<Field> fields;
};

// For the project scope the active project must exist, because its pointer is dereferenced without
// a test. plan and readback return early when there is none.
const json& scope_root(const SimState& s, const char* scope) {
  if (std::string(scope) == "model") return s.model;
  return *active_project(s.model);
}

json& scope_root(SimState& s, const char* scope) {
  if (std::string(scope) == "model") return s.model;
  return *active_project(s.model);
}

// Collects the given arguments that belong to the section, keyed by argument name, with clamped
// numbers already replaced. plan and write both call it, so what is stored follows the same rules
// as what was previewed. Arguments the section does not know are ignored.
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
        // An integer stays an integer after clamping: max_iterations 5 becomes 10, while 5.5
        // becomes 10.0. The warning quotes the value as asked and the one that will be used.
        const double c = std::clamp(x, f.min, f.max);
        v = v.is_number_integer() ? json(static_cast<long long>(c)) : json(c);
        warnings.push_back(std::string(f.arg) + " " + a[f.arg].dump() + " is outside the allowed range " + num(f.min) + "-" +
                           num(f.max) + "; FLOEFD will use " + v.dump() + ".");
      }
    }
    if (std::string(f.arg) == "material" && !s.model["edb"]["solids"].contains(text(v)))
      return driver_error("unknown_material", "No solid material '" + text(v) + "' in the engineering database.",
                          "Use search_edb, or create_material first.");
    // The priority list must name existing components and may not be empty; it is stored in the
    // order given.
    if (std::string(f.arg) == "order") {
      auto ok = check_components(s, v);
      if (!ok) return Err<DriverError>{ok.error()};
    }
    values[f.arg] = v;
  }
  // A call that sets nothing is refused, and the message lists the arguments the section accepts.
  if (values.empty()) {
    std::string names;
    for (const auto& f : sec.fields) names += std::string(names.empty() ? "" : ", ") + f.arg;
    return invalid_arguments("Give at least one of: " + names + ".");
  }
  return values;
}

// Builds a settings tool from a table of fields, so that a new setting needs only another Field.
// The lambdas capture the section by value because they outlive this call.
ChangeTool section_tool(Section sec) {
  ChangeTool t;
  t.plan = [sec](const SimState& s, const json& a) -> ToolOutcome {
    // Must come before scope_root, which would dereference a null project. Model-wide sections
    // such as the units work without a project.
    if (std::string(sec.scope) == "project" && !active_project(s.model)) return no_model_error();
    json warnings = json::array();
    auto values = section_values(s, sec, a, warnings);
    if (!values) return Err<DriverError>{values.error()};
    const json& root = scope_root(s, sec.scope);
    std::string summary;
    for (const auto& f : sec.fields) {
      if (!values.value().contains(f.arg)) continue;
      // Shows the stored value and the requested one. When a number is clamped, the value really
      // used is in the warnings instead.
      summary += std::string(summary.empty() ? "" : ", ") + f.arg + " " + text(lookup(root, f.pointer)) + " → " + text(a[f.arg]);
    }
    json plan = plan_base("Set " + std::string(sec.what) + ": " + summary, "settings", "set");
    plan["warnings"] = warnings;
    for (const auto& f : sec.fields) {
      if (!values.value().contains(f.arg)) continue;
      // Each field gets its own basis entry, so the plan depends only on the settings it changes
      // and not on the whole section. A setting not stored yet is recorded as the fingerprint of
      // null.
      const json current = lookup(root, f.pointer);
      add_basis(plan, sec.scope, f.pointer, &current);
    }
    return plan;
  };
  t.write = [sec](SimState& s, const json& a) -> ToolOutcome {
    // Filled again by the repeated validation but not returned, since plan has already reported
    // these warnings.
    json warnings = json::array();
    auto values = section_values(s, sec, a, warnings);
    if (!values) return Err<DriverError>{values.error()};
    json& root = scope_root(s, sec.scope);
    json old = json::object();
    for (const auto& f : sec.fields) {
      if (!values.value().contains(f.arg)) continue;
      // The old value must be read before the next line overwrites it; together these values
      // become the arguments of the undo call, which is the same tool again.
      old[f.arg] = lookup(root, f.pointer);
      root[json::json_pointer(f.pointer)] = values.value()[f.arg];
    }
    // Mesh settings no longer match an existing mesh once they are written, so generate_mesh has
    // to run again. The flag is cleared even if the new values equal the old ones.
    if (std::string(sec.tool) == "set_global_mesh") root["mesh"]["generated"] = false;
    return json{{"feature", sec.what}, {"undo", undo(sec.tool, old)}};
  };
  t.readback = [sec](const SimState& s, const json& a) -> json {
    json checks = json::array();
    if (std::string(sec.scope) == "project" && !active_project(s.model)) return checks;
    const json& root = scope_root(s, sec.scope);
    for (const auto& f : sec.fields) {
      // The expected value is the one requested, not the clamped one. max_iterations 5 is stored
      // as 10, so its check has actual 10, expected 5 and ok false.
      if (a.contains(f.arg)) checks.push_back(check(f.arg, lookup(root, f.pointer), a[f.arg]));
    }
    return checks;
  };
  return t;
}

// ---- features ---------------------------------------------------------------------

struct PropertyRule {
  // Any type other than "string" takes the numeric path in feature_properties.
  const char* type;  // "number", "integer", "string"
  double min = -1e300;
  double max = 1e300;
  bool clamp = false;
  // An empty list accepts any text. The table gives 0, 0 as bounds for strings with choices only
  // to reach this member; the string path does not read them.
  std::vector<std::string> choices = {};
};

// Maps each feature kind to the properties it accepts. Kinds made by stored_item_tool, such as
// network_assembly, are not listed, so create_feature and update_feature refuse them. The table is
// built on the first call and shared afterwards.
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
  // Stops at the first unknown kind, unknown property or bad value. No property is required: an
  // empty object passes and yields an empty result, which update_feature relies on when only the
  // targets change.
  const auto kit = feature_kinds().find(kind);
  if (kit == feature_kinds().end()) return invalid_arguments("Unknown feature kind '" + kind + "'. See list_feature_kinds.");
  if (!props.is_object()) return invalid_arguments("'properties' must be an object.");
  json out = json::object();
  for (const auto& [key, value] : props.items()) {
    const auto rit = kit->second.find(key);
    if (rit == kit->second.end()) return invalid_arguments("A " + kind + " has no property '" + key + "'. See list_feature_kinds.");
    const PropertyRule& rule = rit->second;
    json v = value;
    if (std::string(rule.type) == "string") {
      if (!v.is_string()) return invalid_arguments("'" + key + "' must be text.");
      if (!rule.choices.empty() && std::find(rule.choices.begin(), rule.choices.end(), v.get<std::string>()) == rule.choices.end())
        return invalid_arguments("'" + key + "' must be one of " + json(rule.choices).dump() + ".");
      // A fan curve or a material must exist in the engineering database before a feature may
      // refer to it, so create_fan or create_material has to be written first.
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
        // Only local_mesh level is clamped, and its bounds are whole numbers, so the cast loses
        // nothing. Level 0 is stored as 1, with a warning.
        v = static_cast<long long>(std::clamp(x, rule.min, rule.max));
        warnings.push_back(key + " " + value.dump() + " is outside the allowed range " + num(rule.min) + "-" + num(rule.max) +
                           "; FLOEFD will use " + v.dump() + ".");
      }
    }
    out[key] = v;
  }
  return out;
}

// The name is escaped because a "/" in it would otherwise be read as a further step of the JSON
// pointer.
std::string feature_pointer(const std::string& name) { return "/features/" + pointer_escape(name); }

// Features and plots share one set of names, so both objects are searched. where receives the name
// of the object that held the match and is left unchanged when the result is null. The returned
// pointer refers into project and must not be kept across a change to it.
const json* find_feature(const json& project, const std::string& name, const char** where) {
  for (const char* w : {"features", "plots"}) {
    auto it = project[w].find(name);
    if (it != project[w].end()) {
      *where = w;
      return &*it;
    }
  }
  return nullptr;
}

// Shared readback of the create and update tools. Only the given properties are compared, and the
// targets only if they are an array, so an update that leaves the targets alone passes null and
// gets no check for them.
json feature_checks(const SimState& s, const std::string& name, const json& props, const json& targets) {
  json checks = json::array();
  const json* p = active_project(s.model);
  const char* where = nullptr;
  const json* f = p ? find_feature(*p, name, &where) : nullptr;
  // A missing feature yields one failed check in place of one for each property.
  if (!f) {
    checks.push_back(check(name, "missing", "present"));
    return checks;
  }
  // The keys go into the pointer unescaped, which works because the property names in
  // feature_kinds contain neither "/" nor "~".
  for (const auto& [key, value] : props.items()) checks.push_back(check(name + " · " + key, lookup(*f, "/properties/" + key), value));
  if (targets.is_array()) checks.push_back(check(name + " · targets", (*f)["targets"], targets));
  return checks;
}

// Creates a feature whose kind is in feature_kinds. Every kind needs at least one existing
// component as target, goals included, because check_components refuses an empty list.
ChangeTool create_feature_tool() {
  ChangeTool t;
  t.plan = [](const SimState& s, const json& a) -> ToolOutcome {
    const json* p = active_project(s.model);
    if (!p) return no_model_error();
    const std::string name = a["name"], kind = a["kind"];
    const char* where = nullptr;
    if (name.empty()) return invalid_arguments("Give the feature a name.");
    // The search covers plots too, so a feature cannot take the name of a plot; remove_feature
    // would otherwise erase both.
    if (find_feature(*p, name, &where)) return driver_error("already_exists", "A feature named '" + name + "' already exists.", "Choose another name, or use update_feature.");
    json warnings = json::array();
    auto props = feature_properties(s, kind, a["properties"], warnings);
    if (!props) return Err<DriverError>{props.error()};
    auto ok = check_components(s, a["targets"]);
    if (!ok) return Err<DriverError>{ok.error()};
    json plan = plan_base("Create " + kind + " '" + name + "' on " + a["targets"].dump(), "feature", "create");
    plan["warnings"] = warnings;
    plan["target"] = {{"selector", {{"components", a["targets"]}}}};
    // The null pointer records that the name is free, so the plan assumes nobody has created the
    // feature in the meantime.
    add_basis(plan, "project", feature_pointer(name), nullptr);
    return plan;
  };
  t.write = [](SimState& s, const json& a) -> ToolOutcome {
    // Validation runs again to get the clamped values that are stored. Name and targets are not
    // checked here; plan has done that, and an existing feature of the same name would be
    // overwritten.
    json warnings = json::array();
    auto props = feature_properties(s, a["kind"], a["properties"], warnings);
    if (!props) return Err<DriverError>{props.error()};
    (*active_project(s.model))["features"][a["name"].get<std::string>()] =
        {{"kind", a["kind"]}, {"targets", a["targets"]}, {"properties", props.value()}};
    return json{{"feature", a["name"]}, {"undo", undo("remove_feature", {{"name", a["name"]}})}};
  };
  t.readback = [](const SimState& s, const json& a) { return feature_checks(s, a["name"], a["properties"], a["targets"]); };
  return t;
}

// Changes the given properties and replaces the target list as a whole; whatever is not given
// stays as it was. The kind of a feature cannot be changed.
ChangeTool update_feature_tool() {
  ChangeTool t;
  t.plan = [](const SimState& s, const json& a) -> ToolOutcome {
    const json* p = active_project(s.model);
    if (!p) return no_model_error();
    const std::string name = a["name"];
    // Looks in the features only, since plots have no properties to change with this tool.
    auto it = (*p)["features"].find(name);
    if (it == (*p)["features"].end())
      return driver_error("target_missing", "No feature named '" + name + "' in the active project.", "Use list_features to see the feature names.");
    if (!a.contains("properties") && !a.contains("targets")) return invalid_arguments("Give 'properties' or 'targets' to change.");
    json warnings = json::array();
    // The kind comes from the stored feature, so the caller need not repeat it. Without
    // 'properties' an empty object is checked, which still refuses a kind that feature_kinds does
    // not know.
    auto props = feature_properties(s, (*it)["kind"], a.value("properties", json::object()), warnings);
    if (!props) return Err<DriverError>{props.error()};
    if (a.contains("targets")) {
      auto ok = check_components(s, a["targets"]);
      if (!ok) return Err<DriverError>{ok.error()};
    }
    std::string summary;
    for (const auto& [key, value] : props.value().items())
      summary += (summary.empty() ? "" : ", ") + key + " " + text(lookup(*it, "/properties/" + key)) + " → " + text(a["properties"][key]);
    if (a.contains("targets")) summary += (summary.empty() ? "" : ", ") + std::string("targets → ") + a["targets"].dump();
    json plan = plan_base("Change '" + name + "': " + summary, "feature", "update");
    plan["warnings"] = warnings;
    // Without new targets the preview points at the components the feature already has.
    plan["target"] = {{"selector", {{"components", a.value("targets", (*it)["targets"])}}}};
    // The fingerprint covers the whole feature, so a change to a property this call does not touch
    // alters the basis as well.
    add_basis(plan, "project", feature_pointer(name), &*it);
    return plan;
  };
  t.write = [](SimState& s, const json& a) -> ToolOutcome {
    // operator[] on a non-const object inserts a missing key, so the feature must still exist
    // here; plan has confirmed that.
    json& f = (*active_project(s.model))["features"][a["name"].get<std::string>()];
    json warnings = json::array();
    auto props = feature_properties(s, f["kind"], a.value("properties", json::object()), warnings);
    if (!props) return Err<DriverError>{props.error()};
    json old = {{"name", a["name"]}};
    // The undo arguments mirror the request: they hold 'properties' or 'targets' only if this call
    // changes them, and undoing leaves the other part alone.
    if (!props.value().empty()) old["properties"] = json::object();
    for (const auto& [key, value] : props.value().items()) {
      // Saves the old value before the assignment below replaces it.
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
    return feature_checks(s, a["name"], a.value("properties", json::object()), a.value("targets", json(nullptr)));
  };
  return t;
}

// Deletes a feature or a plot by name. It also serves as the undo of create_feature and of the
// stored item tools, so its 'name' argument must keep fitting their undo calls.
ChangeTool remove_feature_tool() {
  ChangeTool t;
  t.plan = [](const SimState& s, const json& a) -> ToolOutcome {
    const json* p = active_project(s.model);
    if (!p) return no_model_error();
    const char* where = nullptr;
    const json* f = find_feature(*p, a["name"], &where);
    if (!f) return driver_error("target_missing", "No feature named '" + a["name"].get<std::string>() + "' in the active project.", "Use list_features to see the feature names.");
    json plan = plan_base("Delete " + text((*f)["kind"]) + " '" + a["name"].get<std::string>() + "'", "feature", "remove");
    // The deleted content is not kept for an undo call, which is why write answers null for it.
    plan["reversible"] = false;
    // Plots and network assemblies are stored without "targets", and reading an absent key of a
    // const object is undefined, so the test has to come first.
    if (f->contains("targets")) plan["target"] = {{"selector", {{"components", (*f)["targets"]}}}};
    // where is "features" or "plots", as set by find_feature, so the pointer leads to the object
    // that really held the item.
    add_basis(plan, "project", std::string("/") + where + "/" + pointer_escape(a["name"]), f);
    return plan;
  };
  t.write = [](SimState& s, const json& a) -> ToolOutcome {
    json& p = *active_project(s.model);
    // Erasing a key that is not there does nothing, so write can clear both objects without asking
    // where the name was.
    p["features"].erase(a["name"].get<std::string>());
    p["plots"].erase(a["name"].get<std::string>());
    return json{{"feature", a["name"]}, {"undo", nullptr}};
  };
  t.readback = [](const SimState& s, const json& a) {
    const json* p = active_project(s.model);
    const char* where = nullptr;
    const bool present = p && find_feature(*p, a["name"], &where);
    return json::array({check(a["name"].get<std::string>(), present ? "present" : "removed", "removed")});
  };
  return t;
}

// Network assemblies and plots are stored like features; the undo removes them.
ChangeTool stored_item_tool(const char* kind, const char* where, const char* op,
                            std::function<Result<json, DriverError>(const SimState&, const json&)> body) {
  // body validates the arguments and returns the content to store; it runs in plan for the check
  // and again in write for the data. kind, where and op are captured as bare pointers, so they
  // must be string literals or otherwise outlive the tool.
  ChangeTool t;
  t.plan = [=](const SimState& s, const json& a) -> ToolOutcome {
    const json* p = active_project(s.model);
    if (!p) return no_model_error();
    const std::string name = a["name"];
    const char* found = nullptr;
    // Name checks come before body, and so does the project test, because goals_plot_body
    // dereferences the active project.
    if (name.empty()) return invalid_arguments("Give it a name.");
    if (find_feature(*p, name, &found)) return driver_error("already_exists", "A feature or plot named '" + name + "' already exists.", "Choose another name.");
    auto item = body(s, a);
    if (!item) return Err<DriverError>{item.error()};
    json plan = plan_base(std::string("Create ") + kind + " '" + name + "'", op, "create");
    // A cut plot or goals plot has no components, so its plan has no target selector.
    if (item.value().contains("components")) plan["target"] = {{"selector", {{"components", item.value()["components"]}}}};
    add_basis(plan, "project", std::string("/") + where + "/" + pointer_escape(name), nullptr);
    return plan;
  };
  t.write = [=](SimState& s, const json& a) -> ToolOutcome {
    auto item = body(s, a);
    if (!item) return Err<DriverError>{item.error()};
    json stored = item.value();
    // Added here and not by body, so that every stored item carries the kind that remove_feature
    // shows in its summary.
    stored["kind"] = kind;
    (*active_project(s.model))[where][a["name"].get<std::string>()] = stored;
    return json{{"feature", a["name"]}, {"undo", undo("remove_feature", {{"name", a["name"]}})}};
  };
  t.readback = [=](const SimState& s, const json& a) {
    const json* p = active_project(s.model);
    // Only presence is checked; the stored content is not compared with the arguments.
    const bool present = p && (*p)[where].contains(a["name"].get<std::string>());
    return json::array({check(a["name"].get<std::string>(), present ? "present" : "missing", "present")});
  };
  return t;
}

// Both resistances are required and must be above zero, while the power is optional and defaults
// to 0 W. At least one existing component is needed.
Result<json, DriverError> network_assembly_body(const SimState& s, const json& a) {
  auto ok = check_components(s, a["components"]);
  if (!ok) return Err<DriverError>{ok.error()};
  if (a["r_jc_K_W"].get<double>() <= 0 || a["r_jb_K_W"].get<double>() <= 0)
    return invalid_arguments("Thermal resistances must be above 0 K/W.");
  return json{{"components", a["components"]}, {"r_jc_K_W", a["r_jc_K_W"]}, {"r_jb_K_W", a["r_jb_K_W"]},
              {"power_W", a.value("power_W", 0.0)}};
}

// Without 'goals' the plot takes every goal of the active project at that moment; goals added
// later do not join it. With 'goals', each name must be an existing goal, and the list is stored
// as given, so an empty one stays empty.
Result<json, DriverError> goals_plot_body(const SimState& s, const json& a) {
  const json& features = (*active_project(s.model))["features"];
  json goals = json::array();
  for (const auto& [name, f] : features.items()) {
    if (f["kind"] == "goal") goals.push_back(name);
  }
  if (a.contains("goals")) {
    for (const auto& g : a["goals"]) {
      if (std::find(goals.begin(), goals.end(), g) == goals.end())
        return driver_error("target_missing", "No goal named " + g.dump() + ".", "Use list_features with kind goal.");
    }
    goals = a["goals"];
  }
  return json{{"goals", goals}};
}

const std::vector<std::string> kResultParameters = {"temperature_solid", "temperature_fluid", "velocity", "pressure", "heat_flux"};

// The json null only signals success; callers look at the error and ignore the value.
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

// ---- projects ----------------------------------------------------------------------

std::string project_pointer(const std::string& name) { return "/document/projects/" + pointer_escape(name); }

// A closed model is stored as null, so the object test must precede any access to the projects.
Result<bool, DriverError> need_project(const SimState& s, const std::string& name) {
  if (!s.model["document"].is_object()) return no_model_error();
  if (!s.model["document"]["projects"].contains(name))
    return driver_error("target_missing", "No project named '" + name + "'.", "Use session_status to see the projects.");
  return true;
}

// One helper serves both directions: present says whether the project should exist, and ok follows
// from comparing that with what is there. With no open model the project counts as missing.
json project_checks(const SimState& s, const std::string& name, bool present) {
  const json& doc = s.model["document"];
  const bool exists = doc.is_object() && doc["projects"].contains(name);
  return json::array({check("project '" + name + "'", exists ? "present" : "missing", present ? "present" : "missing")});
}

// Creates a project from a template or as a copy of another one. The template defaults to "Default
// (SI)", and the new project becomes active unless 'activate' is false.
ChangeTool create_project_tool() {
  ChangeTool t;
  t.plan = [](const SimState& s, const json& a) -> ToolOutcome {
    if (!s.model["document"].is_object()) return no_model_error();
    const std::string name = a["name"];
    if (name.empty()) return invalid_arguments("Give the project a name.");
    if (s.model["document"]["projects"].contains(name)) return driver_error("already_exists", "A project named '" + name + "' already exists.", "Choose another name.");
    // copy_of takes precedence over template; if both are given, the template is neither checked
    // nor used.
    if (a.contains("copy_of")) {
      auto ok = need_project(s, a["copy_of"]);
      if (!ok) return Err<DriverError>{ok.error()};
    } else if (a.contains("template")) {
      const auto& templates = s.model["templates"];
      if (std::find(templates.begin(), templates.end(), a["template"]) == templates.end())
        return invalid_arguments("Unknown template. See list_project_templates.");
    }
    const bool activate = a.value("activate", true);
    const std::string from = a.contains("copy_of") ? "as a copy of '" + a["copy_of"].get<std::string>() + "'"
                                                   : "from template '" + a.value("template", std::string("Default (SI)")) + "'";
    json plan = plan_base("Create project '" + name + "' " + from + (activate ? " and make it active" : ""), "project", "create");
    // Both members are additions to the common plan fields, so a reader of the plan learns the
    // final name and the activation without parsing the summary.
    plan["activate"] = activate;
    plan["name"] = name;
    if (activate && s.solving) plan["warnings"].push_back("FLOEFD is solving; the new project is made active when the calculation ends.");
    add_basis(plan, "model", project_pointer(name), nullptr);
    return plan;
  };
  t.write = [](SimState& s, const json& a) -> ToolOutcome {
    const std::string name = a["name"];
    json& doc = s.model["document"];
    // The project is built as a separate value, so the source of a copy stays untouched.
    json project = a.contains("copy_of") ? doc["projects"][a["copy_of"].get<std::string>()]
                                         : template_project(a.value("template", std::string("Default (SI)")));
    // A copy would otherwise bring along the results calculated for its source.
    project["results"] = nullptr;
    doc["projects"][name] = project;
    // The active project must not change under a running calculation, so while solving the new
    // project is only added.
    if (a.value("activate", true) && !s.solving) doc["active_project"] = name;
    return json{{"feature", name}, {"undo", undo("delete_project", {{"name", name}})}};
  };
  t.readback = [](const SimState& s, const json& a) {
    json checks = project_checks(s, a["name"], true);
    // During a solve the project is not active yet, and that is no failure, so the check is left
    // out.
    if (a.value("activate", true) && !s.solving)
      checks.push_back(check("active project", s.model["document"].value("active_project", json(nullptr)), a["name"]));
    return checks;
  };
  return t;
}

// Switches the active project, on which all project-scoped tools here work. Naming the project
// that is already active is accepted.
ChangeTool activate_project_tool() {
  ChangeTool t;
  t.plan = [](const SimState& s, const json& a) -> ToolOutcome {
    auto ok = need_project(s, a["name"]);
    if (!ok) return Err<DriverError>{ok.error()};
    json plan = plan_base("Make project '" + a["name"].get<std::string>() + "' active", "project", "activate");
    plan["name"] = a["name"];
    const json active = s.model["document"]["active_project"];
    // The basis is the current active project name, so the plan assumes that nobody has switched
    // projects in between.
    add_basis(plan, "model", "/document/active_project", &active);
    return plan;
  };
  t.write = [](SimState& s, const json& a) -> ToolOutcome {
    json old = s.model["document"]["active_project"];
    s.model["document"]["active_project"] = a["name"];
    // If no project was active there is no name to return to, and the undo is null.
    return json{{"feature", a["name"]}, {"undo", old.is_string() ? undo("activate_project", {{"name", old}}) : json(nullptr)}};
  };
  t.readback = [](const SimState& s, const json& a) {
    return json::array({check("active project", s.model["document"].value("active_project", json(nullptr)), a["name"])});
  };
  return t;
}

// Removes a project together with its results. No copy is kept, so the plan is marked as not
// reversible and the undo is null.
ChangeTool delete_project_tool() {
  ChangeTool t;
  t.plan = [](const SimState& s, const json& a) -> ToolOutcome {
    auto ok = need_project(s, a["name"]);
    if (!ok) return Err<DriverError>{ok.error()};
    json plan = plan_base("Delete project '" + a["name"].get<std::string>() + "' with its results", "project", "delete");
    plan["reversible"] = false;
    plan["name"] = a["name"];
    if (s.model["document"]["active_project"] == a["name"]) plan["warnings"].push_back("This is the active project; another project becomes active.");
    // The reference is valid because need_project has confirmed the key; reading an absent key of
    // a const object would be undefined.
    const json& current = s.model["document"]["projects"][a["name"].get<std::string>()];
    add_basis(plan, "model", project_pointer(a["name"]), &current);
    return plan;
  };
  t.write = [](SimState& s, const json& a) -> ToolOutcome {
    json& doc = s.model["document"];
    doc["projects"].erase(a["name"].get<std::string>());
    // Runs after the erase, so the deleted project cannot be picked again. The first remaining key
    // becomes active, or null when no project is left.
    if (doc["active_project"] == a["name"]) doc["active_project"] = doc["projects"].empty() ? json(nullptr) : json(doc["projects"].begin().key());
    return json{{"feature", a["name"]}, {"undo", nullptr}};
  };
  t.readback = [](const SimState& s, const json& a) { return project_checks(s, a["name"], false); };
  return t;
}

// Moves a project to a new key and follows the references to it. Undo is the same tool with the
// names swapped.
ChangeTool rename_project_tool() {
  ChangeTool t;
  t.plan = [](const SimState& s, const json& a) -> ToolOutcome {
    auto ok = need_project(s, a["name"]);
    if (!ok) return Err<DriverError>{ok.error()};
    const std::string to = a["new_name"];
    if (to.empty()) return invalid_arguments("Give the new name.");
    // This also refuses a rename to the present name, which matters because write would then erase
    // the project it has just stored.
    if (s.model["document"]["projects"].contains(to)) return driver_error("already_exists", "A project named '" + to + "' already exists.", "Choose another name.");
    json plan = plan_base("Rename project '" + a["name"].get<std::string>() + "' to '" + to + "'", "project", "rename");
    plan["name"] = to;
    // Two assumptions are recorded: the old project is unchanged and the new name is still free.
    add_basis(plan, "model", project_pointer(a["name"]), &s.model["document"]["projects"][a["name"].get<std::string>()]);
    add_basis(plan, "model", project_pointer(to), nullptr);
    return plan;
  };
  t.write = [](SimState& s, const json& a) -> ToolOutcome {
    json& doc = s.model["document"];
    const std::string from = a["name"], to = a["new_name"];
    // Copy first, then erase, since the content lives under the old key only.
    doc["projects"][to] = doc["projects"][from];
    doc["projects"].erase(from);
    if (doc["active_project"] == from) doc["active_project"] = to;
    // A running solve is tracked by project name, so the name has to follow the rename just like
    // the active project.
    if (s.solving_project == from) s.solving_project = to;
    return json{{"feature", to}, {"undo", undo("rename_project", {{"name", to}, {"new_name", from}})}};
  };
  t.readback = [](const SimState& s, const json& a) {
    json checks = project_checks(s, a["new_name"], true);
    // Takes the single check out of its array so that the result stays one flat list.
    checks.push_back(project_checks(s, a["name"], false)[0]);
    return checks;
  };
  return t;
}

// ---- computational domain, components, engineering database ---------------------------

Result<json, DriverError> fitted_domain(const SimState& s, const json& a) {
  // Gives the box around all components of the document, disabled ones included, as min and max
  // corners in mm. The project test is here because domain_tool calls this directly for a fit.
  if (!active_project(s.model)) return no_model_error();
  const bool natural = a.value("cooling", std::string("forced")) == "natural";
  // The corners start far outside any plausible model, so the first component replaces them.
  std::vector<double> lo = {1e9, 1e9, 1e9}, hi = {-1e9, -1e9, -1e9};
  for (const auto& [name, c] : s.model["document"]["components"].items()) {
    for (int i = 0; i < 3; ++i) {
      lo[i] = std::min(lo[i], c["bbox_mm"][0][i].get<double>());
      hi[i] = std::max(hi[i], c["bbox_mm"][1][i].get<double>());
    }
  }
  // Natural convection needs room for the plume, mostly above the model.
  for (int i = 0; natural && i < 3; ++i) {
    // margin is computed before either corner moves. For a model from 0 to 100 mm in x and 0 to 50
    // mm in z, x becomes -50 to 150, while z becomes -10 to 100: a full height above and a fifth
    // of it below.
    const double margin = (hi[i] - lo[i]) * (i == 2 ? 1.0 : 0.5);
    lo[i] -= (i == 2 ? 0.2 : 1.0) * margin;
    hi[i] += margin;
  }
  return json{{"min_mm", lo}, {"max_mm", hi}};
}

// Each axis must have a real extent; equal min and max values are refused as well.
Result<bool, DriverError> valid_box(const json& box) {
  const json& lo = box["min_mm"];
  const json& hi = box["max_mm"];
  if (lo.size() != 3 || hi.size() != 3) return invalid_arguments("min_mm and max_mm need three values (x, y, z).");
  for (int i = 0; i < 3; ++i) {
    if (lo[i].get<double>() >= hi[i].get<double>()) return invalid_arguments("Every min_mm value must be below its max_mm value.");
  }
  return true;
}

// One factory for two tools: fit derives the box from the components, otherwise it comes from the
// arguments. Apart from the summary text, both share all steps.
ChangeTool domain_tool(bool fit) {
  ChangeTool t;
  // plan, write and readback each compute the box through this lambda, so they agree as long as
  // the components and arguments stay the same. An error also stands for a missing project, so
  // callers may dereference the project once it succeeds.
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
    // Must be a copy, since domain is a reference that the next line overwrites. A fit is undone
    // by setting the old box explicitly.
    json old = domain;
    domain = box.value();
    return json{{"feature", "Computational Domain"}, {"undo", undo("set_computational_domain", old)}};
  };
  t.readback = [box_of](const SimState& s, const json& a) {
    // For a fit the expected box is calculated afresh, because the arguments do not contain it.
    auto box = box_of(s, a);
    if (!box || !active_project(s.model)) return json::array();
    const json& domain = (*active_project(s.model))["domain"];
    return json::array({check("domain min_mm", domain["min_mm"], box.value()["min_mm"]),
                        check("domain max_mm", domain["max_mm"], box.value()["max_mm"])});
  };
  return t;
}

// Enables or disables components for the calculation by editing the project's disabled_components
// list. A component absent from the list is enabled.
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
    // The basis is the whole list, so a change to any component's state alters it, not just to
    // those named here.
    add_basis(plan, "project", "/disabled_components", &(*p)["disabled_components"]);
    return plan;
  };
  t.write = [](SimState& s, const json& a) -> ToolOutcome {
    json& list = (*active_project(s.model))["disabled_components"];
    const bool off = a["disabled"];
    // Collects only the components whose state really changes. Undoing must not enable one that
    // was already disabled before this call, and a name given twice is added only once.
    json changed = json::array();
    for (const auto& c : a["components"]) {
      auto it = std::find(list.begin(), list.end(), c);
      if (off && it == list.end()) {
        list.push_back(c);
        changed.push_back(c);
      } else if (!off && it != list.end()) {
        // erase invalidates the iterator, which is harmless because each pass searches again.
        list.erase(it);
        changed.push_back(c);
      }
    }
    // When every component was already in the requested state, there is nothing to undo.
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

// Builds the tools that add an entry to a category of the engineering database. numbers lists the
// accepted numeric members. The lambdas copy the vector but only the pointers in it, so category,
// what and the names must be string literals.
ChangeTool edb_tool(const char* category, const char* what, std::vector<const char*> numbers) {
  ChangeTool t;
  // No project or open model is needed, because the database belongs to the model state and not to
  // a document.
  t.plan = [=](const SimState& s, const json& a) -> ToolOutcome {
    const std::string name = a["name"];
    if (name.empty()) return invalid_arguments("Give it a name.");
    if (s.model["edb"][category].contains(name)) return driver_error("already_exists", std::string("The engineering database already has a ") + what + " named '" + name + "'.", "Use the existing entry, or choose another name.");
    for (const char* key : numbers) {
      // The numbers are optional, but a given one must be above zero. thermal.cpp divides by the
      // conductivity, for example.
      if (a.contains(key) && a[key].get<double>() <= 0) return invalid_arguments(std::string("'") + key + "' must be above 0.");
    }
    json plan = plan_base(std::string("Add ") + what + " '" + name + "' to the engineering database", "material", "create");
    add_basis(plan, "model", std::string("/edb/") + category + "/" + pointer_escape(name), nullptr);
    return plan;
  };
  t.write = [=](SimState& s, const json& a) -> ToolOutcome {
    json entry = json::object();
    for (const char* key : numbers) {
      // A number that was not given is left out instead of stored as 0, so readers can apply their
      // own default.
      if (a.contains(key)) entry[key] = a[key];
    }
    s.model["edb"][category][a["name"].get<std::string>()] = entry;
    return json{{"feature", a["name"]}, {"undo", nullptr}};
  };
  t.readback = [=](const SimState& s, const json& a) {
    json checks = json::array();
    const std::string name = a["name"];
    for (const char* key : numbers) {
      // Only the given numbers are checked, so an entry created with just a name produces an empty
      // list.
      if (a.contains(key)) checks.push_back(check(name + " · " + key, lookup(s.model, std::string("/edb/") + category + "/" + pointer_escape(name) + "/" + key), a[key]));
    }
    return checks;
  };
  return t;
}

// ---- mesh and solver ------------------------------------------------------------------

ChangeTool generate_mesh_tool() {
  // Marks the active project's mesh as generated and derives a cell count. The arguments are not
  // used; the level comes from the stored mesh settings.
  ChangeTool t;
  t.plan = [](const SimState& s, const json&) -> ToolOutcome {
    const json* p = active_project(s.model);
    if (!p) return no_model_error();
    json plan = plan_base("Generate the mesh of '" + s.model["document"]["active_project"].get<std::string>() +
                              "' at level " + (*p)["mesh"]["level"].dump() + " (no solving)", "mesh", "generate");
    plan["timeout_s"] = 600;
    add_basis(plan, "project", "/mesh", &(*p)["mesh"]);
    return plan;
  };
  t.write = [](SimState& s, const json&) -> ToolOutcome {
    json& mesh = (*active_project(s.model))["mesh"];
    mesh["generated"] = true;
    // The count doubles with each level: level 4 gives 18000 * 16 = 288000 cells.
    mesh["cells"] = 18000 << mesh.value("level", 4);
    return json{{"feature", "Mesh"}, {"undo", nullptr}, {"cells", mesh["cells"]}};
  };
  t.readback = [](const SimState& s, const json&) {
    const json* p = active_project(s.model);
    return json::array({check("mesh generated", p ? (*p)["mesh"].value("generated", false) : false, true)});
  };
  return t;
}

// Describes the run and reads its outcome. The plan is marked as long running with a limit of
// 172800 seconds, or 48 hours, and its basis stays empty.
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
    // Without results there is nothing further to inspect, so one failed check is the whole
    // answer. Otherwise two checks tell apart a run the user stopped and results that later became
    // outdated.
    if (results.is_null()) return json::array({check("results", "none", "current")});
    return json::array({check("calculation", results.value("stopped", false) ? "stopped by the user" : "finished", "finished"),
                        check("results", results.value("outdated", false) ? "outdated" : "current", "current")});
  };
  return t;
}

// ---- documents ---------------------------------------------------------------------------

bool known_file(const SimState& s, const std::string& path) {
  // The path must match an entry exactly, including case and the kind of slashes.
  const auto& files = s.model["files"];
  return std::find(files.begin(), files.end(), path) != files.end();
}

// Replaces the open document with the one at the given path, which must have a known extension and
// be in the list of files.
ChangeTool open_model_tool() {
  ChangeTool t;
  t.plan = [](const SimState& s, const json& a) -> ToolOutcome {
    const std::string path = a["path"];
    if (path.empty() || !known_extension(path)) return invalid_arguments("Give the full path of a model file (.asm, .prt, .sldasm, .step, ...).");
    if (!known_file(s, path)) return driver_error("file_not_found", "No model file at '" + path + "'.", "Check the path and the file name.");
    json plan = plan_base("Open " + file_name_of(path), "document", "open");
    const json& doc = s.model["document"];
    // doc is null when no model is open, so the object test has to come before value(), which
    // throws on anything but an object.
    if (doc.is_object() && doc.value("dirty", false)) {
      plan["warnings"].push_back("Unsaved changes to " + doc["name"].get<std::string>() + " will be lost.");
      plan["reversible"] = false;
    }
    plan["timeout_s"] = 120;
    // With no model open this records the fingerprint of null, so the plan also assumes that none
    // has been opened since.
    add_basis(plan, "model", "/document", &doc);
    return plan;
  };
  t.write = [](SimState& s, const json& a) -> ToolOutcome {
    json old = s.model["document"];
    s.model["document"] = model_document(a["path"]);
    // Reopening the old path restores the previous state only if it had no unsaved changes.
    // Otherwise, or when nothing was open, the undo just closes the new model.
    json u = old.is_object() && !old.value("dirty", false) ? undo("open_model", {{"path", old["path"]}}) : undo("close_model", {{"save", false}});
    return json{{"feature", file_name_of(a["path"])}, {"undo", u}};
  };
  t.readback = [](const SimState& s, const json& a) {
    const json& doc = s.model["document"];
    return json::array({check("open model", doc.is_object() ? doc["path"] : json(nullptr), a["path"])});
  };
  return t;
}

// Saves in place without 'path', or under a new name with it. After a save under a new name, the
// open document is the new file.
ChangeTool save_model_tool() {
  ChangeTool t;
  t.plan = [](const SimState& s, const json& a) -> ToolOutcome {
    const json& doc = s.model["document"];
    if (!doc.is_object()) return no_model_error();
    const json path = a.value("path", json(nullptr));
    if (path.is_string() && (path.get<std::string>().empty() || !known_extension(path)))
      return invalid_arguments("Give the full path of a model file (.asm, .prt, .sldasm, .step, ...).");
    json plan = plan_base(path.is_string() ? "Save the model as " + path.get<std::string>() : "Save " + doc["name"].get<std::string>(), "document", "save");
    // The warning is only for another existing file; saving over the document's own path is the
    // normal case.
    if (path.is_string() && path != doc["path"] && known_file(s, path)) plan["warnings"].push_back("The file " + path.get<std::string>() + " is replaced.");
    plan["timeout_s"] = 120;
    add_basis(plan, "model", "/document", &doc);
    return plan;
  };
  t.write = [](SimState& s, const json& a) -> ToolOutcome {
    json& doc = s.model["document"];
    const json path = a.value("path", json(nullptr));
    if (path.is_string()) {
      // Path and name change together and before the file list is updated, so that the new path is
      // the one added.
      doc["path"] = path;
      doc["name"] = file_name_of(path);
    }
    doc["dirty"] = false;
    // Makes the saved file available to open_model, which accepts listed paths only; the test
    // avoids a duplicate entry.
    if (!known_file(s, doc["path"])) s.model["files"].push_back(doc["path"]);
    return json{{"feature", doc["name"]}, {"undo", nullptr}, {"path", doc["path"]}};
  };
  t.readback = [](const SimState& s, const json& a) {
    const json& doc = s.model["document"];
    if (!doc.is_object()) return json::array({check("saved", "no model", "saved")});
    json checks = json::array({check("saved", doc.value("dirty", false) ? "unsaved changes" : "saved", "saved")});
    if (a.value("path", json(nullptr)).is_string()) checks.push_back(check("path", doc["path"], a["path"]));
    return checks;
  };
  return t;
}

// Closes the open document. 'save' is required, so the caller has to decide what happens to
// unsaved changes.
ChangeTool close_model_tool() {
  ChangeTool t;
  t.plan = [](const SimState& s, const json& a) -> ToolOutcome {
    const json& doc = s.model["document"];
    if (!doc.is_object()) return no_model_error();
    const bool save = a["save"];
    json plan = plan_base(std::string(save ? "Save and close " : "Close ") + doc["name"].get<std::string>(), "document", "close");
    // Only this combination loses work: a document without changes may be closed unsaved and is
    // still reversible.
    if (!save && doc.value("dirty", false)) {
      plan["warnings"].push_back("Unsaved changes to " + doc["name"].get<std::string>() + " will be lost.");
      plan["reversible"] = false;
    }
    plan["timeout_s"] = 120;
    add_basis(plan, "model", "/document", &doc);
    return plan;
  };
  t.write = [](SimState& s, const json& a) -> ToolOutcome {
    // A full copy, because the document is set to null below while its name and path are still
    // needed for the answer.
    json doc = s.model["document"];
    // Reopening is offered only if the file holds everything the document held; after discarded
    // changes the undo is null.
    const bool kept = a["save"].get<bool>() || !doc.value("dirty", false);
    s.model["document"] = nullptr;
    return json{{"feature", doc["name"]}, {"undo", kept ? undo("open_model", {{"path", doc["path"]}}) : json(nullptr)}};
  };
  t.readback = [](const SimState& s, const json&) {
    return json::array({check("open model", s.model["document"].is_object() ? s.model["document"]["name"] : json("none"), "none")});
  };
  return t;
}

// ---- Creo -------------------------------------------------------------------------------

Result<bool, DriverError> need_creo(const SimState& s) {
  if (!s.model["creo"].value("running", false))
    return driver_error("creo_not_running", "Creo is not running.", "Start Creo Parametric, then try again.");
  return true;
}

// Wraps three functions into a Creo tool. describe validates and returns the summary, write
// changes the state and returns the undo call or null, and readback is used as it is. The running
// test is made in plan only.
ChangeTool creo_tool(const char* action, std::function<Result<std::string, DriverError>(const SimState&, const json&)> describe,
                     std::function<json(SimState&, const json&)> write, std::function<json(const SimState&, const json&)> readback,
                     bool reversible = true) {
  ChangeTool t;
  t.plan = [=](const SimState& s, const json& a) -> ToolOutcome {
    auto ok = need_creo(s);
    if (!ok) return Err<DriverError>{ok.error()};
    auto summary = describe(s, a);
    if (!summary) return Err<DriverError>{summary.error()};
    json plan = plan_base(summary.value(), "creo", action);
    plan["reversible"] = reversible;
    // Every Creo tool takes the whole Creo state as its basis, so a change to the displayed model,
    // the session list or the working directory alters it.
    add_basis(plan, "model", "/creo", &s.model["creo"]);
    return plan;
  };
  t.write = [=](SimState& s, const json& a) -> ToolOutcome {
    json u = write(s, a);
    return json{{"feature", nullptr}, {"undo", u}};
  };
  t.readback = readback;
  return t;
}

// Resolves the model a tool works on: the 'name' argument or, without it, the displayed model. The
// result must be in the session. name is assigned even when the lookup fails, so use it only after
// testing the result.
Result<std::string, DriverError> session_model(const SimState& s, const json& a, std::string& name) {
  const json& creo = s.model["creo"];
  name = a.value("name", creo.value("displayed", json(nullptr)).is_string() ? creo["displayed"].get<std::string>() : std::string());
  const auto& models = creo["models_in_session"];
  if (name.empty() || std::find(models.begin(), models.end(), name) == models.end())
    return driver_error("target_missing", "No model '" + name + "' in the Creo session.", "Use creo_status to see the models in session.");
  return name;
}

// Registers every change tool. The keys are also what undo calls refer to, so renaming one means
// updating the undo and Section texts that name it. Among the settings, only mesh level and
// max_iterations are clamped; other numbers out of range are refused.
std::map<std::string, ChangeTool> build_tools() {
  std::map<std::string, ChangeTool> tools;
  tools["set_general_settings"] = section_tool({"set_general_settings", "project", "general settings",
      {{"analysis_type", "/general/analysis_type"}, {"fluid", "/general/fluid"}, {"gravity", "/general/gravity"},
       {"heat_conduction_in_solids", "/general/heat_conduction_in_solids"}, {"radiation", "/general/radiation"}}});
  tools["set_ambient_conditions"] = section_tool({"set_ambient_conditions", "project", "ambient conditions",
      {{"temperature_C", "/ambient/temperature_C", -273.15, 1e4}, {"pressure_Pa", "/ambient/pressure_Pa", 1, 1e8}}});
  tools["set_global_mesh"] = section_tool({"set_global_mesh", "project", "global mesh",
      {{"level", "/mesh/level", 1, kMaxGlobalMeshLevel, true}, {"min_gap_mm", "/mesh/min_gap_mm", 0.001, 1e4}}});
  tools["set_calculation_control"] = section_tool({"set_calculation_control", "project", "calculation control",
      {{"max_iterations", "/calculation_control/max_iterations", 10, 100000, true}, {"max_travels", "/calculation_control/max_travels", 0.1, 1000},
       {"stop_when_goals_converged", "/calculation_control/stop_when_goals_converged"}}});
  tools["set_units"] = section_tool({"set_units", "model", "units",
      {{"system", "/units/system"}, {"temperature", "/units/temperature"}, {"length", "/units/length"}}});
  tools["set_default_solid"] = section_tool({"set_default_solid", "project", "default solid", {{"material", "/default_solid"}}});
  tools["set_material_priority"] = section_tool({"set_material_priority", "project", "material priority", {{"order", "/material_priority"}}});
  tools["create_feature"] = create_feature_tool();
  tools["update_feature"] = update_feature_tool();
  tools["remove_feature"] = remove_feature_tool();
  tools["create_network_assembly"] = stored_item_tool("network_assembly", "features", "feature", network_assembly_body);
  tools["create_goals_plot"] = stored_item_tool("goals_plot", "plots", "plot", goals_plot_body);
  tools["create_cut_plot"] = stored_item_tool("cut_plot", "plots", "plot", cut_plot_body);
  tools["create_surface_plot"] = stored_item_tool("surface_plot", "plots", "plot", surface_plot_body);
  tools["create_project"] = create_project_tool();
  tools["activate_project"] = activate_project_tool();
  tools["delete_project"] = delete_project_tool();
  tools["rename_project"] = rename_project_tool();
  tools["set_computational_domain"] = domain_tool(false);
  tools["fit_computational_domain"] = domain_tool(true);
  tools["set_component_control"] = component_control_tool();
  tools["create_material"] = edb_tool("solids", "solid material", {"conductivity_W_mK", "density_kg_m3", "specific_heat_J_kgK"});
  tools["create_fan"] = edb_tool("fans", "fan curve", {"max_flow_m3_h", "max_pressure_Pa"});
  tools["generate_mesh"] = generate_mesh_tool();
  tools["run_solver"] = run_solver_tool();
  tools["open_model"] = open_model_tool();
  tools["save_model"] = save_model_tool();
  tools["close_model"] = close_model_tool();
  tools["creo_open_model"] = creo_tool("open",
      [](const SimState&, const json& a) -> Result<std::string, DriverError> {
        const std::string path = a["path"];
        if (path.empty() || !known_extension(path)) return invalid_arguments("Give the full path of a Creo model (.asm or .prt).");
        return "Open " + file_name_of(path) + " in Creo";
      },
      [](SimState& s, const json& a) {
        json& creo = s.model["creo"];
        const std::string name = file_name_of(a["path"]);
        auto& models = creo["models_in_session"];
        // Opening a model that is already in session only displays it, without a second list
        // entry.
        if (std::find(models.begin(), models.end(), name) == models.end()) models.push_back(name);
        creo["displayed"] = name;
        // Undoing closes the window, but the model stays in session and the previously displayed
        // one does not come back.
        return undo("creo_close_model", {{"name", name}});
      },
      [](const SimState& s, const json& a) {
        return json::array({check("displayed model", s.model["creo"]["displayed"], file_name_of(a["path"]))});
      });
  // Saving changes nothing in the simulated state. The readback therefore only confirms that the
  // model can still be found in the session.
  tools["creo_save_model"] = creo_tool("save",
      [](const SimState& s, const json& a) -> Result<std::string, DriverError> {
        std::string name;
        auto ok = session_model(s, a, name);
        if (!ok) return ok;
        return "Save " + name + " in Creo";
      },
      [](SimState&, const json&) { return json(nullptr); },
      [](const SimState& s, const json& a) {
        std::string name;
        return json::array({check("saved", session_model(s, a, name).ok() ? "saved" : "missing", "saved")});
      });
  tools["creo_close_model"] = creo_tool("close",
      [](const SimState& s, const json& a) -> Result<std::string, DriverError> {
        std::string name;
        auto ok = session_model(s, a, name);
        if (!ok) return ok;
        return "Close the window of " + name + " in Creo (it stays in session)";
      },
      [](SimState& s, const json& a) {
        json& creo = s.model["creo"];
        // The default is read before displayed is cleared. Closing a model that is not displayed
        // leaves the state as it is.
        const json name = a.value("name", creo["displayed"]);
        if (creo["displayed"] == name) creo["displayed"] = nullptr;
        return json(nullptr);
      },
      [](const SimState& s, const json& a) {
        const json& creo = s.model["creo"];
        const bool shown = a.contains("name") && creo["displayed"] == a["name"];
        return json::array({check("window closed", !shown, true)});
      });
  tools["creo_erase_models"] = creo_tool("erase",
      [](const SimState&, const json&) -> Result<std::string, DriverError> { return std::string("Erase the models that are not displayed from the Creo session"); },
      [](SimState& s, const json&) {
        json& creo = s.model["creo"];
        // The list is rebuilt from the displayed model alone, so it ends with one entry, or none
        // when nothing is displayed. The readback expects exactly that count.
        json kept = json::array();
        if (creo["displayed"].is_string()) kept.push_back(creo["displayed"]);
        creo["models_in_session"] = kept;
        return json(nullptr);
      },
      [](const SimState& s, const json&) {
        const json& creo = s.model["creo"];
        return json::array({check("models in session", creo["models_in_session"].size(), creo["displayed"].is_string() ? 1 : 0)});
      },
      false);
  tools["creo_set_working_directory"] = creo_tool("set",
      [](const SimState&, const json& a) -> Result<std::string, DriverError> {
        if (a["path"].get<std::string>().empty()) return invalid_arguments("Give the folder path.");
        return "Set Creo's working directory to " + a["path"].get<std::string>();
      },
      [](SimState& s, const json& a) {
        // Copied before the assignment, since the undo call sets this old folder again.
        json old = s.model["creo"]["working_directory"];
        s.model["creo"]["working_directory"] = a["path"];
        return undo("creo_set_working_directory", {{"path", old}});
      },
      [](const SimState& s, const json& a) {
        return json::array({check("working directory", s.model["creo"]["working_directory"], a["path"])});
      });
  return tools;
}

}  // namespace

// The table is built once, on the first call, and never changes afterwards, so the returned
// pointer stays valid until the program ends. An unknown name gives null.
const ChangeTool* find_change_tool(const std::string& name) {
  static const std::map<std::string, ChangeTool> tools = build_tools();
  auto it = tools.find(name);
  return it == tools.end() ? nullptr : &it->second;
}

}  // namespace zephlor::floefd_bridge::sim
