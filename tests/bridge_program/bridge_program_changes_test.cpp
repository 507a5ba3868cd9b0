// Previews, applies, read-backs and undo records of the simulated FLOEFD, and the
// physics of its results.
#include <zlib.h>

#include <gtest/gtest.h>

#include "bridge_program/bridge_child.hpp"

namespace zephlor::bridge_test {
namespace {

// Drives a simulated FLOEFD in a child process and follows a change through its whole life: a
// preview is requested, the same preview object is sent back to be applied, the outcome is read
// with tool calls, and an undo record is itself previewed and applied. The fixture's solve is
// built from these same steps, followed by a read of the goals. Preview and read fail the test on
// an error answer, while apply hands back the whole answer so that tests can expect refusals.
// GoogleTest builds a new fixture, and so a new child and model, for each test; within one test,
// changes pile up.
class BridgeChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge.wait_ready();
    bridge.attach();
  }
  json preview(const std::string& tool, json arguments) {
    return bridge.result("change.preview", {{"name", tool}, {"arguments", std::move(arguments)}});
  }
  // Returns the full answer, not just its result, because several tests expect an error here.
  // Callers pick "result" or "error" themselves.
  json apply(const json& p) { return bridge.call("change.apply", {{"preview", p}}); }
  json read(const std::string& tool, json arguments = json::object()) {
    return bridge.result("tool.call", {{"name", tool}, {"arguments", std::move(arguments)}});
  }
  // Runs a full solve and returns the goal values by name.
  std::map<std::string, double> solve() {
    // On a non-const json, looking up a missing key adds a null. A refused solve therefore shows
    // up as a failed comparison with the answer printed.
    json r = apply(preview("run_solver", json::object()));
    EXPECT_EQ(r["result"]["status"], "verified") << r.dump();
    std::map<std::string, double> goals;
    const json results = read("get_goal_results");
    // Two goals with the same name would collapse into one entry, so the size of the returned map
    // counts distinct names.
    for (const auto& g : results["goals"]) goals[g["name"]] = g["value"];
    return goals;
  }

  // The physics test alone solves seven times, so the simulated solve time is set to 20 ms.
  BridgeChild bridge{{"--fake"}, {{"FLOEFD_BRIDGE_FAKE", "solve-ms=20"}}};
};

// One row of the round-trip table. The read named here must answer differently once the change is
// applied and return to its first form after the undo, because its answer is compared at all three
// points: after the preview, after the apply and after the undo.
struct Cycle {
  const char* tool;
  json arguments;
  const char* read_tool;  // what shows the change
  json read_arguments;
  // The expected "op" of the preview, which is coarser than the tool: create_feature and
  // update_feature both give "feature", while create_cut_plot gives "plot".
  const char* op;
};

