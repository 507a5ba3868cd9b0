// Every "fake.control" action does what it says, so the manager's and chat turn's
// tests can rely on them.
#include <gtest/gtest.h>

#include "bridge_program/bridge_child.hpp"

namespace zephlor::bridge_test {
namespace {

// Sets up one fault at a time through fake.control and checks what a client then sees on the pipe.
// Most tests arm a fault, send a request and look at its answer by id. Where the id or the line
// itself is what the fault spoils, they read raw lines instead. Faults with a count wear off by
// themselves, while others last until a clear or an opposite action. Tests that end the process
// use children of their own.
class BridgeFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge.wait_ready();
    bridge.attach();
  }
  void control(json params) {
    json answer = bridge.call("fake.control", params);
    // The answer must be exactly {"ok": true}. An error answer has no "result", so the null
    // default makes the comparison fail and the message prints both sides.
    ASSERT_EQ(answer.value("result", json()), json({{"ok", true}})) << params.dump() << " -> " << answer.dump();
  }
  json raw_message() {
    auto line = bridge.next_line();
    // Parsing with exceptions turned off gives a discarded value for a line that is not JSON, and
    // null stands for no line at all. Ids are not matched here.
    return line ? json::parse(*line, nullptr, false) : json();
  }

  BridgeChild bridge{{"--fake"}, {{"FLOEFD_BRIDGE_FAKE", "solve-ms=100"}}};
};

TEST_F(BridgeFaults, DelayAnswersLateOnlyForTheMatchingMethodAndTool) {
  // Long enough that the calls after it are answered first on however loaded a machine.
  constexpr auto kDelay = 1500ms;
  control({{"action", "delay"}, {"method", "tool.call"}, {"tool", "get_units"}, {"ms", kDelay.count()}});
  const long long slow = bridge.send("tool.call", {{"name", "get_units"}, {"arguments", json::object()}});
  const auto start = std::chrono::steady_clock::now();
  // Another tool and ping overtake the delayed call.
  EXPECT_TRUE(bridge.call("tool.call", {{"name", "get_default_solid"}, {"arguments", json::object()}}).contains("result"));
  EXPECT_TRUE(bridge.call("ping").contains("result"));
  // With a limit of 0 ms this does not wait for the answer, it only checks that it has not come
  // yet.
  EXPECT_TRUE(bridge.wait_answer(slow, 0ms).is_null()) << "the delayed call was answered before the others";
  EXPECT_TRUE(bridge.wait_answer(slow).contains("result"));
  // The clock was started just after the request was sent, so the measured time can fall slightly
  // short of the delay; 10 ms are allowed for that.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kDelay - 10ms);
}

TEST_F(BridgeFaults, HangHoldsTheAnswerUntilClear) {
  control({{"action", "hang"}, {"method", "ping"}});
  const long long hung = bridge.send("ping");
  EXPECT_TRUE(bridge.wait_answer(hung, 200ms).is_null());
  EXPECT_TRUE(bridge.call("session.status").contains("result"));
  control({{"action", "clear"}});
  // Clearing both releases the answer that was held and removes the fault, so the next ping is
  // answered normally.
  EXPECT_EQ(bridge.wait_answer(hung)["result"]["busy"], false);
  EXPECT_TRUE(bridge.call("ping").contains("result"));
}

TEST_F(BridgeFaults, FailAnswersTheGivenErrorForCountRequests) {
  // The method "*" matches any method and the tool narrows it down. With a count of 1, the second
  // identical call below succeeds.
  control({{"action", "fail"}, {"method", "*"}, {"tool", "list_components"}, {"code", "x_code"}, {"message", "y message"},
           {"hint", "z hint"}, {"data", {{"extra", 1}}}, {"count", 1}});
  json failed = bridge.call("tool.call", {{"name", "list_components"}, {"arguments", json::object()}});
  ASSERT_TRUE(failed.contains("error"));
  EXPECT_EQ(failed["error"]["message"], "y message");
  // The code, the hint and the extra data are merged into one flat object.
  EXPECT_EQ(failed["error"]["data"], json({{"code", "x_code"}, {"hint", "z hint"}, {"extra", 1}}));
  EXPECT_TRUE(bridge.call("tool.call", {{"name", "list_components"}, {"arguments", json::object()}}).contains("result"));
  // No count is given this time, so the fault stays and both applies below fail.
  control({{"action", "fail"}, {"method", "change.apply"}, {"code", "timeout"}, {"message", "late"}});
  json p = bridge.result("change.preview", {{"name", "set_ambient_conditions"}, {"arguments", {{"temperature_C", 30}}}});
  EXPECT_EQ(bridge.call("change.apply", {{"preview", p}})["error"]["data"]["code"], "timeout");
  EXPECT_EQ(bridge.call("change.apply", {{"preview", p}})["error"]["data"]["code"], "timeout");
}

