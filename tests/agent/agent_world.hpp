// A world for chat turns: the bridge program in its simulated mode, a scripted AI service
// on the loopback address, and a channel that records every event. Shared by the tests
// and the benchmark, so it reports failures as values rather than test assertions.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/agent_turn.hpp"
#include "bridge/bridge.hpp"
#include "bridge/bridge_operations.hpp"
#include "support/test_server.hpp"
#include "support/temp_dir.hpp"

namespace zephlor::agent_test {

using json = nlohmann::json;
using namespace std::chrono_literals;

// A private temporary folder, removed afterwards.
class TempDir : public ::zephlor::test::TempDir {
 public:
  TempDir() : ::zephlor::test::TempDir("zephlor-agent") {}
};

// Keeps every event text in order; a hook may act on each one as it is sent.
class RecordingChannel : public Channel {
 public:
  using Hook = std::function<void(const json& event)>;

  std::uint32_t id() const override { return 7; }
  bool send_text(std::string text) override {
    Hook hook;
    {
      std::lock_guard lock(mu_);
      texts_.push_back(text);
      hook = hook_;
    }
    cv_.notify_all();
    if (hook) hook(json::parse(text));
    return accepts_;
  }

  void on_send(Hook hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  // A channel whose page is gone: every send reports failure.
  void refuse_sends() { accepts_ = false; }

  std::vector<std::string> texts() const {
    std::lock_guard lock(mu_);
    return texts_;
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& text : texts()) out.push_back(json::parse(text)["type"].get<std::string>());
    return out;
  }
  bool wait_for_type(const std::string& type, std::chrono::milliseconds limit = 5s) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& text : texts_)
        if (json::parse(text)["type"] == type) return true;
      return false;
    });
  }
  void clear() {
    std::lock_guard lock(mu_);
    texts_.clear();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> texts_;
  Hook hook_;
  bool accepts_ = true;
};

// One tool call of a scripted model answer.
struct Call {
  std::string name;
  std::string arguments;
  std::string id = "";  // "call_{position}" when empty
};

inline test::Reply answer_reply(const std::string& text) {
  return test::sse::reply({test::sse::content(text), test::sse::done()});
}

inline test::Reply tool_reply(const std::vector<Call>& calls, const std::string& text = "") {
  std::vector<std::string> pieces;
  if (!text.empty()) pieces.push_back(test::sse::content(text));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string id = calls[i].id.empty() ? "call_" + std::to_string(i) : calls[i].id;
    pieces.push_back(test::sse::tool_call(i, id, calls[i].name, calls[i].arguments));
  }
  pieces.push_back(test::sse::done());
  return test::sse::reply(std::move(pieces));
}

class FakeWorld {
 public:
  ~FakeWorld() { stop(); }

  // Starts the simulated bridge and waits until it is attached with its tools described.
  Status<> start(const std::string& bridge_program, double timeout_scale = 0.05) {
    ::setenv("FLOEFD_BRIDGE_FAKE", "1", 1);
    ::unsetenv("FLOEFD_BRIDGE_PYTHON");
    const auto prog = dir.path() / "prog";
    std::error_code ec;
    std::filesystem::create_directories(prog / "bridge", ec);
    std::filesystem::create_symlink(bridge_program, prog / "bridge" / "floefd-bridge", ec);
    if (ec) return make_err("cannot place the bridge program: " + ec.message());

    BridgeOptions options;
    options.timeouts.scale = timeout_scale;
    options.program_dir = prog;
    options.logs_dir = dir.path() / "logs";
    bridge = new_bridge({}, nullptr, options);
    if (auto started = start_bridge(bridge); !started.ok()) return started;

    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      if (current_bridge_state(*bridge).is(BridgeState::Kind::attached) && !bridge_tool_list(*bridge).empty())
        return ok_status();
      std::this_thread::sleep_for(2ms);
    }
    return make_err("the bridge did not attach");
  }

  void stop() {
    if (bridge) stop_bridge(*bridge);
  }

  // One run-time action of the simulated FLOEFD.
  Status<> control(json action) {
    auto answer = bridge_request(*bridge, "fake.control", std::move(action), 5s);
    if (!answer.ok()) return make_err(answer.error().message);
    return ok_status();
  }

  AiSettings ai_settings() const {
    AiSettings ai;
    ai.base_url = ai_server.url();
    ai.api_key = "test-key";
    ai.model = "test-model";
    ai.provider = "test";
    return ai;
  }

  Result<TurnOutcome> turn(const std::string& text, CancelSignal cancel = {}, bool concise = false,
                           std::vector<Message> history = {}, std::vector<std::string> images = {}) {
    return run_agent_turn(ai_settings(), std::move(history), text, std::move(images), concise, channel, *bridge,
                          std::move(cancel));
  }

  // The JSON bodies the AI service received, in order.
  std::vector<json> request_bodies() const {
    std::vector<json> out;
    for (const auto& request : ai_server.requests()) out.push_back(json::parse(request.body));
    return out;
  }

  TempDir dir;
  std::shared_ptr<Bridge> bridge;
  test::TestServer ai_server;
  RecordingChannel channel;
};

}  // namespace zephlor::agent_test
