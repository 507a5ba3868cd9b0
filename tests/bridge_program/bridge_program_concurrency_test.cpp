// The bridge serves ping and the side calls while a solve runs, and a solve can be
// stopped.
#include <dirent.h>

#include <thread>

#include <gtest/gtest.h>

#include "bridge_program/bridge_child.hpp"

namespace zephlor::bridge_test {
namespace {

// Checks what the bridge still serves while a solve occupies it. Each test sends the solve
// prepared in SetUp without waiting for its answer, makes other calls in the meantime, then stops
// the solver and collects the late answer by its id. The configured solve lasts 30 seconds, far
// beyond the 2-second waits, so in these tests an answer to the solve means that the stop worked.
// Answers may arrive in any order, and the child object keeps those that belong to other ids.
class BridgeSolving : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge.wait_ready();
    bridge.attach();
    solve_preview = bridge.result("change.preview", {{"name", "run_solver"}, {"arguments", json::object()}});
    EXPECT_EQ(solve_preview["long_running"], true);
  }
  // The method is a parameter so that a test can ask through side.preview, the route used during a
  // solve.
  json preview(const char* method, const std::string& tool, json arguments) {
    return bridge.result(method, {{"name", tool}, {"arguments", std::move(arguments)}});
  }

  BridgeChild bridge{{"--fake"}, {{"FLOEFD_BRIDGE_FAKE", "solve-ms=30000"}}};
  json solve_preview;
};

TEST_F(BridgeSolving, StopWithSaveKeepsPartialResults) {
  const long long solve = bridge.send("change.apply", {{"preview", solve_preview}});
  // Gives the solve time to start, since a stop with nothing running is answered with not_solving.
  std::this_thread::sleep_for(50ms);
  json stopped = bridge.result("solver.stop", {{"save", true}});
  EXPECT_EQ(stopped["stopped"], true);
  json r = bridge.wait_answer(solve, 2s);
  ASSERT_TRUE(r.contains("result")) << r.dump();
  // A stopped solve still answers with a result and not an error; the mismatch says that it did
  // not reach what was asked.
  EXPECT_EQ(r["result"]["status"], "mismatch");
  json goals = bridge.result("tool.call", {{"name", "get_goal_results"}, {"arguments", json::object()}});
  EXPECT_EQ(goals["stopped"], true);
  EXPECT_EQ(goals["converged"], false);
}

TEST_F(BridgeSolving, StopWithoutSaveKeepsNoResults) {
  const long long solve = bridge.send("change.apply", {{"preview", solve_preview}});
  std::this_thread::sleep_for(50ms);
  bridge.result("solver.stop", {{"save", false}});
  EXPECT_TRUE(bridge.wait_answer(solve, 2s).contains("result"));
  EXPECT_EQ(bridge.call("tool.call", {{"name", "get_goal_results"}, {"arguments", json::object()}})["error"]["data"]["code"],
            "no_results");
  // The solve has already ended here, so a second stop has nothing to act on.
  EXPECT_EQ(bridge.call("solver.stop", {{"save", true}})["error"]["data"]["code"], "not_solving");
}

TEST_F(BridgeSolving, PingReadsAndSideCallsAreServedWhileSolving) {
  const long long solve = bridge.send("change.apply", {{"preview", solve_preview}});
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(bridge.result("session.status")["solving"], true);
  // Solving does not count as busy. The short 1-second limit on each of the 20 pings shows that
  // they do not queue behind the solve.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(bridge.call("ping", json::object(), 1s)["result"]["busy"], false);
  EXPECT_TRUE(bridge.call("tool.call", {{"name", "list_components"}, {"arguments", json::object()}}, 1s).contains("result"));

  // A copy of the project can be made while solving; other changes are refused.
  json copy = preview("side.preview", "create_project", {{"name", "Copy while solving"}, {"copy_of", "Forced convection"}});
  json copied = bridge.call("side.apply", {{"preview", copy}}, 1s);
  EXPECT_EQ(copied["result"]["status"], "verified") << copied.dump();
  // The preview itself is allowed during a solve; only applying it is refused.
  json ambient = preview("side.preview", "set_ambient_conditions", {{"temperature_C", 30}});
  EXPECT_EQ(bridge.call("side.apply", {{"preview", ambient}}, 1s)["error"]["data"]["code"], "solver_running");
  EXPECT_EQ(bridge.call("change.apply", {{"preview", solve_preview}}, 1s)["error"]["data"]["code"], "solver_running");
  // The copy made above exists by now, but the switch to it is held back while the solver works on
  // this project.
  EXPECT_EQ(bridge.result("session.status")["active_project"], "Forced convection");

  bridge.result("solver.stop", {{"save", true}});
  EXPECT_TRUE(bridge.wait_answer(solve, 2s).contains("result"));
}

