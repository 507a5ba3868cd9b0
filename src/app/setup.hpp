// Start-up and shut-down of the application, independent of the window system: the
// setup hook that loads the settings, starts the bridge and its stuck watch, opens the
// store and registers the shared state; and the window-event listener that stops the
// bridge when a window is destroyed.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "bridge/bridge.hpp"
#include "bridge/bridge_operations.hpp"
#include "lib/result.hpp"
#include "state/app_handle.hpp"
#include "state/app_state.hpp"

namespace zephlor {

struct SetupOptions {
  // Grants the microphone to our pages; empty when there is no window with a web view.
  std::function<void()> grant_microphone;
  BridgeOptions bridge;
  // Where app.db lives; empty means app_data_dir().
  std::filesystem::path data_dir;
  // The AI access key, taken from the environment before anything else started.
  std::string access_key;
};

// What start-up starts besides the state and keeps for the life of the process.
struct AppRuntime {
  StuckWatch stuck_watch;
};

// The setup hook. On success the state is registered with `app`. On failure nothing is
// registered, the bridge that was started is stopped again, and the error is the text
// that ends the process.
Status<> setup_app(AppHandle& app, AppRuntime& runtime, const SetupOptions& options = {});

// The fatal text of a failed setup hook.
std::string setup_failure_text(const std::string& error);

enum class WindowEventKind { destroyed, other };

// Stops the bridge when a window is destroyed and the state is registered; every
// other case is ignored.
void stop_bridge_on_destroy(AppHandle& app, WindowEventKind event);

}  // namespace zephlor
