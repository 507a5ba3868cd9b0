// Finding, starting and stopping the bridge program.
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "bridge/bridge.hpp"
#include "lib/task_pool.hpp"
#include "lib/text.hpp"
#include "platform/folders.hpp"
#include "platform/os_error.hpp"

#ifndef ZEPHLOR_BRIDGE_PYTHON_DIR
#define ZEPHLOR_BRIDGE_PYTHON_DIR ""
#endif

namespace zephlor {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBridgeExecutable = "floefd-bridge";

std::string trimmed(std::string_view text) { return std::string(trim_whitespace(text)); }

// A variable that is set but empty gives an empty string, not nullopt, so callers can tell "set"
// from "absent".
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// With the error_code overload, a missing or unreadable path counts as no file instead of
// throwing.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::optional<fs::path> bridge_executable(const fs::path& program_dir) {
  if (program_dir.empty()) return std::nullopt;
  // The order sets the priority: a bridge beside the program wins over one in the core folder.
  for (const fs::path& base : {program_dir, bridge_core_dir()}) {
    if (base.empty()) continue;
    fs::path candidate = base / "bridge" / kBridgeExecutable;
    if (is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// The setting comes first, then the environment variable if it is valid UTF-8, and plain "python"
// last.
BridgeLaunch python_launch(const std::string& python) {
  BridgeLaunch launch;
  if (!python.empty()) {
    launch.program = python;
  } else if (auto env = env_value("FLOEFD_BRIDGE_PYTHON"); env && is_valid_utf8(*env)) {
    launch.program = *env;
  } else {
    launch.program = "python";
  }
  launch.working_dir = env_value("FLOEFD_BRIDGE_DIR").value_or(ZEPHLOR_BRIDGE_PYTHON_DIR);
  launch.args = {"-m", "floefd_bridge"};
  launch.shown = launch.program.string();
  return launch;
}

// Must run after the launch has its first arguments. Python hands whatever follows "-m
// floefd_bridge" to the module, while an option placed before it would be read by the interpreter
// itself. With pid 1234 and no logs folder the result is: -m floefd_bridge --pid 1234.
void append_options(BridgeLaunch& launch, const BridgeSettings& settings, const fs::path& logs_dir) {
  auto& args = launch.args;
  if (!logs_dir.empty()) {
    args.push_back("--trace");
    args.push_back((logs_dir / "bridge-trace.jsonl").string());
  }
  args.push_back("--pid");
  args.push_back(std::to_string(settings.pid));
  // Blank text is treated as not configured, so the option is left out rather than passed with an
  // empty value.
  if (auto progid = trimmed(settings.progid); !progid.empty()) {
    args.push_back("--progid");
    args.push_back(progid);
  }
  if (auto creo = trimmed(settings.creo_vbapi); !creo.empty()) {
    args.push_back("--creo-dir");
    args.push_back(creo);
  }
  if (env_value("FLOEFD_BRIDGE_FAKE")) args.push_back("--fake");
}

void end_child(platform::ChildProcess& process) {
  // Kill comes first because wait would otherwise last as long as the bridge runs; wait then reaps
  // the process.
  process.kill();
  process.wait();
}

// Takes the recorded process out, kills and reaps it, and fails the calls that waited on
// it. The caller holds the lifecycle lock. Nothing waits for the writer: a write blocked on
// a bridge that stopped reading fails once the process is gone.
void stop_locked(Bridge& bridge) {
  // Raised before the kill, so by the time the old process's output ends, its reader already holds
  // an outdated number.
  bridge.generation.fetch_add(1);
  std::shared_ptr<BridgeChild> child;
  {
    std::lock_guard lock(bridge.child_mu);
    // The move leaves the record null under the lock; killing and waiting happen outside it, so
    // other users of child_mu are not held up.
    child = std::move(bridge.child);
  }
  if (child) {
    child->writer->close();
    end_child(*child->process);
  }
  // Runs even when no process was recorded, so no pending call is left waiting.
  fail_pending_calls(bridge, "The bridge was restarted.");
}

}  // namespace

fs::path bridge_core_dir() {
  if (auto local = platform::local_app_data_dir()) return *local / "Zephlor" / "core";
  // Never a shared temporary folder: a program is started from here.
  if (auto temp = platform::private_temp_dir()) return *temp / "Zephlor" / "core";
  // An empty path means no such folder; bridge_executable skips it.
  return {};
}

BridgeLaunch choose_bridge_launch(const BridgeSettings& settings, const fs::path& program_dir, const fs::path& logs_dir) {
  const std::string python = trimmed(settings.python);
  // Either source rules out the packaged executable. A setting of blanks is trimmed to nothing and
  // does not count, but a variable that is not valid UTF-8 does, and python_launch then falls back
  // to "python".
  const bool python_requested = !python.empty() || env_value("FLOEFD_BRIDGE_PYTHON").has_value();
  std::optional<fs::path> executable;
  if (!python_requested) executable = bridge_executable(program_dir);
  BridgeLaunch launch;
  if (executable) {
    launch.program = *executable;
    launch.working_dir = executable->parent_path();
    launch.shown = executable->string();
  } else {
    launch = python_launch(python);
  }
  append_options(launch, settings, logs_dir);
  return launch;
}

std::shared_ptr<Bridge> new_bridge(BridgeSettings settings, BridgeStateCallback on_state_change, BridgeOptions options) {
  auto bridge = std::make_shared<Bridge>();
  bridge->on_state_change = std::move(on_state_change);
  bridge->timeouts = options.timeouts;
  bridge->program_dir = !options.program_dir.empty() ? options.program_dir : platform::program_dir().value_or(fs::path());
  // If neither source gives a folder, logs_dir stays empty, and start_bridge then passes no trace
  // option and sets no stderr log.
  if (!options.logs_dir.empty()) bridge->logs_dir = options.logs_dir;
  else if (auto data = app_data_dir()) bridge->logs_dir = *data / "logs";
  bridge->bridge_settings = std::move(settings);
  return bridge;
}

void set_bridge_settings(Bridge& bridge, BridgeSettings settings) {
  std::lock_guard lock(bridge.settings_mu);
  bridge.bridge_settings = std::move(settings);
}

Status<> start_bridge(const std::shared_ptr<Bridge>& bridge) {
  // Held for the whole start, which is why stop_locked is used below: stop_bridge would lock this
  // non-recursive mutex a second time on the same thread.
  std::lock_guard lifecycle(bridge->lifecycle_mu);
  bool running = false;
  {
    std::lock_guard lock(bridge->child_mu);
    running = bridge->child != nullptr;
  }
  // Two restarts at once must not leave the first one's process behind.
  if (running) stop_locked(*bridge);

  // Works from a copy, so a settings change during the start affects only the next one.
  BridgeSettings settings;
  {
    std::lock_guard lock(bridge->settings_mu);
    settings = bridge->bridge_settings;
  }
  std::error_code ignored;
  // Logging is optional: failing to create the folder does not stop the start.
  if (!bridge->logs_dir.empty()) fs::create_directories(bridge->logs_dir, ignored);
  const BridgeLaunch launch = choose_bridge_launch(settings, bridge->program_dir, bridge->logs_dir);

  set_base_state(*bridge, BridgeState::starting());
  // Replaces whatever the previous process left on display; a leftover stuck state would make
  // tracked_request refuse calls to the new one.
  set_overlay_state(*bridge, BridgeState::starting());

  platform::SpawnRequest request;
  request.program = launch.program;
  request.args = launch.args;
  request.working_dir = launch.working_dir;
  // Makes Python use UTF-8 on its standard streams instead of the system's locale encoding, which
  // could garble non-ASCII text.
  request.env_overrides = {{"PYTHONIOENCODING", "utf-8"}};
  if (!bridge->logs_dir.empty()) request.stderr_log = bridge->logs_dir / "bridge-stderr.log";
  auto spawned = platform::spawn_child(request);
  if (!spawned) {
    std::string message = "无法启动 FLOEFD 桥接程序（" + launch.shown + "）：" + spawned.error();
    set_base_state(*bridge, BridgeState::failed(message));
    return make_err(std::move(message));
  }
  std::shared_ptr<platform::ChildProcess> process = std::move(*spawned);
  auto output = take_bridge_output(*process);
  // No end_child here, as take_bridge_output has already ended the process; the writer failure
  // below has to do it itself.
  if (!output) return make_err(std::move(output).error());
  // Both functions copy the shared pointer, so the later move of process into the child record
  // does not affect them.
  auto writer = RequestWriter::start({[process](std::string_view bytes) { return process->write_some(bytes); },
                                      [process](std::string_view bytes) { return process->write_all(bytes); }});
  if (!writer) {
    end_child(*process);
    return make_err(std::move(writer).error());
  }

  // fetch_add returns the old value, so one is added to get this process's number. On a restart
  // from 1, the stop makes it 2 and this start 3.
  const std::uint64_t generation = bridge->generation.fetch_add(1) + 1;
  auto child = std::make_shared<BridgeChild>();
  child->process = std::move(process);
  child->writer = std::move(*writer);
  {
    std::lock_guard lock(bridge->child_mu);
    // Recorded before the reader starts, so a call triggered by the first incoming line already
    // finds the process and its writer.
    bridge->child = std::move(child);
  }
  try {
    // Detached, since nobody joins it; the thread therefore owns its pipe and a reference to the
    // bridge.
    std::thread([bridge, output = std::move(output).value(), generation]() mutable {
      set_current_thread_name("floefd-bridge-reader");
      read_bridge_output(std::move(bridge), std::move(output), generation);
    }).detach();
  } catch (const std::system_error& e) {
    return make_err(platform::os_error_text(e.code()));
  }
  return ok_status();
}

Result<platform::PipeReader> take_bridge_output(platform::ChildProcess& process) {
  if (auto output = process.take_stdout()) return std::move(*output);
  end_child(process);  // unused, it must not live on unreaped
  return make_err("bridge stdout unavailable");
}

void stop_bridge(Bridge& bridge) {
  std::lock_guard lifecycle(bridge.lifecycle_mu);
  stop_locked(bridge);
}

}  // namespace zephlor
