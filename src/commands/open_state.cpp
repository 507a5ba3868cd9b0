#include "commands/open_state.hpp"

#include <cstdio>
#include <utility>

#include "bridge/bridge.hpp"
#include "store/store.hpp"

namespace zephlor {

namespace {

void print_store_error(const std::string& text) {
  std::string line = "[store] " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Writes an open set to the store. When the store had to give it another id (another
// program's set of another conversation holds this one), the open copy moves to the new id
// and `set` takes it, so the caller hands out the id the set is stored under.
void write_change_set(AppState& state, ChangeSet& set) {
  auto saved = save_change_set(*state.store, set);
  if (!saved) {
    print_store_error(saved.error());
    return;
  }
  if (!saved->has_value()) return;
  ChangeSet renumbered = std::move(**saved);
  {
    std::lock_guard lock(state.open_change_sets.mu);
    auto& sets = state.open_change_sets.value;
    if (auto it = sets.find(set.id); it != sets.end() && it->second.conversation_id == set.conversation_id)
      sets.erase(it);
    sets.insert_or_assign(renumbered.id, clone_change_set(renumbered));
  }
  set = std::move(renumbered);
}

// Puts the messages held back from a conversation after its stored ones, now read.
void put_after_stored(OpenConversation& entry, std::vector<Message> stored) {
  stored.insert(stored.end(), std::make_move_iterator(entry.messages.begin()),
                std::make_move_iterator(entry.messages.end()));
  entry = OpenConversation{std::move(stored), false};
}

void write_conversation(AppState& state, const std::string& conversation_id, const std::vector<Message>& list) {
  if (auto saved = save_messages(*state.store, conversation_id, list); !saved) print_store_error(saved.error());
}

// The length of a held conversation once its stored messages are read again: they stay
// first, so a change set made now is placed after all of them.
std::uint64_t held_length(AppState& state, const std::string& conversation_id, const OpenConversation& entry) {
  auto stored = count_messages(*state.store, conversation_id);
  return (stored ? *stored : 0) + entry.messages.size();
}

// Hands the open conversation's messages to `read` under the lock, opening the conversation
// from the store on a miss; `read` gets an empty list when the stored messages cannot be read.
template <class Read>
auto read_conversation(AppState& state, const std::string& conversation_id, Read read) {
  auto& open = state.open_conversations;
  {
    std::lock_guard lock(open.mu);
    if (auto it = open.value.find(conversation_id); it != open.value.end() && !it->second.held)
      return read(it->second.messages);
  }
  auto loaded = load_messages(*state.store, conversation_id);
  if (!loaded) {
    // Not opened: a later write of an empty list would wipe the stored messages.
    print_store_error(loaded.error());
    return read(std::vector<Message>());
  }
  std::lock_guard lock(open.mu);
  auto it = open.value.find(conversation_id);
  if (it == open.value.end()) {
    it = open.value.emplace(conversation_id, OpenConversation{std::move(*loaded), false}).first;
  } else if (it->second.held) {
    put_after_stored(it->second, std::move(*loaded));
    write_conversation(state, conversation_id, it->second.messages);
  }
  // Otherwise another caller opened (and may have appended to) it meanwhile; its copy wins.
  return read(it->second.messages);
}

}  // namespace

std::vector<Message> conversation_history(AppState& state, const std::string& conversation_id) {
  return read_conversation(state, conversation_id, [](const std::vector<Message>& messages) { return messages; });
}

std::uint64_t conversation_length(AppState& state, const std::string& conversation_id) {
  return read_conversation(state, conversation_id,
                           [](const std::vector<Message>& messages) -> std::uint64_t { return messages.size(); });
}

std::uint64_t append_messages(AppState& state, const std::string& conversation_id,
                              std::vector<Message> messages) {
  auto& open = state.open_conversations;
  std::lock_guard lock(open.mu);
  auto it = open.value.find(conversation_id);
  // The messages before this position are in the store already.
  std::size_t stored_length = 0;
  if (it == open.value.end() || it->second.held) {
    auto stored = load_messages(*state.store, conversation_id);
    if (!stored) {
      // Writing now would replace messages we could not read: keep the new ones back
      // until a read succeeds.
      print_store_error(stored.error());
      OpenConversation& entry = open.value[conversation_id];
      entry.held = true;
      entry.messages.insert(entry.messages.end(), std::make_move_iterator(messages.begin()),
                            std::make_move_iterator(messages.end()));
      return held_length(state, conversation_id, entry);
    }
    stored_length = stored->size();
    it = open.value.try_emplace(conversation_id).first;
    put_after_stored(it->second, std::move(*stored));
  } else {
    stored_length = it->second.messages.size();
  }
  auto& list = it->second.messages;
  list.insert(list.end(), std::make_move_iterator(messages.begin()),
              std::make_move_iterator(messages.end()));
  if (auto saved = save_new_messages(*state.store, conversation_id, list, stored_length); !saved)
    print_store_error(saved.error());
  return list.size();
}

std::uint64_t append_user_message(AppState& state, const std::string& conversation_id,
                                  std::string_view text) {
  (void)conversation_length(state, conversation_id);
  std::vector<Message> one;
  one.push_back(new_message("user", text));
  return append_messages(state, conversation_id, std::move(one));
}

void forget_conversation(AppState& state, const std::string& conversation_id) {
  {
    std::lock_guard lock(state.open_conversations.mu);
    state.open_conversations.value.erase(conversation_id);
  }
  std::lock_guard lock(state.open_change_sets.mu);
  std::erase_if(state.open_change_sets.value,
                [&](const auto& entry) { return entry.second.conversation_id == conversation_id; });
}

Result<ChangeSet> find_change_set(AppState& state, const std::string& change_set_id) {
  {
    std::lock_guard lock(state.open_change_sets.mu);
    auto& sets = state.open_change_sets.value;
    if (auto it = sets.find(change_set_id); it != sets.end()) return clone_change_set(it->second);
  }
  auto stored = get_change_set(*state.store, change_set_id);
  if (!stored) return make_err(std::move(stored.error()));
  if (!stored->has_value()) return make_err(std::string(kChangeSetGoneText));
  return std::move(**stored);
}

Result<ChangeSet> pending_change_set(AppState& state, const std::string& change_set_id) {
  auto found = find_change_set(state, change_set_id);
  if (!found) return found;
  if (found->state != SetState::pending) return make_err(std::string(kChangeSetHandledText));
  return found;
}

Result<ChangeSet> claim_pending_change_set(AppState& state, const std::string& change_set_id,
                                           const std::function<void(ChangeSet&)>& mark) {
  auto& open = state.open_change_sets;
  std::optional<ChangeSet> stored;
  std::optional<ChangeSet> claimed;
  while (!claimed) {
    {
      std::lock_guard lock(open.mu);
      auto it = open.value.find(change_set_id);
      if (it == open.value.end() && stored) {
        if (stored->state != SetState::pending) return make_err(std::string(kChangeSetHandledText));
        it = open.value.emplace(change_set_id, std::move(*stored)).first;
      }
      if (it != open.value.end()) {
        if (it->second.state != SetState::pending) return make_err(std::string(kChangeSetHandledText));
        mark(it->second);
        claimed = clone_change_set(it->second);
        break;
      }
    }
    // Not open: read the store without the lock, then decide under it again.
    auto read = get_change_set(*state.store, change_set_id);
    if (!read) return make_err(std::move(read.error()));
    if (!read->has_value()) return make_err(std::string(kChangeSetGoneText));
    stored = std::move(**read);
  }
  write_change_set(state, *claimed);
  return std::move(*claimed);
}

void record_change_set(AppState& state, ChangeSet& set) {
  {
    std::lock_guard lock(state.open_change_sets.mu);
    state.open_change_sets.value.insert_or_assign(set.id, clone_change_set(set));
  }
  write_change_set(state, set);
}

void open_change_set_if_absent(AppState& state, ChangeSet set) {
  std::string id = set.id;
  std::lock_guard lock(state.open_change_sets.mu);
  state.open_change_sets.value.try_emplace(std::move(id), std::move(set));
}

std::optional<std::string> attached_project(AppState& state) {
  const BridgeState shown = current_bridge_state(*state.bridge);
  if (!shown.is(BridgeState::Kind::attached)) return std::nullopt;
  return shown.project;
}

std::shared_ptr<FifoLock> turn_lock_for(AppState& state, const std::string& conversation_id) {
  std::lock_guard lock(state.turn_locks.mu);
  auto& entry = state.turn_locks.value[conversation_id];
  if (!entry) entry = std::make_shared<FifoLock>();
  return entry;
}

TurnCancelHandle install_cancel_handle(AppState& state, const std::string& conversation_id) {
  auto [sender, signal] = make_cancel_signal();
  std::lock_guard lock(state.cancel_handles.mu);
  TurnCancels& cancels = state.cancel_handles.value;
  const std::uint64_t turn = cancels.next_turn++;
  cancels.by_conversation[conversation_id].emplace(turn, std::move(sender));
  return {turn, std::move(signal)};
}

void remove_cancel_handle(AppState& state, const std::string& conversation_id, std::uint64_t turn) {
  std::lock_guard lock(state.cancel_handles.mu);
  auto& by_conversation = state.cancel_handles.value.by_conversation;
  auto it = by_conversation.find(conversation_id);
  if (it == by_conversation.end()) return;
  it->second.erase(turn);
  if (it->second.empty()) by_conversation.erase(it);
}

void cancel_turn(AppState& state, const std::string& conversation_id) {
  std::lock_guard lock(state.cancel_handles.mu);
  auto& by_conversation = state.cancel_handles.value.by_conversation;
  if (auto it = by_conversation.find(conversation_id); it != by_conversation.end())
    for (auto& [turn, sender] : it->second) sender.cancel();
}

}  // namespace zephlor
