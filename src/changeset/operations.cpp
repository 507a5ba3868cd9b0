/*
 * Turns bridge previews into proposed operations, groups them in a pending set, writes the
 * bridge's verification answers back onto them and renders the outcome as JSON for the model. An
 * operation starts in `operation_from_preview`, gets its status and checks from
 * `apply_verification`, and is then read by `operation_outcome` for the report and by `undo_steps`
 * for the inverse changes. The only shared state is the atomic creation time that set ids are
 * built from; the rest works on its arguments alone.
 */
#include "changeset/operations.hpp"
#include "lib/json_members.hpp"

#include <array>
#include <atomic>
#include <chrono>

namespace zephlor {

namespace {

using Json = nlohmann::json;
using json::member;

std::int64_t clock_millis() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before 1970 reads as 0, which stays above the -1 that stands for none yet.
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// The newest creation time handed out by this process (-1: none yet).
std::atomic<std::int64_t> last_change_set_time{-1};

// Records count operations from 0 and the model sees them from 1, so index 0 is shown as operation
// 1.
Json number_for_model(std::uint64_t index) { return Json(index + 1); }

}  // namespace

std::int64_t allocate_change_set_time(std::int64_t clock_ms) {
  std::int64_t last = last_change_set_time.load();
  std::int64_t next = 0;
  // A failed exchange loads the value another thread stored into `last`, so the next round works
  // from that one and two threads can't leave with the same time.
  do {
    // With `last` at 1000, a reading of 1000 or 990 gives 1001, while 1500 is used as it is.
    next = clock_ms > last ? clock_ms : last + 1;
  } while (!last_change_set_time.compare_exchange_weak(last, next));
  return next;
}

std::string change_set_id(std::int64_t created_at) { return "cs-" + std::to_string(created_at); }

ChangeSet create_change_set(std::string conversation_id, std::optional<std::string> project,
                            std::vector<Operation> operations) {
  const std::int64_t now = allocate_change_set_time(clock_millis());
  ChangeSet set;
  set.id = change_set_id(now);
  set.conversation_id = std::move(conversation_id);
  set.project = std::move(project);
  set.state = SetState::pending;
  set.operations = std::move(operations);
  set.created_at = now;
  set.after_message = 0;
  return set;
}

// Members that are absent or of the wrong type don't fail the operation: the summary becomes
// "Change", non-text warnings are dropped and the change counts as reversible.
Operation operation_from_preview(std::uint64_t index, Json preview) {
  Operation op;
  op.index = index;
  const Json* summary = member(preview, "summary");
  op.summary = summary && summary->is_string() ? summary->get<std::string>() : "Change";
  if (const Json* warnings = member(preview, "warnings"); warnings && warnings->is_array()) {
    for (const Json& w : *warnings) {
      if (w.is_string()) op.warnings.push_back(w.get<std::string>());
    }
  }
  const Json* reversible = member(preview, "reversible");
  op.reversible = reversible && reversible->is_boolean() ? reversible->get<bool>() : true;
  // Moved only now, because `summary`, `warnings` and `reversible` point into the preview.
  op.preview = std::move(preview);
  op.status = OpStatus::proposed;
  return op;
}

Json queued_tool_result(const Operation& operation) {
  Json out = Json::object();
  out["note"] =
      "Not written yet. The user will see a change set with every queued operation after your "
      "reply and decide whether to apply it.";
  out["operation"] = number_for_model(operation.index);
  out["queued"] = true;
  out["reversible"] = operation.reversible;
  out["summary"] = operation.summary;
  out["warnings"] = operation.warnings;
  return out;
}

void apply_verification(Operation& operation, const Json& result) {
  const Json* status = member(result, "status");
  if (status && *status == "verified") {
    operation.status = OpStatus::verified;
  } else if (status && *status == "mismatch") {
    operation.status = OpStatus::mismatch;
  } else {
    // A missing status and any other value land here too, so an unknown answer is never taken as
    // verified.
    operation.status = OpStatus::unverifiable;
  }
  const Json* checks = member(result, "checks");
  operation.checks = checks ? *checks : Json(nullptr);
}

std::vector<Json> failed_checks(const std::vector<Json>& checks) {
  std::vector<Json> failed;
  for (const Json& check : checks) {
    const Json* ok = member(check, "ok");
    // Only a boolean true passes; a check without `ok`, or with the text "true", is reported as
    // not ok.
    if (ok && ok->is_boolean() && ok->get<bool>()) continue;
    failed.push_back(check);
  }
  return failed;
}

// Status, checks and feature have fields of their own in the outcome, so they are not repeated
// among the outputs.
bool is_output_key(std::string_view key) {
  static constexpr std::array<std::string_view, 6> hidden = {
      "undo", "status", "checks", "feature", "slot_uuids", "attribute_uuids"};
  for (std::string_view h : hidden) {
    if (key == h) return false;
  }
  return true;
}

Json operation_outcome(const Operation& operation) {
  Json out = Json::object();
  Json not_ok = Json::array();
  if (operation.checks.is_array()) {
    const std::vector<Json> checks(operation.checks.begin(), operation.checks.end());
    for (Json& c : failed_checks(checks)) not_ok.push_back(std::move(c));
  }
  out["checks_not_ok"] = std::move(not_ok);
  out["error"] = operation.error ? Json(*operation.error) : Json(nullptr);
  out["feature"] = operation.feature;
  out["operation"] = number_for_model(operation.index);
  if (operation.result.is_object()) {
    Json outputs = Json::object();
    for (const auto& [key, value] : operation.result.items()) {
      if (is_output_key(key)) outputs[key] = value;
    }
    // When every key is held back, `outputs` is left out rather than sent as an empty object.
    if (!outputs.empty()) out["outputs"] = std::move(outputs);
  }
  out["status"] = std::string(op_status_name(operation.status));
  out["summary"] = operation.summary;
  return out;
}

Json apply_report(const ChangeSet& set) {
  Json operations = Json::array();
  for (const Operation& op : set.operations) operations.push_back(operation_outcome(op));
  Json out = Json::object();
  out["change_set"] = set.id;
  out["operations"] = std::move(operations);
  return out;
}

std::vector<UndoStep> undo_steps(const std::vector<Operation>& operations) {
  std::vector<UndoStep> steps;
  // Walked backwards, so a change that builds on an earlier one is undone before it.
  for (auto it = operations.rbegin(); it != operations.rend(); ++it) {
    // These three mean that the write went through, whatever the check found; failed, skipped and
    // proposed operations have nothing to take back.
    const bool applied = it->status == OpStatus::verified || it->status == OpStatus::mismatch ||
                         it->status == OpStatus::unverifiable;
    if (!applied) continue;
    const Json* tool = member(it->undo, "tool");
    // Without a tool name there is nothing to call, so the operation yields no step.
    if (!tool || !tool->is_string()) continue;
    const Json* arguments = member(it->undo, "arguments");
    steps.push_back(UndoStep{tool->get<std::string>(), arguments ? *arguments : Json(nullptr)});
  }
  return steps;
}

}  // namespace zephlor
