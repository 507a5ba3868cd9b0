#include "app/modules.hpp"

#include "commands/bridge_commands.hpp"
#include "commands/changeset_commands.hpp"
#include "commands/chat_commands.hpp"
#include "commands/creo_commands.hpp"
#include "commands/document_commands.hpp"
#include "commands/path_commands.hpp"
#include "commands/session_commands.hpp"
#include "commands/settings_commands.hpp"
#include "commands/system_commands.hpp"
#include "notes/note_commands.hpp"
#include "notes/note_request.hpp"

namespace zephlor {

void register_command_modules(Dispatcher& dispatcher, const platform::DesktopServices& services) {
  register_chat_commands(dispatcher);
  register_changeset_commands(dispatcher);
  register_session_commands(dispatcher);
  register_settings_commands(dispatcher);
  register_bridge_commands(dispatcher);
  register_document_commands(dispatcher, services.dialogs);
  register_path_commands(dispatcher, services.dialogs);
  register_creo_commands(dispatcher, services.programs);
  register_system_commands(dispatcher, services.opener);
  register_note_commands(dispatcher, services.opener);
}

NoteRequestHandler note_scheme_handler() { return &answer_note_scheme; }

}  // namespace zephlor
