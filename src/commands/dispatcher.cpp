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
CommandReply Dispatcher::run(const Entry& entry, AppHandle& app, IpcCall& call) {
  try {
    CommandArgs args(app, call);
    return entry.body(args);
  } catch (const std::exception& e) {
    return internal_error_reply(e.what());
  } catch (...) {
    return internal_error_reply("the command failed with an unexpected error");
  }
}

bool Dispatcher::handle(IpcCall call) {
  auto it = commands_.find(call.command);
  if (it == commands_.end()) return false;
  const Entry& entry = it->second;
  if (entry.mode == RunMode::sync) {
    CommandReply reply = run(entry, app_, call);
    if (call.respond) call.respond(std::move(reply));
    return true;
  }
  if (!take_async_slot()) {
    if (call.respond) call.respond(reject_text(kTooManyCallsText));
    return true;
  }
  // The registry never changes while calls run, so the entry outlives the task.
  auto shared = std::make_shared<IpcCall>(std::move(call));
  AppHandle& app = app_;
  auto calls = async_calls_;
  const bool started = pool_.spawn([&entry, &app, shared, calls] {
    CommandReply reply = run(entry, app, *shared);
    // Given back before the reply, so a page that waits for it may call again at once.
    calls->fetch_sub(1);
    if (shared->respond) shared->respond(std::move(reply));
  });
  if (!started) {
    calls->fetch_sub(1);
    if (shared->respond) shared->respond(reject_text("the application is shutting down"));
  }
  return true;
}

bool Dispatcher::take_async_slot() {
  std::size_t running = async_calls_->load();
  do {
    if (running >= max_async_calls_) return false;
  } while (!async_calls_->compare_exchange_weak(running, running + 1));
  return true;
}

}  // namespace zephlor
