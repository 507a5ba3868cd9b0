// The bridge manager against a real child process: the scripted peer, or the bridge
// program itself when BRIDGE_PROGRAM is built.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <future>

#include "bridge_fixture.hpp"

namespace zephlor::testing {
namespace {

using Kind = BridgeState::Kind;

class PeerBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("FLOEFD_BRIDGE_PYTHON");
    ::unsetenv("FLOEFD_BRIDGE_FAKE");
  }
  void TearDown() override {
    if (bridge) stop_bridge(*bridge);
  }

  // Starts the peer with this script and, unless it is told not to be ready, waits for the
  // attach that follows "bridge.ready".
  void start(json script = json::object(), bool wait_attached = true) {
    auto prog = install_bridge(dir, BRIDGE_PEER_PATH, script);
    bridge = new_bridge({}, recorder(log), {.timeouts = test_timeouts(), .program_dir = prog, .logs_dir = dir.path() / "logs"});
    auto started = start_bridge(bridge);
    ASSERT_TRUE(started.ok()) << started.error();
    if (wait_attached && script.value("ready", true)) {
      ASSERT_TRUE(log->wait_for([](const BridgeState& s) { return is_kind(s, Kind::attached); }));
    }
  }

  void set_behaviour(const std::string& method, json behaviour) {
    auto r = bridge_request(*bridge, "peer.set", {{"method", method}, {"behaviour", std::move(behaviour)}}, kLongWait);
    ASSERT_TRUE(r.ok()) << r.error().message;
  }

  // Methods the peer has received so far.
  std::vector<std::string> received_methods() {
    auto r = bridge_request(*bridge, "peer.requests", json::object(), kLongWait);
    std::vector<std::string> methods;
    if (!r.ok()) return methods;
    for (const auto& line : *r) methods.push_back(json::parse(line.get<std::string>())["method"]);
    return methods;
  }

  long count_received(const std::string& method) {
    auto m = received_methods();
    return std::count(m.begin(), m.end(), method);
  }

  TempDir dir;
  std::shared_ptr<StateLog> log = std::make_shared<StateLog>();
  std::shared_ptr<Bridge> bridge;
};

BridgeError expect_error(const BridgeResult& r) {
  EXPECT_FALSE(r.ok());
  return r.ok() ? BridgeError{} : r.error();
}

TEST_F(PeerBridge, StartsWithArgumentsAndBecomesReady) {
  start(json{{"answers", {{"session.attach", {{"result", {{"connected", true}, {"floefd_version", "2024.2"}}}}}}}});
  // The new bridge already shows starting, so the start itself announces nothing.
  EXPECT_TRUE(log->wait_for([](const BridgeState& s) { return s == BridgeState::detached(std::nullopt); }));
  // The attach runs on its own thread after "bridge.ready".
  EXPECT_TRUE(log->wait_for([](const BridgeState& s) { return is_kind(s, Kind::attached); }));
  EXPECT_EQ(current_bridge_state(*bridge), BridgeState::attached("2024.2", std::nullopt, std::nullopt));
  ASSERT_EQ(bridge_tool_list(*bridge).size(), 1u);
  EXPECT_EQ(bridge_tool_list(*bridge)[0]["name"], "list_features");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "logs" / "bridge-stderr.log"));
}

TEST_F(PeerBridge, IdsCountOnAcrossRestartsAndLinesAreExact) {
  start(json{{"ready", false}});
  for (std::uint64_t expected_id : {1u, 2u}) {
    auto r = bridge_request(*bridge, "echo", json::object(), kLongWait);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->get<std::string>(), "{\"id\":" + std::to_string(expected_id) + ",\"jsonrpc\":\"2.0\",\"method\":\"echo\",\"params\":{}}");
  }
  stop_bridge(*bridge);
  ASSERT_TRUE(start_bridge(bridge).ok());
  auto r = bridge_request(*bridge, "echo", json{{"b", "中/\n"}, {"a", nullptr}}, kLongWait);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->get<std::string>(), "{\"id\":3,\"jsonrpc\":\"2.0\",\"method\":\"echo\",\"params\":{\"a\":null,\"b\":\"中/\\n\"}}");
}

