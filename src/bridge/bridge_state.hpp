// The bridge state shown in the status bar: what is known of the bridge process and the
// FLOEFD session (starting, detached, attached, failed), or an overlay over it while a
// tracked call runs (busy) or after one timed out (stuck).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zephlor {

struct BridgeState {
  enum class Kind { starting, detached, attached, busy, stuck, failed };

  Kind kind = Kind::starting;
  std::optional<std::string> reason;    // detached
  std::optional<std::string> version;   // attached
  std::optional<std::string> document;  // attached
  std::optional<std::string> project;   // attached
  std::string operation;                // busy, stuck
  std::string hint;                     // stuck
  std::string message;                  // failed

  static BridgeState starting();
  static BridgeState detached(std::optional<std::string> reason);
  static BridgeState attached(std::optional<std::string> version, std::optional<std::string> document,
                              std::optional<std::string> project);
  static BridgeState busy(std::string operation);
  static BridgeState stuck(std::string operation, std::string hint);
  static BridgeState failed(std::string message);

  bool is(Kind k) const { return kind == k; }
  // Same variant and equal fields; an absent text equals only an absent one.
  bool operator==(const BridgeState&) const = default;
};

// "starting", "detached", ...
std::string_view bridge_state_name(BridgeState::Kind kind);

// {"state": name, then the variant's fields in order}; absent optional texts are null.
// Serialised with bridge_state_text, the members keep that order.
nlohmann::ordered_json bridge_state_json(const BridgeState& state);
// The compact text of bridge_state_json: the "bridge-state" event payload.
std::string bridge_state_text(const BridgeState& state);

}  // namespace zephlor
