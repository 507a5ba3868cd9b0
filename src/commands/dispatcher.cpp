#include "commands/dispatcher.hpp"

#include <algorithm>
#include <utility>

#include "commands/args.hpp"
#include "lib/json.hpp"

namespace zephlor {

JsonText json_text(const nlohmann::json& value) { return JsonText{json::dump(value)}; }

JsonText json_string(std::string_view text) { return json_text(nlohmann::json(std::string(text))); }

std::string unknown_command_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

void Dispatcher::add(std::string name, RunMode mode, CommandBody body) {
  commands_[std::move(name)] = Entry{mode, std::move(body)};
}

bool Dispatcher::has(std::string_view name) const { return commands_.contains(std::string(name)); }

void Dispatcher::run(const Entry& entry, AppHandle& app, IpcCall& call) {
  CommandArgs args(app, call);
  CommandReply reply = entry.body(args);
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

namespace {

struct ModuleEntry {
  std::string name;
  CommandModule::Registrar registrar;
};

// Filled during static initialisation only.
std::vector<ModuleEntry>& module_table() {
  static std::vector<ModuleEntry> table;
  return table;
}

std::vector<ModuleEntry> sorted_modules() {
  auto modules = module_table();
  std::sort(modules.begin(), modules.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return modules;
}

}  // namespace

CommandModule::CommandModule(const char* name, Registrar registrar) {
  module_table().push_back(ModuleEntry{name, registrar});
}

void register_all_commands(Dispatcher& dispatcher) {
  for (const auto& module : sorted_modules()) module.registrar(dispatcher);
}

std::vector<std::string> command_module_names() {
  std::vector<std::string> names;
  for (const auto& module : sorted_modules()) names.push_back(module.name);
  return names;
}

}  // namespace zephlor
