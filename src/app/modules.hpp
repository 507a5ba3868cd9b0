// The modules that join the program, named in one place (modules.cpp): every command
// module, and the module that answers the `note` scheme. A module missing from the build
// is a link error, never a silently absent feature.
#pragma once

#include "commands/dispatcher.hpp"
#include "platform/desktop_services.hpp"
#include "state/note_request.hpp"

namespace zephlor {

// Registers the commands of every command module with `dispatcher`; the modules that show
// dialogs, open addresses or run programs use `services` for it.
void register_command_modules(Dispatcher& dispatcher, const platform::DesktopServices& services);

// The handler of the `note` scheme; null while no module answers it.
NoteRequestHandler note_scheme_handler();

}  // namespace zephlor
