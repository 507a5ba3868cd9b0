/*
 * Serves JSON-RPC 2.0 over two file descriptors, one message per line. The reading thread parses
 * each line and either handles it at once or gives it to a worker; handle_request then applies any
 * planned fault, lets dispatch or control produce the outcome, and sends it through answer.
 * Workers finish in their own time, so answers can leave in another order than the requests came
 * and must be matched by id. When the input ends, sleeping workers are woken and the driver is
 * told to stop before the pool is awaited.
 */
#include "protocol/rpc_server.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace zephlor::floefd_bridge {
namespace {

using nlohmann::json;

// Driver failures share this one number; the specific cause travels as text in error.data.code.
constexpr int kServerError = -32000;
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

// The tool a request is about, so fault rules can aim at one tool.
std::string tool_of(const std::string& method, const json& params) {
  // Array params get this far; they name no tool here, and dispatch refuses them later.
  if (!params.is_object()) return {};
  const json* holder = &params;
  // These three carry the tool inside the preview, so {"preview":{"tool":"set_units"}} gives
  // "set_units". Other methods are looked up by their top-level "name".
  if (method == "change.apply" || method == "side.apply" || method == "change.verify") {
    auto it = params.find("preview");
    if (it == params.end() || !it->is_object()) return {};
    holder = &*it;
    auto tool = holder->find("tool");
    return tool != holder->end() && tool->is_string() ? tool->get<std::string>() : std::string();
  }
  auto name = holder->find("name");
  return name != holder->end() && name->is_string() ? name->get<std::string>() : std::string();
}

Err<DriverError> invalid_params(std::string message) {
  return Err<DriverError>{DriverError{"invalid_params", std::move(message), {}, nullptr}};
}

// Returns false only when the key holds something other than a boolean or null, and then leaves
// `out` untouched. A missing key and an explicit null both give the fallback, so {"save":null}
// stops the solver with save = true.
bool bool_param(const json& params, const char* key, bool fallback, bool& out) {
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) {
    out = fallback;
    return true;
  }
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// Skips spaces and colons and joins the rest into pairs: "7b:0A" becomes "7b0A" and gives the two
// bytes 0x7b and 0x0a. A foreign character or an odd digit count, as in "7b0", sets `ok` to false
// and returns no bytes at all.
std::string hex_to_bytes(const std::string& hex, bool& ok) {
  std::string out;
  std::string digits;
  for (char c : hex) {
    if (c == ' ' || c == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      ok = false;
      return {};
    }
    digits.push_back(c);
  }
  ok = digits.size() % 2 == 0;
  // The digits were checked above, so stoi cannot throw here, and a pair's value of 0 to 255 fits
  // one byte.
  for (std::size_t i = 0; ok && i < digits.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

// Members are built in declaration order. The trace reads its path from options_, since the
// parameter has been moved from by then, and the writer is handed the trace, so it has to come
// after it.
RpcServer::RpcServer(BridgeOptions options, std::unique_ptr<FloefdDriver> driver,
                     std::optional<FakeScenario> scenario, int in_fd, int out_fd)
    : options_(std::move(options)),
      driver_(std::move(driver)),
      scenario_(std::move(scenario)),
      in_fd_(in_fd),
      trace_(options_.trace_path),
      writer_(out_fd, trace_) {
  // faults_ exists only with a scenario. Elsewhere a non-null faults_ is what turns on fault plans
  // and "fake.control".
  if (scenario_) {
    faults_ = std::make_unique<FaultInjection>();
    if (scenario_->describe_error)
      faults_->add_fail("bridge.describe", {"describe_failed", "The tool catalogue could not be read from FLOEFD.", {}, nullptr});
    if (scenario_->attach_fail)
      faults_->add_fail("session.attach", {"attach_failed", "FLOEFD refused the automation connection.",
                                            "Restart FLOEFD, then reconnect.", nullptr});
    for (const auto& entry : scenario_->unknown)
      std::fprintf(stderr, "FLOEFD_BRIDGE_FAKE: ignoring unknown entry '%s'\n", entry.c_str());
  }
  // The lambda holds a bare `this`, so the driver's notifications need a live server at an
  // unchanged address.
  driver_->set_notifier([this](const std::string& method, json params) { notify(method, std::move(params)); });
}

RpcServer::~RpcServer() = default;

// Gives 1 for the simulated start failure, 2 when the driver reports a start problem, and 0 once
// the input has ended.
int RpcServer::run() {
  // _Exit leaves without a notification and without running destructors, so the client sees the
  // process vanish.
  if (scenario_ && scenario_->exit_at_start) std::_Exit(1);
  if (scenario_ && scenario_->fatal_at_start) {
    notify("bridge.fatal", {{"message", "模拟的 FLOEFD 无法启动（测试场景 fatal-at-start）。"}});
    return 1;
  }
  if (auto problem = driver_->start_problem()) {
    std::fprintf(stderr, "%s\n", problem->c_str());
    notify("bridge.fatal", {{"message", *problem}});
    return 2;
  }
  announce_ready();
  // Requests, and the answers given on this thread, reach the trace file with the next
  // entry written at once, and at the latest before the reader waits for more input.
  LineReader reader(in_fd_, [this] { trace_.flush(); });
  while (auto line = reader.next_line()) {
    handle_line(*line);
    // Set by control on this same thread, because "fake.control" is handled inline, so no further
    // line is read after it. The flush is explicit since the reader's own flush belongs to the
    // next read, which never comes.
    if (stop_reading_) {
      trace_.flush();
      block_reading_forever();
    }
  }
  {
    // The flag changes under the mutex the sleepers wait with. Otherwise a thread that had just
    // tested it could miss the notify below and sleep out its full delay.
    std::lock_guard lock(shutdown_mu_);
    shutting_down_ = true;
  }
  shutdown_cv_.notify_all();
  // Workers may be inside a driver call or held by a fault rule, so both are told to stop before
  // the pool gets its 1.5 seconds.
  driver_->shutdown();
  if (faults_) faults_->shutdown();
  // A worker that is still busy uses members of this object. Ending the process here keeps them
  // from being destroyed under it; the exit code stays 0.
  if (!pool_.shut_down(std::chrono::milliseconds(1500))) std::_Exit(0);
  return 0;
}

void RpcServer::announce_ready() {
  if (scenario_ && scenario_->no_ready) return;
  const int delay = scenario_ ? scenario_->ready_delay_ms : 0;
  // This pid is the bridge's own, not that of FLOEFD.
  json params = {{"fake", options_.fake}, {"pid", static_cast<long long>(::getpid())}};
  if (delay <= 0) {
    notify("bridge.ready", std::move(params));
    return;
  }
  // Requests that come in meanwhile are served; only the announcement is late.
  pool_.spawn([this, delay, params = std::move(params)]() mutable {
    // Shutdown cuts this sleep short, so the pool need not wait out the delay.
    sleep_unless_shutdown(delay);
    notify("bridge.ready", std::move(params));
  });
}

void RpcServer::block_reading_forever() {
  // Waiting releases the mutex, so workers can still take it in sleep_unless_shutdown and go on
  // answering. The predicate is constantly false, so no notify ends the wait.
  std::unique_lock lock(shutdown_mu_);
  shutdown_cv_.wait(lock, [] { return false; });
}

void RpcServer::handle_line(const std::string& line) {
  // With exceptions switched off, bad JSON comes back as a discarded value, which is tested below
  // instead of caught.
  json message = json::parse(line, nullptr, false);
  trace_.record("in", line, !message.is_discarded(), TraceLog::Flush::later);
  if (message.is_discarded()) return answer_protocol_error(nullptr, kParseError, "Parse error");
  if (!message.is_object()) return answer_protocol_error(nullptr, kInvalidRequest, "Invalid Request");
  const auto id_it = message.find("id");
  const bool has_id = id_it != message.end();
  // Copied out because a worker may need it after `message` is gone.
  const json id = has_id ? *id_it : json(nullptr);
  const auto method_it = message.find("method");
  if (method_it == message.end() || !method_it->is_string())
    return answer_protocol_error(id, kInvalidRequest, "Invalid Request");
  const std::string method = method_it->get<std::string>();
  json params = message.value("params", json::object());
  if (params.is_null()) params = json::object();

  // Ping and a stop never wait behind FLOEFD work or for a free worker (neither waits
  // for FLOEFD), and control actions keep their order.
  const bool urgent = (method == "ping" || method == "solver.stop") && !(faults_ && faults_->has_rule_for(method));
  // A ping or stop that has a fault rule goes to the pool instead, since its delay or hang would
  // hold up the reader here.
  if (urgent || method == "fake.control") {
    // The next read flushes an urgent answer's trace; a control action may end the program.
    handle_request(id, has_id, method, params, urgent ? TraceLog::Flush::later : TraceLog::Flush::now);
    return;
  }
  pool_.spawn([this, id, has_id, method, params = std::move(params)] {
    handle_request(id, has_id, method, params, TraceLog::Flush::now);
  });
}

void RpcServer::handle_request(const json& id, bool has_id, const std::string& method, const json& params,
                               TraceLog::Flush trace) {
  FaultPlan plan;
  // "fake.control" gets no fault plan, so a rule cannot block the request that would clear it.
  if (faults_ && method != "fake.control") plan = faults_->plan_for(method, tool_of(method, params));
  if (plan.hang) faults_->wait_released(plan);
  if (plan.delay_ms > 0) sleep_unless_shutdown(plan.delay_ms);

  std::function<void()> after_answer;
  DriverResult outcome = Err<DriverError>{DriverError{"internal", "Internal bridge error.", {}, nullptr}};
  try {
    // A planned failure replaces the real call entirely. Without faults_, "fake.control" falls
    // through to dispatch, which knows no such method and says so.
    outcome = plan.fail ? DriverResult(Err<DriverError>{*plan.fail})
              : method == "fake.control" && faults_ ? control(params, after_answer)
                                                    : dispatch(method, params);
  } catch (const std::exception& e) {
    // A bad parameter type deep inside a handler must not end the bridge.
    outcome = Err<DriverError>{DriverError{"invalid_params", std::string("Invalid parameters: ") + e.what(), {}, nullptr}};
  }
  // A request without an id is still carried out, but gets no answer even when it fails.
  if (has_id) answer(id, outcome, plan.id_mode, trace);
  // Comes after the answer is written, so that "exit" and "close_stdout" can still be
  // acknowledged.
  if (after_answer) after_answer();
}

DriverResult RpcServer::dispatch(const std::string& method, const json& params) {
  if (!params.is_object()) return invalid_params("\"params\" must be an object.");
  if (method == "ping") return json{{"busy", driver_->busy()}};
  if (method == "bridge.describe") return driver_->describe();
  if (method == "session.status") return driver_->status();
  if (method == "session.attach") {
    auto it = params.find("pid");
    if (it == params.end() || it->is_null()) return driver_->attach(options_.pid);
    // The parser stores only non-negative whole numbers as unsigned, so -1 and 12.0 are refused.
    // 4294967296 is refused too, being one more than the 32-bit pid can hold.
    if (!it->is_number_unsigned() || it->get<unsigned long long>() > 0xFFFFFFFFull)
      return invalid_params("\"pid\" must be a process id (a whole number, 0 for the only FLOEFD running).");
    return driver_->attach(it->get<std::uint32_t>());
  }
  if (method == "tool.call" || method == "change.preview" || method == "side.preview") {
    auto name = params.find("name");
    if (name == params.end() || !name->is_string()) return invalid_params("\"name\" must be a tool name.");
    json arguments = params.value("arguments", json::object());
    if (arguments.is_null()) arguments = json::object();
    if (method == "tool.call") return driver_->call_tool(name->get<std::string>(), arguments);
    return driver_->preview(name->get<std::string>(), arguments);
  }
  if (method == "change.apply" || method == "side.apply" || method == "change.verify") {
    auto preview = params.find("preview");
    if (preview == params.end() || !preview->is_object())
      return invalid_params("\"preview\" must be the preview object of the change.");
    if (method != "change.verify") return driver_->apply(*preview, method == "side.apply");
    return driver_->verify(*preview, params.value("result", json(nullptr)));
  }
  if (method == "bridge.installations") return driver_->installations();
  if (method == "creo.detect") {
    bool refresh = false;
    if (!bool_param(params, "refresh", false, refresh)) return invalid_params("\"refresh\" must be true or false.");
    return driver_->creo_detect(refresh);
  }
  if (method == "solver.stop") {
    bool save = true;
    if (!bool_param(params, "save", true, save)) return invalid_params("\"save\" must be true or false.");
    return driver_->stop_solver(save);
  }
  return Err<DriverError>{DriverError{"method_not_found", "Unknown method: " + method, {}, nullptr}};
}

// Reached only when faults_ exists. params.value throws when a member has the wrong type, such as
// "code":"1"; handle_request turns that into an invalid_params answer.
DriverResult RpcServer::control(const json& params, std::function<void()>& after_answer) {
  if (!params.is_object()) return invalid_params("\"params\" must be an object.");
  const std::string action = params.value("action", "");
  const json ok = {{"ok", true}};
  if (action == "delay" || action == "hang" || action == "fail" || action == "odd_id") {
    auto added = faults_->add_rule(params);
    if (!added) return invalid_params(added.error());
    return ok;
  }
  if (action == "clear") {
    faults_->clear();
    return ok;
  }
  if (action == "exit") {
    const int code = params.value("code", 0);
    const int after_ms = params.value("after_ms", 0);
    after_answer = [code, after_ms] {
      auto quit = [code, after_ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
        // _Exit does not flush stdio buffers.
        std::fflush(stderr);
        std::_Exit(code);
      };
      if (after_ms <= 0) quit();
      // A delayed exit has its own thread so the reader keeps serving meanwhile. The thread holds
      // two copied integers and nothing of the server, so nobody has to join it.
      std::thread(quit).detach();
    };
    return ok;
  }
  if (action == "close_stdout") {
    after_answer = [this] { writer_.close_output(); };
    return ok;
  }
  if (action == "stop_reading") {
    stop_reading_ = true;
    return ok;
  }
  if (action == "notify") {
    const std::string method = params.value("method", "");
    if (method.empty()) return invalid_params("\"method\" names the notification.");
    notify(method, params.value("params", json(nullptr)));
    return ok;
  }
  if (action == "write_raw" || action == "write_garbage" || action == "write_empty" ||
      action == "write_invalid_utf8") {
    std::string bytes;
    if (action == "write_garbage") bytes = "this is not JSON {";
    if (action == "write_invalid_utf8") bytes = "{\"jsonrpc\":\"2.0\",\"method\":\"bad\xff\xfe\"}";
    if (action == "write_raw") {
      bool decoded = true;
      // "hex" wins over "line" when both are given.
      if (params.contains("hex")) bytes = hex_to_bytes(params.value("hex", ""), decoded);
      else bytes = params.value("line", "");
      if (!decoded) return invalid_params("\"hex\" must hold pairs of hexadecimal digits.");
    }
    writer_.write_raw(bytes, params.value("newline", true));
    return ok;
  }
  // The driver is offered actions not known here; an empty optional means it does not know them
  // either.
  if (auto handled = driver_->control(action, params)) return std::move(*handled);
  return invalid_params("unknown action: " + action);
}

void RpcServer::answer(const json& id, const DriverResult& outcome, const std::string& id_mode,
                       TraceLog::Flush trace) {
  json message = {{"jsonrpc", "2.0"}};
  if (outcome.ok()) {
    message["result"] = outcome.value();
  } else {
    const DriverError& e = outcome.error();
    // The driver's extra members are kept, but "code" and a non-empty hint overwrite members of
    // the same name. Extra {"pid":5} with code "attach_failed" gives data
    // {"pid":5,"code":"attach_failed"} under the number -32000.
    json data = e.extra.is_object() ? e.extra : json::object();
    data["code"] = e.code;
    if (!e.hint.empty()) data["hint"] = e.hint;
    const int code = e.code == "invalid_params" ? kInvalidParams
                     : e.code == "method_not_found" ? kMethodNotFound
                                                    : kServerError;
    message["error"] = {{"code", code}, {"message", e.message}, {"data", std::move(data)}};
  }
  // With an id mode set, the id is whatever odd_id returns; when it returns nothing, the answer
  // goes out without an "id" member.
  if (id_mode.empty()) {
    message["id"] = id;
  } else if (auto odd = odd_id(id, id_mode)) {
    message["id"] = *odd;
  }
  writer_.write_json(message, trace);
  if (id_mode == "twice") writer_.write_json(message, trace);
}

void RpcServer::answer_protocol_error(const json& id, int code, const std::string& message) {
  writer_.write_json({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message},
                                                             {"data", {{"code", "invalid_request"}}}}}});
}

void RpcServer::notify(const std::string& method, json params) {
  writer_.write_json({{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
}

void RpcServer::sleep_unless_shutdown(int ms) {
  std::unique_lock lock(shutdown_mu_);
  // The predicate is tested before waiting, so a call made after shutdown began returns at once.
  shutdown_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return shutting_down_; });
}

}  // namespace zephlor::floefd_bridge
