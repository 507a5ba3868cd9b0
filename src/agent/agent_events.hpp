// The events of a chat turn and of a change-set apply, as the front end receives them on
// a call's onEvent channel: one compact JSON object each, tagged by "type".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "changeset/change_set.hpp"
#include "lib/event_channel.hpp"
#include "lib/result.hpp"

namespace zephlor {

struct StartedEvent {};

struct ToolStartedEvent {
  std::string call_id;
  std::string name;
  nlohmann::json arguments;  // parsed: an object, {} for blank text, null when not JSON
};

struct ToolFinishedEvent {
  std::string call_id;
  std::string name;
  bool ok = true;
  std::optional<std::string> error;  // left out of the JSON form when absent
};

// The final answer text, whole.
struct DeltaEvent {
  std::string content;
};

// The final answer text, whole, right after its DeltaEvent.
struct MessageEvent {
  std::string content;
};

struct ChangeSetEvent {
  ChangeSet change_set;
};

struct ErrorEvent {
  std::string message;
};

struct DoneEvent {};

using AgentEvent = std::variant<StartedEvent, ToolStartedEvent, ToolFinishedEvent, DeltaEvent, MessageEvent,
                                ChangeSetEvent, ErrorEvent, DoneEvent>;

// "started", "tool_started", "tool_finished", "delta", "message", "change_set", "error", "done".
std::string_view event_type(const AgentEvent& event);

// {"type":..., then the fields in order}, compact.
Result<std::string> event_to_json(AgentEvent event);

// Writes the event and hands it to the channel. A failure in either step is ignored: the
// sender goes on as if the event had arrived.
void send_event(Channel& channel, AgentEvent event);

}  // namespace zephlor
