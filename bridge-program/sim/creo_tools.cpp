// The Creo session beside FLOEFD: open, save, close and erase models, working directory.
#include "sim/change_kit.hpp"

#include <algorithm>

namespace zephlor::floefd_bridge::sim {
namespace {

// A missing "running" member counts as not running.
Result<bool, DriverError> need_creo(const SimState& s) {
  if (!s.model["creo"].value("running", false))
    return driver_error("creo_not_running", "Creo is not running.", "Start Creo Parametric, then try again.");
  return true;
}

// Wraps the three callbacks of a Creo tool into a ChangeTool. `describe` checks the arguments and
// gives the summary line, `write` changes the session and returns the undo record or null,
// `readback` gives the checks. The test that Creo runs is made here, ahead of `describe`, so the
// callbacks need not repeat it.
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
    // The basis is the whole Creo session, so a change to any part of it, even just the working
    // directory, makes an open preview stale.
    add_basis(plan, "model", "/creo", &s.model["creo"]);
    return plan;
  };
  t.write = [=](SimState& s, const json& a) -> ToolOutcome {
    json u = write(s, a);
    // A null undo is dropped from the answer by finish_apply.
    return json{{"feature", nullptr}, {"undo", u}};
  };
  t.readback = readback;
  return t;
}

// Finds the model a call is about: the "name" argument, or else the displayed model. With neither,
// the name is empty and the call fails like one for an unknown model. `name` is filled in before
// the check, so it is set on failure too.
Result<std::string, DriverError> session_model(const SimState& s, const json& a, std::string& name) {
  const json& creo = s.model["creo"];
  name = a.value("name", creo.value("displayed", json(nullptr)).is_string() ? creo["displayed"].get<std::string>() : std::string());
  const auto& models = creo["models_in_session"];
  if (name.empty() || std::find(models.begin(), models.end(), name) == models.end())
    return driver_error("target_missing", "No model '" + name + "' in the Creo session.", "Use creo_status to see the models in session.");
  return name;
}

}  // namespace

// These tools carry the op "creo", which mark_changed skips, so they leave the dirty flag of the
// FLOEFD document alone.
void add_creo_tools(ChangeTools& tools) {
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
        // Opening a model that is already in session only displays it; a second entry would
        // distort the count that the erase tool reads back.
        if (std::find(models.begin(), models.end(), name) == models.end()) models.push_back(name);
        creo["displayed"] = name;
        // The undo takes the model off display but leaves it in the session, and it does not bring
        // back the model displayed before.
        return undo("creo_close_model", {{"name", name}});
      },
      [](const SimState& s, const json& a) {
        return json::array({check("displayed model", s.model["creo"]["displayed"], file_name_of(a["path"]))});
      });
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
        // The write leaves no mark to read back, so the check asks whether the model can still be
        // found in the session.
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
        // Without a name the displayed model is meant. Naming a model that is not displayed leaves
        // the session as it is.
        const json name = a.value("name", creo["displayed"]);
        if (creo["displayed"] == name) creo["displayed"] = nullptr;
        return json(nullptr);
      },
      [](const SimState& s, const json& a) {
        const json& creo = s.model["creo"];
        // When no name was given, the write has already cleared "displayed" and the target can no
        // longer be told, so the check passes.
        const bool shown = a.contains("name") && creo["displayed"] == a["name"];
        return json::array({check("window closed", !shown, true)});
      });
  // The erased names are not recorded anywhere, so the write gives no undo and the plan is marked
  // as not reversible.
  tools["creo_erase_models"] = creo_tool("erase",
      [](const SimState&, const json&) -> Result<std::string, DriverError> { return std::string("Erase the models that are not displayed from the Creo session"); },
      [](SimState& s, const json&) {
        json& creo = s.model["creo"];
        json kept = json::array();
        // Only the displayed model survives: with a.prt and b.prt in session and b.prt displayed,
        // the list becomes just b.prt. With none displayed it becomes empty.
        if (creo["displayed"].is_string()) kept.push_back(creo["displayed"]);
        creo["models_in_session"] = kept;
        return json(nullptr);
      },
      [](const SimState& s, const json&) {
        const json& creo = s.model["creo"];
        // Matches the write: one model is left if one is displayed, otherwise none.
        return json::array({check("models in session", creo["models_in_session"].size(), creo["displayed"].is_string() ? 1 : 0)});
      },
      false);
  tools["creo_set_working_directory"] = creo_tool("set",
      [](const SimState&, const json& a) -> Result<std::string, DriverError> {
        if (a["path"].get<std::string>().empty()) return invalid_arguments("Give the folder path.");
        return "Set Creo's working directory to " + a["path"].get<std::string>();
      },
      [](SimState& s, const json& a) {
        // Taken as a copy before the next line overwrites it, since the undo needs the former
        // folder.
        json old = s.model["creo"]["working_directory"];
        s.model["creo"]["working_directory"] = a["path"];
        return undo("creo_set_working_directory", {{"path", old}});
      },
      [](const SimState& s, const json& a) {
        return json::array({check("working directory", s.model["creo"]["working_directory"], a["path"])});
      });
}

}  // namespace zephlor::floefd_bridge::sim
