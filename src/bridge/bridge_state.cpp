/*
 * Builds the bridge's state values and turns them into JSON for display. The factories fill only
 * the fields of their own variant and leave the others at their defaults; memberwise equality
 * depends on this, since a leftover field would make two like states differ. For output, the kind
 * picks both the name and the members that follow it, and the text form is a dump of that same
 * object. Nothing is shared or locked here, as the functions work on their arguments alone.
 */
#include "bridge/bridge_state.hpp"

#include <utility>

namespace zephlor {

namespace {
// Keeps an absent text apart from an empty one: null against "".
nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}
}  // namespace

BridgeState BridgeState::starting() { return BridgeState{}; }

BridgeState BridgeState::detached(std::optional<std::string> reason) {
  BridgeState s;
  s.kind = Kind::detached;
  s.reason = std::move(reason);
  return s;
}

BridgeState BridgeState::attached(std::optional<std::string> version, std::optional<std::string> document,
                                  std::optional<std::string> project) {
  BridgeState s;
  s.kind = Kind::attached;
  s.version = std::move(version);
  s.document = std::move(document);
  s.project = std::move(project);
  return s;
}

BridgeState BridgeState::busy(std::string operation) {
  BridgeState s;
  s.kind = Kind::busy;
  s.operation = std::move(operation);
  return s;
}

BridgeState BridgeState::stuck(std::string operation, std::string hint) {
  BridgeState s;
  s.kind = Kind::stuck;
  s.operation = std::move(operation);
  s.hint = std::move(hint);
  return s;
}

BridgeState BridgeState::failed(std::string message) {
  BridgeState s;
  s.kind = Kind::failed;
  s.message = std::move(message);
  return s;
}

std::string_view bridge_state_name(BridgeState::Kind kind) {
  switch (kind) {
    case BridgeState::Kind::starting: return "starting";
    case BridgeState::Kind::detached: return "detached";
    case BridgeState::Kind::attached: return "attached";
    case BridgeState::Kind::busy: return "busy";
    case BridgeState::Kind::stuck: return "stuck";
    case BridgeState::Kind::failed: return "failed";
  }
  // Reached only by a value outside the enumerators; the switch handles the named ones.
  return "starting";
}

// A variant's members are present even when their text is absent: detached without a reason gives
// {"state":"detached","reason":null}. A new kind needs a case here and in bridge_state_name.
nlohmann::ordered_json bridge_state_json(const BridgeState& state) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["state"] = std::string(bridge_state_name(state.kind));
  switch (state.kind) {
    case BridgeState::Kind::starting: break;
    case BridgeState::Kind::detached: out["reason"] = optional_text(state.reason); break;
    case BridgeState::Kind::attached:
      out["version"] = optional_text(state.version);
      out["document"] = optional_text(state.document);
      out["project"] = optional_text(state.project);
      break;
    case BridgeState::Kind::busy: out["operation"] = state.operation; break;
    case BridgeState::Kind::stuck:
      out["operation"] = state.operation;
      out["hint"] = state.hint;
      break;
    case BridgeState::Kind::failed: out["message"] = state.message; break;
  }
  return out;
}

std::string bridge_state_text(const BridgeState& state) {
  // The -1 asks for a single line without indentation, and false leaves non-ASCII text as UTF-8.
  // With `replace`, invalid bytes become U+FFFD, where the default handler would throw.
  return bridge_state_json(state).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace zephlor
