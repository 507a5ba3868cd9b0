// The bridge manager against the bridge program itself, started with its simulated FLOEFD.
#include <gtest/gtest.h>

#include <future>

#include "bridge_fixture.hpp"

namespace zephlor::testing {
namespace {

using Kind = BridgeState::Kind;

// Each test gets its own temporary folder and its own freshly started program, and its body runs
// only after the attached state has been logged. The tests may therefore break the program in any
// way without disturbing one another.
class RealBridge : public ::testing::Test {
 protected:
  // The Python variable is cleared because it would win over the installed executable, and the
  // fake variable makes the launch pass --fake. Both must be set before start_bridge.
  void SetUp() override {
    ::unsetenv("FLOEFD_BRIDGE_PYTHON");
    ::setenv("FLOEFD_BRIDGE_FAKE", "1", 1);
    auto prog = install_bridge(dir, BRIDGE_PROGRAM_PATH);
    // The first answer of a freshly started program can be slow on a loaded machine; a late
    // description would leave the tool list empty.
    BridgeTimeouts timeouts = test_timeouts();
    timeouts.describe = std::chrono::seconds(500);
    bridge = new_bridge({}, recorder(log), {.timeouts = timeouts, .program_dir = prog, .logs_dir = dir.path() / "logs"});
    ASSERT_TRUE(start_bridge(bridge).ok());
    // A successful start does not yet mean attached, so tool calls made before this point would
    // race with the attach.
    ASSERT_TRUE(log->wait_for([](const BridgeState& s) { return is_kind(s, Kind::attached); }));
  }
  // This also runs after tests whose program has exited or that have stopped the bridge
  // themselves, so stopping has to work more than once.
  void TearDown() override { stop_bridge(*bridge); }

  // A failed ASSERT here leaves only this helper. The test goes on and fails at its next
  // expectation.
  void control(json action) {
    auto r = bridge_request(*bridge, "fake.control", std::move(action), kLongWait);
    ASSERT_TRUE(r.ok()) << r.error().message;
  }

  TempDir dir;
  std::shared_ptr<StateLog> log = std::make_shared<StateLog>();
  std::shared_ptr<Bridge> bridge;
};

TEST_F(RealBridge, ReadyDescribesAttachesAndAnswersPings) {
  EXPECT_GE(bridge_tool_list(*bridge).size(), 50u);
  auto pong = bridge_request(*bridge, "ping", json::object(), kLongWait);
  ASSERT_TRUE(pong.ok());
  EXPECT_EQ((*pong)["busy"], false);
  auto status = call_bridge_tool(*bridge, "session_status", json::object(), kLongWait);
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_TRUE(current_bridge_state(*bridge).is(Kind::attached));
}

// A tool call that times out puts a stuck overlay naming the tool over the attached state. Only a
// ping that reports not busy takes it away.
TEST_F(RealBridge, ModalDialogMakesItStuckUntilThePingSaysNotBusy) {
  StuckWatch watch(bridge);
  control({{"action", "modal"}, {"on", true}});
  auto r = call_bridge_tool(*bridge, "list_features", json::object(), std::chrono::seconds(5));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "timeout");
  EXPECT_EQ(current_bridge_state(*bridge), BridgeState::stuck("list_features", std::string(kStuckBusyHint)));
  // While stuck, a further tool call is refused with its own code instead of a second timeout.
  EXPECT_EQ(call_bridge_tool(*bridge, "list_features", json::object(), std::chrono::seconds(5)).error().code, "stuck");
  std::this_thread::sleep_for(100ms);  // several pings say busy
  EXPECT_TRUE(current_bridge_state(*bridge).is(Kind::stuck));
  control({{"action", "modal"}, {"on", false}});
  EXPECT_TRUE(eventually([&] { return current_bridge_state(*bridge).is(Kind::attached); }));
}

TEST_F(RealBridge, BridgeErrorsAndExitWhileCallsWait) {
  // The message of a "disconnected" answer becomes the detached reason, word for word.
  control({{"action", "fail"}, {"method", "tool.call"}, {"tool", "list_components"}, {"code", "disconnected"},
           {"message", "FLOEFD went away"}, {"count", 1}});
  auto failed = call_bridge_tool(*bridge, "list_components", json::object(), kLongWait);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, "disconnected");
  EXPECT_EQ(current_bridge_state(*bridge), BridgeState::detached("FLOEFD went away"));

  // Hanging this method keeps both calls pending. The 50 ms pause gives their threads time to send
  // before the program is told to exit.
  control({{"action", "hang"}, {"method", "bridge.installations"}});
  auto a = std::async(std::launch::async, [&] { return bridge_request(*bridge, "bridge.installations", json::object(), kLongWait); });
  auto b = std::async(std::launch::async, [&] { return bridge_request(*bridge, "bridge.installations", json::object(), kLongWait); });
  std::this_thread::sleep_for(50ms);
  control({{"action", "exit"}, {"code", 2}});
  // The exit has to fail every pending call, not just the oldest, or the second get() would wait
  // out kLongWait.
  for (auto* call : {&a, &b}) {
    auto r = call->get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "The bridge process exited.");
  }
  EXPECT_TRUE(eventually([&] {
    return current_bridge_state(*bridge) == BridgeState::failed("FLOEFD 桥接程序已退出，详见 logs/bridge-stderr.log。");
  }));
}

TEST_F(RealBridge, InvalidUtf8EndsReadingAndRestartRecovers) {
  // The reader stops at the bad line, so this call is failed rather than answered.
  (void)bridge_request(*bridge, "fake.control", {{"action", "write_invalid_utf8"}}, std::chrono::seconds(30));
  EXPECT_TRUE(eventually([&] { return current_bridge_state(*bridge).is(Kind::failed); }));
  // Restarting reuses the same Bridge object, so nothing left from the failed run may block the
  // second attach.
  stop_bridge(*bridge);
  ASSERT_TRUE(start_bridge(bridge).ok());
  EXPECT_TRUE(eventually([&] { return current_bridge_state(*bridge).is(Kind::attached); }));
}

TEST_F(RealBridge, StopIsNotHeldUpWhenItStopsReading) {
  control({{"action", "stop_reading"}});
  // The blob is 4 << 20 = 4,194,304 bytes, far more than a pipe holds by default, so the write
  // blocks once the program stops reading.
  const json big = {{"arguments", {{"blob", std::string(4 << 20, 'z')}}}, {"name", "list_features"}};
  auto blocked = std::async(std::launch::async, [&] { return bridge_request(*bridge, "tool.call", big, kLongWait); });
  std::this_thread::sleep_for(50ms);
  // Stopping must return although another thread is still blocked in its write, and that blocked
  // call must then end with an error.
  auto stopped = std::async(std::launch::async, [&] { stop_bridge(*bridge); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(blocked.get().ok());
}

}  // namespace
}  // namespace zephlor::testing
