// The pure pieces of a chat turn: what the model is offered, how events are written, how
// tool arguments are read and tool results cut, and the new-project warning.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/agent_events.hpp"
#include "agent/agent_turn.hpp"
#include "agent/tool_catalogue.hpp"
#include "bridge/bridge.hpp"
#include "lib/json.hpp"

namespace zephlor {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;

// ---- tool catalogue -------------------------------------------------------------------

TEST(ToolCatalogue, OffersReadAndWriteEntriesInOrderAndCopiesMembersUnchanged) {
  // Four of the eight entries survive. The kind must be exactly "read" or "write", so "Write",
  // "admin", a missing kind and a plain string are dropped. Name, summary and parameters are not
  // checked: a missing one becomes null and the name 5 stays a number. Members that have no place
  // in a definition, such as extra, are left out.
  const std::vector<json> entries = {
      json{{"name", "a"}, {"kind", "read"}, {"summary", "A"}, {"parameters", {{"type", "object"}}}},
      json{{"name", "b"}, {"kind", "Write"}, {"summary", "B"}},
      json{{"name", "c"}, {"summary", "no kind"}},
      json{{"kind", "write"}, {"summary", "no name"}, {"parameters", {}}},
      json{{"name", "e"}, {"kind", "read"}},
      json{{"name", 5}, {"kind", "write"}, {"extra", true}},
      json("not an object"),
      json{{"name", "g"}, {"kind", "admin"}},
  };
  std::vector<std::string> texts;
  for (const auto& d : tool_definitions(entries)) texts.push_back(zephlor::json::dump(d));
  // Comparing the written texts pins null against absent members as well. Keys appear in
  // alphabetical order because the JSON library keeps object members sorted.
  EXPECT_THAT(texts, ElementsAre(R"({"function":{"description":"A","name":"a","parameters":{"type":"object"}},"type":"function"})",
                                 R"({"function":{"description":"no name","name":null,"parameters":null},"type":"function"})",
                                 R"({"function":{"description":null,"name":"e","parameters":null},"type":"function"})",
                                 R"({"function":{"description":null,"name":5,"parameters":null},"type":"function"})"));
  // Only text names of write tools are change tools.
  EXPECT_TRUE(write_tool_names(entries).empty());
  // The names come back in catalogue order, without the read tool that stands between them.
  EXPECT_THAT(write_tool_names({json{{"name", "x"}, {"kind", "write"}}, json{{"name", "y"}, {"kind", "read"}},
                                json{{"name", "z"}, {"kind", "write"}}}),
              ElementsAre("x", "z"));
}

TEST(ToolCatalogue, KeepCreateProjectMatchesTheNameExactly) {
  // Entries 0 and 5 match; the extra member in the last one does no harm. The others differ in
  // case, hold a number as name, have no function, or have a text where the function object
  // belongs, and all of these must be passed over without an exception.
  const std::vector<json> definitions = {
      json{{"function", {{"name", "create_project"}}}},  json{{"function", {{"name", "Create_project"}}}},
      json{{"function", {{"name", 1}}}},                 json{{"type", "function"}},
      json{{"function", "create_project"}},              json{{"function", {{"name", "create_project"}, {"x", 1}}}},
  };
  auto kept = keep_create_project(definitions);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], definitions[0]);
  EXPECT_EQ(kept[1], definitions[5]);
}

TEST(ToolCatalogue, StopSolverDefinitionIsWrittenExactly) {
  // Other tests compare with stop_solver_definition() itself and would follow any change to it, so
  // the wording the model reads is pinned here.
  EXPECT_EQ(zephlor::json::dump(stop_solver_definition()),
            R"({"function":{"description":"Stop the running calculation (as the Stop button in FLOEFD's Solver )"
            R"(Monitor). Use only when the user asks to stop it. Results are saved unless save_results is false.",)"
            R"("name":"stop_solver","parameters":{"properties":{"save_results":{"default":true,"type":"boolean"}},)"
            R"("type":"object"}},"type":"function"})");
}

TEST(ToolCatalogue, SolvingListIsCreateProjectThenStopSolver) {
  // A new bridge has no tool list yet. stop_solver does not come from the catalogue, so it is
  // offered even then.
  auto bridge = new_bridge({}, nullptr);
  EXPECT_THAT(solving_tools(*bridge), ElementsAre(stop_solver_definition()));

  std::vector<json> catalogue;
  for (int i = 0; i < 10; ++i) catalogue.push_back({{"name", "tool" + std::to_string(i)}, {"kind", "read"}});
  // Placed in the middle of ten read tools, so that neither taking the first entry nor taking the
  // last would pass.
  catalogue.insert(catalogue.begin() + 4, json{{"name", "create_project"}, {"kind", "write"}, {"summary", "new"}});
  bridge->tool_list = catalogue;
  auto tools = solving_tools(*bridge);
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]["function"]["name"], "create_project");
  // The description is the catalogue's summary, which shows that the entry went through the usual
  // conversion.
  EXPECT_EQ(tools[0]["function"]["description"], "new");
  EXPECT_EQ(tools[1], stop_solver_definition());
}

