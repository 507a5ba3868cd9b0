// The bridge administration commands: the displayed state, a restart of the bridge
// process, a manual attach, and the untracked calls for the FLOEFD installations, the
// Creo detection and a stop of the solver.
#pragma once

#include <optional>

#include "bridge/bridge.hpp"
#include "commands/dispatcher.hpp"
#include "state/app_state.hpp"

namespace zephlor {

// The reply of a command that passes one bridge call through: the answer as it came, or
// the error's JSON.
CommandReply bridge_reply(const BridgeResult& answer);

// The displayed bridge state.
CommandReply bridge_status(AppState& state);
// Stops the bridge process and starts it again with its current settings; the start's
// error text is the rejection.
CommandReply bridge_restart(AppState& state);
// "session.attach" with the configured pid; the answer also sets the base state.
CommandReply bridge_attach(AppState& state);
// "bridge.installations" {}, untracked, 30 s.
CommandReply bridge_installations(AppState& state);
// "creo.detect" {"refresh"}, untracked, 30 s.
CommandReply creo_detect(AppState& state, bool refresh);
// "solver.stop" {"save"}, untracked, 60 s; no `save` means true.
CommandReply solver_stop(AppState& state, std::optional<bool> save);

void register_bridge_commands(Dispatcher& dispatcher);

}  // namespace zephlor
