// The modules that join the program, named in one place (modules.cpp): every command
// module, and the module that answers the `note` scheme. A module missing from the build
// is a link error, never a silently absent feature.
#pragma once

#include <filesystem>
#include <memory>

#include "commands/dispatcher.hpp"
#include "platform/file_dialogs.hpp"
#include "platform/opener.hpp"
#include "platform/page_printer.hpp"
#include "platform/program_runner.hpp"
#include "state/note_request.hpp"
#include "update/installer_download.hpp"

namespace zephlor {

// What the modules reach outside the process through: the program uses the system's
// (program_services), the test host hands in stand-ins that record and answer from scripts.
struct ModuleServices {
  std::shared_ptr<platform::Opener> opener;
  InstallerLauncher launch;
  ReleaseSource release;
  std::filesystem::path downloads_dir;
  // Native file dialogs; program_services gives none that can open (a window system adds
  // its own).
  std::shared_ptr<platform::FileDialogs> dialogs;
  // Runs a program to its end (Creo's registration through PowerShell).
  std::shared_ptr<platform::ProgramRunner> programs;
  // Prints a window's page to PDF; program_services gives one that refuses (a window
  // system adds its own).
  std::shared_ptr<platform::PagePrinter> printer;
};
ModuleServices program_services();

// Registers the commands of every command module with `dispatcher`.
void register_command_modules(Dispatcher& dispatcher, const ModuleServices& services = program_services());

// The handler of the `note` scheme; null while no module answers it.
NoteRequestHandler note_scheme_handler();

}  // namespace zephlor
