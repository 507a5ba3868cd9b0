// The boundary between the protocol side and FLOEFD. The protocol side frames, traces
// and schedules requests; a driver does the FLOEFD work behind each method.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/result.hpp"

namespace zephlor::floefd_bridge {

// An error answer: "message" for the user, "code" (snake case) and "hint" in "data".
struct DriverError {
  std::string code;
  std::string message;
  std::string hint;            // empty: no hint
  nlohmann::json extra;        // further members of "data" (an object, or null)
};

using DriverResult = Result<nlohmann::json, DriverError>;

inline Err<DriverError> driver_error(std::string code, std::string message, std::string hint = {}) {
  return Err<DriverError>{DriverError{std::move(code), std::move(message), std::move(hint), nullptr}};
}

// Sends a notification ("session.changed", ...) to the system.
using Notify = std::function<void(const std::string& method, nlohmann::json params)>;

class FloefdDriver {
 public:
  virtual ~FloefdDriver() = default;

  // Why the driver cannot take requests at all (shown to the user), or nothing.
  virtual std::optional<std::string> start_problem() = 0;
  virtual void set_notifier(Notify notify) = 0;

  // True while FLOEFD cannot answer (a modal dialog is open). Never blocks.
  virtual bool busy() = 0;

  virtual DriverResult describe() = 0;
  virtual DriverResult attach(std::uint32_t pid) = 0;
  virtual DriverResult status() = 0;
  virtual DriverResult call_tool(const std::string& name, const nlohmann::json& arguments) = 0;
  virtual DriverResult preview(const std::string& name, const nlohmann::json& arguments) = 0;
  // `side` is true for applies made while a long-running apply runs.
  virtual DriverResult apply(const nlohmann::json& preview, bool side) = 0;
  virtual DriverResult verify(const nlohmann::json& preview, const nlohmann::json& result) = 0;
  virtual DriverResult installations() = 0;
  virtual DriverResult creo_detect(bool refresh) = 0;
  virtual DriverResult stop_solver(bool save) = 0;

  // Simulation controls of "fake.control"; nothing when the action is not the driver's.
  virtual std::optional<DriverResult> control(const std::string& action, const nlohmann::json& params) {
    (void)action;
    (void)params;
    return std::nullopt;
  }

  // The input has ended: stop long work and release every waiting request.
  virtual void shutdown() = 0;
};

}  // namespace zephlor::floefd_bridge