TEST_F(BridgeFaults, OddIdsForEachMode) {
  const struct {
    const char* mode;
    // Gets the answer and the id that was really sent. If 7 was sent, "fraction" must give 7.5 and
    // "unknown" 1000007.
    std::function<bool(const json& message, long long id)> expected;
  } modes[] = {
      {"string", [](const json& m, long long id) { return m["id"] == std::to_string(id); }},
      {"negative", [](const json& m, long long) { return m["id"] == -1; }},
      {"fraction", [](const json& m, long long id) { return m["id"] == id + 0.5; }},
      {"unknown", [](const json& m, long long id) { return m["id"] == id + 1000000; }},
      {"null", [](const json& m, long long) { return m.contains("id") && m["id"].is_null(); }},
      {"missing", [](const json& m, long long) { return !m.contains("id"); }},
  };
  for (const auto& m : modes) {
    SCOPED_TRACE(m.mode);
    control({{"action", "odd_id"}, {"method", "session.status"}, {"mode", m.mode}, {"count", 1}});
    const long long id = bridge.send("session.status");
    // Read raw, because waiting for the sent id would not find an answer whose id has been
    // altered.
    json answer = raw_message();
    EXPECT_TRUE(answer.contains("result"));
    EXPECT_TRUE(m.expected(answer, id)) << answer.dump();
  }
  // Here the id is right but the answer comes twice, so two lines are read for one request.
  control({{"action", "odd_id"}, {"method", "ping"}, {"mode", "twice"}, {"count", 1}});
  const long long id = bridge.send("ping");
  EXPECT_EQ(raw_message()["id"], id);
  EXPECT_EQ(raw_message()["id"], id);
  EXPECT_EQ(bridge.call("fake.control", {{"action", "odd_id"}, {"method", "ping"}, {"mode", "weird"}})["error"]["data"]["code"],
            "invalid_params");
}

TEST_F(BridgeFaults, ExitAnswersThenEndsWithTheCode) {
  for (const json& params : {json{{"action", "exit"}, {"code", 3}}, json{{"action", "exit"}, {"code", 4}, {"after_ms", 100}}}) {
    // Each case needs its own child, since the process is gone afterwards.
    BridgeChild child;
    child.wait_ready();
    // The control call must still be answered, even in the case without after_ms, so the answer
    // goes out before the process ends.
    EXPECT_TRUE(child.call("fake.control", params).contains("result"));
    EXPECT_TRUE(child.output_ended());
    EXPECT_EQ(child.wait_exit(), std::optional<int>(params["code"].get<int>()));
  }
}

TEST_F(BridgeFaults, CloseStdoutEndsTheOutputButNotTheProcess) {
  control({{"action", "close_stdout"}});
  EXPECT_TRUE(bridge.output_ended());
  // The process must still be running after its output has ended. It leaves with code 0 only once
  // its input is closed as well.
  EXPECT_FALSE(bridge.wait_exit(150ms));
  bridge.close_stdin();
  EXPECT_EQ(bridge.wait_exit(), std::optional<int>(0));
}

