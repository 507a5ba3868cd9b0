// One chat turn with three tool calls (two reads and one change preview) against the
// simulated bridge and a scripted AI service, with the fakes answering at once or after a
// fixed delay. Each turn is followed (untimed) by the same bridge calls and the same model
// request bodies sent without the turn; "added_ms" is the difference: what the turn itself
// costs beyond the model and the bridge. Goal: under 5 ms per turn.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "agent/agent_turn.hpp"
#include "agent/agent_world.hpp"
#include "agent/llm_client.hpp"
#include "lib/ai_connection.hpp"
#include "lib/http.hpp"

namespace zephlor::agent_test {
namespace {

// Takes each message and drops it while reporting success, so the turn runs as if a listener were
// connected and the timing includes no delivery cost.
class NullChannel : public Channel {
 public:
  std::uint32_t id() const override { return 1; }
  bool send_text(std::string) override { return true; }
};

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

// Queues the two model replies one turn uses: the first asks for three tools, the second ends the
// turn with text. The delay is set on each reply, so 5 ms adds 10 ms of model waiting per turn.
// The turn and its replay each need their own pair.
void enqueue_replies(FakeWorld& world, std::chrono::milliseconds delay) {
  test::Reply calls = tool_reply(
      {{"get_units", "{}"}, {"list_features", R"({"kind":"heat_source"})"}, {"set_global_mesh", R"({"level":5})"}});
  calls.delay_before_head = delay;
  test::Reply answer = answer_reply("The mesh change is queued for your review.");
  answer.delay_before_head = delay;
  world.ai_server.enqueue(std::move(calls));
  world.ai_server.enqueue(std::move(answer));
}

// The same round trips without the turn: the bridge calls it made, then the model
// requests it sent, replayed byte for byte.
Result<Ms> fakes_alone(FakeWorld& world, const HttpClient& client, const std::vector<std::string>& bodies,
                       std::chrono::milliseconds delay) {
  // The turn has used up its pair of replies, so the replay queues another, one for each of the
  // two bodies. This comes before the clock starts.
  enqueue_replies(world, delay);
  const auto begin = Clock::now();
  Bridge& bridge = *world.bridge;
  std::vector<BridgeResult> answers;
  // The scripted reply does not ask for session_status. It is replayed as a call the turn makes by
  // itself; without it, its cost would be counted in added_ms.
  answers.push_back(call_bridge_tool(bridge, "session_status", json::object(), bridge.timeouts.tool_session_status));
  answers.push_back(call_bridge_tool(bridge, "get_units", json::object(), bridge.timeouts.tool_default));
  answers.push_back(call_bridge_tool(bridge, "list_features", json{{"kind", "heat_source"}}, bridge.timeouts.tool_long));
  answers.push_back(preview_change(bridge, "set_global_mesh", json{{"level", 5}}));
  // A failed call may return early and make the fakes look cheaper than they are, so any failure
  // gives an error instead of a time.
  for (const auto& answer : answers)
    if (!answer.ok()) return make_err(answer.error().message);
  for (const std::string& body : bodies) {
    HttpRequest request;
    request.method = "POST";
    request.url = world.ai_server.url("/chat/completions");
    request.headers.emplace_back("Authorization", "Bearer test-key");
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body;
    // The callback discards each piece of the reply but returns success, so that reading goes on
    // without any parsing cost.
    auto head = http_stream(client, request, [](std::string_view) { return ok_status(); });
    if (!head.ok()) return make_err("replayed model request failed");
  }
  return Ms(Clock::now() - begin);
}

// The argument is the delay in milliseconds. At 5, the replay waits for four bridge calls and two
// model replies one after another, about 30 ms, which the subtraction is meant to cancel.
void BM_TurnWithThreeToolCalls(benchmark::State& state) {
  const auto delay = std::chrono::milliseconds(state.range(0));
  FakeWorld world;
  if (auto started = world.start(FLOEFD_BRIDGE_PROGRAM, 1.0); !started.ok()) {
    state.SkipWithError(started.error().c_str());
    return;
  }
  // Set once before the loop, so that the turn and its replay meet the same bridge delay. Both
  // methods are needed because reads and change previews are separate requests.
  if (delay.count() > 0) {
    for (const char* method : {"tool.call", "change.preview"}) {
      if (!world.control({{"action", "delay"}, {"method", method}, {"ms", delay.count()}}).ok()) {
        state.SkipWithError("cannot set the bridge delay");
        return;
      }
    }
  }
  const AiSettings ai = world.ai_settings();
  // Only the replay uses this client. The turn is given the settings instead, so whatever it
  // spends on getting a connection counts as its own cost.
  auto client = build_http_client(ai);
  if (!client.ok()) {
    state.SkipWithError(client.error().c_str());
    return;
  }
  const std::vector<Message> history = {new_message("user", "What is the ambient temperature?"),
                                        new_message("assistant", "It is 20 °C.")};
  NullChannel channel;
  double turn_ms = 0;
  double fakes_ms = 0;

  for (auto _ : state) {
    enqueue_replies(world, delay);
    const auto begin = Clock::now();
    auto outcome = run_agent_turn(ai, history, "Refine the mesh", {}, false, channel, *world.bridge, {});
    const Ms took = Clock::now() - begin;
    // Of the three scripted tools only set_global_mesh changes anything, so exactly one change
    // must come back. A turn that succeeds without it skipped work, and its time would be
    // misleading.
    if (!outcome.ok() || outcome->changes.size() != 1) {
      state.SkipWithError(outcome.ok() ? "the change was not queued" : outcome.error().c_str());
      return;
    }
    // The framework expects seconds: a turn of 12 ms is reported as 0.012.
    state.SetIterationTime(took.count() / 1000.0);

    // Manual time already leaves the replay out; pausing keeps it out of the CPU time as well.
    state.PauseTiming();
    const auto requests = world.ai_server.requests();
    // Counted from the end because earlier turns and replays used the same server. The list must
    // be read before fakes_alone sends its own two requests, or the last two would no longer be
    // the turn's.
    const std::vector<std::string> bodies = {requests[requests.size() - 2].body, requests.back().body};
    auto alone = fakes_alone(world, *client, bodies, delay);
    state.ResumeTiming();
    if (!alone.ok()) {
      state.SkipWithError(alone.error().c_str());
      return;
    }
    // Both sums grow only once the turn and its replay have succeeded, so they cover the same
    // iterations.
    turn_ms += took.count();
    fakes_ms += alone->count();
  }
  // Divided by the iteration count: sums of 60 and 50 ms over 10 iterations show as 6, 5 and 1
  // added. Noise can push the difference below zero.
  state.counters["turn_ms"] = benchmark::Counter(turn_ms, benchmark::Counter::kAvgIterations);
  state.counters["fakes_ms"] = benchmark::Counter(fakes_ms, benchmark::Counter::kAvgIterations);
  state.counters["added_ms"] = benchmark::Counter(turn_ms - fakes_ms, benchmark::Counter::kAvgIterations);
}

// The fakes' own round trips, for comparison with a turn at zero delay.
void BM_BridgeToolCall(benchmark::State& state) {
  FakeWorld world;
  if (auto started = world.start(FLOEFD_BRIDGE_PROGRAM, 1.0); !started.ok()) {
    state.SkipWithError(started.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto answer = call_bridge_tool(*world.bridge, "get_units", json::object(), std::chrono::seconds(30));
    if (!answer.ok()) {
      state.SkipWithError(answer.error().message.c_str());
      return;
    }
  }
}

// Needs only the scripted AI service, so the bridge is never started here.
void BM_ModelRequest(benchmark::State& state) {
  FakeWorld world;
  const AiSettings ai = world.ai_settings();
  auto client = build_http_client(ai);
  if (!client.ok()) {
    state.SkipWithError(client.error().c_str());
    return;
  }
  const std::vector<Message> messages = {new_message("system", std::string(6000, 's')), new_message("user", "Hi")};
  for (auto _ : state) {
    state.PauseTiming();
    // Each request takes one reply, so one is queued per iteration, with the timer paused to leave
    // out building it.
    world.ai_server.enqueue(answer_reply("Hello."));
    state.ResumeTiming();
    auto answer = stream_chat_completion(ai, *client, messages, {});
    if (!answer.ok()) {
      state.SkipWithError(answer.error().c_str());
      return;
    }
  }
}

BENCHMARK(BM_BridgeToolCall)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ModelRequest)->Unit(benchmark::kMicrosecond);
// UseManualTime makes the framework use the value given to SetIterationTime, which leaves out the
// replay.
BENCHMARK(BM_TurnWithThreeToolCalls)->Arg(0)->Arg(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zephlor::agent_test

BENCHMARK_MAIN();
