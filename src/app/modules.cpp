#include "app/modules.hpp"

#include "commands/bridge_commands.hpp"
#include "commands/changeset_commands.hpp"
#include "commands/chat_commands.hpp"
#include "commands/session_commands.hpp"
#include "commands/settings_commands.hpp"

namespace zephlor {

void register_command_modules(Dispatcher& dispatcher) {
  register_chat_commands(dispatcher);
  register_changeset_commands(dispatcher);
  register_session_commands(dispatcher);
  register_settings_commands(dispatcher);
  register_bridge_commands(dispatcher);
}

NoteRequestHandler note_scheme_handler() { return nullptr; }

}  // namespace zephlor
