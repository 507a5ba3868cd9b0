// The command dispatcher: looks a call's name up in the registry of commands, reads
// its arguments, runs the body on the calling thread (sync) or on the task pool
// (async) and answers through the call's responder. Command modules add their
// commands with `Dispatcher::add` from their own register_* functions.
#pragma once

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

#include "lib/app/app_handle.hpp"
#include "lib/result.hpp"
#include "lib/task_pool.hpp"

namespace zephlor {

// A JSON document already written as text. Replies and channel messages travel as
// text so that records keep the member order their writers gave them.
struct JsonText {
  std::string text;
  bool operator==(const JsonText&) const = default;
};
// Compact JSON of a free-form value; invalid UTF-8 is replaced, never thrown on.
JsonText json_text(const nlohmann::json& value);
// A JSON string holding `text`.
JsonText json_string(std::string_view text);
inline JsonText json_null() { return JsonText{"null"}; }

// A success value or a rejection value, both JSON.
using CommandReply = Result<JsonText, JsonText>;
inline CommandReply reject_text(std::string_view text) { return Err{json_string(text)}; }

// One per-call event channel, bound to the calling page. Messages reach the page in
// the order they were sent, each with a running index, and before the call's reply.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual std::uint32_t id() const = 0;
  // False when the page can no longer receive it (window gone, page reloaded).
  virtual bool send_text(std::string json_text) = 0;
  bool send(const nlohmann::json& message) { return send_text(json_text(message).text); }
};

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

// The framework's own answer to a name that no command handles.
std::string unknown_command_text(std::string_view name);

class Dispatcher {
 public:
  // `pool` runs the async commands; both must outlive the dispatcher's calls.
  Dispatcher(AppHandle& app, TaskPool& pool) : app_(app), pool_(pool) {}

  // Adds a command. A name registered twice keeps the later body.
  void add(std::string name, RunMode mode, CommandBody body);
  bool has(std::string_view name) const;
  // Handles one call. Returns false, sending nothing, when the name is unknown; the
  // host then answers with `unknown_command_text`.
  bool handle(IpcCall call);

  AppHandle& app() const { return app_; }

 private:
  struct Entry {
    RunMode mode;
    CommandBody body;
  };
  static void run(const Entry& entry, AppHandle& app, IpcCall& call);

  AppHandle& app_;
  TaskPool& pool_;
  std::unordered_map<std::string, Entry> commands_;
};

// The fixed table of command modules. Each command file announces its registration
// function once, at namespace scope, so that adding a command file needs no edit
// elsewhere:
//   static const CommandModule chat_module("chat", register_chat_commands);
// The table is complete before main runs (the program links the command library
// whole) and is only read afterwards.
class CommandModule {
 public:
  using Registrar = void (*)(Dispatcher&);
  CommandModule(const char* name, Registrar registrar);
};

// Runs every announced registration function, in module-name order.
void register_all_commands(Dispatcher& dispatcher);
// The names of the announced modules, in that order.
std::vector<std::string> command_module_names();

}  // namespace zephlor
