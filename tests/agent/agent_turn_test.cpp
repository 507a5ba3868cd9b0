// Whole chat turns against the simulated bridge program and a scripted AI service: the
// events sent, what the model is shown, the previews queued, solving, limits and cancel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "agent/tool_catalogue.hpp"
#include "agent_world.hpp"
#include "assets/builtin_text.hpp"
#include "changeset/operations.hpp"
#include "lib/json.hpp"

namespace zephlor::agent_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string compact(const json& value) { return zephlor::json::dump(value); }

std::string started() { return R"({"type":"started"})"; }
// The arguments are pasted in as JSON text, not quoted. They must therefore be spelled as the
// program writes them, without spaces and with sorted keys, whatever order the scripted reply
// used.
std::string tool_started(const std::string& id, const std::string& name, const std::string& arguments) {
  return R"({"type":"tool_started","call_id":")" + id + R"(","name":")" + name + R"(","arguments":)" + arguments + "}";
}
std::string tool_ok(const std::string& id, const std::string& name) {
  return R"({"type":"tool_finished","call_id":")" + id + R"(","name":")" + name + R"(","ok":true})";
}
// The error text goes through compact, so quotes and control characters in it are escaped as in
// the real event.
std::string tool_failed(const std::string& id, const std::string& name, const std::string& error) {
  return R"({"type":"tool_finished","call_id":")" + id + R"(","name":")" + name + R"(","ok":false,"error":)" +
         compact(json(error)) + "}";
}
// A non-empty answer is expected twice: as one delta and then as the closing message. An empty
// answer sends neither, so scenarios with one must not use this helper.
std::vector<std::string> final_answer(const std::string& text) {
  return {R"({"type":"delta","content":)" + compact(json(text)) + "}",
          R"({"type":"message","content":)" + compact(json(text)) + "}"};
}
// Takes nested lists because a braced initializer cannot splice in the vector that final_answer
// returns; single events are wrapped in a list of their own.
std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::vector<std::string> roles(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.role);
  return out;
}

// Googletest builds a new fixture for each test, so faults, queued replies and recorded events do
// not carry over from one test to the next.
class AgentTurn : public ::testing::Test {
 protected:
  // A fatal failure here makes googletest skip the test body, so the tests can use world.bridge
  // without checking it.
  void SetUp() override {
    auto started = world.start(FLOEFD_BRIDGE_PROGRAM);
    ASSERT_TRUE(started.ok()) << started.error();
  }
  // Sends one action to the simulated FLOEFD. When it is refused the test is marked as failed, but
  // the ASSERT returns only from this helper and the test body goes on.
  void fault(json action) {
    auto done = world.control(std::move(action));
    ASSERT_TRUE(done.ok()) << done.error();
  }
  FakeWorld world;
};

// ---- event sequences -------------------------------------------------------------------

struct Scenario {
  // Also becomes the googletest parameter name, so it must be unique and made of letters, digits
  // or underscores. The test body compares one of these names, so renaming that scenario would
  // silently drop its extra checks.
  std::string name;
  std::vector<json> faults;  // run-time actions of the simulated FLOEFD before the turn
  // Served in this order, one for each model request. Replies may be left over, which the request
  // limit scenario relies on.
  std::vector<test::Reply> replies;
  std::vector<std::string> events;  // exact event texts
  // Compared as a substring of the turn's error. When it is set, roles and changes are not looked
  // at, because a failed turn has no outcome to check.
  std::string error;                // empty: the turn succeeds
  std::vector<std::string> roles;   // of the returned messages
  std::size_t changes = 0;
};

std::vector<test::Reply> repeated(const test::Reply& reply, int times) { return std::vector<test::Reply>(times, reply); }

