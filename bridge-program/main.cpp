// floefd-bridge: drives FLOEFD for Zephlor over JSON-RPC on stdin/stdout.
#include <csignal>
#include <cstdlib>
#include <memory>
#include <unistd.h>

#include "driver/absent_floefd.hpp"
#include "protocol/line_io.hpp"
#include "protocol/rpc_server.hpp"
#include "sim/fake_floefd.hpp"

using namespace zephlor::floefd_bridge;

int main(int argc, char** argv) {
  // A write to a closed pipe must fail, not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  auto options = parse_options(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    // No server exists yet, so the error goes out through a writer of its own, as a notification
    // because there is no request to answer.
    TraceLog no_trace("");
    LineWriter writer(STDOUT_FILENO, no_trace);
    writer.write_json({{"jsonrpc", "2.0"}, {"method", "bridge.fatal"}, {"params", {{"message", options.error()}}}});
    return 2;
  }
  std::optional<FakeScenario> scenario;
  std::unique_ptr<FloefdDriver> driver;
  if (options->fake) {
    const char* env = std::getenv("FLOEFD_BRIDGE_FAKE");
    // getenv gives null for an unset variable, and a std::string must not be built from null.
    scenario = parse_fake_scenario(env ? env : "");
    sim::FakeConfig config;
    // Copied before the scenario is moved into the server below; the driver gets only these three
    // of its settings.
    config.solve_ms = scenario->solve_ms;
    config.no_session = scenario->no_session;
    config.modal = scenario->modal;
    config.progid = options->progid;
    config.creo_dir = options->creo_dir;
    driver = std::make_unique<sim::FakeFloefd>(config);
  } else {
    driver = std::make_unique<AbsentFloefd>();
  }
  RpcServer server(options.value(), std::move(driver), std::move(scenario), STDIN_FILENO, STDOUT_FILENO);
  return server.run();
}
