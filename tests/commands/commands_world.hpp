// A world for the chat and change-set commands: the dispatcher with these commands, a
// registered AppState over a fresh store, the bridge program in its simulated mode, a
// scripted AI service on the loopback address, and a calling window whose channels
// record every event. Shared by the tests and the benchmark, so it reports failures as
// values rather than test assertions.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/bridge.hpp"
#include "bridge/bridge_operations.hpp"
#include "changeset/operations.hpp"
#include "commands/changeset_commands.hpp"
#include "commands/chat_commands.hpp"
#include "commands/dispatcher.hpp"
#include "commands/open_state.hpp"
#include "commands/session_commands.hpp"
#include "lib/oneshot.hpp"
#include "lib/settings.hpp"
#include "lib/task_pool.hpp"
#include "state/app_handle.hpp"
#include "state/app_state.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace zephlor::commands_test {

using json = nlohmann::json;
using namespace std::chrono_literals;

// A private temporary folder, removed afterwards.
class TempDir : public ::zephlor::test::TempDir {
 public:
  TempDir() : ::zephlor::test::TempDir("zephlor-commands") {}
};

// Every event of every channel of the world, in the order they were sent.
struct EventLog {
  struct Entry {
    std::uint32_t channel;
    json event;
  };
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Entry> entries;

  void add(std::uint32_t channel, json event) {
    {
      std::lock_guard lock(mu);
      entries.push_back({channel, std::move(event)});
    }
    cv.notify_all();
  }
  std::vector<Entry> all() const {
    std::lock_guard lock(mu);
    return entries;
  }
};

class RecordingChannel : public Channel {
 public:
  using Hook = std::function<void(const json& event)>;

  RecordingChannel(std::uint32_t id, std::shared_ptr<EventLog> log) : id_(id), log_(std::move(log)) {}

  std::uint32_t id() const override { return id_; }
  bool send_text(std::string text) override {
    json event = json::parse(text);
    Hook hook;
    {
      std::lock_guard lock(mu_);
      texts_.push_back(text);
      hook = hook_;
    }
    log_->add(id_, event);
    if (hook) hook(event);
    return true;
  }

  // Runs on the sending thread for each event, after it is recorded.
  void on_send(Hook hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mu_);
    return texts_;
  }
  std::vector<json> events() const {
    std::vector<json> out;
    for (const auto& text : texts()) out.push_back(json::parse(text));
    return out;
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& event : events()) out.push_back(event["type"].get<std::string>());
    return out;
  }
  bool wait_for_type(const std::string& type, std::chrono::milliseconds limit = 10s) const {
    std::unique_lock lock(log_->mu);
    return log_->cv.wait_for(lock, limit, [&] {
      for (const auto& entry : log_->entries)
        if (entry.channel == id_ && entry.event["type"] == type) return true;
      return false;
    });
  }

 private:
  std::uint32_t id_;
  std::shared_ptr<EventLog> log_;
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
  Hook hook_;
};

class TestWindow : public CallingWindow {
 public:
  explicit TestWindow(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
  std::string label() const override { return "main"; }
  std::shared_ptr<Channel> channel(std::uint32_t id) override { return recording(id); }
  std::shared_ptr<RecordingChannel> recording(std::uint32_t id) {
    std::lock_guard lock(mu_);
    auto& slot = channels_[id];
    if (!slot) slot = std::make_shared<RecordingChannel>(id, log_);
    return slot;
  }

 private:
  std::shared_ptr<EventLog> log_;
  std::mutex mu_;
  std::map<std::uint32_t, std::shared_ptr<RecordingChannel>> channels_;
};

inline std::string channel_arg(std::uint32_t id) { return "__CHANNEL__:" + std::to_string(id); }

// The reply of a call that may still be running.
using PendingReply = OneShot<CommandReply>;

// The reply as JSON: {"ok": value} or {"err": value}; {"timeout": true} when none came.
inline json reply_json(const std::optional<CommandReply>& reply) {
  if (!reply) return json{{"timeout", true}};
  if (reply->ok()) return json{{"ok", json::parse(reply->value().text)}};
  return json{{"err", json::parse(reply->error().text)}};
}

// One tool call of a scripted model answer.
struct Call {
  std::string name;
  std::string arguments;
};

inline test::Reply answer_reply(const std::string& text) {
  return test::sse::reply({test::sse::content(text), test::sse::done()});
}

inline test::Reply tool_reply(const std::vector<Call>& calls) {
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < calls.size(); ++i)
    pieces.push_back(test::sse::tool_call(i, "call_" + std::to_string(i), calls[i].name, calls[i].arguments));
  pieces.push_back(test::sse::done());
  return test::sse::reply(std::move(pieces));
}