std::vector<Scenario> scenarios() {
  // Makes the preview of set_global_mesh fail and leaves other tools alone, so one reply can hold
  // a failing and a working change.
  const json stale = {{"action", "fail"},    {"method", "change.preview"},
                      {"tool", "set_global_mesh"}, {"code", "stale"},
                      {"message", "The model changed since it was read."}};
  std::vector<std::string> twelve_calls = {started()};
  // The call id stays "call_0" in all rounds because the same one-call reply is served each time.
  // The list ends up with 25 texts: one started and twelve pairs, with no answer text after them.
  for (int i = 0; i < 12; ++i) {
    twelve_calls.push_back(tool_started("call_0", "get_units", "{}"));
    twelve_calls.push_back(tool_ok("call_0", "get_units"));
  }
  // InvalidAndBlankArguments holds the finest distinctions: "{oops" cannot be parsed, so its event
  // shows null and the call fails; "   " counts as {} and runs; "null" is valid JSON but ends like
  // the unreadable text. In FailingPreviewIsAToolError the second call still runs after the first
  // has failed, so one change is queued. ModelFailureAfterATool keeps the tool events already sent
  // although the turn ends in an error.
  return {
      {"PlainAnswer", {}, {answer_reply("Hello")}, concat({{started()}, final_answer("Hello")}), "",
       {"user", "assistant"}},
      {"EmptyAnswerSendsNoText", {}, {answer_reply("")}, {started()}, "", {"user", "assistant"}},
      {"ReadToolThenAnswer",
       {},
       {tool_reply({{"get_units", "{}"}}, "Let me look."), answer_reply("SI units.")},
       concat({{started(), tool_started("call_0", "get_units", "{}"), tool_ok("call_0", "get_units")},
               final_answer("SI units.")}),
       "",
       {"user", "assistant", "tool", "assistant"}},
      {"TwoChangesQueued",
       {},
       {tool_reply({{"set_global_mesh", R"({"level":5})"}, {"set_ambient_conditions", R"({"temperature_C":30})"}}),
        answer_reply("Queued.")},
       concat({{started(), tool_started("call_0", "set_global_mesh", R"({"level":5})"),
                tool_ok("call_0", "set_global_mesh"),
                tool_started("call_1", "set_ambient_conditions", R"({"temperature_C":30})"),
                tool_ok("call_1", "set_ambient_conditions")},
               final_answer("Queued.")}),
       "",
       {"user", "assistant", "tool", "tool", "assistant"},
       2},
      {"FailingPreviewIsAToolError",
       {stale},
       {tool_reply({{"set_global_mesh", R"({"level":5})"}, {"set_ambient_conditions", R"({"temperature_C":30})"}}),
        answer_reply("One failed.")},
       concat({{started(), tool_started("call_0", "set_global_mesh", R"({"level":5})"),
                tool_failed("call_0", "set_global_mesh", "The model changed since it was read."),
                tool_started("call_1", "set_ambient_conditions", R"({"temperature_C":30})"),
                tool_ok("call_1", "set_ambient_conditions")},
               final_answer("One failed.")}),
       "",
       {"user", "assistant", "tool", "tool", "assistant"},
       1},
      {"InvalidAndBlankArguments",
       {},
       {tool_reply({{"create_feature", "{oops"}, {"get_units", "   "}, {"get_units", "null"}}), answer_reply("ok")},
       concat({{started(), tool_started("call_0", "create_feature", "null"),
                tool_failed("call_0", "create_feature", "Arguments were not valid JSON."),
                tool_started("call_1", "get_units", "{}"), tool_ok("call_1", "get_units"),
                tool_started("call_2", "get_units", "null"),
                tool_failed("call_2", "get_units", "Arguments were not valid JSON.")},
               final_answer("ok")}),
       "",
       {"user", "assistant", "tool", "tool", "tool", "assistant"}},
      {"TwelfthAnswerStillAskingForTools",
       {},
       repeated(tool_reply({{"get_units", "{}"}}), 13),
       twelve_calls,
       std::string(kRequestLimitText),
       {}},
      {"ModelFailureAfterATool",
       {},
       {tool_reply({{"get_units", "{}"}}), test::json_error_reply(401, "The key was refused.")},
       {started(), tool_started("call_0", "get_units", "{}"), tool_ok("call_0", "get_units")},
       "The key was refused.",
       {}},
  };
}

class TurnScenario : public AgentTurn, public ::testing::WithParamInterface<Scenario> {};

