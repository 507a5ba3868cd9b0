// session_list, session_history and session_delete: the stored conversations, one
// conversation replayed as display items, and deleting one.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "changeset/change_set.hpp"
#include "changeset/message.hpp"
#include "commands/dispatcher.hpp"
#include "state/app_state.hpp"

namespace zephlor {

// Tool-call id -> whether its last answering tool message is not an error object.
std::unordered_map<std::string, bool> failed_tool_calls(const std::vector<Message>& messages);

// The display items of a conversation as JSON text: messages the user sees, one "tool" item
// per tool call, and each change set placed before the message numbered by its after_message.
std::string history_text(const std::vector<Message>& messages, const std::vector<ChangeSet>& sets);

CommandReply session_list(AppState& state);
CommandReply session_history(AppState& state, const std::string& conversation_id);
CommandReply session_delete(AppState& state, const std::string& conversation_id);

void register_session_commands(Dispatcher& dispatcher);

}  // namespace zephlor
