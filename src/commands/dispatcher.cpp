#include "commands/dispatcher.hpp"

#include <exception>
#include <utility>

#include "commands/args.hpp"

namespace zephlor {

std::string unknown_command_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

void Dispatcher::add(std::string name, RunMode mode, CommandBody body) {
  commands_[std::move(name)] = Entry{mode, std::move(body)};
}

bool Dispatcher::has(std::string_view name) const { return commands_.contains(std::string(name)); }

CommandReply internal_error_reply(std::string_view message) {
  return Err{json_text(nlohmann::json{{"code", "internal"}, {"message", message}})};
}

// A body that throws must not take the process with it: a sync body would unwind through
// the window system's callback and an async one out of a pool thread, both of which end
// the program. The page gets an "internal" rejection instead.
void Dispatcher::run(const Entry& entry, AppHandle& app, IpcCall& call) {
  CommandReply reply = internal_error_reply("");
  try {
    CommandArgs args(app, call);
    reply = entry.body(args);
  } catch (const std::exception& e) {
    reply = internal_error_reply(e.what());
  } catch (...) {
    reply = internal_error_reply("the command failed with an unexpected error");
  }
  if (call.respond) call.respond(std::move(reply));
}

bool Dispatcher::handle(IpcCall call) {
  auto it = commands_.find(call.command);
  if (it == commands_.end()) return false;
  const Entry& entry = it->second;
  if (entry.mode == RunMode::sync) {
    run(entry, app_, call);
    return true;
  }
  // The registry never changes while calls run, so the entry outlives the task.
  auto shared = std::make_shared<IpcCall>(std::move(call));
  AppHandle& app = app_;
  const bool started = pool_.spawn([&entry, &app, shared] { run(entry, app, *shared); });
  if (!started && shared->respond) shared->respond(reject_text("the application is shutting down"));
  return true;
}

}  // namespace zephlor