TEST_P(TurnScenario, SendsExactlyTheseEvents) {
  const Scenario& s = GetParam();
  // Faults and replies must both be in place before the turn starts, since the turn runs to its
  // end inside the one call below.
  for (const auto& action : s.faults) fault(action);
  for (const auto& reply : s.replies) world.ai_server.enqueue(reply);

  auto outcome = world.turn("What is set up?");

  // Checked ahead of the outcome because the events are fixed for failing turns as well as for
  // successful ones.
  EXPECT_THAT(world.channel.texts(), ElementsAreArray(s.events));
  if (s.error.empty()) {
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_THAT(roles(outcome->messages), ElementsAreArray(s.roles));
    EXPECT_EQ(outcome->changes.size(), s.changes);
  } else {
    ASSERT_FALSE(outcome.ok());
    EXPECT_THAT(outcome.error(), HasSubstr(s.error));
  }
  // The general check accepts a longer error around the expected one; here the text must match
  // exactly.
  if (s.name == "TwelfthAnswerStillAskingForTools") {
    EXPECT_EQ(outcome.error(), kRequestLimitText);
    EXPECT_EQ(world.ai_server.requests().size(), 12u);  // the thirteenth reply is never asked for
  }
}

INSTANTIATE_TEST_SUITE_P(Turns, TurnScenario, ::testing::ValuesIn(scenarios()),
                         [](const auto& info) { return info.param.name; });

// ---- what the model sees -------------------------------------------------------------

TEST_F(AgentTurn, MessageListOpensWithSystemTextsSessionLineConciseTextHistoryAndUserMessage) {
  world.ai_server.enqueue(answer_reply("Done."));
  // The history is passed in by the caller. It must reach the model, but must not come back among
  // the messages of this turn.
  std::vector<Message> history = {new_message("user", "earlier question"), new_message("assistant", "earlier answer")};
  const std::string image = "data:image/png;base64,iVBORw0KGgo=";

  auto outcome = world.turn("Look at this", {}, /*concise=*/true, history, {image});
  ASSERT_TRUE(outcome.ok()) << outcome.error();

  auto bodies = world.request_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  const json& messages = bodies[0]["messages"];
  // Six messages: the joined system text, the session line, the concise text, two from the history
  // and the new user message.
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(messages[0]["role"], "system");
  // Both system texts travel in one message joined by a newline, so the session line sits at index
  // 1 whether or not concise is on.
  EXPECT_EQ(messages[0]["content"], system_text_first() + "\n" + system_text_second());
  EXPECT_EQ(messages[1]["role"], "system");
  const std::string note = messages[1]["content"];
  // The model path after "Model: " depends on the simulated session, so the line is checked by its
  // start and by the part that lists the projects.
  EXPECT_THAT(note, StartsWith("Live FLOEFD session: Connected to FLOEFD 2406.0 (simulated). Model: "));
  EXPECT_THAT(note, HasSubstr(R"(. Projects: ["Forced convection","Natural convection"]. Active project: Forced convection.)"));
  EXPECT_EQ(messages[2]["content"],
            "The user turned on concise answers. Reply in a few short sentences or a short list: the answer or "
            "result first, then only what the user needs to act on. No background, no restating the question, no "
            "headings or tables unless asked. Tool use and change sets work as usual.");
  EXPECT_EQ(messages[3]["content"], "earlier question");
  EXPECT_EQ(messages[4]["content"], "earlier answer");
  EXPECT_EQ(messages[5]["role"], "user");
  // Searches the written message for the image, so the test does not depend on how text and image
  // are nested in the content.
  EXPECT_THAT(compact(messages[5]), HasSubstr(image));

  // The normal list: every read and write tool of the catalogue, no stop_solver.
  const auto expected_tools = tool_definitions(bridge_tool_list(*world.bridge));
  // Without this guard, two empty tool lists would compare equal and the next check would prove
  // nothing.
  ASSERT_FALSE(expected_tools.empty());
  EXPECT_EQ(bodies[0]["tools"], json(expected_tools));

  // Only what this turn added is returned: the user message, with its image still attached, and
  // the answer. The system texts and the history are left out.
  ASSERT_EQ(outcome->messages.size(), 2u);
  Message user = new_message("user", "Look at this");
  user.images = {image};
  EXPECT_EQ(outcome->messages[0], user);
  EXPECT_EQ(outcome->messages[1].content, "Done.");
}

TEST_F(AgentTurn, WithoutConciseTheHistoryFollowsTheSessionLine) {
  world.ai_server.enqueue(answer_reply("Done."));
  ASSERT_TRUE(world.turn("Hi").ok());
  const json messages = world.request_bodies().at(0)["messages"];
  // Three messages: the system text, the session line and the user message. With no history and no
  // concise text, nothing stands between the last two.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[2]["content"], "Hi");
}