// One change of each kind: previewed (model untouched), applied (verified), verified
// again, undone through its undo record, and the model back as it was.
TEST_F(BridgeChanges, PreviewApplyVerifyUndoForEachKindOfChange) {
  // The rows share one model, so each relies on the earlier ones having undone themselves. For
  // example, activate_project and rename_project both need a project that is still called "Natural
  // convection".
  const std::vector<Cycle> cycles = {
      {"update_feature", {{"name", "Heat Source T1"}, {"properties", {{"power_W", 14}}}}, "read_feature", {{"name", "Heat Source T1"}}, "feature"},
      {"create_feature", {{"kind", "heat_source"}, {"name", "Heat Source PCB"}, {"targets", {"PCB"}}, {"properties", {{"power_W", 2}}}}, "list_features", json::object(), "feature"},
      {"set_ambient_conditions", {{"temperature_C", 40}}, "project_overview", json::object(), "settings"},
      {"set_general_settings", {{"gravity", true}, {"radiation", true}}, "project_overview", json::object(), "settings"},
      {"set_default_solid", {{"material", "Copper"}}, "get_default_solid", json::object(), "settings"},
      {"set_component_control", {{"components", {"FAN1"}}, {"disabled", true}}, "list_components", {{"filter", "FAN1"}}, "settings"},
      {"fit_computational_domain", {{"cooling", "natural"}}, "project_overview", json::object(), "settings"},
      {"create_project", {{"name", "Hot day"}, {"copy_of", "Forced convection"}}, "session_status", json::object(), "project"},
      {"activate_project", {{"name", "Natural convection"}}, "session_status", json::object(), "project"},
      {"rename_project", {{"name", "Natural convection"}, {"new_name", "Passive"}}, "session_status", json::object(), "project"},
      {"set_units", {{"temperature", "K"}}, "get_units", json::object(), "settings"},
      {"create_cut_plot", {{"name", "Mid plane"}, {"plane", "XY"}, {"offset_mm", 20}, {"parameter", "temperature_solid"}}, "list_features", json::object(), "plot"},
      {"creo_set_working_directory", {{"path", "D:\\Work"}}, "creo_status", json::object(), "creo"},
  };
  for (const auto& c : cycles) {
    SCOPED_TRACE(c.tool);
    const json before = read(c.read_tool, c.read_arguments);
    json p = preview(c.tool, c.arguments);
    EXPECT_EQ(p["tool"], c.tool);
    // The arguments must come back unchanged, since change.apply below is sent nothing but this
    // preview.
    EXPECT_EQ(p["arguments"], c.arguments);
    EXPECT_EQ(p["op"], c.op);
    EXPECT_TRUE(p["summary"].is_string());
    EXPECT_TRUE(p["warnings"].is_array());
    EXPECT_TRUE(p["reversible"].is_boolean());
    EXPECT_TRUE(p["action"].is_string());
    EXPECT_TRUE(p["timeout_s"].is_number_integer());
    EXPECT_EQ(read(c.read_tool, c.read_arguments), before) << "a preview changed the model";

    json applied = apply(p);
    // Stops the test on an error answer, because r is a const view and a lookup in a const json
    // does not add missing keys.
    ASSERT_TRUE(applied.contains("result")) << applied.dump();
    const json& r = applied["result"];
    EXPECT_EQ(r["status"], "verified") << r.dump();
    ASSERT_TRUE(r["checks"].is_array());
    // With an empty list the loop below would pass without having checked anything.
    ASSERT_FALSE(r["checks"].empty());
    for (const auto& check : r["checks"]) {
      EXPECT_EQ(check["ok"], true) << check.dump();
      for (const char* key : {"item", "actual", "expected"}) EXPECT_TRUE(check.contains(key)) << key;
    }
    // This also gives the last comparison its meaning: if the read never showed the change, the
    // undo check would hold by itself.
    EXPECT_NE(read(c.read_tool, c.read_arguments), before) << "the apply wrote nothing";
    // A later verify needs both the preview and the result of its apply, and must reach the same
    // status while the model has not moved on.
    EXPECT_EQ(bridge.result("change.verify", {{"preview", p}, {"result", r}})["status"], "verified");

    ASSERT_TRUE(r.contains("undo")) << r.dump();
    // The undo record is only a tool name with arguments. It takes the normal preview and apply
    // route, so it gets the same checks as any other change.
    json undo = preview(r["undo"]["tool"], r["undo"]["arguments"]);
    EXPECT_EQ(apply(undo)["result"]["status"], "verified");
    json after = read(c.read_tool, c.read_arguments);
    // For session_status only the projects, the active project and the document have to return;
    // its other fields may differ after an undo.
    if (std::string(c.read_tool) == "session_status") {
      for (const char* key : {"projects", "active_project", "document"}) EXPECT_EQ(after[key], before[key]) << key;
    } else {
      EXPECT_EQ(after, before);
    }
  }
}

// A deletion is still previewed, applied and verified like other changes. What differs is that the
// preview says reversible is false and the result has no "undo" key at all, not even a null one.
TEST_F(BridgeChanges, DeletionsAreMarkedIrreversibleAndHaveNoUndo) {
  for (const auto& [tool, arguments] : std::vector<std::pair<std::string, json>>{
           {"remove_feature", {{"name", "Local Mesh HS1"}}}, {"delete_project", {{"name", "Natural convection"}}},
           {"creo_erase_models", json::object()}}) {
    SCOPED_TRACE(tool);
    json p = preview(tool, arguments);
    EXPECT_EQ(p["reversible"], false);
    json r = apply(p)["result"];
    EXPECT_EQ(r["status"], "verified");
    EXPECT_FALSE(r.contains("undo"));
  }
  // Reads the feature deleted by the first row, to show that the removal reached the model. It
  // uses call, since an error is the expected answer.
  EXPECT_EQ(bridge.call("tool.call", {{"name", "read_feature"}, {"arguments", {{"name", "Local Mesh HS1"}}}})["error"]["data"]["code"],
            "not_found");
}

