/*
 * Joins the command modules to one dispatcher and decides what they use to reach outside the
 * process. The caller passes either the system's services from `program_services` or a set it
 * filled in, and registration hands on the members a module works with. The updater is put
 * together here too, from those same services and the dispatcher's pool.
 */
#include "app/modules.hpp"

#include "commands/bridge_commands.hpp"
#include "commands/changeset_commands.hpp"
#include "commands/chat_commands.hpp"
#include "commands/creo_commands.hpp"
#include "commands/document_commands.hpp"
#include "commands/network_commands.hpp"
#include "commands/path_commands.hpp"
#include "commands/session_commands.hpp"
#include "commands/settings_commands.hpp"
#include "commands/system_commands.hpp"
#include "notes/note_commands.hpp"
#include "notes/note_export.hpp"
#include "notes/note_request.hpp"
#include "notes/note_summary.hpp"
#include "platform/detached_process.hpp"
#include "platform/opener.hpp"
#include "state/app_handle.hpp"
#include "update/update_commands.hpp"

namespace zephlor {

namespace {

std::shared_ptr<Updater> program_updater(Dispatcher& dispatcher, const ModuleServices& services) {
  auto updater = std::make_shared<Updater>();
  updater->source = services.release;
  updater->running_version = kAppVersion;
  updater->downloads_dir = services.downloads_dir;
  updater->launch = services.launch;
  // Holds the pool by reference, so the dispatcher's pool has to outlive every job the updater
  // starts. The opener below is held by its own shared pointer and stays alive after `services` is
  // gone.
  updater->run_in_background = [&pool = dispatcher.pool()](std::function<void()> job) { pool.spawn(std::move(job)); };
  updater->open_url = [opener = services.opener](const std::string& url) { return open_in_browser(*opener, url); };
  return updater;
}

}  // namespace

ModuleServices program_services() {
  // The members are filled by position, so this list has to follow the order in which
  // `ModuleServices` declares them.
  return ModuleServices{platform::system_opener(),      platform::start_detached,
                        built_in_release_source(),      default_downloads_dir(),
                        platform::no_file_dialogs(),    platform::system_program_runner(),
                        platform::no_page_printer()};
}

void register_command_modules(Dispatcher& dispatcher, const ModuleServices& services) {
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
  register_note_export_commands(dispatcher, services.dialogs, services.printer);
  register_network_commands(dispatcher);
  register_note_summary_commands(dispatcher);
  register_update_commands(dispatcher, program_updater(dispatcher, services));
}

// A function's address is not null, so `answer_note_request` passes every request on to it.
NoteRequestHandler note_scheme_handler() { return &answer_note_scheme; }

}  // namespace zephlor
