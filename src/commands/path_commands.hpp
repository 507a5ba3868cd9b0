// pick_path: the front end's general file or folder chooser.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.hpp"
#include "platform/file_dialogs.hpp"

namespace zephlor {

// Where the dialog starts for the text a path field holds: the trimmed text's folder when
// it names an existing file, the folder itself when it names one, else none (the dialog
// chooses). A text that names nothing here, such as a Windows-style placeholder, gives none.
std::optional<std::filesystem::path> path_dialog_start(std::string_view start);

// Without extensions a folder picker; with a list (even an empty one) a file picker with
// one filter, named by the title, of those extensions in order.
platform::DialogRequest path_dialog_request(std::string title, std::string_view start,
                                            std::optional<std::vector<std::string>> extensions);

// The chosen path as text, or null when the dialog was dismissed or could not be shown.
CommandReply pick_path(platform::FileDialogs& dialogs, std::string title, std::string_view start,
                       std::optional<std::vector<std::string>> extensions);

void register_path_commands(Dispatcher& dispatcher, std::shared_ptr<platform::FileDialogs> dialogs);

}  // namespace zephlor
