// The application handle: what start-up, the commands and the schemes share of the
// running application without knowing which window system hosts it (the desktop
// window or the test host). It carries the registered state, the application events
// and the request to end the process.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace zephlor {

struct AppState;

inline constexpr const char* kProductName = "Zephlor";
inline constexpr const char* kAppVersion = "0.9.4";

class AppHandle {
 public:
  // Receives the event name and its payload as JSON text (records keep their member order).
  using EventSink = std::function<void(const std::string& event, const std::string& payload_json)>;
  using ExitRequest = std::function<void(int code)>;

  // The state every command receives. Null until `manage` registered it.
  std::shared_ptr<AppState> state() const {
    std::lock_guard lock(mu_);
    return state_;
  }
  // Registers the state once; a second registration is refused (returns false).
  bool manage(std::shared_ptr<AppState> state) {
    std::lock_guard lock(mu_);
    if (state_) return false;
    state_ = std::move(state);
    return true;
  }

  // Set by the host before start-up; events sent before that are dropped.
  void set_event_sink(EventSink sink) {
    std::lock_guard lock(mu_);
    sink_ = std::make_shared<EventSink>(std::move(sink));
  }
  // Sends an application event to every page. Safe from any thread; the sink runs
  // outside our lock so an emitter may hold none of ours.
  void emit_text(const std::string& event, const std::string& payload_json) const {
    std::shared_ptr<EventSink> sink;
    {
      std::lock_guard lock(mu_);
      sink = sink_;
    }
    if (sink && *sink) (*sink)(event, payload_json);
  }
  void emit(const std::string& event, const nlohmann::json& payload) const {
    emit_text(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }

  void set_exit_request(ExitRequest request) {
    std::lock_guard lock(mu_);
    exit_ = std::make_shared<ExitRequest>(std::move(request));
  }
  // Asks the host to end the process with `code` (after its loop has wound down).
  void exit(int code) const {
    std::shared_ptr<ExitRequest> request;
    {
      std::lock_guard lock(mu_);
      request = exit_;
    }
    if (request && *request) (*request)(code);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<EventSink> sink_;
  std::shared_ptr<ExitRequest> exit_;
};

}  // namespace zephlor
