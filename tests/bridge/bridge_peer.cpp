// A scripted stand-in for the bridge program, for tests of the bridge manager.
//
// It reads "peer-script.json" from its working folder when present:
//   {"ready": true,                       // send "bridge.ready" at start (default true)
//    "answers": {"<method>": BEHAVIOUR}}   // per-method behaviour, replacing the default
// BEHAVIOUR: {"result": X} | {"error": E} (the raw JSON-RPC error value) | {"hang": true}
//            | {"raw": "<line>"} (written instead of an answer); "delay_ms": n delays any of them.
// Without a behaviour: "ping" -> {"busy":false}; "bridge.describe" -> one tool;
// "session.attach"/"session.status" -> attached; "echo" -> the request line as a string;
// anything else -> {"method": m, "params": p}.
// Control methods:
//   "peer.set" {"method", "behaviour"}   change a behaviour; answers {}
//   "peer.emit" {"lines": [...], "hex": "..."}  write raw lines / bytes, then answer {}
//   "peer.requests" {}                   answers the request lines received so far
//   "peer.exit" {"code"}                 exit at once, no answer
//   "peer.stop_reading" {}               answer {}, then never read stdin again
//   "peer.close_stdout" {}               close stdout and keep reading
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

using json = nlohmann::json;

namespace {

std::mutex out_mu;
std::map<std::string, json> behaviours;
std::vector<std::string> received;

void write_bytes(const std::string& bytes) {
  std::lock_guard lock(out_mu);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void write_line(const json& value) { write_bytes(value.dump() + "\n"); }

void answer(const json& id, const json& result) { write_line({{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}); }

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

json default_result(const std::string& method, const json& params, const std::string& line) {
  if (method == "ping") return {{"busy", false}};
  if (method == "bridge.describe") return {{"tools", json::array({{{"name", "list_features"}, {"kind", "read"}}})}};
  if (method == "session.attach" || method == "session.status")
    return {{"connected", true}, {"floefd_version", "2024.2"}, {"document", "psu.asm"}, {"active_project", "Forced"}};
  if (method == "echo") return line;
  return {{"method", method}, {"params", params}};
}

void respond(const json& id, const json& behaviour, const std::string& method, const json& params,
             const std::string& line) {
  if (behaviour.value("hang", false)) return;
  if (behaviour.contains("raw")) {
    write_bytes(behaviour["raw"].get<std::string>() + "\n");
  } else if (behaviour.contains("error")) {
    write_line({{"jsonrpc", "2.0"}, {"id", id}, {"error", behaviour["error"]}});
  } else if (behaviour.contains("result")) {
    answer(id, behaviour["result"]);
  } else {
    answer(id, default_result(method, params, line));
  }
}

// Returns false when the peer must stop reading.
bool handle(const std::string& line) {
  json request = json::parse(line, nullptr, false);
  if (request.is_discarded()) return true;
  received.push_back(line);
  const json id = request.value("id", json(nullptr));
  const std::string method = request.value("method", "");
  const json params = request.value("params", json(nullptr));
  if (method == "peer.set") {
    behaviours[params["method"].get<std::string>()] = params["behaviour"];
    answer(id, json::object());
  } else if (method == "peer.emit") {
    for (const auto& text : params.value("lines", json::array())) write_bytes(text.get<std::string>() + "\n");
    if (params.contains("hex")) write_bytes(from_hex(params["hex"].get<std::string>()));
    answer(id, json::object());
  } else if (method == "peer.requests") {
    answer(id, received);
  } else if (method == "peer.exit") {
    std::_Exit(params.value("code", 3));
  } else if (method == "peer.stop_reading") {
    answer(id, json::object());
    return false;
  } else if (method == "peer.close_stdout") {
    std::lock_guard lock(out_mu);
    ::close(STDOUT_FILENO);
  } else {
    json behaviour = behaviours.count(method) ? behaviours[method] : json::object();
    const int delay = behaviour.value("delay_ms", 0);
    if (delay > 0) {
      std::thread([=] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        respond(id, behaviour, method, params, line);
      }).detach();
    } else {
      respond(id, behaviour, method, params, line);
    }
  }
  return true;
}

}  // namespace

int main() {
  json script = json::object();
  if (std::ifstream in("peer-script.json"); in) script = json::parse(in, nullptr, false);
  if (script.is_discarded()) script = json::object();
  const json answers = script.value("answers", json::object());
  for (const auto& [method, behaviour] : answers.items()) behaviours[method] = behaviour;
  if (script.value("ready", true)) write_line({{"jsonrpc", "2.0"}, {"method", "bridge.ready"}, {"params", json::object()}});
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!handle(line)) {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
  }
  return 0;
}
