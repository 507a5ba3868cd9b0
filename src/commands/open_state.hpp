// The working copies of conversations and change sets that the commands share: the four
// maps of AppState and every operation over them. The store keeps the durable copy; each
// change replaces the open copy and is written through at once. Store failures on that
// road are printed on stderr behind "[store] " and never returned.
//
// Each map mutex is held only to copy, insert, remove or replace a value. The store calls
// made under a map mutex are the writes of a conversation (and the reads that reopen one
// inside append_messages), so appends reach the store in the order they were made.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "changeset/change_set.hpp"
#include "changeset/message.hpp"
#include "lib/cancel.hpp"
#include "lib/fifo_lock.hpp"
#include "lib/result.hpp"
#include "state/app_state.hpp"

namespace zephlor {

inline constexpr std::string_view kChangeSetGoneText = "此变更单已不存在。";
inline constexpr std::string_view kChangeSetHandledText = "此变更单已处理过。";

// A copy of the whole conversation, loaded from the store on a miss. When the stored
// messages cannot be read the caller gets an empty list and nothing is opened. Messages held
// back by append_messages are put after the stored ones once these can be read.
std::vector<Message> conversation_history(AppState& state, const std::string& conversation_id);
// The length of that list, opening the conversation the same way, without copying it.
std::uint64_t conversation_length(AppState& state, const std::string& conversation_id);

// Appends to the open conversation (reopening it from the store when it was forgotten)
// and rewrites it in the store. Returns the conversation's length afterwards. When the
// stored messages cannot be read, the new ones are held back in memory (a write would
// replace the stored ones) until a later read succeeds; the length returned still counts
// the stored messages, which stay first.
std::uint64_t append_messages(AppState& state, const std::string& conversation_id,
                              std::vector<Message> messages);
// Appends one user message with `text` as its content.
std::uint64_t append_user_message(AppState& state, const std::string& conversation_id,
                                  std::string_view text);

// Drops the conversation and its open change sets from memory; the store keeps them.
void forget_conversation(AppState& state, const std::string& conversation_id);

// The open copy, else the stored one (not opened); "此变更单已不存在。" when neither exists.
Result<ChangeSet> find_change_set(AppState& state, const std::string& change_set_id);
// As find_change_set, refusing a set that is not pending with "此变更单已处理过。".
Result<ChangeSet> pending_change_set(AppState& state, const std::string& change_set_id);
// Checks that the set is pending and applies `mark` to it as one step under the
// open-change-sets lock, so two commands can never both take the same pending set. The
// marked set is kept open and written to the store; the caller gets a copy.
Result<ChangeSet> claim_pending_change_set(AppState& state, const std::string& change_set_id,
                                           const std::function<void(ChangeSet&)>& mark);
// Replaces the open copy, then writes it to the store. Should the store give the set
// another id (another conversation's set holds this one), `set` and the open copy take it.
void record_change_set(AppState& state, ChangeSet& set);
// Puts `set` into the open change sets unless one is open already (then `set` is dropped).
void open_change_set_if_absent(AppState& state, ChangeSet set);

// The active project of an attached FLOEFD session (the displayed state); none otherwise.
std::optional<std::string> attached_project(AppState& state);

// The conversation's turn lock, made on first use and kept for the life of the process.
std::shared_ptr<FifoLock> turn_lock_for(AppState& state, const std::string& conversation_id);
// A turn's own cancel signal, registered as soon as the turn is asked for, so that a cancel
// reaches it while it still waits for the turn lock or the history.
struct TurnCancelHandle {
  std::uint64_t turn = 0;
  CancelSignal signal;
};
TurnCancelHandle install_cancel_handle(AppState& state, const std::string& conversation_id);
void remove_cancel_handle(AppState& state, const std::string& conversation_id, std::uint64_t turn);
// Sets the cancel signal of every turn of the conversation asked for and not yet finished.
void cancel_turn(AppState& state, const std::string& conversation_id);

}  // namespace zephlor
