// get_settings and save_settings: read and replace the user settings.
#pragma once

#include "commands/dispatcher.hpp"
#include "lib/settings.hpp"
#include "state/app_state.hpp"

namespace zephlor {

// {"settings": <copy of the settings in memory>}
CommandReply get_settings(AppState& state);
// Writes the file first; then replaces the settings in memory and, when a bridge member
// changed, restarts the bridge with the new values.
CommandReply save_settings(AppState& state, const Settings& settings);

void register_settings_commands(Dispatcher& dispatcher);

}  // namespace zephlor
