// Speed of the command road through the dispatcher with local fakes that add no delay
// of their own, so each figure is an upper bound on what the program adds:
//   - one message that proposes a change, its apply and the follow-up turn (goal: under
//     10 ms added by the program);
//   - session_history of a closed 500-message conversation with 50 change sets (goal < 20 ms);
//   - session_history of 500 / 1k / 2k / 5k messages, closed and open (goal: per_message
//     flat, 5k within 1.2x of 10 x 500).
#include <benchmark/benchmark.h>

#include <string>

#include "commands/commands_world.hpp"

namespace zephlor::commands_test {
namespace {

std::uint32_t next_channel = 1;

json checked(json reply, benchmark::State& state) {
  if (!reply.contains("ok")) state.SkipWithError(("command failed: " + reply.dump()).c_str());
  return reply;
}

void BM_MessageChangeApplyFollowUp(benchmark::State& state) {
  World world;
  if (!world.start(FLOEFD_BRIDGE_PROGRAM).ok()) {
    state.SkipWithError("the simulated bridge did not start");
    return;
  }
  double temperature = 20;
  for (auto _ : state) {
    temperature += 0.5;
    world.ai.enqueue(tool_reply({{"set_ambient_conditions", R"({"temperature_C":)" + std::to_string(temperature) + "}"}}));
    world.ai.enqueue(answer_reply("Ready for review."));
    world.ai.enqueue(answer_reply("Written and verified."));

    const std::uint32_t turn_channel = next_channel++;
    checked(world.call("chat_send", {{"conversationId", "bench"}, {"text", "warmer"},
                                     {"onEvent", channel_arg(turn_channel)}}),
            state);
    std::string set_id;
    for (const auto& event : world.channel(turn_channel)->events())
      if (event["type"] == "change_set") set_id = event["change_set"]["id"];
    if (set_id.empty()) {
      state.SkipWithError("the turn proposed no change set");
      break;
    }
    checked(world.call("changeset_apply", {{"changeSetId", set_id}, {"onEvent", channel_arg(next_channel++)}}), state);
  }
}
// Real time includes the simulated FLOEFD's own work; process CPU time is what this
// process spends (the program plus the in-process AI fake), without the waits.
BENCHMARK(BM_MessageChangeApplyFollowUp)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

Message tool_call_message(std::size_t i) {
  Message m = new_message("assistant", "");
  m.tool_calls = std::vector<ToolCall>{ToolCall{"call-" + std::to_string(i), "function",
                                                {"read_feature", R"({"name":"Fan )" + std::to_string(i) + R"("})"}}};
  return m;
}

// Stores a conversation of `count` messages in turns of four (question, tool call, its
// result, a 400-character answer) with a two-operation change set after every tenth message.
bool store_conversation(World& world, const std::string& id, std::size_t count) {
  std::vector<Message> messages;
  const std::string answer(400, 'x');
  for (std::size_t i = 0; messages.size() < count; ++i) {
    messages.push_back(new_message("user", "question " + std::to_string(i)));
    messages.push_back(tool_call_message(i));
    messages.push_back(tool_message("call-" + std::to_string(i), R"({"ok":true,"value":)" + std::to_string(i) + "}"));
    messages.push_back(new_message("assistant", answer));
  }
  messages.resize(count);
  if (!save_messages(*world.state->store, id, messages).ok()) return false;
  const json preview = world.preview("set_ambient_conditions", {{"temperature_C", 30}});
  for (std::uint64_t k = 0; k < count / 10; ++k) {
    ChangeSet set = create_change_set(id, "Forced convection",
                                      {operation_from_preview(0, preview), operation_from_preview(1, preview)});
    set.after_message = k * 10;
    if (!save_change_set(*world.state->store, set).ok()) return false;
  }
  return true;
}

// One session_history call per iteration; a closed conversation is read from the store
// every time, an open one is copied from memory as after the page's first call.
void run_session_history(benchmark::State& state, std::size_t count, bool closed) {
  World world;
  if (!world.start(FLOEFD_BRIDGE_PROGRAM).ok()) {
    state.SkipWithError("the simulated bridge did not start");
    return;
  }
  if (!store_conversation(world, "history", count)) {
    state.SkipWithError("cannot store the conversation");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (closed) forget_conversation(*world.state, "history");
    auto reply = world.call_raw("session_history", {{"conversationId", "history"}});
    if (!reply || !reply->ok()) {
      state.SkipWithError("session_history failed");
      break;
    }
    bytes = reply->value().text.size();
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  // Time per message: flat across sizes when the call grows linearly.
  state.counters["per_message"] = benchmark::Counter(static_cast<double>(count),
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

void BM_SessionHistory(benchmark::State& state) { run_session_history(state, 500, true); }
BENCHMARK(BM_SessionHistory)->Unit(benchmark::kMillisecond);

// Growth with the conversation's length (goal: 5k within 1.2x of 10 x 500, per_message flat).
void BM_SessionHistoryBySize(benchmark::State& state) {
  run_session_history(state, static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
}
BENCHMARK(BM_SessionHistoryBySize)
    ->ArgNames({"messages", "closed"})
    ->ArgsProduct({{500, 1000, 2000, 5000}, {1, 0}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zephlor::commands_test

BENCHMARK_MAIN();
