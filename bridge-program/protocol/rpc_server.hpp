// The JSON-RPC side of the bridge: one reader (the calling thread) takes request lines
// from stdin and hands them to workers, so "ping" and the side calls are answered while
// a long apply (a solve) runs; answers share one locked writer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "driver/floefd_driver.hpp"
#include "lib/task_pool.hpp"
#include "protocol/fault_injection.hpp"
#include "protocol/line_io.hpp"
#include "protocol/options.hpp"

namespace zephlor::floefd_bridge {

class RpcServer {
 public:
  // `scenario` is given only with --fake; it also enables "fake.control".
  RpcServer(BridgeOptions options, std::unique_ptr<FloefdDriver> driver,
            std::optional<FakeScenario> scenario, int in_fd, int out_fd);
  ~RpcServer();

  // Runs until the input ends; returns the process exit code.
  int run();

 private:
  void announce_ready();
  void handle_line(const std::string& line);
  // `trace` says when the answer's trace entry reaches the file.
  void handle_request(const nlohmann::json& id, bool has_id, const std::string& method,
                      const nlohmann::json& params, TraceLog::Flush trace);
  DriverResult dispatch(const std::string& method, const nlohmann::json& params);
  DriverResult control(const nlohmann::json& params, std::function<void()>& after_answer);
  void answer(const nlohmann::json& id, const DriverResult& outcome, const std::string& id_mode,
              TraceLog::Flush trace);
  void answer_protocol_error(const nlohmann::json& id, int code, const std::string& message);
  void notify(const std::string& method, nlohmann::json params);
  void sleep_unless_shutdown(int ms);
  void block_reading_forever();

  BridgeOptions options_;
  std::unique_ptr<FloefdDriver> driver_;
  std::optional<FakeScenario> scenario_;
  std::unique_ptr<FaultInjection> faults_;
  int in_fd_;
  TraceLog trace_;
  LineWriter writer_;
  std::mutex shutdown_mu_;
  std::condition_variable shutdown_cv_;
  bool shutting_down_ = false;
  std::atomic<bool> stop_reading_{false};
  // Last, so its jobs end before the members they use. Enough workers that a solve, a
  // modal dialog or a hung request never holds up the rest, and few enough that a flood
  // of requests queues instead of taking a thread each.
  TaskPool pool_{"rpc-worker", std::chrono::seconds(30), 64};
};

}  // namespace zephlor::floefd_bridge
