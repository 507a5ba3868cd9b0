// Native file dialogs: open one file, choose one path to save to, or pick one folder.
// A dialog has no owner window, so the main window stays usable while it is open, and
// several may be open at once.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephlor::platform {

// A named filter. Extensions are written without the dot; "*" stands for every file.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

enum class DialogMode { open_file, save_file, pick_folder };

struct DialogRequest {
  DialogMode mode = DialogMode::open_file;
  std::string title;
  // None lets the dialog choose.
  std::optional<std::filesystem::path> start_folder;
  // The proposed name of a save dialog.
  std::string file_name;
  std::vector<FileFilter> filters;
};

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // Shows the dialog and blocks the calling thread until the user answers. The chosen
  // path; none when the user dismissed the dialog or it could not be shown. A save
  // dialog asks before it names a file that exists. Never call it on the thread that
  // runs the window's event loop.
  virtual std::optional<std::filesystem::path> show(const DialogRequest& request) = 0;
};

// For a program without a window system: every dialog counts as one that could not open.
std::shared_ptr<FileDialogs> no_file_dialogs();

// The glob pattern that matches names ending in ".{extension}" in any letter case, since
// file systems here are case-sensitive and a model named PART.STEP must still be listed:
// "step" -> "*.[sS][tT][eE][pP]". "*" matches every file. Glob characters of the
// extension are matched literally.
std::string case_insensitive_pattern(std::string_view extension);

}  // namespace zephlor::platform
