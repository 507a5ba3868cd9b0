// The model document: open, save, close.
#include "sim/change_kit.hpp"

#include <algorithm>

namespace zephlor::floefd_bridge::sim {
namespace {

// Paths are compared as exact text, so another letter case or slash direction counts as a
// different file.
bool known_file(const SimState& s, const std::string& path) {
  const auto& files = s.model["files"];
  return std::find(files.begin(), files.end(), path) != files.end();
}

// Document changes take longer than most and rest on the open document. When
// `drops_changes`, the unsaved changes of that document are lost and cannot be undone.
json document_plan(const json& doc, std::string summary, const char* action, bool drops_changes) {
  json plan = plan_base(std::move(summary), "document", action);
  // `drops_changes` is tested first because value throws when the document is null; open_model
  // passes false in that case.
  if (drops_changes && doc.value("dirty", false)) {
    plan["warnings"].push_back("Unsaved changes to " + doc["name"].get<std::string>() + " will be lost.");
    plan["reversible"] = false;
  }
  plan["timeout_s"] = 120;
  // `doc` may be null when nothing is open. The basis then holds the fingerprint of null, so a
  // document opened before the apply makes the preview stale.
  add_basis(plan, "model", "/document", &doc);
  return plan;
}

ChangeTool open_model_tool() {
  ChangeTool t;
  t.plan = [](const SimState& s, const json& a) -> ToolOutcome {
    const std::string path = a["path"];
    if (path.empty() || !known_extension(path)) return invalid_arguments("Give the full path of a model file (.asm, .prt, .sldasm, .step, ...).");
    if (!known_file(s, path)) return driver_error("file_not_found", "No model file at '" + path + "'.", "Check the path and the file name.");
    const json& doc = s.model["document"];
    return document_plan(doc, "Open " + file_name_of(path), "open", doc.is_object());
  };
  t.write = [](SimState& s, const json& a) -> ToolOutcome {
    // A copy, because the next line replaces the document the undo is built from.
    json old = s.model["document"];
    s.model["document"] = model_document(a["path"]);
    // A former document without unsaved changes can be opened again from its file. If there was
    // none, or its changes were lost, the undo just closes the new one.
    json u = old.is_object() && !old.value("dirty", false) ? undo("open_model", {{"path", old["path"]}}) : undo("close_model", {{"save", false}});
    return json{{"feature", file_name_of(a["path"])}, {"undo", u}};
  };
  t.readback = [](const SimState& s, const json& a) {
    const json& doc = s.model["document"];
    // With no document open the actual value is null, which gives a failed check instead of an
    // exception.
    return json::array({check("open model", doc.is_object() ? doc["path"] : json(nullptr), a["path"])});
  };
  return t;
}

// Without a path the document is saved where it is. With one it is saved under the new path and
// goes on under that name.
ChangeTool save_model_tool() {
  ChangeTool t;
  t.plan = [](const SimState& s, const json& a) -> ToolOutcome {
    const json& doc = s.model["document"];
    if (!doc.is_object()) return no_model_error();
    const json path = a.value("path", json(nullptr));
    if (path.is_string() && (path.get<std::string>().empty() || !known_extension(path)))
      return invalid_arguments("Give the full path of a model file (.asm, .prt, .sldasm, .step, ...).");
    json plan = document_plan(doc, path.is_string() ? "Save the model as " + path.get<std::string>() : "Save " + doc["name"].get<std::string>(),
                              "save", false);
    // The warning is for overwriting another file: saving to the document's own path, or to a path
    // not yet in the list, gives none.
    if (path.is_string() && path != doc["path"] && known_file(s, path)) plan["warnings"].push_back("The file " + path.get<std::string>() + " is replaced.");
    return plan;
  };
  t.write = [](SimState& s, const json& a) -> ToolOutcome {
    json& doc = s.model["document"];
    const json path = a.value("path", json(nullptr));
    if (path.is_string()) {
      doc["path"] = path;
      doc["name"] = file_name_of(path);
    }
    doc["dirty"] = false;
    // The list must learn a new path, otherwise open_model would refuse the file just saved. The
    // test keeps it from being listed twice.
    if (!known_file(s, doc["path"])) s.model["files"].push_back(doc["path"]);
    // A save has no undo; "path" tells the caller where the document now lives.
    return json{{"feature", doc["name"]}, {"undo", nullptr}, {"path", doc["path"]}};
  };
  t.readback = [](const SimState& s, const json& a) {
    const json& doc = s.model["document"];
    if (!doc.is_object()) return json::array({check("saved", "no model", "saved")});
    // A missing "dirty" flag counts as saved, as it does in document_plan.
    json checks = json::array({check("saved", doc.value("dirty", false) ? "unsaved changes" : "saved", "saved")});
    if (a.value("path", json(nullptr)).is_string()) checks.push_back(check("path", doc["path"], a["path"]));
    return checks;
  };
  return t;
}

ChangeTool close_model_tool() {
  ChangeTool t;
  t.plan = [](const SimState& s, const json& a) -> ToolOutcome {
    const json& doc = s.model["document"];
    if (!doc.is_object()) return no_model_error();
    // "save" is read without a default here and in write, so the arguments must contain it.
    const bool save = a["save"];
    return document_plan(doc, std::string(save ? "Save and close " : "Close ") + doc["name"].get<std::string>(), "close", !save);
  };
  t.write = [](SimState& s, const json& a) -> ToolOutcome {
    // A copy, since the document is set to null below while its name and path are still needed for
    // the answer.
    json doc = s.model["document"];
    // True when the file holds all that the document held, so opening it again restores the state.
    // With save false and unsaved changes there is no undo, in line with the plan, which was
    // marked as not reversible.
    const bool kept = a["save"].get<bool>() || !doc.value("dirty", false);
    s.model["document"] = nullptr;
    return json{{"feature", doc["name"]}, {"undo", kept ? undo("open_model", {{"path", doc["path"]}}) : json(nullptr)}};
  };
  t.readback = [](const SimState& s, const json&) {
    // The text "none" stands for a closed document on both sides of the check, so a document still
    // open shows up by its name.
    return json::array({check("open model", s.model["document"].is_object() ? s.model["document"]["name"] : json("none"), "none")});
  };
  return t;
}

}  // namespace

void add_document_tools(ChangeTools& tools) {
  tools["open_model"] = open_model_tool();
  tools["save_model"] = save_model_tool();
  tools["close_model"] = close_model_tool();
}

}  // namespace zephlor::floefd_bridge::sim
