// The bridge program's request reader and dispatch over the simulated FLOEFD, in process:
// the input is what a caller could write to its standard input, one request a line. The
// program must keep answering: a ping written after the input is answered, and the
// program ends cleanly and promptly once its input ends.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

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

// Test controls that stop the program or its reading by design, or rules that by design
// change or hold back the answer to the final ping, are left out of the input.
bool is_left_out(std::string_view line) {
  if (line.find("fuzz-final") != std::string_view::npos) return true;
  const json message = json::parse(line, nullptr, false);
  if (!message.is_object() || message.value("method", json()) != "fake.control") return false;
  const json params = message.value("params", json());
  if (!params.is_object()) return false;
  const json action = params.value("action", json());
  if (action == "exit" || action == "stop_reading" || action == "close_stdout") return true;
  const json method = params.value("method", json());
  return method == "*" || method == "ping";
}

std::string requests_of(std::string_view input) {
  std::string out;
  while (!input.empty()) {
    const auto end = input.find('\n');
    const std::string_view line = input.substr(0, end);
    if (!is_left_out(line)) out.append(line).push_back('\n');
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  }
  out.append(kFinalPing).push_back('\n');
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

bool answers_final_ping(const std::string& output) {
  std::size_t answers = 0;
  for (std::size_t at = 0; at < output.size();) {
    auto end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    const json message = json::parse(output.substr(at, end - at), nullptr, false);
    at = end + 1;
    if (message.is_object() && message.value("id", json()) == "fuzz-final" && message.contains("result")) ++answers;
  }
  return answers == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool watching = (start_watchdog(), true);
  (void)watching;
  const int in = memory_file(requests_of(std::string_view(reinterpret_cast<const char*>(data), size)));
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
  require(answers_final_ping(output), "the ping after the input was not answered exactly once");
  return 0;
}
