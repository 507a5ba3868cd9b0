// The note files of a notes folder: reading, writing without ever leaving a half-written
// note, renaming without replacing another note, listing, and the image files.
#pragma once

#include <dirent.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.hpp"
#include "notes/note_entry.hpp"

namespace zephlor {

// A file read whole, with its last-write time.
struct FileBytes {
  std::string bytes;
  std::int64_t modified = 0;
};
// Reads a regular file whole. Another kind of file (a folder, a pipe) is refused with
// EISDIR/EINVAL rather than read, so a read never blocks. Errors are errno values.
Result<FileBytes, int> read_regular_file(const std::filesystem::path& path);

// Reads `file` as read_regular_file does, but only when the file it opens, after every
// link on the way, lies inside `folder` (after its own links): EXDEV otherwise. A hard link
// to an outside file is a name of that file inside the folder and cannot be told apart.
Result<FileBytes, int> read_regular_file_inside(const std::filesystem::path& folder,
                                                const std::filesystem::path& file);

// `<folder>/<id>.md`
std::filesystem::path note_path(const std::filesystem::path& folder, std::string_view id);

// The first of stem, "stem 2", "stem 3", ... that names nothing in the folder (a link,
// even a broken one, counts as taken).
std::string unique_note_id(const std::filesystem::path& folder, std::string_view stem);

// Writes `content` to a new temporary file of its own beside the note (never an existing
// file or a link) and flushes it to disk. Answers the temporary file's path, or
// "无法保存笔记：...".
Result<std::filesystem::path> write_note_temp(const std::filesystem::path& note, std::string_view content);
// Replaces the note through a temporary file beside it, so a reader sees the old note or
// the new one whole, also after a crash. Error: "无法保存笔记：..." (no temporary file is
// left).
Status<> write_note_file(const std::filesystem::path& note, std::string_view content);

// The note's text; the error is the file error's own text.
Result<std::string> read_note_text(const std::filesystem::path& folder, std::string_view id);
// The note's entry, or "“id”不是有效的笔记名称。" / "无法读取笔记“id”：...".
Result<NoteEntry> load_note_entry(const std::filesystem::path& folder, std::string_view id);

// Renames `from` to `to` unless `to` exists (even as a broken link). Returns 0, EEXIST
// when the name is taken, or another errno value.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// True when both paths name the same file (hard links and, on a case-insensitive file
// system, names that differ in letter case).
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// An open listing of a notes folder.
class NoteListing {
 public:
  // Error: the errno value of opening the folder.
  static Result<NoteListing, int> open(const std::filesystem::path& folder);

  const std::filesystem::path& folder() const { return folder_; }
  DIR* handle() const { return dir_.get(); }

 private:
  struct Closer {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  NoteListing(std::filesystem::path folder, DIR* dir) : folder_(std::move(folder)), dir_(dir) {}

  std::filesystem::path folder_;
  std::unique_ptr<DIR, Closer> dir_;
};

// The next note of the listing, skipping silently what is not a readable note; none at
// the end.
std::optional<NoteEntry> next_note_entry(NoteListing& listing);

// Creates `<dir>/<stamp>.<ext>`, or `<stamp>-<n>.<ext>` with the first free n from 2,
// exclusively, so no existing file is ever written over, and writes `bytes` to it.
// `stamp` is "%Y%m%d-%H%M%S" of `now` in local time. Returns the file name, or the
// errno value of the failure.
Result<std::string, int> create_image_file(const std::filesystem::path& dir, std::time_t now,
                                           std::string_view extension, std::string_view bytes);

}  // namespace zephlor