TEST_F(AgentTurn, ToolResultsAndQueuedChangesReachTheModelAndTheOutcome) {
  // The order matters: the mesh change comes after the project creation, so it is previewed while
  // a new project is already waiting in the queue.
  world.ai_server.enqueue(tool_reply({{"get_units", "{}"},
                                      {"create_project", R"({"name":"Variant B","copy_of":"Forced convection"})"},
                                      {"set_global_mesh", R"({"level":6})"}}));
  world.ai_server.enqueue(answer_reply("Queued two changes."));

  auto outcome = world.turn("Make a variant with a finer mesh");
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  // get_units only reads, so three calls leave two changes and the indexes of changes and calls
  // differ by one from here on.
  ASSERT_EQ(outcome->changes.size(), 2u);
  EXPECT_EQ(outcome->changes[0]["op"], "project");
  // Passes when the project's preview has no warnings at all or has some that do not name the new
  // project: the creation must not warn about itself.
  EXPECT_FALSE(outcome->changes[0].contains("warnings") &&
               compact(outcome->changes[0]["warnings"]).find("Variant B") != std::string::npos);
  // The mesh change shows values of the project active now, so it carries the note.
  EXPECT_THAT(compact(outcome->changes[1]["warnings"]),
              HasSubstr("Applies to the new project 'Variant B' once it is created; current values and warnings "
                        "shown here come from the project that is active now."));

  const auto& messages = outcome->messages;
  ASSERT_THAT(roles(messages), ElementsAre("user", "assistant", "tool", "tool", "tool", "assistant"));
  EXPECT_EQ(messages[2].tool_call_id, "call_0");
  EXPECT_EQ(json::parse(*messages[2].content)["system"], "SI (mm)");
  // Change i was made by call i + 1 and answered in message 3 + i, because call_0 and message 2
  // belong to get_units. Change 1, the mesh, is thus "call_2" in message 4.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(messages[3 + i].tool_call_id, "call_" + std::to_string(i + 1));
    EXPECT_EQ(*messages[3 + i].content, compact(queued_tool_result(operation_from_preview(i, outcome->changes[i]))));
  }

  // The second request resends everything, tool messages included.
  auto bodies = world.request_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  const json& second = bodies[1]["messages"];
  // Two system messages plus the first five returned ones: user, assistant and three tool results.
  // The final answer is not among them, as it is the reply to this request.
  ASSERT_EQ(second.size(), 2u + 5u);
  // Index 4 is message 2 of the outcome, moved up by the two system messages in front.
  EXPECT_EQ(second[4]["role"], "tool");
  EXPECT_EQ(second[4]["content"], *messages[2].content);
}

TEST_F(AgentTurn, LongToolResultsAreCutBeforeTheyReachTheModel) {
  // Each injected error's tool message is {"error":{...,"message":M,...}}; measure its frame first.
  fault({{"action", "fail"}, {"method", "tool.call"}, {"tool", "get_units"}, {"code", "big"}, {"message", "m"}});
  // The probe turn serves only to measure the text around the error message, so the test need not
  // know its exact spelling.
  world.ai_server.enqueue(tool_reply({{"get_units", "{}"}}));
  world.ai_server.enqueue(answer_reply("ok"));
  auto probe = world.turn("probe");
  ASSERT_TRUE(probe.ok()) << probe.error();
  // The probe's message is the one byte "m", so the rest is the frame. If the whole text had 60
  // bytes, the frame would be 59 and a message of 39,941 bytes would give exactly 40,000.
  const std::size_t frame = probe->messages[2].content->size() - 1;
  // Removes the probe's rule for get_units, so that the long message set next is the one in force
  // for that tool.
  fault({{"action", "clear"}});

  fault({{"action", "fail"}, {"method", "tool.call"}, {"tool", "get_units"}, {"code", "big"},
         {"message", std::string(40000 - frame, 'x')}});
  // One byte longer than the text for get_units, which puts the two results on either side of the
  // limit. The measured frame fits here too because the tool's name is not part of the error text.
  fault({{"action", "fail"}, {"method", "tool.call"}, {"tool", "get_model_extent"}, {"code", "big"},
         {"message", std::string(40001 - frame, 'x')}});
  world.ai_server.enqueue(tool_reply({{"get_units", "{}"}, {"get_model_extent", "{}"}}));
  world.ai_server.enqueue(answer_reply("ok"));
  auto outcome = world.turn("big");
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  const std::string& whole = *outcome->messages[2].content;
  const std::string& cut = *outcome->messages[3].content;
  // A result of exactly 40,000 bytes goes through untouched and is still valid JSON.
  EXPECT_EQ(whole.size(), 40000u);
  EXPECT_TRUE(json::accept(whole));
  // 40,000 bytes are kept and the 55-byte note is added, so a cut result may exceed the limit by
  // the length of the note.
  EXPECT_EQ(cut.size(), 40055u);
  // The 40,001-byte text loses its last brace.
  EXPECT_TRUE(cut.ends_with("x\"}\n…[truncated; narrow the request, e.g. with a filter]"));
}