TEST_F(PeerBridge, CallFailures) {
  // No process at all.
  bridge = new_bridge({}, recorder(log), {.timeouts = test_timeouts(), .program_dir = "/nonexistent", .logs_dir = dir.path() / "logs"});
  EXPECT_EQ(expect_error(bridge_request(*bridge, "ping", json::object(), 3s)),
            make_bridge_error("bridge_not_running", "The FLOEFD bridge is not running."));
  bridge.reset();

  start(json{{"ready", false}, {"answers", {{"slow", {{"delay_ms", 300}, {"result", 1}}}}}});
  // No answer in time; the late answer is dropped.
  auto timed_out = expect_error(bridge_request(*bridge, "slow", json::object(), 5s));
  EXPECT_EQ(timed_out, bridge_timeout_error(5s));
  EXPECT_EQ(timed_out.message, "FLOEFD did not answer within 5 s.");
  std::this_thread::sleep_for(350ms);
  {
    std::lock_guard lock(bridge->pending_mu);
    EXPECT_TRUE(bridge->pending_calls.empty());
  }

  // An error answer keeps the bridge's code, message, hint and data.
  set_behaviour("fails", {{"error", {{"code", -32000}, {"message", "没有模型"}, {"data", {{"code", "no_document"}, {"hint", "open one"}}}}}});
  auto answered = expect_error(bridge_request(*bridge, "fails", json::object(), kLongWait));
  EXPECT_EQ(answered.code, "no_document");
  EXPECT_EQ(answered.message, "没有模型");
  EXPECT_EQ(answered.hint, "open one");
  EXPECT_EQ(bridge_error_json(answered).dump(),
            R"({"code":"no_document","data":{"code":"no_document","hint":"open one"},"hint":"open one","message":"没有模型"})");

  // The process is gone but still recorded: writes fail.
  const auto announced = log->size();
  (void)bridge_request(*bridge, "peer.exit", json::object(), kLongWait);
  ASSERT_TRUE(log->wait_for_from(announced, [](const BridgeState& s) { return is_kind(s, Kind::failed); }));
  // The exit is announced by the end of its output; on a loaded machine its input can
  // still take a line for a moment, which then goes unanswered. Once it is gone, writes fail.
  BridgeError write_failed;
  EXPECT_TRUE(eventually([&] {
    write_failed = expect_error(bridge_request(*bridge, "ping", json::object(), 3s));
    return write_failed.code != "timeout";
  }));
  EXPECT_EQ(write_failed.code, "bridge_not_running");
  EXPECT_EQ(write_failed.message, "Bridge write failed: Broken pipe (os error 32)");
}

TEST_F(PeerBridge, ExitWithTwoCallsWaitingFailsThemAndShowsFailedOverStuck) {
  start(json{{"ready", false}, {"answers", {{"hang", {{"hang", true}}}}}});
  auto a = std::async(std::launch::async, [&] { return bridge_request(*bridge, "hang", json::object(), kLongWait); });
  auto b = std::async(std::launch::async, [&] { return bridge_request(*bridge, "hang", json::object(), kLongWait); });
  ASSERT_TRUE(eventually([&] { return count_received("hang") == 2; }));
  set_overlay_state(*bridge, BridgeState::stuck("list_features", "h"));
  (void)bridge_request(*bridge, "peer.exit", json::object(), kLongWait);
  for (auto* call : {&a, &b})
    EXPECT_EQ(expect_error(call->get()), make_bridge_error("bridge_exited", "The bridge process exited."));
  const auto exited = BridgeState::failed("FLOEFD 桥接程序已退出，详见 logs/bridge-stderr.log。");
  EXPECT_TRUE(log->wait_for([&](const BridgeState& s) { return s == exited; }));
  EXPECT_EQ(current_bridge_state(*bridge), exited);
}

TEST_F(PeerBridge, StopWithTwoCallsWaitingFailsThemAndKeepsTheState) {
  start(json{{"answers", {{"hang", {{"hang", true}}}}}});
  auto a = std::async(std::launch::async, [&] { return bridge_request(*bridge, "hang", json::object(), kLongWait); });
  auto b = std::async(std::launch::async, [&] { return bridge_request(*bridge, "hang", json::object(), kLongWait); });
  ASSERT_TRUE(eventually([&] { return count_received("hang") == 2; }));
  const auto before = current_bridge_state(*bridge);
  const auto announced = log->size();
  stop_bridge(*bridge);
  for (auto* call : {&a, &b})
    EXPECT_EQ(expect_error(call->get()), make_bridge_error("bridge_exited", "The bridge was restarted."));
  std::this_thread::sleep_for(50ms);  // the old reader meets the end of its output
  EXPECT_EQ(current_bridge_state(*bridge), before);
  EXPECT_EQ(log->size(), announced);
  EXPECT_EQ(expect_error(bridge_request(*bridge, "ping", json::object(), 3s)).message, "The FLOEFD bridge is not running.");
}

