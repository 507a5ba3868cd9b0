// Runs floefd-bridge as a child over pipes, as the bridge manager does.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

namespace zephlor::bridge_test {

using nlohmann::json;
using namespace std::chrono_literals;

class BridgeChild {
 public:
  // `env` entries are added to (or replace) the inherited environment.
  explicit BridgeChild(std::vector<std::string> args = {"--fake"},
                       std::map<std::string, std::string> env = {{"FLOEFD_BRIDGE_FAKE", "solve-ms=300"}});
  ~BridgeChild();
  BridgeChild(const BridgeChild&) = delete;
  BridgeChild& operator=(const BridgeChild&) = delete;

  // Sends a request and returns its id.
  long long send(const std::string& method, json params = json::object());
  void send_line(const std::string& line);
  // The answer to `id`; other messages are kept for later reads. Null on time-out/end.
  json wait_answer(long long id, std::chrono::milliseconds limit = 5s);
  json call(const std::string& method, json params = json::object(), std::chrono::milliseconds limit = 5s);
  // The result of a call that must succeed (fails the test otherwise).
  json result(const std::string& method, json params = json::object());
  json wait_notification(const std::string& method, std::chrono::milliseconds limit = 5s);
  // The next raw line (kept messages first); nothing on time-out or end of output.
  std::optional<std::string> next_line(std::chrono::milliseconds limit = 5s);
  // True when nothing arrives within `limit`.
  bool silent_for(std::chrono::milliseconds limit);
  bool output_ended(std::chrono::milliseconds limit = 5s);

  void close_stdin();
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 5s);
  pid_t pid() const { return pid_; }

  json wait_ready(std::chrono::milliseconds limit = 5s) { return wait_notification("bridge.ready", limit); }
  json attach() { return result("session.attach", {{"pid", 0}}); }

 private:
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  // The first message (kept ones first) for which `wanted` holds; the others are kept.
  json wait_for(const std::function<bool(const json&)>& wanted, std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  long long next_id_ = 1;
  std::string buffer_;
  bool eof_ = false;
  std::deque<std::string> kept_;
  std::optional<int> exit_code_;
};

std::string base64_decode(const std::string& text);
std::string program_path();

}  // namespace zephlor::bridge_test
