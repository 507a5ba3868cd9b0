#include "changeset/change_set.hpp"

#include <array>

#include "changeset/json_text.hpp"

namespace zephlor {

namespace {

using json = nlohmann::json;
using changeset_detail::append_string;
using changeset_detail::append_value;

constexpr std::array<std::string_view, 8> op_status_names = {
    "proposed", "applying", "verified", "mismatch", "unverifiable", "failed", "skipped", "rejected"};
constexpr std::array<std::string_view, 4> set_state_names = {"pending", "applying", "applied",
                                                             "rejected"};

template <std::size_t N>
std::string unknown_variant(std::string_view name, const std::array<std::string_view, N>& names) {
  std::string text = "unknown variant `" + std::string(name) + "`, expected one of ";
  for (std::size_t i = 0; i < N; ++i) {
    if (i) text += ", ";
    text += "`" + std::string(names[i]) + "`";
  }
  return text;
}

void append_operation(std::string& out, const Operation& op) {
  out += "{\"index\":";
  out += std::to_string(op.index);
  out += ",\"summary\":";
  append_string(out, op.summary);
  out += ",\"warnings\":[";
  for (std::size_t i = 0; i < op.warnings.size(); ++i) {
    if (i) out.push_back(',');
    append_string(out, op.warnings[i]);
  }
  out += "],\"reversible\":";
  out += op.reversible ? "true" : "false";
  out += ",\"preview\":";
  append_value(out, op.preview);
  out += ",\"status\":\"";
  out += op_status_name(op.status);
  out.push_back('"');
  if (!op.checks.is_null()) {
    out += ",\"checks\":";
    append_value(out, op.checks);
  }
  if (!op.feature.is_null()) {
    out += ",\"feature\":";
    append_value(out, op.feature);
  }
  if (!op.undo.is_null()) {
    out += ",\"undo\":";
    append_value(out, op.undo);
  }
  if (op.error) {
    out += ",\"error\":";
    append_string(out, *op.error);
  }
  if (!op.result.is_null()) {
    out += ",\"result\":";
    append_value(out, op.result);
  }
  out.push_back('}');
}

void append_change_set(std::string& out, const ChangeSet& set) {
  out += "{\"id\":";
  append_string(out, set.id);
  out += ",\"conversation_id\":";
  append_string(out, set.conversation_id);
  out += ",\"project\":";
  if (set.project) {
    append_string(out, *set.project);
  } else {
    out += "null";
  }
  out += ",\"state\":\"";
  out += set_state_name(set.state);
  out += "\",\"operations\":[";
  for (std::size_t i = 0; i < set.operations.size(); ++i) {
    if (i) out.push_back(',');
    append_operation(out, set.operations[i]);
  }
  out += "],\"created_at\":";
  out += std::to_string(set.created_at);
  out += ",\"after_message\":";
  out += std::to_string(set.after_message);
  out.push_back('}');
}

json operation_to_value(const Operation& op) {
  json out = json::object();
  out["index"] = op.index;
  out["summary"] = op.summary;
  out["warnings"] = op.warnings;
  out["reversible"] = op.reversible;
  out["preview"] = op.preview;
  out["status"] = std::string(op_status_name(op.status));
  if (!op.checks.is_null()) out["checks"] = op.checks;
  if (!op.feature.is_null()) out["feature"] = op.feature;
  if (!op.undo.is_null()) out["undo"] = op.undo;
  if (op.error) out["error"] = *op.error;
  if (!op.result.is_null()) out["result"] = op.result;
  return out;
}

}  // namespace

std::string_view op_status_name(OpStatus status) {
  return op_status_names[static_cast<std::size_t>(status)];
}

std::string_view set_state_name(SetState state) {
  return set_state_names[static_cast<std::size_t>(state)];
}

Result<OpStatus> op_status_from_name(std::string_view name) {
  for (std::size_t i = 0; i < op_status_names.size(); ++i) {
    if (op_status_names[i] == name) return static_cast<OpStatus>(i);
  }
  return make_err(unknown_variant(name, op_status_names));
}

Result<SetState> set_state_from_name(std::string_view name) {
  for (std::size_t i = 0; i < set_state_names.size(); ++i) {
    if (set_state_names[i] == name) return static_cast<SetState>(i);
  }
  return make_err(unknown_variant(name, set_state_names));
}

Result<std::string> change_set_to_json(const ChangeSet& set) {
  std::string out;
  append_change_set(out, set);
  return out;
}

json change_set_to_value(const ChangeSet& set) {
  json operations = json::array();
  for (const Operation& op : set.operations) operations.push_back(operation_to_value(op));
  json out = json::object();
  out["id"] = set.id;
  out["conversation_id"] = set.conversation_id;
  out["project"] = set.project ? json(*set.project) : json(nullptr);
  out["state"] = std::string(set_state_name(set.state));
  out["operations"] = std::move(operations);
  out["created_at"] = set.created_at;
  out["after_message"] = set.after_message;
  return out;
}

ChangeSet clone_change_set(const ChangeSet& set) { return set; }

Result<std::string> change_set_response(ChangeSet set) { return change_set_to_json(set); }

Result<std::string> change_sets_response(std::vector<ChangeSet> sets) {
  std::string out = "[";
  for (std::size_t i = 0; i < sets.size(); ++i) {
    if (i) out.push_back(',');
    auto body = change_set_to_json(sets[i]);
    if (!body) return Err{std::move(body).error()};
    out += *body;
  }
  out.push_back(']');
  sets.clear();
  return out;
}

// Interim reader until the strict record reader lands.
Result<ChangeSet> change_set_from_json(std::string_view text) {
  json v = json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return make_err("expected value at line 1 column 0");
  try {
    ChangeSet set;
    set.id = v.at("id").get<std::string>();
    set.conversation_id = v.at("conversation_id").get<std::string>();
    if (v.contains("project") && v["project"].is_string()) set.project = v["project"].get<std::string>();
    auto state = set_state_from_name(v.at("state").get<std::string>());
    if (!state) return make_err(state.error());
    set.state = *state;
    set.created_at = v.value("created_at", std::int64_t{0});
    set.after_message = v.value("after_message", std::uint64_t{0});
    for (const json& o : v.at("operations")) {
      Operation op;
      op.index = o.at("index").get<std::uint64_t>();
      op.summary = o.at("summary").get<std::string>();
      op.warnings = o.at("warnings").get<std::vector<std::string>>();
      op.reversible = o.at("reversible").get<bool>();
      op.preview = o.at("preview");
      auto status = op_status_from_name(o.at("status").get<std::string>());
      if (!status) return make_err(status.error());
      op.status = *status;
      op.checks = o.value("checks", json());
      op.feature = o.value("feature", json());
      op.undo = o.value("undo", json());
      op.result = o.value("result", json());
      if (o.contains("error") && o["error"].is_string()) op.error = o["error"].get<std::string>();
      set.operations.push_back(std::move(op));
    }
    return set;
  } catch (const std::exception& e) {
    return make_err(std::string(e.what()) + " at line 1 column 0");
  }
}

}  // namespace zephlor
