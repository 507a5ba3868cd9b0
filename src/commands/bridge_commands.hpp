// bridge_status and bridge_restart: the displayed bridge state and a restart of the
// bridge process.
#pragma once

#include "commands/dispatcher.hpp"
#include "state/app_state.hpp"

namespace zephlor {

// The displayed bridge state.
CommandReply bridge_status(AppState& state);
// Stops the bridge process and starts it again with its current settings; the start's
// error text is the rejection.
CommandReply bridge_restart(AppState& state);

void register_bridge_commands(Dispatcher& dispatcher);

}  // namespace zephlor
