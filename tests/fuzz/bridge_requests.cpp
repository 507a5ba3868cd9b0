// The bridge program's request reader and dispatch over the simulated FLOEFD, in process:
// the input is what a caller could write to its standard input, one request a line. The
// program must keep answering: every request gets one answer with its id (a line it cannot
// read, one with a null id), a ping written after the input is answered, and the program
// ends cleanly and promptly once its input ends.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/rpc_server.hpp"
#include "sim/fake_floefd.hpp"

namespace {

using nlohmann::json;
using namespace zephlor::floefd_bridge;

constexpr std::string_view kFinalPing = R"({"jsonrpc":"2.0","id":"fuzz-final","method":"ping"})";

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "bridge_requests: %s\n", what);
  std::abort();
}

std::string_view without_cr(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

bool is_control(std::string_view line) {
  const json message = json::parse(without_cr(line), nullptr, false);
  return message.is_object() && message.value("method", json()) == "fake.control";
}

// Test controls that stop the program or its reading by design, or rules that by design
// change or hold back the answer to the final ping, are left out of the input.
bool is_left_out(std::string_view line) {
  if (line.find("fuzz-final") != std::string_view::npos) return true;
  if (!is_control(line)) return false;
  const json params = json::parse(without_cr(line), nullptr, false).value("params", json());
  if (!params.is_object()) return false;
  const json action = params.value("action", json());
  if (action == "exit" || action == "stop_reading" || action == "close_stdout") return true;
  const json method = params.value("method", json());
  return method == "*" || method == "ping";
}

// The request lines for the program, and the ids of the answers it owes for them (as
// JSON texts; null for a line it cannot read), unless a test control reshapes answers.
struct Requests {
  std::string text;
  std::optional<std::vector<std::string>> owed;
};

// The id the program must answer a line with, or none for a notification.
std::optional<std::string> owed_answer(std::string_view line) {
  const json message = json::parse(without_cr(line), nullptr, false);
  if (!message.is_object()) return "null";
  const auto id = message.find("id");
  const std::string id_text = id == message.end() ? "null" : id->dump();
  const auto method = message.find("method");
  if (method == message.end() || !method->is_string()) return id_text;
  if (id == message.end()) return std::nullopt;
  return id_text;
}

Requests requests_of(std::string_view input) {
  Requests out;
  out.owed.emplace();
  while (!input.empty()) {
    const auto end = input.find('\n');
    const std::string_view line = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    if (is_left_out(line)) continue;
    out.text.append(line).push_back('\n');
    if (is_control(line)) out.owed.reset();
    if (!out.owed) continue;
    if (auto id = owed_answer(line)) out.owed->push_back(*id);
  }
  out.text.append(kFinalPing).push_back('\n');
  return out;
}

int memory_file(const std::string& content) {
  const int fd = ::memfd_create("fuzz", 0);
  require(fd >= 0, "memfd_create failed");
  for (std::size_t at = 0; at < content.size();) {
    const ssize_t n = ::write(fd, content.data() + at, content.size() - at);
    require(n > 0, "writing the input failed");
    at += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string read_all(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

// The program gives its workers 1.5 s to finish after the input ends and then exits at
// once, which would end the fuzzer quietly; a run this slow is a fault of its own.
std::atomic<std::int64_t> run_started_ms{0};
std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
void start_watchdog() {
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const std::int64_t started = run_started_ms.load();
      require(started == 0 || now_ms() - started < 1400, "the program did not end within 1.4 s of its start");
    }
  }).detach();
}

// The ids of every answer in the output, as JSON texts; the final ping's answer must be
// among them exactly once, and is taken out.
std::vector<std::string> answer_ids(const std::string& output) {
  std::vector<std::string> ids;
  std::size_t final_answers = 0;
  for (std::size_t at = 0; at < output.size();) {
    auto end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    const json message = json::parse(output.substr(at, end - at), nullptr, false);
    at = end + 1;
    if (!message.is_object() || !message.contains("id")) continue;
    if (message["id"] == "fuzz-final" && message.contains("result")) ++final_answers;
    else ids.push_back(message["id"].dump());
  }
  require(final_answers == 1, "the ping after the input was not answered exactly once");
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool watching = (start_watchdog(), true);
  (void)watching;
  Requests requests = requests_of(std::string_view(reinterpret_cast<const char*>(data), size));
  const int in = memory_file(requests.text);
  const int out = memory_file("");
  BridgeOptions options;
  options.fake = true;
  sim::FakeConfig config;
  config.solve_ms = 1;
  {
    RpcServer server(options, std::make_unique<sim::FakeFloefd>(config), FakeScenario{}, in, out);
    run_started_ms = now_ms();
    require(server.run() == 0, "the program ended with an error");
  }
  run_started_ms = 0;
  const std::string output = read_all(out);
  ::close(in);
  ::close(out);
  const std::vector<std::string> ids = answer_ids(output);
  if (requests.owed) {
    std::sort(requests.owed->begin(), requests.owed->end());
    require(ids == *requests.owed, "a request went unanswered, or was answered twice or with another id");
  }
  return 0;
}