class World {
 public:
  World() : log(std::make_shared<EventLog>()), window(std::make_shared<TestWindow>(log)) {
    // The AI gateway is the scripted server; the device id file goes to our folder.
    ::setenv("ZEPHLOR_SITE_URL", ai.url().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    register_chat_commands(dispatcher);
    register_changeset_commands(dispatcher);
    register_session_commands(dispatcher);
  }
  // A call left hanging by a failed test ends as the bridge stops and the AI service
  // (destroyed first) goes away; the pool then waits for it.
  ~World() {
    if (bridge) stop_bridge(*bridge);
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Opens the store, starts the simulated bridge and waits until it is attached.
  Status<> start(const std::string& bridge_program, double timeout_scale = 0.05) {
    ::setenv("FLOEFD_BRIDGE_FAKE", "1", 1);
    ::unsetenv("FLOEFD_BRIDGE_PYTHON");
    const auto prog = dir.path() / "prog";
    std::error_code ec;
    std::filesystem::create_directories(prog / "bridge", ec);
    std::filesystem::create_symlink(bridge_program, prog / "bridge" / "floefd-bridge", ec);
    if (ec) return make_err("cannot place the bridge program: " + ec.message());

    auto store = open_store(dir.path() / "app.db");
    if (!store) return make_err(store.error());
    BridgeOptions options;
    options.timeouts.scale = timeout_scale;
    options.program_dir = prog;
    options.logs_dir = dir.path() / "logs";
    bridge = new_bridge({}, nullptr, options);
    if (auto started = start_bridge(bridge); !started.ok()) return started;

    state = std::make_shared<AppState>();
    state->access_key = "test-key";
    state->bridge = bridge;
    state->settings = std::make_shared<Guarded<Settings>>();
    state->store = *store;
    app.manage(state);
    return wait_until_attached();
  }

  Status<> wait_until_attached() const {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      if (current_bridge_state(*bridge).is(BridgeState::Kind::attached) && !bridge_tool_list(*bridge).empty())
        return ok_status();
      std::this_thread::sleep_for(2ms);
    }
    return make_err("the bridge did not attach");
  }

  // Hands a call to the dispatcher and returns its reply slot at once.
  PendingReply invoke(const std::string& command, json args) {
    PendingReply reply;
    IpcCall call;
    call.command = command;
    call.args = std::move(args);
    call.window = window;
    call.respond = [reply](CommandReply r) { reply.send(std::move(r)); };
    dispatcher.handle(std::move(call));
    return reply;
  }
  // Calls a command and waits for its reply.
  json call(const std::string& command, json args, std::chrono::milliseconds limit = 20s) {
    return reply_json(invoke(command, std::move(args)).wait_until(std::chrono::steady_clock::now() + limit).value);
  }
  // As `call`, leaving the reply text unparsed.
  std::optional<CommandReply> call_raw(const std::string& command, json args, std::chrono::milliseconds limit = 20s) {
    return invoke(command, std::move(args)).wait_until(std::chrono::steady_clock::now() + limit).value;
  }
  static json wait(const PendingReply& reply, std::chrono::milliseconds limit = 20s) {
    return reply_json(reply.wait_until(std::chrono::steady_clock::now() + limit).value);
  }

  std::shared_ptr<RecordingChannel> channel(std::uint32_t id) { return window->recording(id); }

  // One run-time action of the simulated FLOEFD.
  Status<> control(json action) {
    auto answer = bridge_request(*bridge, "fake.control", std::move(action), 5s);
    if (!answer.ok()) return make_err(answer.error().message);
    return ok_status();
  }

  // A preview of a change tool from the simulated FLOEFD (null when it failed).
  json preview(const std::string& tool, json arguments) {
    auto answer = preview_change(*bridge, tool, std::move(arguments));
    return answer ? *answer : json(nullptr);
  }

  // A pending set of these previews, open and stored.
  ChangeSet pending_set(const std::string& conversation_id, const std::vector<json>& previews) {
    std::vector<Operation> operations;
    for (std::size_t i = 0; i < previews.size(); ++i) operations.push_back(operation_from_preview(i, previews[i]));
    ChangeSet set = create_change_set(conversation_id, std::nullopt, std::move(operations));
    record_change_set(*state, set);
    return set;
  }

  // How many requests with this method the bridge program has read.
  std::size_t bridge_requests(const std::string& method) const { return bridge_params(method).size(); }

  // The params of every request with this method that the bridge program has read, in order.
  std::vector<json> bridge_params(const std::string& method) const {
    std::ifstream trace(dir.path() / "logs" / "bridge-trace.jsonl");
    std::vector<json> params;
    for (std::string line; std::getline(trace, line);) {
      json entry = json::parse(line, nullptr, false);
      if (entry.is_object() && entry.value("dir", "") == "in" && entry.contains("msg") &&
          entry["msg"].value("method", "") == method)
        params.push_back(entry["msg"].value("params", json(nullptr)));
    }
    return params;
  }

  // The JSON bodies the AI service received, in order.
  std::vector<json> ai_bodies() const {
    std::vector<json> out;
    for (const auto& request : ai.requests()) out.push_back(json::parse(request.body));
    return out;
  }

  bool is_open_set(const std::string& id) const {
    std::lock_guard lock(state->open_change_sets.mu);
    return state->open_change_sets.value.contains(id);
  }
  bool is_open_conversation(const std::string& id) const {
    std::lock_guard lock(state->open_conversations.mu);
    return state->open_conversations.value.contains(id);
  }

  std::vector<Message> stored_messages(const std::string& conversation_id) {
    auto loaded = load_messages(*state->store, conversation_id);
    return loaded ? *loaded : std::vector<Message>{};
  }

  TempDir dir;
  std::shared_ptr<EventLog> log;
  std::shared_ptr<TestWindow> window;
  std::shared_ptr<Bridge> bridge;
  std::shared_ptr<AppState> state;
  AppHandle app;
  TaskPool pool{"zephlor-cmd"};
  Dispatcher dispatcher{app, pool};
  test::TestServer ai;
};

}  // namespace zephlor::commands_test
