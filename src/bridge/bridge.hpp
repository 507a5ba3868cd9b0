// The one shared manager of the FLOEFD bridge process: finding, starting and stopping
// it, JSON-RPC 2.0 calls over its standard streams, and the displayed bridge state.
// Every part of the program that talks to FLOEFD goes through a Bridge.
//
// Calls block the calling thread (a pool worker) until they are answered, time out, fail
// or are cancelled through their CancelSignal. Hold the Bridge by shared_ptr: its reader
// thread and background tasks keep their own references.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/bridge_error.hpp"
#include "bridge/bridge_state.hpp"
#include "bridge/request_writer.hpp"
#include "lib/cancel.hpp"
#include "lib/oneshot.hpp"
#include "lib/result.hpp"
#include "lib/settings.hpp"
#include "platform/process.hpp"

namespace zephlor {

// Every time-out of the bridge, at its nominal length. Calls wait `scale` times the nominal
// length (tests shrink it), while error texts keep naming the nominal seconds.
struct BridgeTimeouts {
  using ms = std::chrono::milliseconds;
  // Methods sent by the bridge operations.
  ms preview{std::chrono::seconds(150)};
  ms apply_default{std::chrono::seconds(60)};
  ms long_running_apply{std::chrono::seconds(172800)};
  ms verify{std::chrono::seconds(30)};
  ms session_status{std::chrono::seconds(30)};
  ms attach{std::chrono::seconds(60)};
  ms describe{std::chrono::seconds(30)};
  ms solver_stop{std::chrono::seconds(60)};
  ms ping{std::chrono::seconds(3)};
  // Methods and tools sent by the commands and the chat turn.
  ms installations{std::chrono::seconds(30)};
  ms creo_detect{std::chrono::seconds(30)};
  ms tool_session_status{std::chrono::seconds(10)};
  ms tool_long{std::chrono::seconds(150)};  // list_features, list_components, resolve_geometry, highlight_geometry
  ms tool_default{std::chrono::seconds(30)};
  // How often the stuck watch looks at the state.
  ms stuck_watch_interval{std::chrono::seconds(2)};

  double scale = 1.0;

  // How long a call with this nominal time-out really waits.
  ms scaled(ms nominal) const;
};

// Receives every new displayed state; called from any thread, after the state lock is
// released, on the thread that made the change. The application's callback sends the
// "bridge-state" event with bridge_state_text(state).
using BridgeStateCallback = std::function<void(const BridgeState&)>;

struct BridgeOptions {
  BridgeTimeouts timeouts;
  // The folder searched first for bridge/floefd-bridge; empty means the running program's.
  std::filesystem::path program_dir;
  // Where bridge-stderr.log and bridge-trace.jsonl go; empty means app_data_dir()/logs, and
  // no logs at all when there is no data folder.
  std::filesystem::path logs_dir;
};

// A running bridge process and the writer of its standard input. The writer shares the
// process handle, so the pipe stays open for a write under way even after a stop.
struct BridgeChild {
  std::shared_ptr<platform::ChildProcess> process;
  std::shared_ptr<RequestWriter> writer;
};

// The shared manager. Use the functions below rather than the members; each mutex is held
// only to copy, insert, remove or replace a value, and never two at a time.
struct Bridge {
  BridgeStateCallback on_state_change;
  BridgeTimeouts timeouts;
  std::filesystem::path program_dir;
  std::filesystem::path logs_dir;

  // Serialises start_bridge and stop_bridge, so no start leaves an orphan process.
  std::mutex lifecycle_mu;

  std::mutex settings_mu;
  BridgeSettings bridge_settings;

  std::mutex child_mu;
  std::shared_ptr<BridgeChild> child;

  std::mutex pending_mu;
  std::unordered_map<std::uint64_t, OneShot<BridgeResult>> pending_calls;

  std::atomic<std::uint64_t> next_request_id{1};
  std::atomic<std::uint64_t> generation{0};

  std::mutex states_mu;
  BridgeState displayed_state = BridgeState::starting();
  BridgeState base_state = BridgeState::starting();

  std::mutex tool_list_mu;
  std::vector<nlohmann::json> tool_list;

  // How many long-running applies are under way; FLOEFD is solving while it is above zero.
  std::atomic<int> long_running_applies{0};
  bool long_running_active() const { return long_running_applies.load() > 0; }
};

// ---- process -------------------------------------------------------------------------

// Starts no process and announces nothing.
std::shared_ptr<Bridge> new_bridge(BridgeSettings settings, BridgeStateCallback on_state_change,
                                   BridgeOptions options = {});
// The next start and attach use these; the running process is left alone.
void set_bridge_settings(Bridge& bridge, BridgeSettings settings);
// Finds and starts the bridge program. A process that is still recorded is stopped first.
Status<> start_bridge(const std::shared_ptr<Bridge>& bridge);
// Kills and reaps the process (without waiting for a write in progress), drops the lines not
// yet written and fails every waiting call with "The bridge was restarted.". The state
// stays as it was.
void stop_bridge(Bridge& bridge);
// The local application-data folder joined with "Zephlor" and "core".
std::filesystem::path bridge_core_dir();

// What start_bridge runs; exposed for tests of the launch rules.
struct BridgeLaunch {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path working_dir;
  std::string shown;  // the program as named in a start error
};
// The standard output of a started process; a process without one is killed and reaped
// ("bridge stdout unavailable").
Result<platform::PipeReader> take_bridge_output(platform::ChildProcess& process);
BridgeLaunch choose_bridge_launch(const BridgeSettings& settings, const std::filesystem::path& program_dir,
                                  const std::filesystem::path& logs_dir);

// ---- protocol ------------------------------------------------------------------------

// Sends one request and waits for its answer. The time-out runs from the end of the write;
// the write itself must end within the same time-out from the call's start, so a bridge
// that stops reading cannot hold a call ("timeout"). A set cancel signal abandons the call
// and removes the pending entry ("cancelled"). A line not yet written when the call ends is
// taken back: nothing is sent.
BridgeResult bridge_request(Bridge& bridge, std::string_view method, nlohmann::json params,
                            std::chrono::milliseconds timeout, const CancelSignal& cancel = {});
// Queues one request line (with its LF) for the process's writer. Lines of concurrent
// calls never interleave.
Result<RequestWriter::Queued, BridgeError> queue_request_line(Bridge& bridge, std::string line);
// The compact request line (with its LF) for an id, a method and params.
std::string render_request_line(std::uint64_t id, std::string_view method, const nlohmann::json& params);
// Body of the reader thread of the process with this generation.
void read_bridge_output(std::shared_ptr<Bridge> bridge, platform::PipeReader output, std::uint64_t generation);
// Fails every waiting call with "bridge_exited" and this message.
void fail_pending_calls(Bridge& bridge, const std::string& message);
// One incoming line (without its line end) as the reader handles it.
void handle_bridge_line(const std::shared_ptr<Bridge>& bridge, std::string_view line);

// ---- state ---------------------------------------------------------------------------

void set_base_state(Bridge& bridge, const BridgeState& state);
void set_overlay_state(Bridge& bridge, const BridgeState& state);
void clear_overlay(Bridge& bridge);
void apply_session_status(Bridge& bridge, const nlohmann::json& status);
BridgeState current_bridge_state(Bridge& bridge);
// The base state (not overlaid); for tests and diagnostics.
BridgeState current_base_state(Bridge& bridge);

}  // namespace zephlor
