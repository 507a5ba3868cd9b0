// What the browser flows steer beside the page, under POST /__test/<name> with a JSON
// body and the run's token: the simulated bridge's fault injection ("bridge-control",
// passed on as "fake.control"), a tracked tool call that can turn the bridge busy or
// stuck ("bridge-tool"), whether a command is registered ("has-command"), a release to
// offer ("release"), failing opens ("opener"), the answers of the next file dialogs
// ("dialogs": {"answers": [path or null, ...]}), what the stand-ins recorded ("records"),
// the commands the pages called in the order the host received them ("command-log"), and
// the bridge time-outs' scale taken from the environment.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "host/host_services.hpp"
#include "state/app_handle.hpp"

namespace zephlor::test {

struct ControlReply {
  int status = 200;
  std::string body;  // JSON
};

// ZEPHLOR_TEST_TIMEOUT_SCALE, a number above 0 and at most 1; 1 when unset or invalid.
double timeout_scale_from_env();

// Every command a page called, with its JSON arguments (null for a byte payload).
class CommandLog {
 public:
  void record(const std::string& command, const nlohmann::json& args);
  nlohmann::json entries() const;

 private:
  mutable std::mutex mu_;
  nlohmann::json entries_ = nlohmann::json::array();
};

class TestControls {
 public:
  TestControls(AppHandle& handle, const Dispatcher& dispatcher, HostServices& services, const CommandLog& log)
      : handle_(handle), dispatcher_(dispatcher), services_(services), log_(log) {}

  // Answers one control request; blocks until the bridge has answered where it asks it.
  ControlReply handle(std::string_view name, const std::string& body);

 private:
  AppHandle& handle_;
  const Dispatcher& dispatcher_;
  HostServices& services_;
  const CommandLog& log_;
};

}  // namespace zephlor::test
