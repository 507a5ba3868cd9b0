// The driver used without --fake. Driving a real FLOEFD needs its Windows automation
// interface, which does not exist on this platform, so the driver reports that at start.
#pragma once

#include "driver/floefd_driver.hpp"

namespace zephlor::floefd_bridge {

class AbsentFloefd final : public FloefdDriver {
 public:
  std::optional<std::string> start_problem() override;
  void set_notifier(Notify) override {}
  bool busy() override { return false; }
  DriverResult describe() override { return unavailable(); }
  DriverResult attach(std::uint32_t) override { return unavailable(); }
  DriverResult status() override { return unavailable(); }
  DriverResult call_tool(const std::string&, const nlohmann::json&) override { return unavailable(); }
  DriverResult preview(const std::string&, const nlohmann::json&) override { return unavailable(); }
  DriverResult apply(const nlohmann::json&, bool) override { return unavailable(); }
  DriverResult verify(const nlohmann::json&, const nlohmann::json&) override { return unavailable(); }
  DriverResult installations() override { return unavailable(); }
  DriverResult creo_detect(bool) override { return unavailable(); }
  DriverResult stop_solver(bool) override { return unavailable(); }
  void shutdown() override {}

 private:
  static DriverResult unavailable();
};

}  // namespace zephlor::floefd_bridge
