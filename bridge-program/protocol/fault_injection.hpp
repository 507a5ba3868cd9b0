// Fault injection for tests of the bridge manager and the chat turn. Only with --fake.
//
// Start scenario: the environment variable FLOEFD_BRIDGE_FAKE, a comma-separated list
// (empty or "1" = normal start):
//   no-ready            never send "bridge.ready" (requests are still answered)
//   ready-delay=<ms>    send "bridge.ready" <ms> after start
//   fatal-at-start      send "bridge.fatal" and exit with code 1
//   exit-at-start       exit with code 1 before writing anything
//   describe-error      "bridge.describe" fails (code "describe_failed")
//   attach-fail         "session.attach" fails (code "attach_failed")
//   no-session          no FLOEFD is running: attach fails with "not_running"
//   solve-ms=<ms>       a solve takes <ms> (default 3000)
//   modal               FLOEFD starts on a modal dialog (see "modal" below)
// Unknown entries are reported on stderr and ignored.
//
// Run-time control: the method "fake.control" with one action in "params". It answers
// {"ok":true} (for "exit" and "close_stdout" the answer is written before acting).
// Rules match a request by "method" ("*" = any) and, optionally, "tool" (the "name"
// of tool.call / change.preview / side.preview, the preview's "tool" of change.apply /
// side.apply / change.verify); "count" limits how many requests a rule takes
// (default: every one until "clear").
//   {"action":"delay","method":M,"tool":T,"ms":N}   answer N ms late
//   {"action":"hang","method":M,"tool":T}           never answer (until "clear")
//   {"action":"fail","method":M,"tool":T,"code":C,"message":S,"hint":H,"data":{...}}
//                                                   answer with that error
//   {"action":"odd_id","method":M,"mode":X}         answer with an odd id; X is
//       "string" (the id as text), "negative" (-1), "fraction" (id + 0.5),
//       "unknown" (id + 1000000), "null", "missing" (no id) or "twice" (answer twice)
//   {"action":"clear"}                              drop every rule, release hangs
//   {"action":"exit","code":N,"after_ms":D}         exit with code N (after D ms)
//   {"action":"close_stdout"}                       close standard output, keep running
//   {"action":"write_raw","line":S}                 write S as one line
//   {"action":"write_raw","hex":"7b ff"}            write these bytes as one line
//       ("newline":false leaves the LF off)
//   {"action":"write_garbage"} / {"action":"write_empty"} / {"action":"write_invalid_utf8"}
//   {"action":"notify","method":M,"params":P}       send a notification
//   {"action":"modal","on":B}                       FLOEFD shows / closes a modal dialog:
//       "ping" answers "busy" true and FLOEFD calls wait until it closes
//   {"action":"stop_reading"}                       never read standard input again
//   {"action":"floefd_quit"} / {"action":"floefd_start"}
//                                                   the simulated FLOEFD goes away
//       ("session.changed" with "attached" false) / runs again (attach to reconnect)
//   {"action":"solve_ms","ms":N}                    later solves take N ms
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/floefd_driver.hpp"

namespace zephlor::floefd_bridge {

struct FakeScenario {
  bool no_ready = false;
  int ready_delay_ms = 0;
  bool fatal_at_start = false;
  bool exit_at_start = false;
  bool describe_error = false;
  bool attach_fail = false;
  bool no_session = false;
  bool modal = false;
  int solve_ms = 3000;
  std::vector<std::string> unknown;  // entries that were not understood
};

FakeScenario parse_fake_scenario(const std::string& text);

// What happens to one request before and after it is handled.
struct FaultPlan {
  int delay_ms = 0;
  bool hang = false;
  std::optional<DriverError> fail;
  std::string id_mode;  // empty: the request's own id
  unsigned long release_epoch = 0;  // a hang lasts until the epoch moves on
};

class FaultInjection {
 public:
  // Adds a rule from a "fake.control" action (delay, hang, fail, odd_id); the error
  // text says what is wrong with the params.
  Result<nlohmann::json> add_rule(const nlohmann::json& params);
  void add_fail(const std::string& method, DriverError error);
  void clear();

  FaultPlan plan_for(const std::string& method, const std::string& tool);
  bool has_rule_for(const std::string& method);
  // Blocks a hung request until "clear" or shutdown.
  void wait_released(const FaultPlan& plan);
  void shutdown();

 private:
  struct Rule {
    std::string action;
    std::string method;
    std::string tool;
    int ms = 0;
    DriverError error;
    std::string id_mode;
    int remaining = -1;
  };
  static bool matches(const Rule& rule, const std::string& method, const std::string& tool);

  std::mutex mu_;
  std::condition_variable released_cv_;
  std::vector<Rule> rules_;
  unsigned long release_epoch_ = 0;
  bool shutting_down_ = false;
};

// The id a fault rule gives an answer; nothing means "leave the id out".
std::optional<nlohmann::json> odd_id(const nlohmann::json& id, const std::string& mode);

}  // namespace zephlor::floefd_bridge
