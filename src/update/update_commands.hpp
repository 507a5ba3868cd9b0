// The update commands: the release check, the installer's page, the installer download
// with its status, and the start of the installer.
#pragma once

#include <memory>

#include "commands/dispatcher.hpp"
#include "update/installer_download.hpp"

namespace zephlor {

void register_update_commands(Dispatcher& dispatcher, std::shared_ptr<Updater> updater);

}  // namespace zephlor
