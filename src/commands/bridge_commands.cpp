#include "commands/bridge_commands.hpp"

#include "bridge/bridge.hpp"
#include "commands/args.hpp"

namespace zephlor {

CommandReply bridge_status(AppState& state) { return JsonText{bridge_state_text(current_bridge_state(*state.bridge))}; }

CommandReply bridge_restart(AppState& state) {
  stop_bridge(*state.bridge);
  if (auto started = start_bridge(state.bridge); !started) return reject_text(started.error());
  return json_null();
}

void register_bridge_commands(Dispatcher& dispatcher) {
  dispatcher.add("bridge_status", RunMode::sync, [](CommandArgs& args) -> CommandReply {
    auto state = args.state();
    if (!state) return reject_text(state.error());
    return bridge_status(**state);
  });
  dispatcher.add("bridge_restart", RunMode::sync, [](CommandArgs& args) -> CommandReply {
    auto state = args.state();
    if (!state) return reject_text(state.error());
    return bridge_restart(**state);
  });
}

}  // namespace zephlor