// ---- events ----------------------------------------------------------------------------

TEST(AgentEvents, JsonFormsPutTypeFirstAndLeaveOutAbsentErrors) {
  ChangeSet set;
  set.id = "cs-5";
  set.conversation_id = "c1";
  set.created_at = 5;
  set.after_message = 3;
  // The expected event embeds exactly this text, so the test checks the wrapping and leaves the
  // layout of a change set to its own writer.
  const std::string set_text = change_set_to_json(set).value();

  struct Case {
    AgentEvent event;
    std::string text;
  };
  const std::vector<Case> cases = {
      {StartedEvent{}, R"({"type":"started"})"},
      {ToolStartedEvent{"call_0", "list_features", json::object()},
       R"({"type":"tool_started","call_id":"call_0","name":"list_features","arguments":{}})"},
      {ToolStartedEvent{"c", "t", json{{"z", 1}, {"a", "/é"}}},
       R"({"type":"tool_started","call_id":"c","name":"t","arguments":{"a":"/é","z":1}})"},
      {ToolStartedEvent{"c", "t", nullptr}, R"({"type":"tool_started","call_id":"c","name":"t","arguments":null})"},
      {ToolFinishedEvent{"call_0", "list_features", true, std::nullopt},
       R"({"type":"tool_finished","call_id":"call_0","name":"list_features","ok":true})"},
      {ToolFinishedEvent{"call_1", "create_project", false, "Arguments were not valid JSON."},
       R"({"type":"tool_finished","call_id":"call_1","name":"create_project","ok":false,"error":"Arguments were not valid JSON."})"},
      {ToolFinishedEvent{"c", "t", false, std::nullopt}, R"({"type":"tool_finished","call_id":"c","name":"t","ok":false})"},
      {ToolFinishedEvent{"c", "t", false, ""}, R"({"type":"tool_finished","call_id":"c","name":"t","ok":false,"error":""})"},
      {DeltaEvent{"line\n\"q\"\x01"}, R"({"type":"delta","content":"line\n\"q\"\u0001"})"},
      {MessageEvent{"答案"}, R"({"type":"message","content":"答案"})"},
      {ChangeSetEvent{set}, R"({"type":"change_set","change_set":)" + set_text + "}"},
      {ErrorEvent{"助手在工具调用次数上限内未能得出答案。"},
       R"({"type":"error","message":"助手在工具调用次数上限内未能得出答案。"})"},
      {DoneEvent{}, R"({"type":"done"})"},
  };
  for (const auto& c : cases) {
    auto text = event_to_json(c.event);
    // Writing an event can fail, so the result is checked before it is read.
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, c.text);
  }
}

// ---- arguments, results, warnings ----------------------------------------------------