TEST_F(PeerBridge, OddLinesAreSkippedAndInvalidUtf8EndsReading) {
  start(json{{"ready", false}});
  auto r = bridge_request(*bridge, "peer.emit",
                          {{"lines", {"garbage", "", "[1,2]", R"({"id":-1,"method":"bridge.fatal"})", R"({"id":999,"result":1})"}}},
                          kLongWait);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(current_base_state(*bridge), BridgeState::failed("桥接程序启动失败。"));

  set_behaviour("hang", {{"hang", true}});
  auto waiting = std::async(std::launch::async, [&] { return bridge_request(*bridge, "hang", json::object(), kLongWait); });
  ASSERT_TRUE(eventually([&] { return count_received("hang") == 1; }));
  // Its answer is never read: the call ends with the reading.
  (void)bridge_request(*bridge, "peer.emit", {{"hex", "7bff7d0a"}}, kLongWait);
  EXPECT_EQ(expect_error(waiting.get()).message, "The bridge process exited.");
  // The waiting call is failed just before the state changes.
  EXPECT_TRUE(eventually([&] {
    return current_bridge_state(*bridge) == BridgeState::failed("FLOEFD 桥接程序已退出，详见 logs/bridge-stderr.log。");
  }));
}

TEST_F(PeerBridge, CancelledCallRemovesItsEntryAndKeepsBusy) {
  start(json{{"answers", {{"tool.call", {{"hang", true}}}}}});
  auto [sender, signal] = make_cancel_signal();
  auto call = std::async(std::launch::async, [&, signal = signal] {
    return call_bridge_tool(*bridge, "list_features", json::object(), 150s, signal);
  });
  ASSERT_TRUE(eventually([&] { return count_received("tool.call") == 1; }));
  ASSERT_EQ(current_bridge_state(*bridge), BridgeState::busy("list_features"));
  sender.cancel();
  EXPECT_TRUE(is_cancelled_bridge_error(expect_error(call.get())));
  {
    std::lock_guard lock(bridge->pending_mu);
    EXPECT_TRUE(bridge->pending_calls.empty());
  }
  EXPECT_EQ(current_bridge_state(*bridge), BridgeState::busy("list_features"));
  // Already cancelled: nothing goes out, and a tracked call shows nothing either.
  clear_overlay(*bridge);
  const auto shown = current_bridge_state(*bridge);
  const auto announced = log->size();
  EXPECT_TRUE(is_cancelled_bridge_error(expect_error(bridge_request(*bridge, "ping", json::object(), 3s, signal))));
  EXPECT_TRUE(is_cancelled_bridge_error(expect_error(call_bridge_tool(*bridge, "list_features", json::object(), 150s, signal))));
  EXPECT_EQ(log->size(), announced);
  EXPECT_EQ(current_bridge_state(*bridge), shown);
  EXPECT_EQ(count_received("ping"), 0);
  EXPECT_EQ(count_received("tool.call"), 1);
}

TEST_F(PeerBridge, TrackedCallOutcomes) {
  // "bridge.ready" shows detached at once; the attach that follows runs on its own thread.
  // Wait for its own answer to show, so it cannot land in the middle of the cases below.
  start(json{{"answers", {{"session.attach", {{"error", {{"message", "no FLOEFD yet"}}}}}}}}, false);
  ASSERT_TRUE(eventually([&] { return current_bridge_state(*bridge) == BridgeState::detached("no FLOEFD yet"); }));
  const auto attached = BridgeState::attached("2024.2", "psu.asm", "Forced");
  const json attached_answer = {{"connected", true}, {"floefd_version", "2024.2"}, {"document", "psu.asm"}, {"active_project", "Forced"}};
  const json not_running = {{"message", "FLOEFD 未运行"}, {"data", {{"code", "not_running"}}}};
  const json disconnected = {{"message", "lost"}, {"data", {{"code", "disconnected"}}}};
  const struct {
    std::string tool;
    json behaviour;
    BridgeState base_after;
  } cases[] = {
      {"session_status", {{"result", attached_answer}}, attached},
      {"session_status", {{"error", not_running}}, BridgeState::detached("FLOEFD 未运行")},
      {"list_features", {{"error", disconnected}}, BridgeState::detached("lost")},
      {"session_status", {{"error", {{"message", "x"}}}}, BridgeState::detached("lost")},
      {"list_features", {{"result", attached_answer}}, BridgeState::detached("lost")},
  };
  for (const auto& c : cases) {
    set_behaviour("tool.call", c.behaviour);
    const auto before = log->size();
    (void)call_bridge_tool(*bridge, c.tool, json::object(), kLongWait);
    EXPECT_EQ(current_bridge_state(*bridge), c.base_after) << c.behaviour;
    auto states = log->states();
    ASSERT_GT(states.size(), before);
    EXPECT_EQ(states[before], BridgeState::busy(c.tool));
  }
}