TEST_F(BridgeChanges, ClampedValueIsWarnedAtPreviewAndReportedAsMismatch) {
  const struct {
    const char* tool;
    json arguments;
    // The value that ends up in the model: level 9 becomes 7 for the global mesh, and level 12
    // becomes 9 for the local mesh.
    json written;
  } cases[] = {
      {"set_global_mesh", {{"level", 9}}, 7},
      {"update_feature", {{"name", "Local Mesh HS1"}, {"properties", {{"level", 12}}}}, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    json p = preview(c.tool, c.arguments);
    ASSERT_EQ(p["warnings"].size(), 1u);
    // For the first row the warning must contain "FLOEFD will use 7", so the caller learns of the
    // limit before anything is written.
    EXPECT_NE(p["warnings"][0].get<std::string>().find("FLOEFD will use " + c.written.dump()), std::string::npos);
    json r = apply(p)["result"];
    // A clamped value is not an error. The apply still answers with a result, and "mismatch" says
    // that the model holds something other than what was asked for.
    EXPECT_EQ(r["status"], "mismatch");
    ASSERT_EQ(r["checks"].size(), 1u);
    EXPECT_EQ(r["checks"][0]["ok"], false);
    EXPECT_EQ(r["checks"][0]["actual"], c.written);
    EXPECT_EQ(bridge.result("change.verify", {{"preview", p}, {"result", r}})["status"], "mismatch");
  }
}

TEST_F(BridgeChanges, StalePreviewsAndMissingTargetsAreRefused) {
  // This preview and the next change the same power and are both taken before either is applied.
  // Applying the 12 W one alters the value that the 13 W one was based on, which makes the latter
  // stale.
  json first = preview("update_feature", {{"name", "Heat Source T1"}, {"properties", {{"power_W", 12}}}});
  json second = preview("update_feature", {{"name", "Heat Source T1"}, {"properties", {{"power_W", 13}}}});
  json other = preview("set_ambient_conditions", {{"temperature_C", 30}});
  json removed = preview("update_feature", {{"name", "Inlet Grille"}, {"properties", {{"free_area_ratio", 0.6}}}});
  json created = preview("create_feature", {{"kind", "local_mesh"}, {"name", "Local Mesh T1"}, {"targets", {"T1"}}, {"properties", {{"level", 5}}}});
  ASSERT_EQ(apply(first)["result"]["status"], "verified");
  // A change to another object leaves other previews valid.
  EXPECT_EQ(apply(other)["result"]["status"], "verified");
  EXPECT_EQ(apply(second)["error"]["data"]["code"], "stale_preview");
  ASSERT_EQ(apply(preview("remove_feature", {{"name", "Inlet Grille"}}))["result"]["status"], "verified");
  // A target that has gone is told apart from one that has changed, so the code is target_missing
  // and not stale_preview.
  EXPECT_EQ(apply(removed)["error"]["data"]["code"], "target_missing");
  ASSERT_EQ(apply(created)["result"]["status"], "verified");
  // A create preview works once: its own first apply put "Local Mesh T1" into the model.
  EXPECT_EQ(apply(created)["error"]["data"]["code"], "already_exists");
  // Targets that do not exist never get a preview.
  json missing = bridge.call("change.preview", {{"name", "update_feature"}, {"arguments", {{"name", "Nope"}, {"properties", json::object()}}}});
  EXPECT_EQ(missing["error"]["data"]["code"], "target_missing");
  EXPECT_TRUE(missing["error"]["data"].contains("hint"));
}

TEST_F(BridgeChanges, AppliesAndVerifiesCheckThePreviewsArgumentsAgainstTheSchema) {
  // A preview comes back from the system, which may have kept or rebuilt it: arguments
  // that no longer fit the tool are refused, and nothing is written.
  const struct {
    const char* tool;
    json good;
    // Swapped in after the preview was made, so only the apply and verify stages meet it. The rows
    // cover missing keys, wrong types and a number as large as 1e300.
    json bad;
  } cases[] = {
      {"create_feature", {{"kind", "local_mesh"}, {"name", "Local Mesh T1"}, {"targets", {"T1"}}, {"properties", {{"level", 5}}}},
       json::object()},
      {"set_global_mesh", {{"level", 5}}, {{"level", "high"}}},
      {"set_global_mesh", {{"level", 5}}, {{"level", 1e300}}},
      {"remove_feature", {{"name", "Heat Source T1"}}, {{"name", 7}}},
      {"set_computational_domain", {{"min_mm", {0, 0, 0}}, {"max_mm", {1, 1, 1}}}, {{"min_mm", {"a"}}, {"max_mm", {1}}}},
      {"close_model", {{"save", false}}, {{"save", "no"}}},
  };
  const json before = read("project_overview");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.bad.dump());
    json p = preview(c.tool, c.good);
    p["arguments"] = c.bad;
    for (const char* method : {"change.apply", "change.verify"}) {
      // Both methods get the same request. The empty result is there for change.verify; elsewhere
      // change.apply is sent the preview alone.
      json answer = bridge.call(method, {{"preview", p}, {"result", json::object()}});
      EXPECT_EQ(answer["error"]["data"]["code"], "invalid_arguments") << method << " " << answer.dump();
    }
  }
  EXPECT_EQ(read("project_overview"), before);
  // The last row tries close_model, so a document that is still open shows that it was refused
  // before it took effect.
  EXPECT_EQ(bridge.result("session.status")["document"], "psu_400w.asm");
}

