/*
 * Connects the page's bridge commands to the bridge held in the app state. A registered wrapper
 * reads the state first, then the argument if there is one, and hands both to the command's body.
 * Bodies that pass a bridge call through end in `bridge_reply`, while status and restart build
 * their own replies.
 */
#include "commands/bridge_commands.hpp"

#include "bridge/bridge_operations.hpp"
#include "commands/args.hpp"

namespace zephlor {

CommandReply bridge_reply(const BridgeResult& answer) {
  // The rejection is the bridge error as JSON; failures of the state or an argument go out through
  // `reject_text` instead.
  if (!answer) return Err{json_text(bridge_error_json(answer.error()))};
  return json_text(*answer);
}

CommandReply bridge_status(AppState& state) { return JsonText{bridge_state_text(current_bridge_state(*state.bridge))}; }

CommandReply bridge_restart(AppState& state) {
  // The stop comes first, so when the start fails the earlier process has already been stopped.
  stop_bridge(*state.bridge);
  if (auto started = start_bridge(state.bridge); !started) return reject_text(started.error());
  return json_null();
}

CommandReply bridge_attach(AppState& state) { return bridge_reply(attach_session(*state.bridge)); }

CommandReply bridge_installations(AppState& state) {
  Bridge& bridge = *state.bridge;
  return bridge_reply(
      bridge_request(bridge, "bridge.installations", nlohmann::json::object(), bridge.timeouts.installations));
}

CommandReply creo_detect(AppState& state, bool refresh) {
  Bridge& bridge = *state.bridge;
  return bridge_reply(bridge_request(bridge, "creo.detect", {{"refresh", refresh}}, bridge.timeouts.creo_detect));
}

CommandReply solver_stop(AppState& state, std::optional<bool> save) {
  // The argument reader gives none for both an absent and a null `save`, so either one saves.
  return bridge_reply(request_solver_stop(*state.bridge, save.value_or(true)));
}

namespace {

// A command whose only argument is the state.
template <CommandReply (*Body)(AppState&)>
CommandReply state_command(CommandArgs& args) {
  // The body is fixed at compile time, which gives each instance the plain signature that `add`
  // takes.
  auto state = args.state();
  if (!state) return reject_text(state.error());
  return Body(**state);
}

CommandReply creo_detect_command(CommandArgs& args) {
  auto state = args.state();
  if (!state) return reject_text(state.error());
  auto refresh = args.boolean("refresh");
  if (!refresh) return reject_text(refresh.error());
  return creo_detect(**state, *refresh);
}

CommandReply solver_stop_command(CommandArgs& args) {
  auto state = args.state();
  if (!state) return reject_text(state.error());
  auto save = args.optional_boolean("save");
  if (!save) return reject_text(save.error());
  return solver_stop(**state, *save);
}

}  // namespace

void register_bridge_commands(Dispatcher& dispatcher) {
  // Commands that wait for a bridge answer run async; showing the state and restarting run sync.
  dispatcher.add("bridge_status", RunMode::sync, state_command<bridge_status>);
  dispatcher.add("bridge_restart", RunMode::sync, state_command<bridge_restart>);
  dispatcher.add("bridge_attach", RunMode::async, state_command<bridge_attach>);
  dispatcher.add("bridge_installations", RunMode::async, state_command<bridge_installations>);
  dispatcher.add("creo_detect", RunMode::async, creo_detect_command);
  dispatcher.add("solver_stop", RunMode::async, solver_stop_command);
}

}  // namespace zephlor