TEST_F(BridgeSolving, ProjectCreatedDuringTheSolveBecomesActiveWhenItEnds) {
  const long long solve = bridge.send("change.apply", {{"preview", solve_preview}});
  std::this_thread::sleep_for(50ms);
  json copy = preview("side.preview", "create_project", {{"name", "Variant C"}, {"copy_of", "Forced convection"}});
  EXPECT_EQ(copy["activate"], true);
  EXPECT_EQ(bridge.call("side.apply", {{"preview", copy}}, 1s)["result"]["status"], "verified");
  EXPECT_EQ(bridge.result("session.status")["active_project"], "Forced convection");
  bridge.result("solver.stop", {{"save", true}});
  json solved = bridge.wait_answer(solve, 2s);
  ASSERT_TRUE(solved.contains("result")) << solved.dump();
  // The result names the project that was solved, although another one is active by the time it
  // can be checked.
  EXPECT_EQ(solved["result"]["feature"], "Forced convection");
  EXPECT_EQ(bridge.result("session.status")["active_project"], "Variant C");
  EXPECT_EQ(bridge.result("change.verify", {{"preview", copy}, {"result", solved["result"]}})["status"], "verified");
}

// On Linux /proc/<pid>/task holds one entry for each thread. Names that start with a dot are
// skipped, which leaves out "." and "..".
std::size_t thread_count(pid_t pid) {
  std::size_t count = 0;
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (dir == nullptr) return 0;
  while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
  ::closedir(dir);
  return count;
}

TEST_F(BridgeSolving, AFloodOfStuckRequestsWaitsForABoundedSetOfWorkers) {
  const long long solve = bridge.send("change.apply", {{"preview", solve_preview}});
  // The hang matches session.status alone, so ping, solver.stop and the later clear are not held
  // by it.
  ASSERT_TRUE(bridge.call("fake.control", {{"action", "hang"}, {"method", "session.status"}}).contains("result"));
  std::vector<long long> stuck;
  for (int i = 0; i < 400; ++i) stuck.push_back(bridge.send("session.status"));
  // Ping and a stop still get through, and the process did not take a thread a request.
  // The stuck requests never answer until cleared, so a generous deadline still tells
  // "served past them" from "queued behind them" on a slow (sanitized, loaded) machine.
  EXPECT_EQ(bridge.call("ping", json::object(), 10s)["result"]["busy"], false);
  // With 400 requests pending, one thread for each would go far past this bound.
  EXPECT_LE(thread_count(bridge.pid()), 80u);
  EXPECT_EQ(bridge.call("solver.stop", {{"save", false}}, 10s)["result"]["stopped"], true);
  EXPECT_TRUE(bridge.wait_answer(solve, 2s).contains("result"));
  // The stuck requests have to be released before their answers can be awaited.
  ASSERT_TRUE(bridge.call("fake.control", {{"action", "clear"}}).contains("result"));
  for (long long id : stuck) ASSERT_TRUE(bridge.wait_answer(id, 2s).contains("result")) << id;
}

TEST_F(BridgeSolving, ManyConcurrentCallsAllGetTheirOwnAnswers) {
  const long long solve = bridge.send("change.apply", {{"preview", solve_preview}});
  std::vector<long long> ids;
  for (int i = 0; i < 50; ++i) {
    ids.push_back(bridge.send("ping"));
    ids.push_back(bridge.send("tool.call", {{"name", "read_feature"}, {"arguments", {{"name", "Heat Source T1"}}}}));
    ids.push_back(bridge.send("side.preview", {{"name", "set_global_mesh"}, {"arguments", {{"level", 5}}}}));
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    json answer = bridge.wait_answer(ids[i], 2s);
    ASSERT_TRUE(answer.contains("result")) << i << " " << answer.dump();
    // Ids were added in threes, so the remainder tells which call an answer belongs to: index 4
    // gives 1, a read_feature, and index 5 gives 2, a side.preview. Index 3 is a ping.
    if (i % 3 == 1) {
      EXPECT_EQ(answer["result"]["name"], "Heat Source T1");
    } else if (i % 3 == 2) {
      EXPECT_EQ(answer["result"]["tool"], "set_global_mesh");
    }
  }
  bridge.result("solver.stop", {{"save", false}});
  EXPECT_TRUE(bridge.wait_answer(solve, 2s).contains("result"));
}

}  // namespace
}  // namespace zephlor::bridge_test
