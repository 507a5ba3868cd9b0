// Concurrent calls, stops and restarts against the scripted peer.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <future>
#include <optional>

#include "bridge_fixture.hpp"

namespace zephlor::testing {
namespace {

// Live (not yet ended) child processes of this test process.
int live_children() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && state != 'Z') ++count;
  }
  return count;
}

class ConcurrentBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("FLOEFD_BRIDGE_PYTHON");
    auto prog = install_bridge(dir, BRIDGE_PEER_PATH, json{{"ready", false}});
    bridge = new_bridge({}, recorder(log), {.timeouts = test_timeouts(), .program_dir = prog, .logs_dir = dir.path() / "logs"});
    ASSERT_TRUE(start_bridge(bridge).ok());
  }
  void TearDown() override { stop_bridge(*bridge); }

  TempDir dir;
  std::shared_ptr<StateLog> log = std::make_shared<StateLog>();
  std::shared_ptr<Bridge> bridge;
};

TEST_F(ConcurrentBridge, LinesOfConcurrentCallsNeverInterleave) {
  const std::string filler(20000, 'x');
  std::vector<std::future<int>> callers;
  for (int t = 0; t < 8; ++t) {
    callers.push_back(std::async(std::launch::async, [&, t] {
      int good = 0;
      for (int i = 0; i < 40; ++i) {
        json params = {{"caller", t}, {"i", i}, {"filler", filler}};
        auto r = bridge_request(*bridge, "echo", params, std::chrono::seconds(300));
        if (!r.ok()) continue;
        json line = json::parse(r->get<std::string>(), nullptr, false);
        if (!line.is_discarded() && line["params"] == params) ++good;
      }
      return good;
    }));
  }
  for (auto& c : callers) EXPECT_EQ(c.get(), 40);
}

TEST_F(ConcurrentBridge, StopIsNotHeldUpByABridgeThatStoppedReading) {
  ASSERT_TRUE(bridge_request(*bridge, "peer.stop_reading", json::object(), kLongWait).ok());
  const json big = {{"blob", std::string(4 << 20, 'y')}};
  auto blocked = std::async(std::launch::async, [&] { return bridge_request(*bridge, "echo", big, kLongWait); });
  auto queued = std::async(std::launch::async, [&] { return bridge_request(*bridge, "echo", json::object(), kLongWait); });
  std::this_thread::sleep_for(50ms);  // let the first write fill the pipe
  auto stopped = std::async(std::launch::async, [&] { stop_bridge(*bridge); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  for (auto* call : {&blocked, &queued}) {
    ASSERT_EQ(call->wait_for(10s), std::future_status::ready);
    auto r = call->get();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().code == "bridge_not_running" || r.error().code == "bridge_exited") << r.error().message;
  }
  // A restart works at once afterwards.
  ASSERT_TRUE(start_bridge(bridge).ok());
  EXPECT_TRUE(bridge_request(*bridge, "ping", json::object(), kLongWait).ok());
}

// Stops the bridge when it goes out of scope. Declared after the futures of a test, it ends
// any call a fault left blocked before those futures are waited for.
struct StopBridgeFirst {
  Bridge& bridge;
  ~StopBridgeFirst() { stop_bridge(bridge); }
};

TEST_F(ConcurrentBridge, CallsEndAtTheirDeadlineOrCancelWhileTheBridgeIsNotReading) {
  using std::chrono::seconds;
  ASSERT_TRUE(bridge_request(*bridge, "peer.stop_reading", json::object(), kLongWait).ok());
  // Its own line fills the pipe, so this call's write never ends.
  const json big = {{"blob", std::string(1 << 20, 'y')}};
  auto filling = std::async(std::launch::async, [&] { return bridge_request(*bridge, "echo", big, seconds(20)); });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(bridge->pending_mu);
    return bridge->pending_calls.size() == 1;
  }));
  std::this_thread::sleep_for(20ms);  // let the write reach the full pipe
  // The calls below queue behind it; the cancelled one could otherwise wait 100 s.
  auto [sender, cancel] = make_cancel_signal();
  auto cancelled = std::async(std::launch::async, [&, cancel = cancel] {
    return bridge_request(*bridge, "echo", json::object(), seconds(10000), cancel);
  });
  auto tracked = std::async(std::launch::async, [&] {
    return call_bridge_tool(*bridge, "list_components", json::object(), seconds(30));
  });
  std::optional<StuckWatch> watch(std::in_place, bridge);
  StopBridgeFirst stop_first{*bridge};
  std::this_thread::sleep_for(20ms);
  sender.cancel();

  const struct {
    const char* name;
    std::future<BridgeResult>* call;
    std::string code;
  } cases[] = {{"blocked in its write", &filling, "timeout"},
               {"cancelled while queued", &cancelled, "cancelled"},
               {"tracked while queued", &tracked, "timeout"}};
  for (const auto& c : cases) {
    ASSERT_EQ(c.call->wait_for(3s), std::future_status::ready) << c.name;
    auto r = c.call->get();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name;
  }
  // The tracked time-out shows stuck, and the watch's pings into the same pipe end too.
  EXPECT_EQ(current_bridge_state(*bridge), BridgeState::stuck("list_components", std::string(kStuckBusyHint)));
  std::this_thread::sleep_for(100ms);  // a few watch rounds
  EXPECT_TRUE(is_kind(current_bridge_state(*bridge), BridgeState::Kind::stuck));
  auto watch_stopped = std::async(std::launch::async, [&] { watch.reset(); });
  const bool watch_ended = watch_stopped.wait_for(3s) == std::future_status::ready;
  if (!watch_ended) stop_bridge(*bridge);  // frees its ping before the future is waited for
  EXPECT_TRUE(watch_ended);
  {
    std::lock_guard lock(bridge->pending_mu);
    EXPECT_TRUE(bridge->pending_calls.empty());
  }
}

