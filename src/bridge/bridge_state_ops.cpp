// The two state layers and their announcements. The state lock is held only to compare
// and replace; the callback runs after it is released.
#include <optional>

#include "bridge/bridge.hpp"
#include "lib/json_members.hpp"

namespace zephlor {

namespace {

// These two kinds hide the base state; set_base_state must not overwrite them on display.
bool is_overlay(const BridgeState& state) {
  return state.is(BridgeState::Kind::busy) || state.is(BridgeState::Kind::stuck);
}

// Must be called without `states_mu` held: the callback may ask for the current state, which takes
// that lock. An empty `changed` means the display stayed the same.
void announce(Bridge& bridge, const std::optional<BridgeState>& changed) {
  if (changed && bridge.on_state_change) bridge.on_state_change(*changed);
}
}  // namespace

// The base is stored even when it cannot be shown. With busy displayed, a failed base is kept
// silently and appears once clear_overlay runs.
void set_base_state(Bridge& bridge, const BridgeState& state) {
  std::optional<BridgeState> changed;
  {
    std::lock_guard lock(bridge.states_mu);
    bridge.base_state = state;
    if (!is_overlay(bridge.displayed_state) && bridge.displayed_state != state) {
      bridge.displayed_state = state;
      changed = state;
    }
  }
  announce(bridge, changed);
}

// Leaves the base alone, so clear_overlay can return to it. One overlay may directly replace
// another, such as busy by stuck.
void set_overlay_state(Bridge& bridge, const BridgeState& state) {
  std::optional<BridgeState> changed;
  {
    std::lock_guard lock(bridge.states_mu);
    if (bridge.displayed_state != state) {
      bridge.displayed_state = state;
      changed = state;
    }
  }
  announce(bridge, changed);
}

// Shows the latest base, not the one from when the overlay began. Repeated calls announce nothing.
void clear_overlay(Bridge& bridge) {
  std::optional<BridgeState> changed;
  {
    std::lock_guard lock(bridge.states_mu);
    if (bridge.displayed_state != bridge.base_state) {
      bridge.displayed_state = bridge.base_state;
      changed = bridge.base_state;
    }
  }
  announce(bridge, changed);
}

void apply_session_status(Bridge& bridge, const nlohmann::json& status) {
  if (status.is_object()) {
    auto connected = status.find("connected");
    // Only a boolean true attaches; anything else, including a status that is not an object, ends
    // as detached below.
    if (connected != status.end() && connected->is_boolean() && connected->get<bool>()) {
      set_base_state(bridge, BridgeState::attached(json::member_text(status, "floefd_version"),
                                                   json::member_text(status, "document"),
                                                   json::member_text(status, "active_project")));
      return;
    }
  }
  std::optional<std::string> reason;
  if (status.is_object()) {
    auto reason_object = status.find("reason");
    // {"connected":false,"reason":{"message":"No session"}} detaches with "No session"; a plain
    // text "reason" is ignored and gives none.
    if (reason_object != status.end() && reason_object->is_object()) reason = json::member_text(*reason_object, "message");
  }
  set_base_state(bridge, BridgeState::detached(std::move(reason)));
}

BridgeState current_bridge_state(Bridge& bridge) {
  std::lock_guard lock(bridge.states_mu);
  return bridge.displayed_state;
}

BridgeState current_base_state(Bridge& bridge) {
  std::lock_guard lock(bridge.states_mu);
  return bridge.base_state;
}

}  // namespace zephlor