TEST_F(BridgeChanges, ChangesWithGeometryCarryASelectorThatHighlights) {
  json p = preview("update_feature", {{"name", "Heat Source Q1-Q4"}, {"properties", {{"power_W", 24}}}});
  ASSERT_TRUE(p["target"]["selector"].is_object());
  // The selector goes from the preview to the highlight tool untouched, and for this heat source
  // it must match four items.
  json highlighted = read("highlight_geometry", {{"selector", p["target"]["selector"]}});
  EXPECT_EQ(highlighted["count"], 4);
  // A change without geometry leaves "target" out altogether.
  EXPECT_FALSE(preview("set_ambient_conditions", {{"temperature_C", 30}}).contains("target"));
}

TEST_F(BridgeChanges, NewProjectPreviewCarriesWhatTheChatTurnReads) {
  json p = preview("create_project", {{"name", "Variant B"}, {"template", "Electronics - natural convection"}});
  EXPECT_EQ(p["op"], "project");
  EXPECT_EQ(p["action"], "create");
  // Tells the caller that applying this preview also switches to the new project, which the last
  // check of this test confirms.
  EXPECT_EQ(p["activate"], true);
  EXPECT_EQ(p["name"], "Variant B");
  // A change previewed before the project exists applies to it once it is active.
  json ambient = preview("set_ambient_conditions", {{"temperature_C", 45}});
  ASSERT_EQ(apply(p)["result"]["status"], "verified");
  EXPECT_EQ(apply(ambient)["result"]["status"], "verified");
  // The 45 degrees were previewed while another project was active, yet they land in "Variant B",
  // which became active before the apply.
  EXPECT_EQ(read("project_overview")["ambient"]["temperature_C"], 45);
  EXPECT_EQ(read("session_status")["active_project"], "Variant B");
}

