/*
 * Builds the JSON pieces that change tools are made of: the preview, the basis entries it rests
 * on, the checks read back after a write and the undo record. stored_item_tool joins them into one
 * tool whose plan only reads the state, whose write stores the item and whose readback looks it up
 * again. The plan has to run first, because write does not repeat the checks on the name.
 */
#include "sim/change_kit.hpp"

#include "sim/catalogue.hpp"

#include <algorithm>
#include <cmath>

namespace zephlor::floefd_bridge::sim {

json plan_base(std::string summary, const char* op, const char* action) {
  return {{"summary", std::move(summary)}, {"op", op}, {"action", action}, {"warnings", json::array()},
          {"reversible", true}, {"timeout_s", 60}, {"long_running", false}, {"basis", json::array()}};
}

// Records what the change assumes about one object: its current state, or its absence.
void add_basis(json& plan, const char* scope, const std::string& pointer, const json* current) {
  json entry = {{"scope", scope}, {"pointer", pointer}};
  // The apply step takes a fresh fingerprint and compares it with this one, which is how a stale
  // preview is noticed.
  if (current) entry["fingerprint"] = fingerprint(*current);
  else entry["absent"] = true;
  plan["basis"].push_back(std::move(entry));
}

namespace {

bool same_value(const json& a, const json& b) {
  // The margin grows with the expected value but never falls below 1e-9, so 0 can be compared too:
  // about 1e-6 when 1000 is expected, 1e-9 when 0 is.
  if (a.is_number() && b.is_number()) return std::abs(a.get<double>() - b.get<double>()) <= 1e-9 * (1 + std::abs(b.get<double>()));
  return a == b;
}

}  // namespace

json check(std::string item, const json& actual, const json& expected, std::string note) {
  json c = {{"item", std::move(item)}, {"ok", same_value(actual, expected)}, {"actual", actual}, {"expected", expected}};
  if (!note.empty()) c["note"] = std::move(note);
  return c;
}

json lookup(const json& root, const std::string& pointer) {
  const json::json_pointer ptr(pointer);
  // contains is asked first because at throws when the path does not exist.
  return root.contains(ptr) ? root.at(ptr) : json(nullptr);
}

json undo(const char* tool, json arguments) { return {{"tool", tool}, {"arguments", std::move(arguments)}}; }

std::string text(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// 7 rather than 7.0 in messages.
std::string num(double x) {
  return is_whole(x) ? std::to_string(static_cast<long long>(x)) : json(x).dump();
}

// The state is const, so indexing cannot create a missing member: the document and its components
// must exist before this is called. A null `names` counts as empty as well.
Result<bool, DriverError> check_components(const SimState& s, const json& names) {
  if (names.empty()) return invalid_arguments("Name at least one component.");
  for (const auto& n : names) {
    if (!s.model["document"]["components"].contains(n.get<std::string>()))
      return driver_error("target_missing", "No component named '" + n.get<std::string>() + "' in the model.",
                          "Use list_components to find component names.");
  }
  return true;
}

// Looks only at the text after the last dot, in lower case: "PUMP.PRT" gives "prt" and passes, a
// path without a dot fails. The disk is not touched.
bool known_extension(const std::string& path) {
  const auto dot = path.find_last_of('.');
  if (dot == std::string::npos) return false;
  std::string ext = path.substr(dot + 1);
  // The parameter is unsigned char because tolower is undefined for negative values, which a plain
  // char may hold.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* e : {"sldasm", "sldprt", "asm", "prt", "step", "stp", "iges", "igs", "x_t", "x_b", "sat"}) {
    if (ext == e) return true;
  }
  return false;
}

// Features are searched before plots. `where` stays untouched when nothing is found, and the
// result points into `project`, so it must not be kept across a change to it.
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


// Network assemblies and plots are stored like features; the undo removes them.
ChangeTool stored_item_tool(const char* kind, const char* where, const char* op,
                            std::function<Result<json, DriverError>(const SimState&, const json&)> body) {
  ChangeTool t;
  // The copy capture copies the pointers `kind`, `where` and `op`, not their text, so callers must
  // pass strings that outlive the tool, such as literals.
  t.plan = [=](const SimState& s, const json& a) -> ToolOutcome {
    const json* p = active_project(s.model);
    if (!p) return no_model_error();
    const std::string name = a["name"];
    const char* found = nullptr;
    if (name.empty()) return invalid_arguments("Give it a name.");
    if (find_feature(*p, name, &found)) return driver_error("already_exists", "A feature or plot named '" + name + "' already exists.", "Choose another name.");
    // This run of `body` only validates and supplies the components for the target; write builds
    // the item again from the state it finds then.
    auto item = body(s, a);
    if (!item) return Err<DriverError>{item.error()};
    json plan = plan_base(std::string("Create ") + kind + " '" + name + "'", op, "create");
    if (item.value().contains("components")) plan["target"] = {{"selector", {{"components", item.value()["components"]}}}};
    // Recording the absence makes the apply fail if the name is taken in the meantime. The name is
    // escaped because a slash separates steps in a JSON pointer.
    add_basis(plan, "project", std::string("/") + where + "/" + pointer_escape(name), nullptr);
    return plan;
  };
  t.write = [=](SimState& s, const json& a) -> ToolOutcome {
    // A failure here returns before anything is stored, so the model stays as it was.
    auto item = body(s, a);
    if (!item) return Err<DriverError>{item.error()};
    json stored = item.value();
    stored["kind"] = kind;
    (*active_project(s.model))[where][a["name"].get<std::string>()] = stored;
    return json{{"feature", a["name"]}, {"undo", undo("remove_feature", {{"name", a["name"]}})}};
  };
  t.readback = [=](const SimState& s, const json& a) {
    const json* p = active_project(s.model);
    const bool present = p && (*p)[where].contains(a["name"].get<std::string>());
    return json::array({check(a["name"].get<std::string>(), present ? "present" : "missing", "present")});
  };
  return t;
}

}  // namespace zephlor::floefd_bridge::sim
