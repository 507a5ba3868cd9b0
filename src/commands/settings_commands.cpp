/*
 * Serves the two settings commands from the AppState it is handed. Reading copies the settings
 * under their lock and builds the JSON after letting go. Saving runs in a fixed order: file,
 * memory, then the bridge, which is restarted only if one of its own values changed, so an
 * ordinary save leaves it running.
 */
#include "commands/settings_commands.hpp"

#include <mutex>

#include "bridge/bridge.hpp"
#include "commands/args.hpp"

namespace zephlor {

namespace {

// Decides whether a save restarts the bridge. A bridge member added later must be compared here
// too, or changing it alone will not cause a restart.
bool bridge_members_differ(const BridgeSettings& a, const BridgeSettings& b) {
  return a.pid != b.pid || a.progid != b.progid || a.python != b.python || a.creo_vbapi != b.creo_vbapi;
}

}  // namespace

CommandReply get_settings(AppState& state) {
  Settings copy;
  {
    std::lock_guard lock(state.settings->mu);
    copy = clone_settings(state.settings->value);
  }
  return JsonText{get_settings_reply_json(copy)};
}

CommandReply save_settings(AppState& state, const Settings& settings) {
  // A failed write returns here, with memory and the bridge still on the old settings.
  if (auto written = write_settings(settings); !written) return reject_text(written.error());
  bool changed = false;
  {
    std::lock_guard lock(state.settings->mu);
    // Compared before the assignment below; afterwards both sides would be equal and no change
    // would be seen.
    changed = bridge_members_differ(state.settings->value.bridge, settings.bridge);
    state.settings->value = clone_settings(settings);
  }
  if (!changed) return json_null();
  // Runs after the settings lock is released, so readers do not wait for the restart. The new
  // values go in before the stop and start. A failed start rejects the command although file and
  // memory already hold the new settings.
  set_bridge_settings(*state.bridge, settings.bridge);
  stop_bridge(*state.bridge);
  if (auto started = start_bridge(state.bridge); !started) return reject_text(started.error());
  return json_null();
}

void register_settings_commands(Dispatcher& dispatcher) {
  dispatcher.add("get_settings", RunMode::sync, [](CommandArgs& args) -> CommandReply {
    auto state = args.state();
    if (!state) return reject_text(state.error());
    return get_settings(**state);
  });
  dispatcher.add("save_settings", RunMode::sync, [](CommandArgs& args) -> CommandReply {
    auto state = args.state();
    if (!state) return reject_text(state.error());
    auto settings = args.settings();
    if (!settings) return reject_text(settings.error());
    return save_settings(**state, *settings);
  });
}

}  // namespace zephlor