TEST(ToolArguments, BlankIsEmptyObjectAndAnythingNotJsonIsNull) {
  struct Case {
    std::string text;
    json parsed;
  };
  // Blank is meant in the Unicode sense: the no-break space and the em space count as well as
  // ASCII spaces. The text "null" and unreadable text both give null, so a caller cannot tell them
  // apart. Of two equal keys the last one wins, and arrays or plain numbers are passed on
  // unchanged, as no check for an object is made here.
  const std::vector<Case> cases = {
      {"", json::object()},
      {"   ", json::object()},
      {" \n\t\r ", json::object()},
      {"\xE3\x80\x80", json::object()},  // ideographic space: blank too
      {"\xC2\xA0\n\xE2\x80\x83", json::object()},
      {R"({"a":1})", json{{"a", 1}}},
      {R"(  {"a":[1,2]}  )", json{{"a", {1, 2}}}},
      {"null", nullptr},
      {"not json", nullptr},
      {R"({"a":1} trailing)", nullptr},
      {R"({"a":1,"a":2})", json{{"a", 2}}},
      {"[1]", json::array({1})},
      {"7", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_tool_arguments(c.text), c.parsed) << "text: " << c.text;
}

TEST(ToolResults, LongTextsAreCutAtACharacterBoundaryAndMarked) {
  const std::string suffix = "\n…[truncated; narrow the request, e.g. with a filter]";
  // Counted in bytes: the ellipsis takes three of them, the line break one and the bracketed text
  // 51.
  ASSERT_EQ(suffix.size(), 55u);
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  const std::string three_byte = "\xE2\x82\xAC";  // €
  // The limit of 40,000 counts bytes, but a character is never split. After 39,999 letters a
  // three-byte character would end at byte 40,002, so it is dropped whole and 39,999 bytes remain.
  // After 39,997 letters it ends exactly at 40,000 and is kept.
  const std::vector<Case> cases = {
      {"short", "abc", "abc"},
      {"exactly the limit", std::string(40000, 'a'), std::string(40000, 'a')},
      {"one over", std::string(40001, 'a'), std::string(40000, 'a') + suffix},
      {"character across the limit", std::string(39999, 'a') + three_byte + "tail",
       std::string(39999, 'a') + suffix},
      {"character ending at the limit", std::string(39997, 'a') + three_byte + "b",
       std::string(39997, 'a') + three_byte + suffix},
      {"two-byte character across", std::string(39999, 'a') + "\xC3\xA9" + "x", std::string(39999, 'a') + suffix},
  };
  for (const auto& c : cases) {
    const std::string cut = cut_tool_result(c.text);
    // Sizes are compared first and the texts only as true or false, so a failure prints two
    // numbers and not 40,000 letters.
    EXPECT_EQ(cut.size(), c.expected.size()) << c.name;
    EXPECT_TRUE(cut == c.expected) << c.name;
  }
  EXPECT_EQ(cut_tool_result(std::string(40001, 'a')).size(), 40055u);
}

TEST(NewProjectWarning, OnlyTheNewestActivatingProjectCreationWarnsLaterChanges) {
  const std::string note_a =
      "Applies to the new project 'A' once it is created; current values and warnings shown here come from the "
      "project that is active now.";
  const std::string note_unnamed =
      "Applies to the new project 'new project' once it is created; current values and warnings shown here come "
      "from the project that is active now.";
  const json create_a = {{"op", "project"}, {"action", "create"}, {"activate", true}, {"name", "A"}};
  const json create_b_inactive = {{"op", "project"}, {"action", "create"}, {"activate", false}, {"name", "B"}};
  const json create_unnamed = {{"op", "project"}, {"action", "create"}, {"activate", true}, {"name", 3}};

  struct Case {
    std::string name;
    // In queue order, with the newest change last.
    std::vector<json> queued;
    json preview;
    json expected;
  };
  // Where several creations match, the last one in the queue gives the name, and one without a
  // text name does not fall back to an older one: after A and then the unnamed one, the note says
  // 'new project'. An activate of "true" as text does not count. A null preview is turned into an
  // object to hold the note, a warnings member that is no list is replaced, and an array is left
  // alone.
  const std::vector<Case> cases = {
      {"nothing queued", {}, json{{"op", "feature"}}, json{{"op", "feature"}}},
      {"appended to warnings", {create_a}, json{{"op", "feature"}, {"warnings", {"w"}}},
       json{{"op", "feature"}, {"warnings", {"w", note_a}}}},
      {"missing warnings", {create_a}, json{{"op", "mesh"}}, json{{"op", "mesh"}, {"warnings", {note_a}}}},
      {"warnings of another type replaced", {create_a}, json{{"warnings", "x"}}, json{{"warnings", {note_a}}}},
      {"null preview", {create_a}, nullptr, json{{"warnings", {note_a}}}},
      {"another project preview", {create_a}, json{{"op", "project"}}, json{{"op", "project"}}},
      {"not activated", {create_b_inactive}, json{{"op", "feature"}}, json{{"op", "feature"}}},
      {"newest counts", {create_unnamed, create_b_inactive, create_a}, json{{"op", "x"}},
       json{{"op", "x"}, {"warnings", {note_a}}}},
      {"newest match has no text name", {create_a, create_unnamed}, json{{"op", "x"}},
       json{{"op", "x"}, {"warnings", {note_unnamed}}}},
      {"activate must be the boolean", {json{{"op", "project"}, {"action", "create"}, {"activate", "true"}}},
       json{{"op", "x"}}, json{{"op", "x"}}},
      {"not an object stays", {create_a}, json::array({1}), json::array({1})},
  };
  for (const auto& c : cases) {
    // warn_new_project edits the preview in place, so it works on a copy and the case stays
    // constant.
    json preview = c.preview;
    warn_new_project(c.queued, preview);
    EXPECT_EQ(preview, c.expected) << c.name;
  }
}

// ---- the session line without a live bridge ------------------------------------------

TEST(SessionNote, StatesThatNeedNoBridgeCallHaveFixedTexts) {
  // The bridge starts out in its starting state, which session_note answers from memory.
  auto bridge = new_bridge({}, nullptr);  // no process: any call would fail
  EXPECT_EQ(session_note(*bridge, {}).value(), "The FLOEFD bridge is still starting.");

  set_base_state(*bridge, BridgeState::attached("v", std::nullopt, std::nullopt));
  // The overlay is reported although the base below it says attached. The text names the blocked
  // tool and leaves out the hint.
  set_overlay_state(*bridge, BridgeState::stuck("list_features", "hint"));
  EXPECT_EQ(session_note(*bridge, {}).value(),
            "FLOEFD is not responding (blocked in list_features); it may be showing a dialog.");

  // Takes the stuck state away, so that the next check sees the base state alone.
  clear_overlay(*bridge);
  set_base_state(*bridge, BridgeState::failed("no interpreter"));
  EXPECT_EQ(session_note(*bridge, {}).value(), "The FLOEFD bridge failed: no interpreter");

  // Detached asks the bridge; without a process that is an unavailable status.
  set_base_state(*bridge, BridgeState::detached("gone"));
  // Only the start is fixed, because the rest is whatever reason the failing bridge call gives.
  // The "gone" of the stored state is not what decides this text.
  EXPECT_THAT(session_note(*bridge, {}).value(), ::testing::StartsWith("FLOEFD status unavailable: "));
}

}  // namespace
}  // namespace zephlor
