// Bridge operations on top of bridge_request: tracked calls with the busy/stuck overlay,
// tool calls, previews, applies and verifications of model changes, attaching to the
// FLOEFD session, the tool catalogue and the watch that clears a stuck state.
//
// Every operation blocks its thread until it completes. Those that take a CancelSignal
// give up waiting when it is set and complete with cancelled_bridge_error(); nothing is
// sent to the bridge then, and an answer that comes later is discarded.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/bridge.hpp"

namespace zephlor {

// Refused while the displayed state is stuck ("stuck"); otherwise shows busy {label} while
// it runs, turns a "timeout" into stuck {label}, and clears the overlay afterwards. A
// "session_status" answer becomes the base state; the bridge's "not_running" and
// "disconnected" set detached. A cancelled call leaves the state as it is; one cancelled
// before it starts shows nothing.
BridgeResult tracked_request(Bridge& bridge, std::string_view method, nlohmann::json params,
                             std::chrono::milliseconds timeout, const std::string& label,
                             const CancelSignal& cancel = {});

// "tool.call" {"arguments","name"}, tracked with the tool name as label.
BridgeResult call_bridge_tool(Bridge& bridge, const std::string& name, nlohmann::json arguments,
                              std::chrono::milliseconds timeout, const CancelSignal& cancel = {});

// The preview of a change tool: untracked "side.preview" while FLOEFD is solving (the
// long-running flag), else tracked "change.preview"; 150 s.
BridgeResult preview_change(Bridge& bridge, const std::string& name, nlohmann::json arguments,
                            const CancelSignal& cancel = {});

// "session.attach" {"pid"} with the configured pid, untracked; the answer becomes the
// base state, an error sets detached with its message.
BridgeResult attach_session(Bridge& bridge, const CancelSignal& cancel = {});

// After "bridge.ready": describe the tools (replacing the cached list when "tools" is an
// array), then attach. Outcomes go into the state only.
void describe_and_attach(std::shared_ptr<Bridge> bridge);

// A copy of the cached tool catalogue, in the bridge's order.
std::vector<nlohmann::json> bridge_tool_list(Bridge& bridge);

// Applies one previewed change (the apply step of a change set). A preview with
// "long_running" true holds the long-running flag while its tracked "change.apply" runs;
// other applies wait the preview's "timeout_s" (a non-negative whole number) or 60 s and go
// out as untracked "side.apply" while FLOEFD solves. A "timeout" gets the apply hint; a
// successful "document" change reads "session.status" back into the state.
BridgeResult apply_change(Bridge& bridge, const nlohmann::json& preview, const CancelSignal& cancel = {});

// The time-out apply_change uses for this preview (nominal length).
std::chrono::milliseconds apply_timeout(const BridgeTimeouts& timeouts, const nlohmann::json& preview);

// "change.verify" {"preview","result"}, tracked as "re-verify", 30 s.
BridgeResult verify_change(Bridge& bridge, const nlohmann::json& preview, const nlohmann::json& result,
                           const CancelSignal& cancel = {});

// "solver.stop" {"save"}, untracked, 60 s.
BridgeResult request_solver_stop(Bridge& bridge, bool save, const CancelSignal& cancel = {});

// Every interval while the displayed state is stuck: a ping; an answer whose "busy" is the
// JSON false clears the overlay. Returns when `stop` is set or its sender dropped.
void watch_stuck_bridge(std::shared_ptr<Bridge> bridge, CancelSignal stop);

// Runs watch_stuck_bridge on its own thread until destroyed (or stop() is called).
class StuckWatch {
 public:
  StuckWatch() = default;
  explicit StuckWatch(std::shared_ptr<Bridge> bridge);
  StuckWatch(StuckWatch&&) noexcept = default;
  StuckWatch& operator=(StuckWatch&& other) noexcept;
  ~StuckWatch() { stop(); }
  void stop();

 private:
  CancelSender stop_;
  std::thread thread_;
};

// Texts the operations use.
inline constexpr std::string_view kStuckBusyHint = "FLOEFD 可能正在等待对话框，请查看 FLOEFD 窗口。";
inline constexpr std::string_view kApplyTimeoutHint =
    "FLOEFD may still be working on it, or waiting on a dialog. Check the FLOEFD window; the change may have been "
    "made after all, so read the model again before retrying.";

}  // namespace zephlor
