#include "app/modules.hpp"

#include "commands/bridge_commands.hpp"
#include "commands/changeset_commands.hpp"
#include "commands/chat_commands.hpp"
#include "commands/session_commands.hpp"
#include "commands/settings_commands.hpp"
#include "notes/note_commands.hpp"
#include "notes/note_request.hpp"
#include "platform/opener.hpp"

namespace zephlor {

void register_command_modules(Dispatcher& dispatcher) {
  register_chat_commands(dispatcher);
  register_changeset_commands(dispatcher);
  register_session_commands(dispatcher);
  register_settings_commands(dispatcher);
  register_bridge_commands(dispatcher);
  register_note_commands(dispatcher, platform::system_opener());
}

NoteRequestHandler note_scheme_handler() { return &answer_note_scheme; }

}  // namespace zephlor
