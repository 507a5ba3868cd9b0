// Start-up and ping latency of the bridge program over real pipes, and the cost of a
// very long request line.
// Goals: "bridge.ready" within 50 ms of the spawn; ping answered at once; a long line
// costs time in proportion to its length (a 50 MB line about 1.5 s, most of it the
// JSON parse; with a line search that started over on every read it took 21 s).
#include <benchmark/benchmark.h>

#include "bridge_program/bridge_child.hpp"

namespace zephlor::bridge_test {
namespace {

void BM_SpawnToReady(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto bridge = std::make_unique<BridgeChild>();
    if (!bridge->wait_ready(2s).is_object()) state.SkipWithError("no bridge.ready");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    bridge.reset();
  }
  state.counters["goal_ms"] = 50;
}
BENCHMARK(BM_SpawnToReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_PingRoundTrip(benchmark::State& state) {
  BridgeChild bridge;
  bridge.wait_ready();
  for (auto _ : state) {
    json pong = bridge.call("ping", json::object(), 2s);
    if (!pong.contains("result")) state.SkipWithError("ping failed");
    benchmark::DoNotOptimize(pong);
  }
}
BENCHMARK(BM_PingRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_PingWhileSolving(benchmark::State& state) {
  BridgeChild bridge({"--fake"}, {{"FLOEFD_BRIDGE_FAKE", "solve-ms=600000"}});
  bridge.wait_ready();
  bridge.attach();
  json preview = bridge.result("change.preview", {{"name", "run_solver"}, {"arguments", json::object()}});
  bridge.send("change.apply", {{"preview", preview}});
  for (auto _ : state) {
    json pong = bridge.call("ping", json::object(), 2s);
    if (!pong.contains("result")) state.SkipWithError("ping failed");
  }
}
BENCHMARK(BM_PingWhileSolving)->Unit(benchmark::kMicrosecond);

void BM_LongRequestLine(benchmark::State& state) {
  BridgeChild bridge;
  bridge.wait_ready();
  const std::string pad(static_cast<std::size_t>(state.range(0)) << 20, 'x');
  for (auto _ : state) {
    json pong = bridge.call("ping", {{"pad", pad}}, 60s);
    if (!pong.contains("result")) state.SkipWithError("ping failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(pad.size()));
}
BENCHMARK(BM_LongRequestLine)->Arg(8)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace zephlor::bridge_test

BENCHMARK_MAIN();
