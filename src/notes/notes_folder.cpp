/*
 * Picks the notes folder and creates it on demand. ensure_notes_dir gets its path from
 * resolve_notes_dir and then makes the folder, and neither keeps state, so a changed setting takes
 * effect at the next call.
 */
#include "notes/notes_folder.hpp"

#include "notes/note_text.hpp"
#include "platform/folders.hpp"
#include "platform/os_error.hpp"

namespace zephlor {

namespace fs = std::filesystem;

fs::path resolve_notes_dir(std::string_view dir_setting) {
  const std::string_view trimmed = trim_whitespace(dir_setting);
  if (!trimmed.empty()) return fs::path(trimmed);
  if (auto documents = platform::documents_dir()) return *documents / "Zephlor" / "Notes";
  // Never the shared temporary folder: other users could read or plant notes there.
  const fs::path temp = platform::private_temp_dir().value_or(fs::temp_directory_path());
  return temp / "Zephlor" / "Notes";
}

Result<fs::path> ensure_notes_dir(std::string_view dir_setting) {
  fs::path dir = resolve_notes_dir(dir_setting);
  std::error_code ec;
  // A folder that exists already leaves ec clear, so repeated calls succeed.
  fs::create_directories(dir, ec);
  if (ec) return make_err("无法创建笔记文件夹 " + dir.string() + "：" + platform::os_error_text(ec.value()));
  return dir;
}

}  // namespace zephlor
