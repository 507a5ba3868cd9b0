// The command dispatcher: looks a call's name up in the registry of commands, reads
// its arguments, runs the body on the calling thread (sync) or on the task pool
// (async) and answers through the call's responder. Each command module adds its
// commands with `Dispatcher::add` from its own `register_<module>_commands(Dispatcher&)`;
// start-up calls those in one list (src/app/command_modules.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/event_channel.hpp"
#include "lib/result.hpp"
#include "lib/task_pool.hpp"
#include "state/app_handle.hpp"

namespace zephlor {

// A success value or a rejection value, both JSON.
using CommandReply = Result<JsonText, JsonText>;
inline CommandReply reject_text(std::string_view text) { return Err{json_string(text)}; }

// The raw body of a call that did not carry JSON, with its request headers
// (names in lower case).
struct RawPayload {
  std::string bytes;
  std::map<std::string, std::string> headers;
};

// What the host knows of the page that made a call.
class CallingWindow {
 public:
  virtual ~CallingWindow() = default;
  virtual std::string label() const = 0;
  // The channel the page announced as "__CHANNEL__:<id>".
  virtual std::shared_ptr<Channel> channel(std::uint32_t id) = 0;
};

struct IpcCall {
  std::string command;
  nlohmann::json args = nlohmann::json::object();  // named arguments of a JSON call
  std::optional<RawPayload> raw;                    // set for a bytes call
  std::shared_ptr<CallingWindow> window;
  // Called exactly once with the reply.
  std::function<void(CommandReply)> respond;
};

class CommandArgs;
using CommandBody = std::function<CommandReply(CommandArgs& args)>;
enum class RunMode { sync, async };

// The rejection of a call whose body failed in an unexpected way (it threw):
// {"code":"internal","message":...}.
CommandReply internal_error_reply(std::string_view message);

// The framework's own answer to a name that no command handles.
std::string unknown_command_text(std::string_view name);

// The rejection of an async call made while `kMaxAsyncCalls` are still running.
inline constexpr std::string_view kTooManyCallsText = "同时进行的操作过多，请等待已开始的操作结束后再试。";

class Dispatcher {
 public:
  // Async calls running at once; each holds a pool thread until it ends, and a page must
  // not be able to make the process start threads without end.
  static constexpr std::size_t kMaxAsyncCalls = 64;

  // `pool` runs the async commands; both must outlive the dispatcher's calls.
  Dispatcher(AppHandle& app, TaskPool& pool, std::size_t max_async_calls = kMaxAsyncCalls)
      : app_(app), pool_(pool), max_async_calls_(max_async_calls) {}

  // Adds a command. A name registered twice keeps the later body.
  void add(std::string name, RunMode mode, CommandBody body);
  bool has(std::string_view name) const;
  // Handles one call. Returns false, sending nothing, when the name is unknown; the
  // host then answers with `unknown_command_text`.
  bool handle(IpcCall call);

  AppHandle& app() const { return app_; }
  // The pool that runs async commands; modules start their background tasks on it too.
  TaskPool& pool() const { return pool_; }

 private:
  struct Entry {
    RunMode mode;
    CommandBody body;
  };
  static CommandReply run(const Entry& entry, AppHandle& app, IpcCall& call);
  // Counts one more async call running; false when the bound is reached.
  bool take_async_slot();

  AppHandle& app_;
  TaskPool& pool_;
  std::size_t max_async_calls_;
  // Shared with the running calls, which give their slot back when they end.
  std::shared_ptr<std::atomic<std::size_t>> async_calls_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::unordered_map<std::string, Entry> commands_;
};

}  // namespace zephlor
