/*
 * Answers the commands that list, replay and delete conversations. A replay takes the messages
 * from the shared open state and the change sets from the store, then merges both into one JSON
 * array of items tagged by "kind". Tool answers get no item of their own: they are read first, and
 * their outcome becomes the "ok" flag of the call they belong to. Replaying also opens the
 * conversation's change sets in memory, while deleting clears memory before the store.
 */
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

// Matched as plain text at the very start of a tool answer: {"error":"x"} counts as a failure, but
// a leading space or another key in front makes the answer count as a success.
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

void write_user_item(json::Writer& w, const Message& message) {
  w.begin_object();
  w.key("images");
  json::write(w, message.images);
  w.key("kind");
  w.string("user");
  w.key("text");
  w.string(message.content.value_or(""));
  w.end_object();
}

void write_tool_item(json::Writer& w, const ToolCall& call, bool ok) {
  w.begin_object();
  w.key("arguments");
  w.value(parsed_arguments(call.function.arguments));
  w.key("call_id");
  w.string(call.id);
  w.key("kind");
  w.string("tool");
  w.key("name");
  w.string(call.function.name);
  w.key("ok");
  w.boolean(ok);
  w.end_object();
}

void write_change_set_item(json::Writer& w, const ChangeSet& set) {
  w.begin_object();
  w.key("change_set");
  json::write(w, set);
  w.key("kind");
  w.string("change_set");
  w.end_object();
}

// Writes zero or more items for one message. An assistant message gives one item per tool call and
// then its text; roles other than user and assistant give nothing.
void write_message_items(json::Writer& w, const Message& message,
                         const std::unordered_map<std::string, bool>& ok_by_call) {
  if (message.role == "user") {
    // User-role messages that begin with the note prefix stay in the conversation but are left out
    // of the replay.
    if (!starts_with(message.content, kProgramNotePrefix)) write_user_item(w, message);
    return;
  }
  if (message.role != "assistant") return;
  if (message.tool_calls) {
    for (const ToolCall& call : *message.tool_calls) {
      auto found = ok_by_call.find(call.id);
      // A call without a recorded answer is shown as ok; only an answer that begins with the error
      // prefix turns the flag false.
      write_tool_item(w, call, found == ok_by_call.end() || found->second);
    }
  }
  const std::string_view text = message.content ? std::string_view(*message.content) : std::string_view();
  // A message that only calls tools often has no text, and it must not leave an empty bubble
  // behind its tool items.
  if (!is_blank(text)) {
    w.begin_object();
    w.key("kind");
    w.string("assistant");
    w.key("text");
    w.string(text);
    w.end_object();
  }
}

// Room for the whole text at once: a long conversation's text runs to megabytes, and
// growing it step by step copies it and faults in fresh pages at every step.
std::size_t history_size_hint(const std::vector<Message>& messages, const std::vector<ChangeSet>& sets) {
  std::size_t n = 2;
  for (const Message& message : messages) n += json::size_hint(message) + 32;
  for (const ChangeSet& set : sets) n += json::size_hint(set) + 32;
  // An eighth is added as slack: one message with a hint of 768 and no sets gives 2 + 800 = 802,
  // then 802 + 100 = 902.
  return n + n / 8;
}

// Runs `body` at once and only when the state is available, so the handlers' inner lambdas may
// capture `args` by reference.
template <class Body>
CommandReply with_state(CommandArgs& args, Body body) {
  auto state = args.state();
  if (!state) return reject_text(state.error());
  return body(**state);
}

}  // namespace

// Despite the name, the map holds every answered call: true for success, false for an error
// answer. When an id is answered twice, the last answer wins.
std::unordered_map<std::string, bool> failed_tool_calls(const std::vector<Message>& messages) {
  std::unordered_map<std::string, bool> ok_by_call;
  for (const Message& message : messages) {
    if (message.role != "tool" || !message.tool_call_id) continue;
    ok_by_call[*message.tool_call_id] = !starts_with(message.content, kErrorObjectPrefix);
  }
  return ok_by_call;
}

std::string history_text(const std::vector<Message>& messages, const std::vector<ChangeSet>& sets) {
  // Collected over the whole list beforehand, because a call is written before the loop reaches
  // the message that answers it.
  const auto ok_by_call = failed_tool_calls(messages);
  std::string out;
  json::reserve_output(out, history_size_hint(messages, sets));
  json::Writer w(out);
  w.begin_array();
  std::size_t next_set = 0;
  // A set with after_message 2 is written just before messages[2], that is, behind the first two
  // messages. Sets keep their given order: with positions 3 and 1, the second also waits until i
  // is 3.
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // A set waits behind an earlier one with a larger after_message.
    while (next_set < sets.size() && sets[next_set].after_message <= static_cast<std::uint64_t>(i))
      write_change_set_item(w, sets[next_set++]);
    write_message_items(w, messages[i], ok_by_call);
  }
  // Sets placed at or past the end are still due here: with two messages the loop stops at i = 1,
  // so a set with after_message 2 is written now. With no messages, all sets are.
  for (; next_set < sets.size(); ++next_set) write_change_set_item(w, sets[next_set]);
  w.end_array();
  return out;
}

CommandReply session_list(AppState& state) {
  auto sessions = list_sessions(*state.store);
  if (!sessions) return reject_text(sessions.error());
  return JsonText{sessions_response(*sessions)};
}

CommandReply session_history(AppState& state, const std::string& conversation_id) {
  // Unreadable messages arrive as an empty list, so the reply then shows only the change sets; a
  // failed read of the sets rejects the command.
  const std::vector<Message> messages = conversation_history(state, conversation_id);
  auto sets = list_change_sets(*state.store, conversation_id);
  if (!sets) return reject_text(sets.error());
  // The text must be finished before the loop below moves the sets away.
  std::string text = history_text(messages, *sets);
  // Moved in, not copied: a set already open keeps its copy, which may be newer.
  for (ChangeSet& set : *sets) open_change_set_if_absent(state, std::move(set));
  return JsonText{std::move(text)};
}

CommandReply session_delete(AppState& state, const std::string& conversation_id) {
  // Memory goes first. If the store then fails to delete, the command is rejected with the open
  // copies already dropped, and a later read loads the conversation from the store again.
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