TEST_F(BridgeChanges, DocumentChangesUpdateTheSessionStatus) {
  // Opening another model over a saved one can be undone by opening the first again.
  json open = preview("open_model", {{"path", "C:\\Models\\PSU400\\psu_400w_rev_b.asm"}});
  EXPECT_EQ(open["op"], "document");
  json opened = apply(open)["result"];
  EXPECT_EQ(bridge.result("session.status")["document"], "psu_400w_rev_b.asm");
  ASSERT_EQ(opened["undo"]["tool"], "open_model");
  ASSERT_EQ(apply(preview("open_model", opened["undo"]["arguments"]))["result"]["status"], "verified");
  EXPECT_EQ(bridge.result("session.status")["document"], "psu_400w.asm");

  json close = preview("close_model", {{"save", true}});
  EXPECT_EQ(close["op"], "document");
  ASSERT_EQ(apply(close)["result"]["status"], "verified");
  json status = bridge.result("session.status");
  // Closing the model does not end the session: connected stays true while document turns null,
  // and tools that need a model answer no_model.
  EXPECT_EQ(status["connected"], true);
  EXPECT_TRUE(status["document"].is_null());
  EXPECT_EQ(bridge.call("tool.call", {{"name", "list_components"}, {"arguments", json::object()}})["error"]["data"]["code"], "no_model");
  // The path is checked at the preview stage, so a file that does not exist never yields something
  // to apply.
  EXPECT_EQ(bridge.call("change.preview", {{"name", "open_model"}, {"arguments", {{"path", "C:\\nowhere\\x.asm"}}}})["error"]["data"]["code"],
            "file_not_found");
  // Despite the variable's name this opens the first model again, because the unsaved change below
  // needs an open document.
  json saved_as = preview("open_model", {{"path", "C:\\Models\\PSU400\\psu_400w.asm"}});
  ASSERT_EQ(apply(saved_as)["result"]["status"], "verified");
  EXPECT_EQ(bridge.result("session.status")["document"], "psu_400w.asm");
  // An unsaved change makes closing without saving lossy.
  ASSERT_EQ(apply(preview("set_ambient_conditions", {{"temperature_C", 33}}))["result"]["status"], "verified");
  // Only previewed, never applied, so the document stays open for the save that follows.
  json lossy = preview("close_model", {{"save", false}});
  EXPECT_EQ(lossy["reversible"], false);
  EXPECT_EQ(lossy["warnings"].size(), 1u);
  json save_as = preview("save_model", {{"path", "C:\\Models\\PSU400\\copy.asm"}});
  json r = apply(save_as)["result"];
  EXPECT_EQ(r["status"], "verified");
  // Saving under a new path makes the copy the current document.
  EXPECT_EQ(bridge.result("session.status")["document"], "copy.asm");
}

TEST_F(BridgeChanges, GoalResultsNeedASolve) {
  json before = bridge.call("tool.call", {{"name", "get_goal_results"}, {"arguments", json::object()}});
  EXPECT_EQ(before["error"]["data"]["code"], "no_results");
  auto goals = solve();
  // Checked before the lookups below, because operator[] on the map adds a missing name with the
  // value 0.
  EXPECT_EQ(goals.size(), 4u);
  EXPECT_GT(goals["GG Max Temperature Q1-Q4"], 25.0);
  EXPECT_GT(goals["SG Volume Flow Rate"], 0.0);
}

TEST_F(BridgeChanges, ResultsMoveTheWayPhysicsSays) {
  const auto base = solve();
  const std::string mosfets = "GG Max Temperature Q1-Q4";
  struct Step {
    const char* what;
    const char* tool;
    json arguments;
    int direction;  // +1 hotter, -1 cooler than the run before
  };
  // The steps build on each other, and each temperature is compared with the one just before it.
  // The fan is switched off last, so the faster fan and the more open grille are both judged with
  // the fan running.
  const Step steps[] = {
      {"more MOSFET power", "update_feature", {{"name", "Heat Source Q1-Q4"}, {"properties", {{"power_W", 30}}}}, +1},
      {"a faster fan", "update_feature", {{"name", "Fan FAN1"}, {"properties", {{"fan_curve", "Fan 80mm 12V High Speed"}}}}, -1},
      {"a copper heat sink", "update_feature", {{"name", "Heat Sink Alloy"}, {"properties", {{"material", "Copper"}}}}, -1},
      {"a hotter room", "set_ambient_conditions", {{"temperature_C", 35}}, +1},
      {"a more open grille", "update_feature", {{"name", "Inlet Grille"}, {"properties", {{"free_area_ratio", 0.8}}}}, -1},
      {"the fan switched off", "set_component_control", {{"components", {"FAN1"}}, {"disabled", true}}, +1},
  };
  double previous = base.at(mosfets);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    ASSERT_EQ(apply(preview(s.tool, s.arguments))["result"]["status"], "verified");
    // A change keeps the old results readable but marks them outdated until the next solve.
    EXPECT_TRUE(read("get_goal_results")["outdated"].get<bool>());
    const double now = solve().at(mosfets);
    // Covers both directions in one check: a step of +1 needs the comparison to be true, a step of
    // -1 needs it to be false.
    EXPECT_EQ(now > previous, s.direction > 0) << previous << " -> " << now;
    previous = now;
  }
}

