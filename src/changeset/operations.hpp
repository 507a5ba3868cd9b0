// Pure operations that turn bridge previews and apply results into change-set
// records, and records back into what the model is shown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "changeset/change_set.hpp"

namespace zephlor {

// One inverse change: the change tool to call and its arguments.
struct UndoStep {
  std::string tool;
  nlohmann::json arguments;

  bool operator==(const UndoStep&) const = default;
};

// A new pending set stamped with a creation time unique within this process.
ChangeSet create_change_set(std::string conversation_id, std::optional<std::string> project,
                            std::vector<Operation> operations);
// The id of the set created at `created_at`: "cs-" and the time.
std::string change_set_id(std::int64_t created_at);
// The creation time for a new set given the clock reading: never equal to or below
// one handed out before, so ids of one process never collide.
std::int64_t allocate_change_set_time(std::int64_t clock_ms);

Operation operation_from_preview(std::uint64_t index, nlohmann::json preview);
nlohmann::json queued_tool_result(const Operation& operation);
void apply_verification(Operation& operation, const nlohmann::json& result);
nlohmann::json apply_report(const ChangeSet& set);
nlohmann::json operation_outcome(const Operation& operation);
std::vector<nlohmann::json> failed_checks(const std::vector<nlohmann::json>& checks);
bool is_output_key(std::string_view key);
// Last operation first.
std::vector<UndoStep> undo_steps(const std::vector<Operation>& operations);

}  // namespace zephlor