TEST_F(ConcurrentBridge, RestartsAtOnceLeaveOneProcess) {
  std::vector<std::future<void>> restarts;
  for (int t = 0; t < 4; ++t) {
    restarts.push_back(std::async(std::launch::async, [&] {
      for (int i = 0; i < 5; ++i) {
        stop_bridge(*bridge);
        (void)start_bridge(bridge);
      }
    }));
  }
  for (auto& r : restarts) r.get();
  EXPECT_EQ(live_children(), 1);
  EXPECT_TRUE(bridge_request(*bridge, "ping", json::object(), kLongWait).ok());
  stop_bridge(*bridge);
  EXPECT_EQ(live_children(), 0);
}

TEST_F(ConcurrentBridge, TrackedCallsStatesAndTheWatchTogether) {
  StuckWatch watch(bridge);
  std::vector<std::future<void>> workers;
  for (int t = 0; t < 6; ++t) {
    workers.push_back(std::async(std::launch::async, [&, t] {
      for (int i = 0; i < 20; ++i) {
        switch ((t + i) % 4) {
          case 0: (void)call_bridge_tool(*bridge, "list_features", json::object(), std::chrono::seconds(30)); break;
          case 1: (void)apply_change(*bridge, json{{"tool", "run_calculation"}, {"long_running", true}}); break;
          case 2: (void)preview_change(*bridge, "set_heat_source", json::object()); break;
          case 3: set_overlay_state(*bridge, BridgeState::stuck("x", "h")); break;
        }
        (void)current_bridge_state(*bridge);
      }
    }));
  }
  for (auto& w : workers) w.get();
  EXPECT_FALSE(bridge->long_running_active());
  // The watch clears whatever stuck state is left.
  set_overlay_state(*bridge, BridgeState::stuck("x", "h"));
  EXPECT_TRUE(eventually([&] { return !current_bridge_state(*bridge).is(BridgeState::Kind::stuck); }));
  watch.stop();
}

}  // namespace
}  // namespace zephlor::testing
