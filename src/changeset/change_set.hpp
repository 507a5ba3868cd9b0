// Change-set records: queued model changes of one turn and their states.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/json.hpp"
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

constexpr auto json_enum(json::Tag<OpStatus>) {
  return json::enumeration(
      "OpStatus", json::name(OpStatus::proposed, "proposed"),
      json::name(OpStatus::applying, "applying"), json::name(OpStatus::verified, "verified"),
      json::name(OpStatus::mismatch, "mismatch"),
      json::name(OpStatus::unverifiable, "unverifiable"), json::name(OpStatus::failed, "failed"),
      json::name(OpStatus::skipped, "skipped"), json::name(OpStatus::rejected, "rejected"));
}

constexpr auto json_enum(json::Tag<SetState>) {
  return json::enumeration("SetState", json::name(SetState::pending, "pending"),
                           json::name(SetState::applying, "applying"),
                           json::name(SetState::applied, "applied"),
                           json::name(SetState::rejected, "rejected"));
}

namespace change_set_detail {
constexpr bool is_null(const nlohmann::json& v) { return v.is_null(); }
}  // namespace change_set_detail

constexpr auto json_record(json::Tag<Operation>) {
  using change_set_detail::is_null;
  return json::record<Operation>(
      "Operation", json::field("index", &Operation::index),
      json::field("summary", &Operation::summary), json::field("warnings", &Operation::warnings),
      json::field("reversible", &Operation::reversible), json::field("preview", &Operation::preview),
      json::field("status", &Operation::status),
      json::field("checks", &Operation::checks).defaulted().skip_if(is_null),
      json::field("feature", &Operation::feature).defaulted().skip_if(is_null),
      json::field("undo", &Operation::undo).defaulted().skip_if(is_null),
      json::field("error", &Operation::error),
      json::field("result", &Operation::result).defaulted().skip_if(is_null));
}

// The reader's member list; the writer is below, since `project` is written as null.
constexpr auto json_record(json::Tag<ChangeSet>) {
  return json::record<ChangeSet>(
      "ChangeSet", json::field("id", &ChangeSet::id),
      json::field("conversation_id", &ChangeSet::conversation_id),
      json::field("project", &ChangeSet::project), json::field("state", &ChangeSet::state),
      json::field("operations", &ChangeSet::operations),
      json::field("created_at", &ChangeSet::created_at).defaulted(),
      json::field("after_message", &ChangeSet::after_message).defaulted());
}

// Written names ("proposed", "pending", ...).
std::string_view op_status_name(OpStatus status);
std::string_view set_state_name(SetState state);
// Exact lower-case names; anything else gives the unknown-variant text (no position).
Result<OpStatus> op_status_from_name(std::string_view name);
Result<SetState> set_state_from_name(std::string_view name);

// Compact text form in declaration order: stored body, event payload, IPC answer. Fails for
// a set nested deeper than the reader takes, which could not be read back.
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

namespace zephlor::json {

template <>
struct Codec<ChangeSet> {
  static constexpr bool custom = true;

  template <class W>
  static void write(W& w, const ChangeSet& set) {
    w.begin_object();
    w.key("id");
    w.string(set.id);
    w.key("conversation_id");
    w.string(set.conversation_id);
    w.key("project");
    if (set.project) {
      w.string(*set.project);
    } else {
      w.null_value();
    }
    w.key("state");
    json::write(w, set.state);
    w.key("operations");
    json::write(w, set.operations);
    w.key("created_at");
    w.integer(set.created_at);
    w.key("after_message");
    w.unsigned_integer(set.after_message);
    w.end_object();
  }
  static void read(TextReader& r, ChangeSet& out) { read_record(r, out); }
  static void read(const nlohmann::json& v, ChangeSet& out) { read_record(v, out); }
};

}  // namespace zephlor::json
