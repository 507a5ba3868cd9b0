/*
 * Gives each operation its method name, its time limit and its effect on the displayed state, then
 * sends it through bridge_request. Tracked calls lay a busy overlay over the base state and end by
 * removing it or turning it into stuck; attaching, solver stops and side calls put up no overlay.
 * Long-running applies raise a shared counter, which previews and other applies read to choose
 * between the tracked and the side method. A separate watch thread pings while the state is stuck
 * and clears it once the bridge reports it is not busy.
 */
#include "bridge/bridge_operations.hpp"

#include <algorithm>
#include <utility>

#include "lib/task_pool.hpp"

namespace zephlor {

namespace {

using Json = nlohmann::json;

bool error_code_is(const BridgeResult& result, std::string_view code) {
  return !result.ok() && result.error().code == code;
}

// Both conditions are needed. A call that timed out just as its signal was set still carries
// "timeout", so it is handled as a time-out and not as given up.
bool abandoned(const BridgeResult& result, const CancelSignal& cancel) {
  return !result.ok() && cancel.is_cancelled() && is_cancelled_bridge_error(result.error());
}

BridgeError stuck_refusal() {
  BridgeError error = make_bridge_error("stuck", "FLOEFD is not responding.");
  error.hint = "Close any open dialog in FLOEFD, or restart the bridge.";
  return error;
}

Json tool_params(const std::string& name, Json arguments) {
  Json params = Json::object();
  params["arguments"] = std::move(arguments);
  params["name"] = name;
  return params;
}

// Strict on type: a missing key, 1 or "true" all count as false, so a preview with "long_running":
// 1 is applied as an ordinary change.
bool member_is_true(const Json& object, const char* key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

bool member_is_text(const Json& object, const char* key, std::string_view text) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == text;
}

std::string apply_label(const Json& preview) {
  if (preview.is_object()) {
    auto tool = preview.find("tool");
    if (tool != preview.end() && tool->is_string()) return "apply " + tool->get<std::string>();
  }
  return "apply change";
}

// Counts one long-running apply for as long as it lives, however the apply ends.
class LongRunningHold {
 public:
  // A count and not a flag, because holds may overlap: two take it from 0 to 2, and when the first
  // ends it is still 1, so FLOEFD still counts as solving.
  explicit LongRunningHold(Bridge& bridge) : bridge_(bridge) { bridge_.long_running_applies.fetch_add(1); }
  ~LongRunningHold() { bridge_.long_running_applies.fetch_sub(1); }
  LongRunningHold(const LongRunningHold&) = delete;
  LongRunningHold& operator=(const LongRunningHold&) = delete;