TEST_F(AgentTurn, ScreenshotsFollowTheToolResultsInOneUserMessage) {
  // The first and third calls succeed, the third with blank arguments, and the middle one names a
  // plot that does not exist. This shows that pictures are gathered across a failure.
  world.ai_server.enqueue(tool_reply({{"view_plot", "{}"}, {"view_plot", R"({"plot":"missing"})"}, {"view_plot", ""}}));
  world.ai_server.enqueue(answer_reply("The view shows the heat sink."));

  auto outcome = world.turn("Show me");
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  const auto& messages = outcome->messages;
  ASSERT_THAT(roles(messages), ElementsAre("user", "assistant", "tool", "tool", "tool", "user", "assistant"));
  // Messages 2 and 4 are the successful calls. Their image data is moved out of the tool text and
  // replaced by a pointer to the message that follows the results.
  for (std::size_t i : {2u, 4u}) {
    const json result = json::parse(*messages[i].content);
    EXPECT_FALSE(result.contains("image_data_url"));
    EXPECT_EQ(result["screenshot"], "attached after the tool results");
    EXPECT_EQ(result["plot"], "current view");
  }
  // The failed call keeps its error in its own place and adds neither a picture nor a name to the
  // follow-up.
  EXPECT_EQ(json::parse(*messages[3].content)["error"]["code"], "not_found");
  const Message& follow_up = messages[5];
  // Names are listed once for each picture, without merging equal ones, so they stay in step with
  // the two images.
  EXPECT_EQ(follow_up.content,
            "[Zephlor] Screenshot of the FLOEFD window showing current view, current view. Read it for the user.");
  ASSERT_EQ(follow_up.images.size(), 2u);
  for (const auto& url : follow_up.images) EXPECT_THAT(url, StartsWith("data:image/"));
  EXPECT_FALSE(follow_up.tool_calls.has_value());

  // The model got the follow-up with its images in the second request.
  auto bodies = world.request_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // The follow-up is the last message of the request, after all tool results, so no user message
  // splits the results from the calls they answer.
  EXPECT_THAT(compact(bodies[1]["messages"].back()), HasSubstr(follow_up.images[0]));
}

TEST_F(AgentTurn, FailedEventSendsDoNotStopTheTurn) {
  // The channel keeps a record of texts it refuses, which is what lets the count at the end show
  // that sending went on.
  world.channel.refuse_sends();
  world.ai_server.enqueue(tool_reply({{"get_units", "{}"}}));
  world.ai_server.enqueue(answer_reply("Fine."));
  auto outcome = world.turn("units?");
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->messages.back().content, "Fine.");
  // Five attempts: started, tool_started, tool_finished, delta and message.
  EXPECT_EQ(world.channel.texts().size(), 5u);
}

TEST_F(AgentTurn, AClientThatCannotBeBuiltEndsTheTurnRightAfterStarted) {
  AiSettings ai = world.ai_settings();
  // A proxy address with an unsupported scheme makes building the client fail, which needs no
  // network and no scripted reply.
  ai.use_proxy = true;
  ai.proxy = "ftp://proxy.example";
  // Called directly, not through world.turn, so that the altered settings are the ones used.
  auto outcome = run_agent_turn(ai, {}, "Hi", {}, false, world.channel, *world.bridge, {});
  ASSERT_FALSE(outcome.ok());
  EXPECT_THAT(outcome.error(), StartsWith("代理地址 ftp://proxy.example 无效"));
  // The started event goes out before the client is built, so even this early failure is preceded
  // by it; the error itself is returned and not sent as an event.
  EXPECT_THAT(world.channel.texts(), ElementsAre(started()));
  EXPECT_TRUE(world.ai_server.requests().empty());
}

// ---- solving ---------------------------------------------------------------------------

