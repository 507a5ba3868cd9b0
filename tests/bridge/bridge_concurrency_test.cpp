// Concurrent calls, stops and restarts against the scripted peer.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <future>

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
  ASSERT_TRUE(bridge_request(*bridge, "peer.stop_reading", json::object(), std::chrono::seconds(30)).ok());
  const json big = {{"blob", std::string(4 << 20, 'y')}};
  auto blocked = std::async(std::launch::async, [&] { return bridge_request(*bridge, "echo", big, std::chrono::seconds(30)); });
  auto queued = std::async(std::launch::async, [&] { return bridge_request(*bridge, "echo", json::object(), std::chrono::seconds(30)); });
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
  EXPECT_TRUE(bridge_request(*bridge, "ping", json::object(), std::chrono::seconds(30)).ok());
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
  EXPECT_TRUE(bridge_request(*bridge, "ping", json::object(), std::chrono::seconds(30)).ok());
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
