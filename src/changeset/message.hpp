// Chat message records: the unit of history, storage and model requests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/json.hpp"
#include "lib/result.hpp"

namespace zephlor {

// Which tool to run; `arguments` is the model's JSON text, carried unparsed.
struct FunctionCall {
  std::string name;
  std::string arguments;

  bool operator==(const FunctionCall&) const = default;
};

// A tool call requested by the model.
struct ToolCall {
  std::string id;
  std::string type = "function";
  FunctionCall function;

  bool operator==(const ToolCall&) const = default;
};

// One chat message. Absent `content`/`tool_calls`/`tool_call_id` differ from
// present-but-empty; `images` (data URLs) has no absent state.
struct Message {
  std::string role;
  std::optional<std::string> content;
  std::optional<std::vector<ToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;
  std::vector<std::string> images;

  bool operator==(const Message&) const = default;
};

// Member lists for the JSON layer, so other records can embed these directly.
constexpr auto json_record(json::Tag<FunctionCall>) {
  return json::record<FunctionCall>("FunctionCall", json::field("name", &FunctionCall::name),
                                    json::field("arguments", &FunctionCall::arguments).defaulted());
}

constexpr auto json_record(json::Tag<ToolCall>) {
  return json::record<ToolCall>("ToolCall", json::field("id", &ToolCall::id),
                                json::field("type", &ToolCall::type).defaulted(),
                                json::field("function", &ToolCall::function));
}

constexpr auto json_record(json::Tag<Message>) {
  return json::record<Message>("Message", json::field("role", &Message::role),
                               json::field("content", &Message::content),
                               json::field("tool_calls", &Message::tool_calls),
                               json::field("tool_call_id", &Message::tool_call_id),
                               json::field("images", &Message::images).defaulted().skip_empty());
}

// A message with copies of both texts; content is present even when empty.
Message new_message(std::string_view role, std::string_view content);
// A "tool" message answering the call `call_id`; the content is taken over.
Message tool_message(std::string_view call_id, std::string content);

// Compact text form in declaration order (the stored body).
std::string message_to_json(const Message& message);
// Appends the text form to `out`, so callers can build one buffer.
void append_message_json(std::string& out, const Message& message);
// Value form (sorted keys), from which model requests are built.
nlohmann::json message_to_value(const Message& message);
// Strict reader of the text form; errors end with " at line L column C".
Result<Message> message_from_json(std::string_view text);

}  // namespace zephlor
