#include "commands/session_commands.hpp"

#include <cstdint>
#include <string_view>
#include <utility>

#include "commands/args.hpp"
#include "commands/open_state.hpp"
#include "lib/json.hpp"
#include "lib/text.hpp"
#include "store/store.hpp"

namespace zephlor {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kErrorObjectPrefix = "{\"error\"";
constexpr std::string_view kProgramNotePrefix = "[Zephlor]";

bool starts_with(const std::optional<std::string>& text, std::string_view prefix) {
  return text && text->size() >= prefix.size() && std::string_view(*text).substr(0, prefix.size()) == prefix;
}

// The model's arguments text as JSON; null when it is not one valid document.
Json parsed_arguments(const std::string& text) {
  auto value = json::parse(text);
  return value ? std::move(value).value() : Json(nullptr);
}

Json user_item(const Message& message) {
  return Json{{"kind", "user"}, {"text", message.content.value_or("")}, {"images", message.images}};
}

Json tool_item(const ToolCall& call, bool ok) {
  return Json{{"kind", "tool"},
              {"call_id", call.id},
              {"name", call.function.name},
              {"arguments", parsed_arguments(call.function.arguments)},
              {"ok", ok}};
}

Json change_set_item(const ChangeSet& set) {
  return Json{{"kind", "change_set"}, {"change_set", change_set_to_value(set)}};
}

void add_message_items(Json& items, const Message& message,
                       const std::unordered_map<std::string, bool>& ok_by_call) {
  if (message.role == "user") {
    if (!starts_with(message.content, kProgramNotePrefix)) items.push_back(user_item(message));
    return;
  }
  if (message.role != "assistant") return;
  if (message.tool_calls) {
    for (const ToolCall& call : *message.tool_calls) {
      auto found = ok_by_call.find(call.id);
      items.push_back(tool_item(call, found == ok_by_call.end() || found->second));
    }
  }
  const std::string text = message.content.value_or("");
  if (!is_blank(text)) items.push_back(Json{{"kind", "assistant"}, {"text", text}});
}

template <class Body>
CommandReply with_state(CommandArgs& args, Body body) {
  auto state = args.state();
  if (!state) return reject_text(state.error());
  return body(**state);
}

}  // namespace

std::unordered_map<std::string, bool> failed_tool_calls(const std::vector<Message>& messages) {
  std::unordered_map<std::string, bool> ok_by_call;
  for (const Message& message : messages) {
    if (message.role != "tool" || !message.tool_call_id) continue;
    ok_by_call[*message.tool_call_id] = !starts_with(message.content, kErrorObjectPrefix);
  }
  return ok_by_call;
}

Json history_items(const std::vector<Message>& messages, const std::vector<ChangeSet>& sets) {
  const auto ok_by_call = failed_tool_calls(messages);
  Json items = Json::array();
  std::size_t next_set = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // A set waits behind an earlier one with a larger after_message.
    while (next_set < sets.size() && sets[next_set].after_message <= static_cast<std::uint64_t>(i))
      items.push_back(change_set_item(sets[next_set++]));
    add_message_items(items, messages[i], ok_by_call);
  }
  for (; next_set < sets.size(); ++next_set) items.push_back(change_set_item(sets[next_set]));
  return items;
}

CommandReply session_list(AppState& state) {
  auto sessions = list_sessions(*state.store);
  if (!sessions) return reject_text(sessions.error());
  return JsonText{sessions_response(*sessions)};
}

CommandReply session_history(AppState& state, const std::string& conversation_id) {
  const std::vector<Message> messages = conversation_history(state, conversation_id);
  auto sets = list_change_sets(*state.store, conversation_id);
  if (!sets) return reject_text(sets.error());
  for (const ChangeSet& set : *sets) open_change_set_if_absent(state, set);
  return json_text(history_items(messages, *sets));
}

CommandReply session_delete(AppState& state, const std::string& conversation_id) {
  forget_conversation(state, conversation_id);
  if (auto deleted = delete_session(*state.store, conversation_id); !deleted)
    return reject_text(deleted.error());
  return json_null();
}

void register_session_commands(Dispatcher& dispatcher) {
  dispatcher.add("session_list", RunMode::sync, [](CommandArgs& args) {
    return with_state(args, [](AppState& state) { return session_list(state); });
  });
  dispatcher.add("session_history", RunMode::sync, [](CommandArgs& args) {
    return with_state(args, [&args](AppState& state) -> CommandReply {
      auto id = args.string("conversationId");
      if (!id) return reject_text(id.error());
      return session_history(state, *id);
    });
  });
  dispatcher.add("session_delete", RunMode::sync, [](CommandArgs& args) {
    return with_state(args, [&args](AppState& state) -> CommandReply {
      auto id = args.string("conversationId");
      if (!id) return reject_text(id.error());
      return session_delete(state, *id);
    });
  });
}

}  // namespace zephlor
