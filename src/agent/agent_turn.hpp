// One chat turn: from the user's message through at most twelve model requests, with the
// model's tool calls run against FLOEFD, to the final answer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/agent_events.hpp"
#include "bridge/bridge.hpp"
#include "changeset/message.hpp"
#include "lib/cancel.hpp"
#include "lib/event_channel.hpp"
#include "lib/result.hpp"
#include "lib/settings.hpp"

namespace zephlor {

// What a successful turn adds: its messages after the history (the user's message first,
// system messages never) and the change previews it queued, in order.
struct TurnOutcome {
  std::vector<Message> messages;
  std::vector<nlohmann::json> changes;
};

inline constexpr std::string_view kTurnCancelled = "cancelled";
inline constexpr int kMaxModelRequests = 12;
inline constexpr std::string_view kRequestLimitText = "助手在工具调用次数上限内未能得出答案。";

// Runs one turn. Sends "started", the tool events and the final answer on `on_event`;
// the closing "change_set"/"done"/"error" events are the caller's. Fails with the text
// "cancelled" once `cancel` is set (or its sending side is gone), else with the failure
// text. Blocks the calling thread for the whole turn.
Result<TurnOutcome> run_agent_turn(AiSettings settings, std::vector<Message> history, std::string text,
                                   std::vector<std::string> images, bool concise, Channel& on_event,
                                   Bridge& bridge, CancelSignal cancel);

// The one-line description of the live FLOEFD session for the model, or "cancelled".
Result<std::string> session_note(Bridge& bridge, const CancelSignal& cancel);

// Adds a warning to `preview` when an earlier preview of this turn creates and activates a
// new project, since the current values it shows come from the project active now.
void warn_new_project(const std::vector<nlohmann::json>& queued_previews, nlohmann::json& preview);

// Tool results longer than this are cut at a character boundary and marked.
inline constexpr std::size_t kToolResultLimit = 40000;
std::string cut_tool_result(std::string text);

// Blank text gives {}; other text is parsed as it is; text that is not JSON gives null.
nlohmann::json parse_tool_arguments(std::string_view text);

}  // namespace zephlor