TEST_F(AgentTurn, WhileASolveRunsOnlyCreateProjectAndStopSolverWork) {
  // A minute is far longer than the waits in this test, so a solve that ends within them was ended
  // by stop_solver and not by running out.
  fault({{"action", "solve_ms"}, {"ms", 60000}});
  auto preview = preview_change(*world.bridge, "run_solver", json::object());
  ASSERT_TRUE(preview.ok()) << preview.error().message;
  ASSERT_EQ((*preview)["long_running"], true);
  // Applying a long-running change blocks until the solve ends, so it needs a thread of its own.
  // The lambda refers to preview and the bridge, which both have to outlive it.
  auto solve = std::async(std::launch::async, [&] { return apply_change(*world.bridge, *preview); });
  // The turn must not begin before the solve is marked as active, or it would be given the normal
  // tools. The deadline keeps a solve that never starts from hanging the test.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!world.bridge->long_running_active() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(world.bridge->long_running_active());

  // One call of each sort: an ordinary tool that has to be refused, a project creation that is
  // still allowed, and the stop itself. Its save_results is false, the opposite of the default, so
  // the value can be followed through.
  world.ai_server.enqueue(tool_reply({{"get_units", "{}"},
                                      {"create_project", R"({"name":"Copy","copy_of":"Natural convection","activate":false})"},
                                      {"stop_solver", R"({"save_results":false})"}}));
  world.ai_server.enqueue(answer_reply("Stopped."));
  auto outcome = world.turn("Stop it and make a copy");

  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_THAT(world.channel.texts(),
              ElementsAreArray(concat(
                  {{started(), tool_started("call_0", "get_units", "{}"),
                    tool_failed("call_0", "get_units",
                                "FLOEFD is solving; its tools are unavailable until the calculation finishes."),
                    tool_started("call_1", "create_project",
                                 R"({"activate":false,"copy_of":"Natural convection","name":"Copy"})"),
                    tool_ok("call_1", "create_project"),
                    tool_started("call_2", "stop_solver", R"({"save_results":false})"), tool_ok("call_2", "stop_solver")},
                   final_answer("Stopped.")})));
  // Only the project creation is queued. stop_solver acts at once and leaves no change to approve.
  ASSERT_EQ(outcome->changes.size(), 1u);
  EXPECT_EQ(outcome->changes[0]["op"], "project");
  // Both sides are parsed, so the comparison does not depend on spacing or key order.
  EXPECT_EQ(json::parse(*outcome->messages[2].content),
            json::parse(R"({"error":{"code":"solving","message":"FLOEFD is solving; its tools are unavailable until the calculation finishes."}})"));
  // Shows that the model's save_results reached the bridge, as the default would have saved.
  EXPECT_EQ(json::parse(*outcome->messages[4].content)["saved"], false);

  auto bodies = world.request_bodies();
  ASSERT_FALSE(bodies.empty());
  // The solving text takes the place of the usual session line at index 1 and leaves the rest of
  // the message order alone.
  EXPECT_EQ(bodies[0]["messages"][1]["content"],
            "Live FLOEFD session: FLOEFD is solving the project right now. Answer questions from the conversation and "
            "your knowledge. Two actions are still possible: stop_solver when the user asks to stop the calculation "
            "(results are saved unless they say otherwise), and create_project with copy_of to clone an existing "
            "project. For anything else that would read or change the model, set something up, generate a mesh or "
            "run anything, say that FLOEFD is solving, do not plan or propose those steps now, and offer to do them "
            "once the calculation has finished. The results are reported automatically when it ends.");
  // The list offered to the model is cut down to the two tools that the solving text names.
  ASSERT_EQ(bodies[0]["tools"].size(), 2u);
  EXPECT_EQ(bodies[0]["tools"][0]["function"]["name"], "create_project");
  EXPECT_EQ(bodies[0]["tools"][1], stop_solver_definition());

  // The stop ended the solve, so the apply comes back.
  ASSERT_EQ(solve.wait_for(5s), std::future_status::ready);
  // Stopping on request counts as a successful end of the apply, not as an error.
  EXPECT_TRUE(solve.get().ok());
  EXPECT_FALSE(world.bridge->long_running_active());
}