TEST_F(PeerBridge, StuckRefusesTrackedCallsUntilThePingSaysNotBusy) {
  start(json{{"answers", {{"tool.call", {{"hang", true}}}, {"ping", {{"result", {{"busy", true}}}}}}}});
  StuckWatch watch(bridge);
  auto timed_out = expect_error(call_bridge_tool(*bridge, "list_components", json::object(), 5s));
  EXPECT_EQ(timed_out.code, "timeout");
  EXPECT_EQ(current_bridge_state(*bridge), BridgeState::stuck("list_components", "FLOEFD 可能正在等待对话框，请查看 FLOEFD 窗口。"));

  auto refused = expect_error(call_bridge_tool(*bridge, "list_features", json::object(), 30s));
  BridgeError stuck = make_bridge_error("stuck", "FLOEFD is not responding.");
  stuck.hint = "Close any open dialog in FLOEFD, or restart the bridge.";
  EXPECT_EQ(refused, stuck);
  EXPECT_EQ(count_received("tool.call"), 1);

  // Only the JSON false clears it.
  for (json pong : {json{{"busy", true}}, json::object(), json{{"busy", "false"}}, json{{"busy", 0}}}) {
    set_behaviour("ping", {{"result", pong}});
    const auto before = count_received("ping");
    ASSERT_TRUE(eventually([&] { return count_received("ping") >= before + 2; })) << pong;
    EXPECT_TRUE(is_kind(current_bridge_state(*bridge), Kind::stuck)) << pong;
  }
  set_behaviour("ping", {{"result", {{"busy", false}}}});
  ASSERT_TRUE(eventually([&] { return is_kind(current_bridge_state(*bridge), Kind::attached); }));
  set_behaviour("tool.call", {{"result", 1}});
  EXPECT_TRUE(call_bridge_tool(*bridge, "list_features", json::object(), kLongWait).ok());
}

TEST_F(PeerBridge, PreviewsAndAppliesRouteByTheLongRunningFlag) {
  start(json{{"answers", {{"change.apply", {{"delay_ms", 200}, {"result", {{"status", "verified"}}}}}}}});
  const json solve = {{"tool", "run_calculation"}, {"long_running", true}};
  const json change = {{"tool", "set_heat_source"}, {"timeout_s", 30}};

  // Not solving: tracked, with the tool as busy label.
  auto before = log->size();
  ASSERT_TRUE(preview_change(*bridge, "set_heat_source", json::object()).ok());
  EXPECT_EQ(log->states()[before], BridgeState::busy("set_heat_source"));

  // Two overlapping long-running applies: the flag stays up until both end.
  before = log->size();
  auto first = std::async(std::launch::async, [&] { return apply_change(*bridge, solve); });
  ASSERT_TRUE(eventually([&] { return bridge->long_running_active(); }));
  set_behaviour("change.apply", {{"delay_ms", 800}, {"result", {{"status", "verified"}}}});
  auto second = std::async(std::launch::async, [&] { return apply_change(*bridge, solve); });
  ASSERT_TRUE(eventually([&] { return bridge->long_running_applies.load() == 2; }));
  EXPECT_EQ(log->states()[before], BridgeState::busy("apply run_calculation"));

  // While solving: previews and other applies go out untracked, even over stuck.
  set_overlay_state(*bridge, BridgeState::stuck("x", "h"));
  const auto quiet = log->size();
  ASSERT_TRUE(preview_change(*bridge, "set_heat_source", json::object()).ok());
  EXPECT_TRUE(apply_change(*bridge, change).ok());
  EXPECT_EQ(log->size(), quiet);
  clear_overlay(*bridge);

  EXPECT_TRUE(first.get().ok());
  EXPECT_TRUE(bridge->long_running_active());  // the second solve still runs
  EXPECT_TRUE(second.get().ok());
  EXPECT_FALSE(bridge->long_running_active());
  EXPECT_THAT(received_methods(), ::testing::IsSupersetOf({"change.preview", "side.preview", "change.apply", "side.apply"}));
}