 private:
  Bridge& bridge_;
};

BridgeResult send_apply(Bridge& bridge, const Json& preview, const CancelSignal& cancel) {
  Json params = Json::object();
  params["preview"] = preview;
  const std::string label = apply_label(preview);
  if (member_is_true(preview, "long_running")) {
    // Lives until tracked_request has returned, so the count drops only after the outcome has been
    // written into the state.
    LongRunningHold hold(bridge);
    return tracked_request(bridge, "change.apply", std::move(params), bridge.timeouts.long_running_apply, label,
                           cancel);
  }
  const auto timeout = apply_timeout(bridge.timeouts, preview);
  // Untracked on purpose: a tracked call would replace the busy overlay of the apply that is still
  // solving, and clear it at its own end.
  if (bridge.long_running_active()) return bridge_request(bridge, "side.apply", std::move(params), timeout, cancel);
  return tracked_request(bridge, "change.apply", std::move(params), timeout, label, cancel);
}

}  // namespace

BridgeTimeouts::ms BridgeTimeouts::scaled(ms nominal) const {
  // The fraction is cut off: 3000 ms at scale 0.5 waits 1500 ms, and 3 ms waits 1 ms.
  return ms(static_cast<ms::rep>(static_cast<double>(nominal.count()) * scale));
}

BridgeResult tracked_request(Bridge& bridge, std::string_view method, Json params, std::chrono::milliseconds timeout,
                             const std::string& label, const CancelSignal& cancel) {
  // Abandoned before it began: the busy overlay would stay up with nothing running.
  if (cancel.is_cancelled()) return Err{cancelled_bridge_error()};
  if (current_bridge_state(bridge).is(BridgeState::Kind::stuck)) return Err{stuck_refusal()};
  set_overlay_state(bridge, BridgeState::busy(label));
  BridgeResult result = bridge_request(bridge, method, std::move(params), timeout, cancel);
  if (abandoned(result, cancel)) return result;
  if (error_code_is(result, "timeout")) {
    // Returns without clearing the overlay, so further tracked calls are refused until something
    // else replaces or clears the stuck state.
    set_overlay_state(bridge, BridgeState::stuck(label, std::string(kStuckBusyHint)));
    return result;
  }
  // The label decides here, not the method: a tool call reaches this with the tool's name as its
  // label. The base state is updated before the overlay goes, so that removing it uncovers the new
  // state and not the old one.
  if (result.ok() && label == "session_status") apply_session_status(bridge, *result);
  if (error_code_is(result, "not_running") || error_code_is(result, "disconnected"))
    set_base_state(bridge, BridgeState::detached(result.error().message));
  clear_overlay(bridge);
  return result;
}

BridgeResult call_bridge_tool(Bridge& bridge, const std::string& name, Json arguments,
                              std::chrono::milliseconds timeout, const CancelSignal& cancel) {
  return tracked_request(bridge, "tool.call", tool_params(name, std::move(arguments)), timeout, name, cancel);
}

BridgeResult preview_change(Bridge& bridge, const std::string& name, Json arguments, const CancelSignal& cancel) {
  Json params = tool_params(name, std::move(arguments));
  // A side preview that times out just returns its error; the bridge is not marked stuck, since
  // the solver's own overlay is on display.
  if (bridge.long_running_active())
    return bridge_request(bridge, "side.preview", std::move(params), bridge.timeouts.preview, cancel);
  return tracked_request(bridge, "change.preview", std::move(params), bridge.timeouts.preview, name, cancel);
}

BridgeResult attach_session(Bridge& bridge, const CancelSignal& cancel) {
  std::uint32_t pid = 0;
  {
    // Only the copy is made under the lock; the attach call below can take a minute, and settings
    // must stay changeable meanwhile.
    std::lock_guard lock(bridge.settings_mu);
    pid = bridge.bridge_settings.pid;
  }
  Json params = Json::object();
  params["pid"] = pid;
  BridgeResult result = bridge_request(bridge, "session.attach", std::move(params), bridge.timeouts.attach, cancel);
  // Giving up tells nothing about the session, so the base state must not become detached here.
  if (abandoned(result, cancel)) return result;
  if (result.ok()) {
    apply_session_status(bridge, *result);
  } else {
    set_base_state(bridge, BridgeState::detached(result.error().message));
  }
  return result;
}

void describe_and_attach(std::shared_ptr<Bridge> bridge) {
  BridgeResult described = bridge_request(*bridge, "bridge.describe", Json::object(), bridge->timeouts.describe);
  if (described.ok() && described->is_object()) {
    auto tools = described->find("tools");
    if (tools != described->end() && tools->is_array()) {
      // The copy is built before locking, so readers wait only for the move. A failed or malformed
      // answer skips this block and keeps the earlier list; the attach follows either way.
      std::vector<Json> list(tools->begin(), tools->end());
      std::lock_guard lock(bridge->tool_list_mu);
      bridge->tool_list = std::move(list);
    }
  }
  (void)attach_session(*bridge);
}

std::vector<Json> bridge_tool_list(Bridge& bridge) {
  std::lock_guard lock(bridge.tool_list_mu);
  return bridge.tool_list;
}

// "long_running" wins over "timeout_s". Otherwise 30 gives 30 s, while -5, 30.5 or "30" fall back
// to the default of 60 s.
std::chrono::milliseconds apply_timeout(const BridgeTimeouts& timeouts, const Json& preview) {
  if (member_is_true(preview, "long_running")) return timeouts.long_running_apply;
  if (preview.is_object()) {
    auto given = preview.find("timeout_s");
    const bool whole = given != preview.end() && given->is_number_integer();
    // The sign is tested only for signed values; reading a very large unsigned number as int64
    // could make it look negative.
    if (whole && (given->is_number_unsigned() || given->get<std::int64_t>() >= 0)) {
      // Capped so that an absurd value cannot overflow the clock into an instant time-out.
      constexpr std::uint64_t kMaxSeconds = 100'000'000;
      return std::chrono::seconds(std::min<std::uint64_t>(given->get<std::uint64_t>(), kMaxSeconds));
    }
  }
  return timeouts.apply_default;
}

BridgeResult apply_change(Bridge& bridge, const Json& preview, const CancelSignal& cancel) {
  BridgeResult result = send_apply(bridge, preview, cancel);
  // Replaces the hint the time-out came with, because blindly repeating an apply could make the
  // change twice.
  if (error_code_is(result, "timeout")) result.error().hint = std::string(kApplyTimeoutHint);
  if (result.ok() && member_is_text(preview, "op", "document")) {
    // Sent without the cancel signal: the change is already made, so the state should follow it
    // even if the caller gives up now. If this read fails, the apply still counts as successful.
    BridgeResult status = bridge_request(bridge, "session.status", Json::object(), bridge.timeouts.session_status);
    if (status.ok()) apply_session_status(bridge, *status);
  }
  return result;
}

BridgeResult verify_change(Bridge& bridge, const Json& preview, const Json& result, const CancelSignal& cancel) {
  Json params = Json::object();
  params["preview"] = preview;
  params["result"] = result;
  return tracked_request(bridge, "change.verify", std::move(params), bridge.timeouts.verify, "re-verify", cancel);
}

BridgeResult request_solver_stop(Bridge& bridge, bool save, const CancelSignal& cancel) {
  Json params = Json::object();
  params["save"] = save;
  return bridge_request(bridge, "solver.stop", std::move(params), bridge.timeouts.solver_stop, cancel);
}

void watch_stuck_bridge(std::shared_ptr<Bridge> bridge, CancelSignal stop) {
  for (;;) {
    // Serves as both the pause and the stop check, so a stop ends the wait early and the first
    // look at the state comes one interval after the start.
    if (stop.wait_for(bridge->timeouts.scaled(bridge->timeouts.stuck_watch_interval)) != CancelWait::timed_out) return;
    if (!current_bridge_state(*bridge).is(BridgeState::Kind::stuck)) continue;
    BridgeResult pong = bridge_request(*bridge, "ping", Json::object(), bridge->timeouts.ping, stop);
    // A stop during the ping must leave the state untouched, even if an answer arrived.
    if (stop.is_cancelled() || stop.sender_dropped()) return;
    if (pong.ok() && pong->is_object()) {
      auto busy = pong->find("busy");
      // A failed ping, a missing "busy" or one that is not a boolean proves nothing, so the stuck
      // state stays and the next round asks again.
      if (busy != pong->end() && busy->is_boolean() && !busy->get<bool>()) clear_overlay(*bridge);
    }
  }
}

StuckWatch::StuckWatch(std::shared_ptr<Bridge> bridge) {
  auto [sender, signal] = make_cancel_signal();
  stop_ = std::move(sender);
  // The thread owns its signal and a reference to the bridge, so moving the StuckWatch does not
  // disturb it and the bridge outlives the loop.
  thread_ = std::thread([bridge = std::move(bridge), signal = std::move(signal)]() mutable {
    set_current_thread_name("stuck-watch");
    watch_stuck_bridge(std::move(bridge), std::move(signal));
  });
}

StuckWatch& StuckWatch::operator=(StuckWatch&& other) noexcept {
  if (this != &other) {
    // The current thread must be joined first: assigning over a joinable std::thread terminates
    // the program.
    stop();
    stop_ = std::move(other.stop_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void StuckWatch::stop() {
  // Cancel has to come before join, or join would wait for a loop that nobody told to end. A
  // second call finds nothing to join, so the destructor may follow an explicit stop().
  stop_.cancel();
  if (thread_.joinable()) thread_.join();
}

}  // namespace zephlor
