/*
 * Carries a chat message from the page's call to the last event of its turn. The command adapters
 * read the arguments and reject at the first bad one; after the image check, the turn runner
 * registers a cancel handle, waits for the conversation's turn lock, runs the agent over the
 * stored history and records what came out. The outcome of a turn travels over the event channel,
 * so the reply is null even for a failed turn. Stop and reset work on the shared state by
 * conversation id and do not take the turn lock here.
 */
#include "commands/chat_commands.hpp"

#include <utility>

#include "agent/agent_events.hpp"
#include "agent/agent_turn.hpp"
#include "changeset/operations.hpp"
#include "commands/args.hpp"
#include "commands/open_state.hpp"
#include "lib/ai_connection.hpp"
#include "lib/settings.hpp"

namespace zephlor {

namespace {

// The limit counts the whole string, prefix included: 8388608 bytes pass, 8388609 do not. The
// prefix must match in exact case, and nothing after it is looked at.
bool image_acceptable(const std::string& image) {
  return image.size() >= kImagePrefix.size() && image.size() <= kMaxImageBytes &&
         std::string_view(image).substr(0, kImagePrefix.size()) == kImagePrefix;
}

// Built under the settings mutex and returned by value, so the lock is not held while the agent
// runs and settings saved during a turn do not reach it.
AiSettings turn_ai_settings(AppState& state) {
  std::lock_guard lock(state.settings->mu);
  return builtin_ai_settings(state.settings->value.ai, state.access_key);
}

// Keeps what a successful turn produced and closes it with "change_set" and "done".
void keep_turn(AppState& state, const std::string& conversation_id, TurnOutcome outcome, Channel& on_event) {
  // Comes first because the set below needs the returned count for `after_message`.
  const std::uint64_t message_count = append_messages(state, conversation_id, std::move(outcome.messages));
  if (!outcome.changes.empty()) {
    std::vector<Operation> operations;
    operations.reserve(outcome.changes.size());
    for (std::size_t i = 0; i < outcome.changes.size(); ++i)
      operations.push_back(operation_from_preview(i, std::move(outcome.changes[i])));
    ChangeSet set = create_change_set(conversation_id, attached_project(state), std::move(operations));
    set.after_message = message_count;
    // Recorded before the event goes out, so a page that acts on the event at once finds the set
    // in the state. The move into the event empties `set` and has to stay last.
    record_change_set(state, set);
    send_event(on_event, ChangeSetEvent{std::move(set)});
  }
  send_event(on_event, DoneEvent{});
}

}  // namespace

// The count is tested before any image is read, and the first bad image decides; an empty list
// passes.
std::optional<std::string> check_images(const std::vector<std::string>& images) {
  if (images.size() > kMaxImagesPerMessage) return std::string(kTooManyImagesText);
  for (const auto& image : images)
    if (!image_acceptable(image)) return std::string(kBadImageText);
  return std::nullopt;
}

void run_chat_turn(AppState& state, const std::string& conversation_id, std::string text,
                   std::vector<std::string> images, bool concise, Channel& on_event) {
  // Registered before the wait for the lock and the history, so that a 停止 pressed
  // meanwhile stops this turn too.
  const TurnCancelHandle cancel = install_cancel_handle(state, conversation_id);
  // Declared before the guard, so it is destroyed after it: the lock object outlives its own
  // release.
  const std::shared_ptr<FifoLock> turn_lock = turn_lock_for(state, conversation_id);
  FifoLock::Guard holding = turn_lock->lock();

  // Starts out as cancelled, so a turn stopped while it waited for the lock skips the agent and
  // ends on the same path as one stopped midway.
  Result<TurnOutcome> outcome = Err{std::string(kTurnCancelled)};
  if (!cancel.signal.is_cancelled()) {
    // Read under the turn lock, so it includes the messages the turn before this one appended.
    std::vector<Message> history = conversation_history(state, conversation_id);
    outcome = run_agent_turn(turn_ai_settings(state), std::move(history), std::move(text), std::move(images),
                             concise, on_event, *state.bridge, cancel.signal);
  }
  // Waiting turns of one conversation each install a handle, so the removal names the turn it
  // belongs to.
  remove_cancel_handle(state, conversation_id, cancel.turn);

  if (outcome) {
    keep_turn(state, conversation_id, std::move(*outcome), on_event);
  } else if (outcome.error() == kTurnCancelled) {
    send_event(on_event, DoneEvent{});
  } else {
    send_event(on_event, ErrorEvent{std::move(outcome.error())});
  }
}

CommandReply chat_send(AppState& state, const std::string& conversation_id, std::string text,
                       std::vector<std::string> images, bool concise, Channel& on_event) {
  // A refused image list is answered in the reply alone: no handle is installed and no event is
  // sent.
  if (auto refusal = check_images(images)) return reject_text(*refusal);
  run_chat_turn(state, conversation_id, std::move(text), std::move(images), concise, on_event);
  return json_null();
}

CommandReply chat_cancel(AppState& state, const std::string& conversation_id) {
  cancel_turn(state, conversation_id);
  return json_null();
}

CommandReply chat_reset(AppState& state, const std::string& conversation_id) {
  forget_conversation(state, conversation_id);
  return json_null();
}

namespace {

CommandReply chat_send_command(CommandArgs& args) {
  auto state = args.state();
  if (!state) return reject_text(state.error());
  auto conversation_id = args.string("conversationId");
  if (!conversation_id) return reject_text(conversation_id.error());
  auto text = args.string("text");
  if (!text) return reject_text(text.error());
  auto images = args.optional_strings("images");
  if (!images) return reject_text(images.error());
  auto concise = args.optional_boolean("concise");
  if (!concise) return reject_text(concise.error());
  auto channel = args.channel("onEvent");
  if (!channel) return reject_text(channel.error());
  return chat_send(**state, *conversation_id, std::move(*text), std::move(images->value_or(std::vector<std::string>{})),
                   concise->value_or(false), **channel);
}

// A command whose only argument after the state is `conversationId`.
template <CommandReply (*Body)(AppState&, const std::string&)>
CommandReply conversation_command(CommandArgs& args) {
  auto state = args.state();
  if (!state) return reject_text(state.error());
  auto conversation_id = args.string("conversationId");
  if (!conversation_id) return reject_text(conversation_id.error());
  return Body(**state, *conversation_id);
}

}  // namespace

// chat_send holds a pool thread until its turn ends. The other two are sync and need no async
// slot, so a stop gets through even when every slot is taken by running turns.
void register_chat_commands(Dispatcher& dispatcher) {
  dispatcher.add("chat_send", RunMode::async, chat_send_command);
  dispatcher.add("chat_cancel", RunMode::sync, conversation_command<chat_cancel>);
  dispatcher.add("chat_reset", RunMode::sync, conversation_command<chat_reset>);
}

}  // namespace zephlor
