// Change-set records: queued model changes of one turn and their states.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/result.hpp"

namespace zephlor {

enum class OpStatus { proposed, applying, verified, mismatch, unverifiable, failed, skipped, rejected };
enum class SetState { pending, applying, applied, rejected };

// One queued model change. JSON members are null when absent.
struct Operation {
  std::uint64_t index = 0;
  std::string summary;
  std::vector<std::string> warnings;
  bool reversible = true;
  nlohmann::json preview;
  OpStatus status = OpStatus::proposed;
  nlohmann::json checks;
  nlohmann::json feature;
  nlohmann::json undo;
  std::optional<std::string> error;
  nlohmann::json result;

  bool operator==(const Operation&) const = default;
};

// A batch of queued changes; `id` is "cs-" followed by `created_at`.
struct ChangeSet {
  std::string id;
  std::string conversation_id;
  std::optional<std::string> project;
  SetState state = SetState::pending;
  std::vector<Operation> operations;
  std::int64_t created_at = 0;
  std::uint64_t after_message = 0;

  bool operator==(const ChangeSet&) const = default;
};

// Written names ("proposed", "pending", ...).
std::string_view op_status_name(OpStatus status);
std::string_view set_state_name(SetState state);
// Exact lower-case names; anything else gives the unknown-variant text (no position).
Result<OpStatus> op_status_from_name(std::string_view name);
Result<SetState> set_state_from_name(std::string_view name);

// Compact text form in declaration order: stored body, event payload, IPC answer.
Result<std::string> change_set_to_json(const ChangeSet& set);
// Value form (sorted keys), embedded in the conversation history.
nlohmann::json change_set_to_value(const ChangeSet& set);
// Strict reader; errors end with " at line L column C".
Result<ChangeSet> change_set_from_json(std::string_view text);
ChangeSet clone_change_set(const ChangeSet& set);

// IPC answer bodies: the text form of one set, or "[...]" of several.
Result<std::string> change_set_response(ChangeSet set);
Result<std::string> change_sets_response(std::vector<ChangeSet> sets);

}  // namespace zephlor
