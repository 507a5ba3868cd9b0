// The shared application state: built once at start-up, registered with the
// application handle and handed to every command that asks for it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bridge/bridge.hpp"
#include "changeset/change_set.hpp"
#include "changeset/message.hpp"
#include "lib/cancel.hpp"
#include "lib/fifo_lock.hpp"
#include "lib/settings.hpp"
#include "store/store.hpp"

namespace zephlor {

// A value behind its own mutex. Hold `mu` only to copy or replace `value`.
template <class T>
struct Guarded {
  mutable std::mutex mu;
  T value;
};

// One open conversation: its whole message list. `held` marks one whose stored messages
// could not be read; its list then holds only the messages added since, kept back from the
// store (writing them would replace the stored ones) until a read succeeds and they are
// put after the stored messages.
struct OpenConversation {
  std::vector<Message> messages;
  bool held = false;
};

// The cancel senders of every turn asked for and not yet finished (running or waiting for
// its conversation's turn lock), by conversation id and then by turn number.
struct TurnCancels {
  std::uint64_t next_turn = 0;
  std::unordered_map<std::string, std::map<std::uint64_t, CancelSender>> by_conversation;
};

struct AppState {
  // The AI access key, taken from the environment at start-up (it is kept out of every
  // child process's environment). Never changed once the state is registered.
  std::string access_key;
  std::shared_ptr<Bridge> bridge;
  std::shared_ptr<Guarded<Settings>> settings;
  std::shared_ptr<Store> store;
  // conversation id -> its messages
  Guarded<std::unordered_map<std::string, OpenConversation>> open_conversations;
  Guarded<TurnCancels> cancel_handles;
  // change-set id -> change set
  Guarded<std::unordered_map<std::string, ChangeSet>> open_change_sets;
  // conversation id -> the lock that runs its turns one after another
  Guarded<std::unordered_map<std::string, std::shared_ptr<FifoLock>>> turn_locks;
};

}  // namespace zephlor