TEST_F(AgentTurn, ASolveThatStartsDuringTheTurnRefusesLaterCallsAndStopSolverStillGoesOut) {
  // Raise the flag once the first call has ended, as an apply started meanwhile would.
  bool raised = false;
  // The callback runs while the turn is sending, so the flag changes between two calls of the same
  // reply, which no code outside the turn could time reliably.
  world.channel.on_send([&](const json& event) {
    // Three calls finish in this turn. Without raised the count would go up three times, and the
    // single decrement below would leave the bridge looking busy.
    if (event["type"] == "tool_finished" && !raised) {
      raised = true;
      world.bridge->long_running_applies.fetch_add(1);
    }
  });
  world.ai_server.enqueue(tool_reply({{"get_units", "{}"}, {"set_global_mesh", R"({"level":3})"},
                                      {"stop_solver", R"({"save_results":"false"})"}}));
  world.ai_server.enqueue(answer_reply("Waiting."));
  auto outcome = world.turn("mesh");
  // Undone before the checks, so that an ASSERT that returns early cannot leave the count raised.
  world.bridge->long_running_applies.fetch_sub(1);

  ASSERT_TRUE(outcome.ok()) << outcome.error();
  // The mesh call was refused before its preview, so nothing was queued for it.
  EXPECT_TRUE(outcome->changes.empty());
  // Message 2 is the result of get_units, which ran before the flag went up; message 3 is the
  // first call that meets it.
  EXPECT_EQ(json::parse(*outcome->messages[3].content)["error"]["code"], "solving");
  // Nothing is solving in FLOEFD, so the stop (sent with save true) fails there.
  EXPECT_EQ(json::parse(*outcome->messages[4].content)["error"]["code"], "not_solving");
  // The tool list stays the one chosen at the start.
  EXPECT_EQ(world.request_bodies().at(1)["tools"], json(tool_definitions(bridge_tool_list(*world.bridge))));
}

// ---- cancel ----------------------------------------------------------------------------

struct CancelCase {
  // Used as the googletest parameter name, and compared in the test body to pick the case in which
  // no request may reach the AI service.
  std::string name;
  std::vector<json> faults;
  std::vector<test::Reply> replies;
  std::string cancel_after_event;     // cancel once this event went out ("" = before the turn)
  // The default pair, an empty event and 0 requests, means cancelling before the turn starts. If
  // both were set, both would be waited for.
  std::size_t cancel_after_requests;  // ... or once this many model requests arrived
  bool drop_sender;                   // the sending side goes away instead of being set
  // The complete list: any event sent after the cancel makes the comparison fail.
  std::vector<std::string> events;
};

std::vector<CancelCase> cancel_cases() {
  // Sends one piece of text and then keeps the connection open, so the turn is caught in the
  // middle of reading. No delta for "Part" is expected, since this answer never completes.
  test::Reply hanging_stream = test::sse::reply({test::sse::content("Part")});
  hanging_stream.ending = test::Ending::hang;
  // Dropping the sender must end the turn just as setting it does. In DuringABridgeCall the reply
  // also asks for get_units, and the missing second tool_started shows that the remaining calls
  // are given up.
  return {
      {"BeforeTheFirstRequest", {}, {answer_reply("never")}, "", 0, false, {started()}},
      {"DuringTheStream", {}, {hanging_stream}, "", 1, false, {started()}},
      {"SenderDroppedDuringTheStream", {}, {hanging_stream}, "", 1, true, {started()}},
      {"DuringABridgeCall",
       {{{"action", "hang"}, {"method", "tool.call"}, {"tool", "list_features"}}},
       {tool_reply({{"list_features", "{}"}, {"get_units", "{}"}})},
       "tool_started",
       0,
       false,
       {started(), tool_started("call_0", "list_features", "{}")}},
      {"DuringAPreview",
       {{{"action", "hang"}, {"method", "change.preview"}, {"tool", "set_global_mesh"}}},
       {tool_reply({{"set_global_mesh", R"({"level":2})"}})},
       "tool_started",
       0,
       false,
       {started(), tool_started("call_0", "set_global_mesh", R"({"level":2})")}},
  };
}

class CancelledTurn : public AgentTurn, public ::testing::WithParamInterface<CancelCase> {
 protected:
  // Waits at their full length, so a return by the cancel is told from one by a time-out
  // with a wide margin however loaded the machine is.
  void SetUp() override {
    // Replaces the base SetUp instead of calling it, because that would already have started the
    // bridge with the default waits.
    auto started = world.start(FLOEFD_BRIDGE_PROGRAM, 1.0);
    ASSERT_TRUE(started.ok()) << started.error();
  }
};

