#include "app/setup.hpp"

#include <cstdio>
#include <mutex>

#include "bridge/bridge_state.hpp"
#include "lib/settings.hpp"
#include "store/store.hpp"

namespace zephlor {

namespace {

void print_line(const std::string& text) {
  std::fputs((text + "\n").c_str(), stderr);
  std::fflush(stderr);
}


}  // namespace

std::string setup_failure_text(const std::string& error) {
  return "Failed to setup app: error encountered during setup hook: " + error;
}

Status<> setup_app(AppHandle& app, AppRuntime& runtime, const SetupOptions& options) {
  if (options.grant_microphone) options.grant_microphone();

  auto settings = std::make_shared<Guarded<Settings>>();
  settings->value = load_settings();
  BridgeSettings bridge_settings;
  {
    std::lock_guard lock(settings->mu);
    bridge_settings = settings->value.bridge;
  }

  auto data_dir = options.data_dir.empty() ? app_data_dir() : std::optional(options.data_dir);
  if (!data_dir) return make_err(std::string(kNoDataFolderText));
  // The folder holds the conversations: make it owner-only before anything (the bridge's
  // logs first of all) is made inside it. A failure shows up as the store's own error below.
  (void)create_app_data_dir(*data_dir);
  BridgeOptions bridge_options = options.bridge;
  if (bridge_options.logs_dir.empty()) bridge_options.logs_dir = *data_dir / "logs";

  auto on_state = [&app](const BridgeState& state) { app.emit_text("bridge-state", bridge_state_text(state)); };
  std::shared_ptr<Bridge> bridge = new_bridge(bridge_settings, on_state, bridge_options);
  if (auto started = start_bridge(bridge); !started) print_line("[bridge] " + started.error());
  runtime.stuck_watch = StuckWatch(bridge);

  auto state = std::make_shared<AppState>();
  auto store = open_store(*data_dir / "app.db");
  if (!store) {
    // Nothing will ever stop this bridge once start-up gives up; do it now so no bridge
    // process outlives us.
    runtime.stuck_watch.stop();
    stop_bridge(*bridge);
    return make_err(store.error());
  }

  state->access_key = options.access_key;
  state->bridge = std::move(bridge);
  state->settings = std::move(settings);
  state->store = std::move(store).value();
  app.manage(std::move(state));
  return ok_status();
}

void stop_bridge_on_destroy(AppHandle& app, WindowEventKind event) {
  if (event != WindowEventKind::destroyed) return;
  auto state = app.state();
  if (!state || !state->bridge) return;
  stop_bridge(*state->bridge);
}

}  // namespace zephlor