TEST_F(BridgeFaults, WritesRawLines) {
  const struct {
    json params;
    std::string line;
  } cases[] = {
      {{{"action", "write_raw"}, {"line", "{\"jsonrpc\":\"2.0\",\"id\":1"}}, "{\"jsonrpc\":\"2.0\",\"id\":1"},
      {{{"action", "write_raw"}, {"hex", "7b ff 7d"}}, "{\xff}"},
      {{{"action", "write_garbage"}}, "this is not JSON {"},
      {{{"action", "write_empty"}}, ""},
      {{{"action", "write_invalid_utf8"}}, "{\"jsonrpc\":\"2.0\",\"method\":\"bad\xff\xfe\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    // Uses send and not call, because the test has to see both lines itself and in their order.
    const long long id = bridge.send("fake.control", c.params);
    // The raw line goes out before the control call's own answer.
    EXPECT_EQ(bridge.next_line(), c.line);
    EXPECT_EQ(json::parse(*bridge.next_line())["id"], id);
  }
  const long long id = bridge.send("fake.control", {{"action", "write_raw"}, {"line", "tail"}, {"newline", false}});
  // Without a newline the next message lands on the same line, so the text and the control call's
  // own answer arrive joined.
  EXPECT_EQ(bridge.next_line(), "tail{\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\",\"result\":{\"ok\":true}}");
  EXPECT_EQ(bridge.call("fake.control", {{"action", "write_raw"}, {"hex", "zz"}})["error"]["data"]["code"], "invalid_params");
}

TEST_F(BridgeFaults, NotifySendsTheNotification) {
  control({{"action", "notify"}, {"method", "session.changed"}, {"params", {{"attached", false}}}});
  json n = bridge.wait_notification("session.changed");
  EXPECT_EQ(n["params"], json({{"attached", false}}));
  // The missing id is what marks a message as a notification in JSON-RPC.
  EXPECT_FALSE(n.contains("id"));
}

TEST_F(BridgeFaults, ModalDialogMakesPingBusyAndHoldsFloefdCalls) {
  control({{"action", "modal"}, {"on", true}});
  EXPECT_EQ(bridge.call("ping")["result"]["busy"], true);
  const long long held = bridge.send("tool.call", {{"name", "get_units"}, {"arguments", json::object()}});
  // Ping is answered at once with busy set, but a call that needs FLOEFD waits until the dialog is
  // closed.
  EXPECT_TRUE(bridge.wait_answer(held, 200ms).is_null());
  control({{"action", "modal"}, {"on", false}});
  EXPECT_TRUE(bridge.wait_answer(held).contains("result"));
  EXPECT_EQ(bridge.call("ping")["result"]["busy"], false);

  // The dialog can also be open from the start through the environment, without a control call.
  BridgeChild starts_modal({"--fake"}, {{"FLOEFD_BRIDGE_FAKE", "modal"}});
  starts_modal.wait_ready();
  EXPECT_EQ(starts_modal.call("ping")["result"]["busy"], true);
}

TEST_F(BridgeFaults, StopReadingLeavesLaterRequestsUnanswered) {
  // This call is itself still answered; only what is sent after it stays unread.
  control({{"action", "stop_reading"}});
  const long long id = bridge.send("ping");
  EXPECT_TRUE(bridge.wait_answer(id, 300ms).is_null());
}

TEST_F(BridgeFaults, FloefdQuitDetachesAndStartLetsItReattach) {
  control({{"action", "floefd_quit"}});
  json n = bridge.wait_notification("session.changed");
  EXPECT_EQ(n["params"]["attached"], false);
  EXPECT_EQ(bridge.call("tool.call", {{"name", "get_units"}, {"arguments", json::object()}})["error"]["data"]["code"], "not_running");
  // The bridge outlives FLOEFD: the status is still served and reports no connection, while tools
  // and attaching are refused until FLOEFD is started again.
  EXPECT_EQ(bridge.result("session.status")["connected"], false);
  EXPECT_EQ(bridge.call("session.attach", {{"pid", 0}})["error"]["data"]["code"], "not_running");
  control({{"action", "floefd_start"}});
  EXPECT_EQ(bridge.attach()["connected"], true);
}

TEST_F(BridgeFaults, SolveTimeIsSetAtRunTime) {
  // Replaces the 100 ms given to the fixture, so a solve of at least 390 ms can only come from
  // this setting.
  control({{"action", "solve_ms", }, {"ms", 400}});
  json p = bridge.result("change.preview", {{"name", "run_solver"}, {"arguments", json::object()}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(bridge.call("change.apply", {{"preview", p}})["result"]["status"], "verified");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 390ms);
}

TEST_F(BridgeFaults, UnknownActionIsRefused) {
  EXPECT_EQ(bridge.call("fake.control", {{"action", "explode"}})["error"]["data"]["code"], "invalid_params");
  // A known action is refused too when a value it needs is left out, here the "ms" of the delay.
  EXPECT_EQ(bridge.call("fake.control", {{"action", "delay"}, {"method", "ping"}})["error"]["data"]["code"], "invalid_params");
}

}  // namespace
}  // namespace zephlor::bridge_test
