// The change-set commands: apply (with progress events and a follow-up chat turn),
// reject, re-verify, undo, highlight and the list of every conversation's sets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/bridge_error.hpp"
#include "changeset/change_set.hpp"
#include "commands/dispatcher.hpp"
#include "state/app_state.hpp"

namespace zephlor {

inline constexpr std::string_view kVerifyNeedsAppliedText = "只有已应用的变更单才能重新核对。";
inline constexpr std::string_view kNothingToUndoText = "此变更单中没有可撤销的操作。";
inline constexpr std::string_view kUndoStepFailedPrefix = "无法撤销：";
inline constexpr std::string_view kUndoImpossiblePrefix = "无法准备撤销：";
inline constexpr std::string_view kNoTargetText = "此操作没有可高亮显示的几何体。";

// The follow-up note that tells the model what an apply wrote.
std::string applied_note(const ChangeSet& set);
std::string rejected_note(std::string_view change_set_id);
std::string undo_note(std::string_view undone_id, std::string_view new_id, std::size_t operations);
// The error recorded on an operation whose apply failed: message, then " " and the hint.
std::string apply_error_text(const BridgeError& error);

// Applies every proposed operation of a pending set in order, stopping at the first
// failure, with "change_set" events on `on_event`; then runs the follow-up turn on the
// same channel. Null once that turn has ended; a text when the set cannot be applied.
CommandReply changeset_apply(AppState& state, const std::string& change_set_id, bool concise, Channel& on_event);
CommandReply changeset_reject(AppState& state, const std::string& change_set_id);
CommandReply changeset_verify(AppState& state, const std::string& change_set_id);
CommandReply changeset_undo(AppState& state, const std::string& change_set_id);
CommandReply changeset_highlight(AppState& state, const std::string& change_set_id, std::uint64_t index);
CommandReply changeset_list(AppState& state);

void register_changeset_commands(Dispatcher& dispatcher);

}  // namespace zephlor