TEST_P(CancelledTurn, ReturnsCancelledPromptlyAndSendsNothingMore) {
  const CancelCase& c = GetParam();
  for (const auto& action : c.faults) fault(action);
  for (const auto& reply : c.replies) world.ai_server.enqueue(reply);

  // The sender stays in this scope for the whole turn. Were it destroyed early, the turn could end
  // for that reason and not because of the step under test.
  auto [sender, signal] = make_cancel_signal();
  std::chrono::steady_clock::time_point cancelled_at;
  // The init-capture gives the lambda a plain reference to the sender, as not all compilers accept
  // a structured binding captured by name. drop is copied.
  auto stop = [&sender = sender, &cancelled_at, drop = c.drop_sender] {
    // Taken before the signal is given, so the measured time covers the whole reaction and can
    // only come out too long, never too short.
    cancelled_at = std::chrono::steady_clock::now();
    drop ? sender.drop() : sender.cancel();
  };
  std::future<void> canceller;
  // With nothing to wait for, the signal is set here on the test's own thread, which guarantees
  // that the turn sees it from its first step.
  if (c.cancel_after_event.empty() && c.cancel_after_requests == 0) {
    stop();
  } else {
    // The turn blocks this thread, so the cancel has to come from another one.
    canceller = std::async(std::launch::async, [&] {
      if (!c.cancel_after_event.empty()) world.channel.wait_for_type(c.cancel_after_event);
      if (c.cancel_after_requests) world.ai_server.wait_for_requests(c.cancel_after_requests);
      std::this_thread::sleep_for(20ms);  // let the wait begin
      stop();
    });
  }

  auto outcome = world.turn("go", signal);
  // Read before joining the other thread, so that waiting for it does not count as part of the
  // turn's reaction.
  const auto returned_at = std::chrono::steady_clock::now();
  // The future is empty when stop ran directly. Otherwise get() also makes the write to
  // cancelled_at by the other thread visible to the comparison below.
  if (canceller.valid()) canceller.get();

  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "cancelled");
  EXPECT_THAT(world.channel.texts(), ElementsAreArray(c.events));
  // Far below every wait's own time-out (a bridge call here waits 30 s or more).
  EXPECT_LT(returned_at - cancelled_at, 10s);
  if (c.name == "BeforeTheFirstRequest") {
    EXPECT_TRUE(world.ai_server.requests().empty());
  }
  // Cancelling must also close the connection to the AI service; returning while the hanging
  // stream stays open would not be enough.
  if (c.cancel_after_requests) {
    EXPECT_TRUE(world.ai_server.wait_for_disconnects(1));
  }
  // Lifts the hang, if the case set one, before the fixture shuts the simulated program down.
  fault({{"action", "clear"}});
}

INSTANTIATE_TEST_SUITE_P(Turns, CancelledTurn, ::testing::ValuesIn(cancel_cases()),
                         [](const auto& info) { return info.param.name; });

// ---- the session line ----------------------------------------------------------------

TEST_F(AgentTurn, SessionNoteReadsTheLiveSession) {
  // Calls the function without a turn around it; the empty second argument is a signal that nobody
  // cancels.
  auto note = session_note(*world.bridge, {});
  ASSERT_TRUE(note.ok()) << note.error();
  EXPECT_THAT(*note, StartsWith("Connected to FLOEFD 2406.0 (simulated). Model: "));

  fault({{"action", "fail"}, {"method", "tool.call"}, {"tool", "session_status"}, {"code", "x"}, {"message", "boom"}});
  // A failing status call becomes a sentence for the model and not an error, so a chat can go on
  // without a working session.
  EXPECT_EQ(session_note(*world.bridge, {}).value(), "FLOEFD status unavailable: boom");
  // The injected failure has to go first, or the next check would meet "boom" again instead of the
  // state after quitting.
  fault({{"action", "clear"}});

  fault({{"action", "floefd_quit"}});
  EXPECT_EQ(session_note(*world.bridge, {}).value(), "FLOEFD is not connected: FLOEFD is not running.");

  auto [sender, signal] = make_cancel_signal();
  // Cancelled before the call. Of the states tried here, this is the one that makes session_note
  // return an error, which lets a turn stop at this early step.
  sender.cancel();
  EXPECT_EQ(session_note(*world.bridge, signal).error(), "cancelled");
}

}  // namespace
}  // namespace zephlor::agent_test