TEST_F(PeerBridge, ApplyTimeoutGetsTheApplyHintAndDocumentChangesReadTheSession) {
  start(json{{"answers", {{"change.apply", {{"hang", true}}}, {"session.attach", {{"result", {{"connected", false}}}}}}}}, false);
  ASSERT_TRUE(eventually([&] { return current_bridge_state(*bridge) == BridgeState::detached(std::nullopt); }));
  auto timed_out = expect_error(apply_change(*bridge, json{{"tool", "set_mesh"}, {"timeout_s", 5}}));
  EXPECT_EQ(timed_out.message, "FLOEFD did not answer within 5 s.");
  EXPECT_EQ(timed_out.hint, std::string(kApplyTimeoutHint));
  EXPECT_EQ(current_bridge_state(*bridge), BridgeState::stuck("apply set_mesh", std::string(kStuckBusyHint)));

  // A stuck bridge refuses a long-running apply, and the flag still drops.
  EXPECT_EQ(expect_error(apply_change(*bridge, json{{"long_running", true}})).code, "stuck");
  EXPECT_FALSE(bridge->long_running_active());

  clear_overlay(*bridge);
  set_behaviour("change.apply", {{"result", {{"status", "verified"}}}});
  auto opened = apply_change(*bridge, json{{"op", "document"}});
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(log->wait_for([](const BridgeState& s) { return s == BridgeState::busy("apply change"); }));
  EXPECT_EQ(current_bridge_state(*bridge), BridgeState::attached("2024.2", "psu.asm", "Forced"));
}

TEST_F(PeerBridge, VerifySolverStopAndAttachSendTheirParams) {
  start();
  set_behaviour("session.attach", {{"error", {{"message", "没有 FLOEFD 进程"}}}});
  set_bridge_settings(*bridge, BridgeSettings{.progid = "", .pid = 4321, .python = "", .creo_vbapi = ""});
  EXPECT_FALSE(attach_session(*bridge).ok());
  EXPECT_EQ(current_bridge_state(*bridge), BridgeState::detached("没有 FLOEFD 进程"));

  auto verified = verify_change(*bridge, json{{"tool", "x"}}, json{{"status", "verified"}});
  ASSERT_TRUE(verified.ok());
  EXPECT_EQ((*verified)["params"], (json{{"preview", {{"tool", "x"}}}, {"result", {{"status", "verified"}}}}));
  EXPECT_TRUE(log->wait_for([](const BridgeState& s) { return s == BridgeState::busy("re-verify"); }));

  const auto quiet = log->size();
  auto stopped = request_solver_stop(*bridge, false);
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ((*stopped)["params"], (json{{"save", false}}));
  EXPECT_EQ(log->size(), quiet);

  auto m = bridge_request(*bridge, "peer.requests", json::object(), kLongWait);
  ASSERT_TRUE(m.ok());
  bool saw_pid = false;
  for (const auto& line : *m) saw_pid |= line.get<std::string>().find(R"("method":"session.attach","params":{"pid":4321})") != std::string::npos;
  EXPECT_TRUE(saw_pid);
}

TEST(BridgeLaunchOutput, AProcessWithoutOutputIsKilledAndReaped) {
  platform::SpawnRequest request;
  request.program = "sleep";
  request.args = {"30"};
  auto spawned = platform::spawn_child(request);
  ASSERT_TRUE(spawned.ok()) << spawned.error();
  platform::ChildProcess& process = **spawned;
  ASSERT_TRUE(process.take_stdout().has_value());
  auto output = take_bridge_output(process);
  ASSERT_FALSE(output.ok());
  EXPECT_EQ(output.error(), "bridge stdout unavailable");
  errno = 0;
  EXPECT_EQ(::waitpid(process.pid(), nullptr, WNOHANG), -1);  // already reaped
  EXPECT_EQ(errno, ECHILD);
  process.kill();
  process.wait();
}

TEST_F(PeerBridge, StartFailureShowsFailedState) {
  auto prog = dir.path() / "prog";
  std::filesystem::create_directories(prog / "bridge");
  std::ofstream(prog / "bridge" / "floefd-bridge") << "not a program";
  bridge = new_bridge({}, recorder(log), {.timeouts = test_timeouts(), .program_dir = prog, .logs_dir = dir.path() / "logs"});
  auto started = start_bridge(bridge);
  ASSERT_FALSE(started.ok());
  const std::string expected = "无法启动 FLOEFD 桥接程序（" + (prog / "bridge" / "floefd-bridge").string() + "）：Permission denied (os error 13)";
  EXPECT_EQ(started.error(), expected);
  EXPECT_EQ(current_bridge_state(*bridge), BridgeState::failed(expected));
  EXPECT_EQ(bridge->generation.load(), 0u);
}

}  // namespace
}  // namespace zephlor::testing
