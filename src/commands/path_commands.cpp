/*
 * Turns the text of a path field into a native file or folder dialog and the user's choice into a
 * command reply. The registered handler checks its arguments and passes them on; the request is
 * then built from title, start text and extensions and shown inside run_blocking. Nothing is kept
 * between calls except the shared dialogs object.
 */
#include "commands/path_commands.hpp"

#include <system_error>
#include <utility>

#include "commands/args.hpp"
#include "commands/blocking.hpp"
#include "lib/text.hpp"

namespace zephlor {

namespace fs = std::filesystem;

std::optional<fs::path> path_dialog_start(std::string_view start) {
  const std::string_view trimmed = trim_whitespace(start);
  if (trimmed.empty()) return std::nullopt;
  const fs::path path(trimmed);
  std::error_code ec;
  // The error_code overload reports a failed lookup instead of throwing, so unusable text in the
  // field just means no start folder.
  const auto status = fs::status(path, ec);
  if (ec) return std::nullopt;
  if (fs::is_regular_file(status)) {
    const fs::path folder = path.parent_path();
    // A bare name such as "model.txt" has an empty parent path, so it gives no folder even when
    // the file exists.
    if (!folder.empty() && fs::is_directory(folder, ec)) return folder;
    return std::nullopt;
  }
  if (fs::is_directory(status)) return path;
  return std::nullopt;
}

platform::DialogRequest path_dialog_request(std::string title, std::string_view start,
                                            std::optional<std::vector<std::string>> extensions) {
  platform::DialogRequest request;
  request.mode = extensions ? platform::DialogMode::open_file : platform::DialogMode::pick_folder;
  request.start_folder = path_dialog_start(start);
  // The title is copied into the filter here and moved only afterwards; swapping the two steps
  // would leave the filter with a moved-from name.
  if (extensions) request.filters.push_back({title, std::move(*extensions)});
  request.title = std::move(title);
  return request;
}

CommandReply pick_path(platform::FileDialogs& dialogs, std::string title, std::string_view start,
                       std::optional<std::vector<std::string>> extensions) {
  // The lambda borrows this call's parameters by reference and moves from them, so it can run only
  // once and only while this frame is alive.
  auto chosen = run_blocking([&] { return dialogs.show(path_dialog_request(std::move(title), start, std::move(extensions))); });
  if (!chosen) return reject_text(chosen.error());
  if (!*chosen) return json_null();
  return json_string(utf8_lossy((*chosen)->native()));
}

void register_path_commands(Dispatcher& dispatcher, std::shared_ptr<platform::FileDialogs> dialogs) {
  // The handler holds its own shared_ptr, so the dialogs object lives as long as the handler does.
  dispatcher.add("pick_path", RunMode::async, [dialogs](CommandArgs& args) -> CommandReply {
    auto title = args.string("title");
    if (!title) return reject_text(title.error());
    auto start = args.string("start");
    if (!start) return reject_text(start.error());
    auto extensions = args.optional_strings("extensions");
    if (!extensions) return reject_text(extensions.error());
    return pick_path(*dialogs, std::move(*title), *start, std::move(*extensions));
  });
}

}  // namespace zephlor
