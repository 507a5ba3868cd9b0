// Projects of the open model: create, activate, delete, rename.
#include "sim/change_kit.hpp"

#include <algorithm>

namespace zephlor::floefd_bridge::sim {
namespace {

// The name passes through pointer_escape because "/" separates steps in a JSON pointer: a project
// called "A/B" has to stay one step below /document/projects.
std::string project_pointer(const std::string& name) { return "/document/projects/" + pointer_escape(name); }

// Tells "no document open" apart from "no such project". The object test must come first, since
// looking up "projects" in a null const json would throw.
Result<bool, DriverError> need_project(const SimState& s, const std::string& name) {
  if (!s.model["document"].is_object()) return no_model_error();
  if (!s.model["document"]["projects"].contains(name))
    return driver_error("target_missing", "No project named '" + name + "'.", "Use session_status to see the projects.");
  return true;
}

// Returns an array holding exactly one check, so callers can append to it or take element 0. With
// no document open the project counts as missing.
json project_checks(const SimState& s, const std::string& name, bool present) {
  const json& doc = s.model["document"];
  const bool exists = doc.is_object() && doc["projects"].contains(name);
  return json::array({check("project '" + name + "'", exists ? "present" : "missing", present ? "present" : "missing")});
}

ChangeTool create_project_tool() {
  ChangeTool t;
  // Everything is validated here, as write repeats none of these checks. If both copy_of and
  // template are given, copy_of wins and the template is not looked at.
  t.plan = [](const SimState& s, const json& a) -> ToolOutcome {
    if (!s.model["document"].is_object()) return no_model_error();
    const std::string name = a["name"];
    if (name.empty()) return invalid_arguments("Give the project a name.");
    if (s.model["document"]["projects"].contains(name)) return driver_error("already_exists", "A project named '" + name + "' already exists.", "Choose another name.");
    if (a.contains("copy_of")) {
      auto ok = need_project(s, a["copy_of"]);
      if (!ok) return Err<DriverError>{ok.error()};
    } else if (a.contains("template")) {
      const auto& templates = s.model["templates"];
      if (std::find(templates.begin(), templates.end(), a["template"]) == templates.end())
        return invalid_arguments("Unknown template. See list_project_templates.");
    }
    // The default of true is repeated in write and readback. The three must agree, or the plan
    // would announce something other than what is done and checked.
    const bool activate = a.value("activate", true);
    const std::string from = a.contains("copy_of") ? "as a copy of '" + a["copy_of"].get<std::string>() + "'"
                                                   : "from template '" + a.value("template", std::string("Default (SI)")) + "'";
    json plan = plan_base("Create project '" + name + "' " + from + (activate ? " and make it active" : ""), "project", "create");
    plan["activate"] = activate;
    plan["name"] = name;
    if (activate && s.solving) plan["warnings"].push_back("FLOEFD is solving; the new project is made active when the calculation ends.");
    // A null pointer is passed as the current value, because the contains test above has just
    // established that nothing exists at this path.
    add_basis(plan, "model", project_pointer(name), nullptr);
    return plan;
  };
  t.write = [](SimState& s, const json& a) -> ToolOutcome {
    const std::string name = a["name"];
    json& doc = s.model["document"];
    // project is a separate value, so changing it below leaves the copied project as it was. The
    // source must exist: on a non-const json, [] would quietly insert a null entry for an unknown
    // name, which is why plan calls need_project first.
    json project = a.contains("copy_of") ? doc["projects"][a["copy_of"].get<std::string>()]
                                         : template_project(a.value("template", std::string("Default (SI)")));
    // A copy does not take over the results of its source. Null is the value the read tools treat
    // as "no results".
    project["results"] = nullptr;
    doc["projects"][name] = project;
    if (a.value("activate", true)) {
      // During a calculation the active project stays as it is, and the name is only parked in
      // activate_after_solve.
      if (s.solving) s.activate_after_solve = name;
      else doc["active_project"] = name;
    }
    return json{{"feature", name}, {"undo", undo("delete_project", {{"name", name}})}};
  };
  t.readback = [](const SimState& s, const json& a) {
    json checks = project_checks(s, a["name"], true);
    // While solving, write has left active_project alone, so comparing it with the new name would
    // report a difference that is expected.
    if (a.value("activate", true) && !s.solving)
      checks.push_back(check("active project", s.model["document"].value("active_project", json(nullptr)), a["name"]));
    return checks;
  };
  return t;
}

ChangeTool activate_project_tool() {
  ChangeTool t;
  t.plan = [](const SimState& s, const json& a) -> ToolOutcome {
    auto ok = need_project(s, a["name"]);
    if (!ok) return Err<DriverError>{ok.error()};
    json plan = plan_base("Make project '" + a["name"].get<std::string>() + "' active", "project", "activate");
    plan["name"] = a["name"];
    // The basis is the currently active project, not the one being activated, because
    // active_project is the only value that write replaces.
    const json active = s.model["document"]["active_project"];
    add_basis(plan, "model", "/document/active_project", &active);
    return plan;
  };
  t.write = [](SimState& s, const json& a) -> ToolOutcome {
    // The old name has to be read before the assignment below. If no project was active it is
    // null, and then there is no earlier state to name in an undo.
    json old = s.model["document"]["active_project"];
    s.model["document"]["active_project"] = a["name"];
    return json{{"feature", a["name"]}, {"undo", old.is_string() ? undo("activate_project", {{"name", old}}) : json(nullptr)}};
  };
  t.readback = [](const SimState& s, const json& a) {
    return json::array({check("active project", s.model["document"].value("active_project", json(nullptr)), a["name"])});
  };
  return t;
}

ChangeTool delete_project_tool() {
  ChangeTool t;
  t.plan = [](const SimState& s, const json& a) -> ToolOutcome {
    auto ok = need_project(s, a["name"]);
    if (!ok) return Err<DriverError>{ok.error()};
    json plan = plan_base("Delete project '" + a["name"].get<std::string>() + "' with its results", "project", "delete");
    // Matches the null undo returned by write: the deleted project and its results are not kept
    // anywhere.
    plan["reversible"] = false;
    plan["name"] = a["name"];
    if (s.model["document"]["active_project"] == a["name"]) plan["warnings"].push_back("This is the active project; another project becomes active.");
    // The basis is the whole project, results included, not just its name.
    const json& current = s.model["document"]["projects"][a["name"].get<std::string>()];
    add_basis(plan, "model", project_pointer(a["name"]), &current);
    return plan;
  };
  t.write = [](SimState& s, const json& a) -> ToolOutcome {
    json& doc = s.model["document"];
    doc["projects"].erase(a["name"].get<std::string>());
    // The erase has to come first so that begin() cannot pick the deleted project. With projects A
    // and B and A active, deleting A makes B active; deleting the last one leaves null.
    if (doc["active_project"] == a["name"]) doc["active_project"] = doc["projects"].empty() ? json(nullptr) : json(doc["projects"].begin().key());
    return json{{"feature", a["name"]}, {"undo", nullptr}};
  };
  t.readback = [](const SimState& s, const json& a) { return project_checks(s, a["name"], false); };
  return t;
}

ChangeTool rename_project_tool() {
  ChangeTool t;
  t.plan = [](const SimState& s, const json& a) -> ToolOutcome {
    auto ok = need_project(s, a["name"]);
    if (!ok) return Err<DriverError>{ok.error()};
    const std::string to = a["new_name"];
    if (to.empty()) return invalid_arguments("Give the new name.");
    // This also refuses renaming a project to its own name, which write depends on: there it would
    // copy the project onto itself and then erase it.
    if (s.model["document"]["projects"].contains(to)) return driver_error("already_exists", "A project named '" + to + "' already exists.", "Choose another name.");
    json plan = plan_base("Rename project '" + a["name"].get<std::string>() + "' to '" + to + "'", "project", "rename");
    plan["name"] = to;
    // Two paths are involved, so there are two basis entries: the old name with its present
    // content, and the new name with nothing there yet.
    add_basis(plan, "model", project_pointer(a["name"]), &s.model["document"]["projects"][a["name"].get<std::string>()]);
    add_basis(plan, "model", project_pointer(to), nullptr);
    return plan;
  };
  t.write = [](SimState& s, const json& a) -> ToolOutcome {
    json& doc = s.model["document"];
    const std::string from = a["name"], to = a["new_name"];
    doc["projects"][to] = doc["projects"][from];
    doc["projects"].erase(from);
    // active_project and solving_project hold names, not references, so they have to follow the
    // rename to keep pointing at the same project.
    if (doc["active_project"] == from) doc["active_project"] = to;
    if (s.solving_project == from) s.solving_project = to;
    // Undo is the same tool with the names swapped: after A became B, it renames B to A.
    return json{{"feature", to}, {"undo", undo("rename_project", {{"name", to}, {"new_name", from}})}};
  };
  t.readback = [](const SimState& s, const json& a) {
    // A rename is proved by two facts, the new name present and the old one missing. The [0] takes
    // the single check out of its array, so that the result stays a flat list.
    json checks = project_checks(s, a["new_name"], true);
    checks.push_back(project_checks(s, a["name"], false)[0]);
    return checks;
  };
  return t;
}

}  // namespace

// These keys are also the tool names that the undo entries above refer to, such as delete_project
// for a created project, so a key and its undo strings must change together.
void add_project_tools(ChangeTools& tools) {
  tools["create_project"] = create_project_tool();
  tools["activate_project"] = activate_project_tool();
  tools["delete_project"] = delete_project_tool();
  tools["rename_project"] = rename_project_tool();
}

}  // namespace zephlor::floefd_bridge::sim