TEST_F(BridgeChanges, ViewPlotReturnsAValidPng) {
  ASSERT_EQ(apply(preview("create_cut_plot", {{"name", "Cut XY"}, {"plane", "XY"}, {"parameter", "temperature_solid"}}))["result"]["status"], "verified");
  // The plot already exists here, so the refusal comes from the missing solve and not from an
  // unknown name.
  EXPECT_EQ(bridge.call("tool.call", {{"name", "view_plot"}, {"arguments", {{"plot", "Cut XY"}}}})["error"]["data"]["code"], "no_results");
  solve();
  // Without a plot name the tool must choose one itself and still report which plot it shows.
  for (const json& arguments : {json::object(), json{{"plot", "Cut XY"}}}) {
    json shot = read("view_plot", arguments);
    ASSERT_TRUE(shot["plot"].is_string());
    const std::string url = shot["image_data_url"];
    const std::string prefix = "data:image/png;base64,";
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // starts-with test.
    ASSERT_EQ(url.rfind(prefix, 0), 0u);
    const std::string png = base64_decode(url.substr(prefix.size()));
    // 33 bytes are the 8-byte signature plus the IHDR chunk: 4 for the length, 4 for the type, 13
    // of data and 4 for the CRC.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // Walk the chunks: every CRC must match, and the image data must inflate to
    // height rows of (1 + 3 * width) bytes.
    std::size_t at = 8;
    std::uint32_t width = 0, height = 0;
    std::string idat;
    // PNG integers are big-endian. Each char passes through uint8_t first, because a signed char
    // such as 0x89 would widen to 0xFFFFFF89 and spoil the higher bytes.
    auto u32 = [&](std::size_t i) {
      return (std::uint32_t(std::uint8_t(png[i])) << 24) | (std::uint32_t(std::uint8_t(png[i + 1])) << 16) |
             (std::uint32_t(std::uint8_t(png[i + 2])) << 8) | std::uint32_t(std::uint8_t(png[i + 3]));
    };
    std::string last;
    // 12 bytes is the smallest chunk: length, type and CRC of 4 bytes each, with no data.
    while (at + 12 <= png.size()) {
      const std::uint32_t length = u32(at);
      const std::string type = png.substr(at + 4, 4);
      // Must come before the CRC and data are read, since the length is taken from the image
      // itself.
      ASSERT_LE(at + 12 + length, png.size());
      // The CRC covers the type and the data but not the length field, hence the start at +4 and
      // the 4 extra bytes.
      const auto crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + at + 4), length + 4);
      EXPECT_EQ(crc, u32(at + 8 + length)) << type;
      if (type == "IHDR") {
        width = u32(at + 8);
        height = u32(at + 12);
      }
      // The image data may be split over several IDAT chunks that form one zlib stream, so the
      // parts are joined before inflating.
      if (type == "IDAT") idat += png.substr(at + 8, length);
      last = type;
      // For IHDR with 13 data bytes this moves from 8 to 33.
      at += 12 + length;
    }
    EXPECT_EQ(last, "IEND");
    ASSERT_GT(width, 0u);
    // Each row has one filter byte and three bytes a pixel, so an image 2 wide and 1 high needs 7
    // bytes.
    uLongf size = height * (1 + 3 * width);
    std::string raw(size, '\0');
    // size goes in as the room available and comes back as the bytes written. Data that is too
    // long fails here, and data that is too short is caught by the next check.
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &size, reinterpret_cast<const Bytef*>(idat.data()), idat.size()), Z_OK);
    EXPECT_EQ(size, height * (1 + 3 * width));
  }
}

}  // namespace
}  // namespace zephlor::bridge_test
