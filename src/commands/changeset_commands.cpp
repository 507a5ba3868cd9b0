/*
 * Carries a change set from the user's decision to its recorded outcome. Apply and reject first
 * claim the pending set, so only one of them can act on it; apply then writes the operations in
 * order and reports progress over the channel. Verify checks written operations again, and undo
 * previews the inverse steps into a new pending set that needs its own confirmation. Apply, reject
 * and undo also leave a note in the conversation, which is how the model learns what became of its
 * proposal.
 */
#include "commands/changeset_commands.hpp"

#include <utility>
#include <vector>

#include "agent/agent_events.hpp"
#include "bridge/bridge.hpp"
#include "bridge/bridge_operations.hpp"
#include "changeset/operations.hpp"
#include "commands/args.hpp"
#include "commands/chat_commands.hpp"
#include "commands/open_state.hpp"
#include "store/store.hpp"

namespace zephlor {

namespace {

using Json = nlohmann::json;

// The statuses that follow a successful write; they differ only in what the check found.
bool was_applied(OpStatus status) {
  return status == OpStatus::verified || status == OpStatus::mismatch || status == OpStatus::unverifiable;
}

CommandReply set_reply(ChangeSet set) {
  auto text = change_set_response(std::move(set));
  if (!text) return reject_text(text.error());
  return JsonText{std::move(*text)};
}

// The event owns the set it carries and the caller goes on changing its own, so a clone is sent.
void send_set(Channel& on_event, const ChangeSet& set) { send_event(on_event, ChangeSetEvent{clone_change_set(set)}); }

// Writes one proposed operation and records the outcome on it. False when it failed.
bool apply_operation(Bridge& bridge, Operation& operation) {
  auto answer = apply_change(bridge, operation.preview);
  if (!answer) {
    // Feature, undo and result are left untouched on failure, and the failed status keeps the
    // operation out of later verifying and undoing.
    operation.status = OpStatus::failed;
    operation.error = apply_error_text(answer.error());
    return false;
  }
  const Json& result = *answer;
  // The answer to an apply is read for the same `status` and `checks` members as the answer to a
  // later verify.
  apply_verification(operation, result);
  // `result` is const, and the const `operator[]` of nlohmann requires the key to exist, so
  // `contains` has to come first.
  operation.feature = result.is_object() && result.contains("feature") ? result["feature"] : Json(nullptr);
  operation.undo = result.is_object() && result.contains("undo") ? result["undo"] : Json(nullptr);
  // The whole answer is kept: a later verify sends it back to the bridge, and the report takes its
  // outputs from it.
  operation.result = result;
  return true;
}

// The value at /target/selector of a preview, if there is one.
std::optional<Json> highlight_selector(const Json& preview) {
  // Each level is tested before the next is entered; a selector that is present but null still
  // counts as found.
  if (!preview.is_object()) return std::nullopt;
  auto target = preview.find("target");
  if (target == preview.end() || !target->is_object()) return std::nullopt;
  auto selector = target->find("selector");
  if (selector == target->end()) return std::nullopt;
  return *selector;
}

// The common answer for an unknown set, an index past the end and a preview without a selector,
// with a code beside the text.
CommandReply no_target() {
  return Err{json_text(Json{{"code", "no_target"}, {"message", std::string(kNoTargetText)}})};
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace

// The report covers the whole set, so the model also sees the operations that failed or were
// skipped.
std::string applied_note(const ChangeSet& set) {
  return "[Zephlor] The user confirmed change set " + set.id + " and it was applied. Outcome: " +
         json_text(apply_report(set)).text +
         ". Tell the user briefly what was written and verified, and point out anything that failed, was "
         "skipped or did not verify, with what to do about it.";
}

std::string rejected_note(std::string_view change_set_id) {
  return "[Zephlor] The user rejected change set " + std::string(change_set_id) + "; nothing was written to FLOEFD.";
}

std::string undo_note(std::string_view undone_id, std::string_view new_id, std::size_t operations) {
  return "[Zephlor] The user asked to undo change set " + std::string(undone_id) + ". Undo change set " +
         std::string(new_id) + " with " + std::to_string(operations) +
         " operation(s) is waiting for their review.";
}

// Message and hint become one text: "No model." with the hint "Open one." is kept as "No model.
// Open one."
std::string apply_error_text(const BridgeError& error) {
  return error.hint ? error.message + " " + *error.hint : error.message;
}

CommandReply changeset_apply(AppState& state, const std::string& change_set_id, bool concise, Channel& on_event) {
  // Checked and marked in one step, so a second apply (or a reject) of the same set is refused.
  auto claimed = claim_pending_change_set(state, change_set_id, [](ChangeSet& set) { set.state = SetState::applying; });
  if (!claimed) return reject_text(claimed.error());
  ChangeSet working = std::move(*claimed);
  // Sent before the first write, so the page shows the set as applying even if that write takes
  // long.
  send_set(on_event, working);

  bool aborted = false;
  for (Operation& operation : working.operations) {
    // Operations in any other status keep it and are not sent to the bridge.
    if (operation.status != OpStatus::proposed) continue;
    // The first failure stops the writing but takes nothing back: if the second of three fails,
    // the first keeps its outcome, the second is failed and the third is skipped.
    if (aborted) {
      operation.status = OpStatus::skipped;
      continue;
    }
    operation.status = OpStatus::applying;
    // Sent before and after each write, so the page can follow which operation is running.
    send_set(on_event, working);
    aborted = !apply_operation(*state.bridge, operation);
    send_set(on_event, working);
  }

  // The set counts as applied even when operations failed or were skipped; their own statuses hold
  // the detail, and verify accepts only this state.
  working.state = SetState::applied;
  send_set(on_event, working);
  // Recorded ahead of the chat turn, so the outcome doesn't depend on how the turn goes.
  record_change_set(state, working);

  // The note opens a new turn in the set's conversation, and its events use the same channel as
  // the progress above.
  run_chat_turn(state, working.conversation_id, applied_note(working), {}, concise, on_event);
  return json_null();
}

CommandReply changeset_reject(AppState& state, const std::string& change_set_id) {
  auto rejected = claim_pending_change_set(state, change_set_id, [](ChangeSet& set) {
    set.state = SetState::rejected;
    for (Operation& operation : set.operations)
      if (operation.status == OpStatus::proposed) operation.status = OpStatus::rejected;
  });
  if (!rejected) return reject_text(rejected.error());
  // The note is only appended; unlike an apply, a rejection starts no chat turn here.
  append_user_message(state, rejected->conversation_id, rejected_note(rejected->id));
  return set_reply(std::move(*rejected));
}

CommandReply changeset_verify(AppState& state, const std::string& change_set_id) {
  auto found = find_change_set(state, change_set_id);
  if (!found) return reject_text(found.error());
  ChangeSet set = std::move(*found);
  if (set.state != SetState::applied) return reject_text(kVerifyNeedsAppliedText);
  for (Operation& operation : set.operations) {
    // Failed and skipped operations have no result that the bridge could compare with the model.
    if (!was_applied(operation.status)) continue;
    auto answer = verify_change(*state.bridge, operation.preview, operation.result);
    if (answer) {
      apply_verification(operation, *answer);
      // Clears the text an earlier failed verification may have left, which would otherwise stay
      // beside the new status.
      operation.error.reset();
    } else {
      // A failed call says nothing about the change itself. This status still counts as written,
      // so the operation can be verified again or undone.
      operation.status = OpStatus::unverifiable;
      operation.error = answer.error().message;
    }
  }
  record_change_set(state, set);
  return set_reply(std::move(set));
}

CommandReply changeset_undo(AppState& state, const std::string& change_set_id) {
  auto found = find_change_set(state, change_set_id);
  if (!found) return reject_text(found.error());
  const std::vector<UndoStep> steps = undo_steps(found->operations);
  // A set that was never applied ends here too, since its operations have no applied status.
  if (steps.empty()) return reject_text(kNothingToUndoText);

  std::vector<Operation> operations;
  std::vector<std::string> failures;
  for (const UndoStep& step : steps) {
    // Only a preview is asked for, so nothing is written until the user applies the new set.
    auto preview = preview_change(*state.bridge, step.tool, step.arguments);
    if (preview) {
      // The index is the count of previews that worked, which leaves no gaps: if the second of
      // three steps fails, the other two get 0 and 1.
      operations.push_back(operation_from_preview(operations.size(), std::move(*preview)));
    } else {
      failures.push_back(preview.error().message);
    }
  }
  // Undo is refused only when no step could be previewed; otherwise it goes on with those that
  // could.
  if (operations.empty()) return reject_text(std::string(kUndoImpossiblePrefix) + joined(failures, "；"));
  // A failed step has no operation to carry its warning, so the first one carries them all; the
  // check above ensures there is a first.
  for (const std::string& failure : failures)
    operations.front().warnings.push_back(std::string(kUndoStepFailedPrefix) + failure);

  // Refers into `found`, which is not moved from and lives to the end of the function.
  const std::string& conversation_id = found->conversation_id;
  ChangeSet undo = create_change_set(conversation_id, attached_project(state), std::move(operations));
  // Stored before the note is written, so the note names the id the store gave the set;
  // placed after the note, then moved if other messages came in between.
  undo.after_message = conversation_length(state, conversation_id) + 1;
  record_change_set(state, undo);
  append_user_message(state, conversation_id, undo_note(found->id, undo.id, undo.operations.size()));
  // With 10 messages before the note, the set is placed at 11; if another message slipped in and
  // the length is now 12, it is moved to 12 and recorded again.
  if (const std::uint64_t placed = conversation_length(state, conversation_id); placed != undo.after_message) {
    undo.after_message = placed;
    record_change_set(state, undo);
  }
  return set_reply(std::move(undo));
}

CommandReply changeset_highlight(AppState& state, const std::string& change_set_id, std::uint64_t index) {
  auto found = find_change_set(state, change_set_id);
  // The index counts from 0 as in the records, not from 1 as in the numbers shown to the model.
  // The set is tested before its operations are read.
  if (!found || index >= found->operations.size()) return no_target();
  auto selector = highlight_selector(found->operations[index].preview);
  if (!selector) return no_target();
  Bridge& bridge = *state.bridge;
  auto answer = call_bridge_tool(bridge, "highlight_geometry", Json{{"selector", std::move(*selector)}},
                                 bridge.timeouts.tool_long);
  if (!answer) return Err{json_text(bridge_error_json(answer.error()))};
  return json_text(*answer);
}

CommandReply changeset_list(AppState& state) {
  auto listed = list_change_sets(*state.store, std::nullopt);
  if (!listed) return reject_text(listed.error());
  std::vector<ChangeSet> sets = std::move(*listed);
  {
    // An open set replaces the stored one of the same id, as a clone because the map keeps its
    // own. Open sets that the store didn't list are not added. The lock is released before the
    // text is built.
    std::lock_guard lock(state.open_change_sets.mu);
    for (ChangeSet& set : sets) {
      auto open = state.open_change_sets.value.find(set.id);
      if (open != state.open_change_sets.value.end()) set = clone_change_set(open->second);
    }
  }
  auto text = change_sets_response(std::move(sets));
  if (!text) return reject_text(text.error());
  return JsonText{std::move(*text)};
}

namespace {

// A command whose only argument after the state is `changeSetId`.
template <CommandReply (*Body)(AppState&, const std::string&)>
CommandReply change_set_command(CommandArgs& args) {
  // The body is a template argument, so reject, verify and undo share this reading and its order
  // of errors.
  auto state = args.state();
  if (!state) return reject_text(state.error());
  auto id = args.string("changeSetId");
  if (!id) return reject_text(id.error());
  return Body(**state, *id);
}

CommandReply apply_command(CommandArgs& args) {
  auto state = args.state();
  if (!state) return reject_text(state.error());
  auto id = args.string("changeSetId");
  if (!id) return reject_text(id.error());
  // Absent and null both become false below, while another type is refused before anything is
  // written.
  auto concise = args.optional_boolean("concise");
  if (!concise) return reject_text(concise.error());
  // The channel is required and is resolved before the set is claimed, so a bad one leaves the set
  // pending.
  auto channel = args.channel("onEvent");
  if (!channel) return reject_text(channel.error());
  return changeset_apply(**state, *id, concise->value_or(false), **channel);
}

CommandReply highlight_command(CommandArgs& args) {
  auto state = args.state();
  if (!state) return reject_text(state.error());
  auto id = args.string("changeSetId");
  if (!id) return reject_text(id.error());
  auto index = args.index("index");
  if (!index) return reject_text(index.error());
  return changeset_highlight(**state, *id, *index);
}

CommandReply list_command(CommandArgs& args) {
  auto state = args.state();
  if (!state) return reject_text(state.error());
  return changeset_list(**state);
}

}  // namespace

void register_changeset_commands(Dispatcher& dispatcher) {
  // Commands that call the bridge run async; reject and list work without it and run sync.
  dispatcher.add("changeset_apply", RunMode::async, apply_command);
  dispatcher.add("changeset_reject", RunMode::sync, change_set_command<changeset_reject>);
  dispatcher.add("changeset_verify", RunMode::async, change_set_command<changeset_verify>);
  dispatcher.add("changeset_undo", RunMode::async, change_set_command<changeset_undo>);
  dispatcher.add("changeset_highlight", RunMode::async, highlight_command);
  dispatcher.add("changeset_list", RunMode::sync, list_command);
}

}  // namespace zephlor
