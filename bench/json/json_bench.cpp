// Reading and writing a message record that carries four 8 MiB data-URL images, against
// the same bytes through nlohmann::json. Goal: at least 1 GB/s both ways and at least
// twice nlohmann's speed. Counters: MB/s of ours, MB/s of nlohmann, and their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "json/test_records.hpp"
#include "lib/json.hpp"

namespace {

using zephlor::testing_records::Call;
using zephlor::testing_records::Msg;
namespace json = zephlor::json;
using Clock = std::chrono::steady_clock;

Msg big_message() {
  Msg m;
  m.role = "user";
  m.content = "\xE8\xAF\xB7\xE6\xA3\x80\xE6\x9F\xA5\xE8\xBF\x99\xE4\xBA\x9B\xE6\x88\xAA\xE5\x9B\xBE\n\"quoted\" text";
  m.calls = std::vector<Call>{{"set_mesh_level", R"({"level":5,"target":"body 1"})"}};
  for (int i = 0; i < 4; ++i) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string& image = m.images.emplace_back();
    image.reserve(8u << 20);
    image = "data:image/png;base64,";
    while (image.size() < (8u << 20)) image.push_back(alphabet[(image.size() * 7 + static_cast<std::size_t>(i)) % 64]);
  }
  return m;
}

const Msg& message() {
  static const Msg m = big_message();
  return m;
}

const std::string& message_text() {
  static const std::string text = json::to_json(message());
  return text;
}

template <class F>
double seconds_per_run(F&& f, int runs) {
  auto start = Clock::now();
  for (int i = 0; i < runs; ++i) f();
  return std::chrono::duration<double>(Clock::now() - start).count() / runs;
}

void report(benchmark::State& state, double ours_s, double theirs_s) {
  const double mb = static_cast<double>(message_text().size()) / 1e6;
  state.counters["MB/s"] = mb / ours_s;
  state.counters["nlohmann_MB/s"] = mb / theirs_s;
  state.counters["x_nlohmann"] = theirs_s / ours_s;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(message_text().size()));
}

// Writing into a buffer the caller keeps (append_json), the way a store writes bodies.
void BM_WriteMessage(benchmark::State& state) {
  const Msg& m = message();
  const nlohmann::json value = json::to_value(m);
  double theirs = seconds_per_run([&] { benchmark::DoNotOptimize(value.dump()); }, 3);
  std::string out;
  double total = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    out.clear();
    json::append_json(out, m);
    benchmark::DoNotOptimize(out.data());
    total += std::chrono::duration<double>(Clock::now() - start).count();
  }
  report(state, total / static_cast<double>(state.iterations()), theirs);
}

// A new string each time: above 32 MiB every buffer is a fresh mapping, so this also
// counts the kernel's page faults for it.
void BM_WriteMessageFreshBuffer(benchmark::State& state) {
  const Msg& m = message();
  const nlohmann::json value = json::to_value(m);
  double theirs = seconds_per_run([&] { benchmark::DoNotOptimize(value.dump()); }, 3);
  double total = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    std::string out = json::to_json(m);
    benchmark::DoNotOptimize(out.data());
    total += std::chrono::duration<double>(Clock::now() - start).count();
  }
  report(state, total / static_cast<double>(state.iterations()), theirs);
}

void BM_ReadMessage(benchmark::State& state) {
  const std::string& text = message_text();
  double theirs = seconds_per_run([&] { benchmark::DoNotOptimize(nlohmann::json::parse(text)); }, 3);
  double total = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto r = json::from_json<Msg>(text);
    benchmark::DoNotOptimize(r.ok());
    total += std::chrono::duration<double>(Clock::now() - start).count();
    if (!r.ok()) state.SkipWithError(r.error().c_str());
  }
  report(state, total / static_cast<double>(state.iterations()), theirs);
}

BENCHMARK(BM_WriteMessage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteMessageFreshBuffer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadMessage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
