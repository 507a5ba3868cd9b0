// The bridge manager's reader of the bridge's standard output and its routing of answers
// to waiting calls, from bytes a bridge (or a program in its place) could write. The
// bytes arrive whole and in pieces cut where the fuzzer says: what each waiting call gets
// must not depend on the cuts, and no call is left waiting once the output ends.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/bridge.hpp"
#include "cut_input.hpp"

namespace {

using namespace zephlor;

constexpr std::uint64_t kWaitingCalls = 8;

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "bridge_output: %s\n", what);
  std::abort();
}

// What one waiting call was given, as text.
std::string outcome_text(const BridgeResult& result) {
  if (result.ok()) return "ok " + result.value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const BridgeError& e = result.error();
  return "err " + e.code + " " + e.message + " " + e.hint.value_or("-") + " " +
         e.data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Runs the reader over the pieces, each read as one piece (a packet socket hands out one
// write per read), with calls 1..kWaitingCalls waiting; returns what each call got.
std::vector<std::string> route(const std::vector<std::string_view>& pieces) {
  int ends[2];
  require(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) == 0, "socketpair failed");
  for (std::string_view piece : pieces) {
    if (piece.empty()) continue;  // an empty packet would read as the end
    require(::write(ends[1], piece.data(), piece.size()) == static_cast<ssize_t>(piece.size()), "write failed");
  }
  ::close(ends[1]);

  BridgeOptions options;  // never started: no program or log folder is looked up
  options.program_dir = options.logs_dir = "/nonexistent";
  auto bridge = new_bridge({}, nullptr, options);
  // Requests the bridge makes itself (after "bridge.ready") take ids far from ours.
  bridge->next_request_id = 1u << 20;
  std::vector<OneShot<BridgeResult>> calls(kWaitingCalls);
  {
    std::lock_guard lock(bridge->pending_mu);
    for (std::uint64_t id = 1; id <= kWaitingCalls; ++id) bridge->pending_calls.emplace(id, calls[id - 1]);
  }
  read_bridge_output(bridge, platform::PipeReader(ends[0]), bridge->generation.load());

  std::vector<std::string> outcomes;
  for (const auto& call : calls) {
    require(call.ready(), "a call was left waiting after the output ended");
    outcomes.push_back(outcome_text(*call.wait().value));
  }
  {
    std::lock_guard lock(bridge->pending_mu);
    for (std::uint64_t id = 1; id <= kWaitingCalls; ++id)
      require(!bridge->pending_calls.contains(id), "a call is still recorded as waiting");
  }
  // "bridge.ready" starts a describe-and-attach on a thread of its own; with no process
  // its calls fail at once. Each run ends with it, so no run's memory outlives the run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (bridge.use_count() > 1) {
    require(std::chrono::steady_clock::now() < deadline, "the describe-and-attach after bridge.ready did not end");
    std::this_thread::yield();
  }
  return outcomes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A packet longer than the reader's buffer would be cut short by the socket itself.
  if (size > 8192) return 0;
  const auto input = fuzz::read_cut_input(data, size);
  if (!input) return 0;
  require(route({input->body}) == route(input->pieces), "what a call got depends on how the output was cut");
  return 0;
}
