// The simulated FLOEFD behind --fake: a power-supply enclosure model with two projects,
// previews that never write, applies that write and read back, and a solver that runs
// for a set time and can be stopped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "driver/floefd_driver.hpp"
#include "sim/sim_state.hpp"
#include "sim/tools.hpp"

namespace zephlor::floefd_bridge::sim {

struct FakeConfig {
  int solve_ms = 3000;
  bool no_session = false;  // no FLOEFD is running at start
  bool modal = false;       // FLOEFD starts on a modal dialog
  std::string progid;
  std::string creo_dir;
};

class FakeFloefd final : public FloefdDriver {
 public:
  explicit FakeFloefd(FakeConfig config);

  std::optional<std::string> start_problem() override { return std::nullopt; }
  void set_notifier(Notify notify) override;
  bool busy() override;
  DriverResult describe() override;
  DriverResult attach(std::uint32_t pid) override;
  DriverResult status() override;
  DriverResult call_tool(const std::string& name, const json& arguments) override;
  DriverResult preview(const std::string& name, const json& arguments) override;
  DriverResult apply(const json& preview, bool side) override;
  DriverResult verify(const json& preview, const json& result) override;
  DriverResult installations() override;
  DriverResult creo_detect(bool refresh) override;
  DriverResult stop_solver(bool save) override;
  std::optional<DriverResult> control(const std::string& action, const json& params) override;
  void shutdown() override;

 private:
  enum class StopRequest { none, save, discard };

  // Waits while a modal dialog holds FLOEFD; false when the bridge shuts down meanwhile.
  // Other calls still work after shutdown, so requests queued before the input ended are
  // answered; only long work (a solve, a dialog) is cut short.
  bool wait_for_floefd(std::unique_lock<std::mutex>& lock);
  std::optional<DriverError> session_problem() const;
  std::optional<DriverError> basis_problem(const json& preview) const;
  // The change tool a preview names, with its arguments (`args`) checked, in a session.
  Result<const ChangeTool*, DriverError> change_of(const json& preview, json& args) const;
  DriverResult run_solver(std::unique_lock<std::mutex>& lock, const json& preview);
  json finish_apply(const std::string& tool, const json& args, const json& outcome);
  void mark_changed(const std::string& op);

  std::mutex mu_;
  std::condition_variable cv_;
  SimState state_;
  bool modal_ = false;
  bool shutting_down_ = false;
  int solve_ms_;
  StopRequest stop_request_ = StopRequest::none;
  unsigned long preview_counter_ = 0;
  Notify notify_;
};

}  // namespace zephlor::floefd_bridge::sim
