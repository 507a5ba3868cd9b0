// Round trips of "ping" through real pipes to the bridge program (or the scripted peer
// when the program is not built), and the time from spawn to "bridge.ready".
// Goals: median at most 50 us with one caller, at least 30,000 calls/s with 8 callers.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <vector>

#include "bridge/bridge.hpp"

namespace zephlor {
namespace {

namespace fs = std::filesystem;

// The goals only set the label and a counter beside the measured figure; missing one does not fail
// the run.
constexpr double kMedianGoalMicros = 50;
constexpr double kCallsPerSecondGoal = 30000;

const char* verdict(bool met) { return met ? "goal met" : "GOAL MISSED"; }

// A program folder whose bridge/floefd-bridge is the program under test.
fs::path program_folder() {
  // Runs once per process, so every bridge started here shares one folder, and the environment is
  // set before the first of them starts.
  static const fs::path folder = [] {
    std::string pattern = (fs::temp_directory_path() / "zephlor-bridge-bench-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so the pattern has to be a writable
    // string.
    fs::path dir = ::mkdtemp(pattern.data());
    fs::create_directories(dir / "bridge");
    fs::create_symlink(BRIDGE_BENCH_PROGRAM, dir / "bridge" / "floefd-bridge");
    ::setenv("FLOEFD_BRIDGE_FAKE", "1", 1);
    ::unsetenv("FLOEFD_BRIDGE_PYTHON");
    return dir;
  }();
  return folder;
}

// Waits for the first announced state that is not "starting".
struct ReadyLatch {
  // Guards `ready`, which goes from false to true and never back, so a latch serves one start
  // only.
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  void on_state(const BridgeState& s) {
    // Any other state opens the latch, a failure included, so wait() returning does not prove that
    // the bridge is usable.
    if (s.is(BridgeState::Kind::starting)) return;
    {
      // Set under the lock so that a waiter cannot miss the change between its check and its
      // sleep. The lock is released before notifying, so the woken thread need not wait for it.
      std::lock_guard lock(mu);
      ready = true;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu);
    // The condition also covers a state announced before wait() was called, and spurious wake-ups.
    cv.wait(lock, [&] { return ready; });
  }
};

std::shared_ptr<Bridge> started_bridge(const std::shared_ptr<ReadyLatch>& latch) {
  const fs::path folder = program_folder();
  // The callback holds its own reference to the latch, so a state announced after this function
  // returns still finds it alive.
  auto bridge = new_bridge({}, [latch](const BridgeState& s) { latch->on_state(s); },
                           {.timeouts = {}, .program_dir = folder, .logs_dir = folder / "logs"});
  // Returns before waiting, since a start that failed may never announce a state. Callers must
  // check for null.
  if (!start_bridge(bridge).ok()) return nullptr;
  latch->wait();
  return bridge;
}

// One bridge shared by every ping benchmark.
Bridge* shared_bridge() {
  // Started on first use, outside the timed loops. A failed start is kept too: later callers get
  // null again, with no second try.
  static const std::shared_ptr<Bridge> bridge = started_bridge(std::make_shared<ReadyLatch>());
  return bridge.get();
}

void BM_PingRoundTrip(benchmark::State& state) {
  Bridge* bridge = shared_bridge();
  if (bridge == nullptr) return state.SkipWithError("the bridge did not start");
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    // Each ping is timed separately because a median and a 99th percentile need the single
    // samples, not the framework's average.
    const auto begin = std::chrono::steady_clock::now();
    auto pong = bridge_request(*bridge, "ping", nlohmann::json::object(), std::chrono::seconds(3));
    const auto end = std::chrono::steady_clock::now();
    if (!pong.ok()) return state.SkipWithError(pong.error().message.c_str());
    micros.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
  }
  std::sort(micros.begin(), micros.end());
  if (micros.empty()) return;
  const double median = micros[micros.size() / 2];
  state.counters["median_us"] = median;
  // With 200 samples this is index 198, the second slowest; the median above is index 100.
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  state.counters["goal_median_us"] = kMedianGoalMicros;
  state.SetLabel(verdict(median <= kMedianGoalMicros));
}
BENCHMARK(BM_PingRoundTrip)->UseRealTime();

// Eight callers at once; each iteration is 8 x 250 pings.
void BM_PingEightCallers(benchmark::State& state) {
  Bridge* bridge = shared_bridge();
  if (bridge == nullptr) return state.SkipWithError("the bridge did not start");
  constexpr int kCallers = 8;
  constexpr int kCallsEach = 250;
  // Workers only count failures here; the benchmark's own thread reports them after the loop.
  std::atomic<int> failures{0};
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&] {
        for (int i = 0; i < kCallsEach; ++i) {
          if (!bridge_request(*bridge, "ping", nlohmann::json::object(), std::chrono::seconds(3)).ok()) ++failures;
        }
      });
    }
    for (auto& t : callers) t.join();
  }
  if (failures.load() > 0) return state.SkipWithError("some pings failed");
  // Wall time over the whole loop, thread creation and joining included. Ten iterations are 20,000
  // calls; in 0.5 s that gives 40,000 per second.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double rate = static_cast<double>(state.iterations() * kCallers * kCallsEach) / seconds;
  state.counters["calls_per_s"] = rate;
  state.counters["goal_calls_per_s"] = kCallsPerSecondGoal;
  state.SetLabel(verdict(rate >= kCallsPerSecondGoal));
}
BENCHMARK(BM_PingEightCallers)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SpawnToReady(benchmark::State& state) {
  for (auto _ : state) {
    // A new latch for each start: one already open would let wait() return before this bridge is
    // ready.
    auto latch = std::make_shared<ReadyLatch>();
    auto bridge = started_bridge(latch);
    // Stopping the bridge is kept out of the measured time, which is meant to end at ready.
    state.PauseTiming();
    if (bridge == nullptr) return state.SkipWithError("the bridge did not start");
    stop_bridge(*bridge);
    state.ResumeTiming();
  }
}
// Real time is used because the work happens in another process, which this thread's CPU time
// would not show.
BENCHMARK(BM_SpawnToReady)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zephlor

BENCHMARK_MAIN();
