#include "notes/note_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "lib/text.hpp"
#include "notes/note_names.hpp"
#include "notes/note_text.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"

namespace zephlor {

namespace fs = std::filesystem;
using platform::os_error_text;

namespace {

constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

// Closes the descriptor on every path out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports a failed close (a write that did not reach the disk).
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Reads what is left of `fd` into `out` (which holds `size_hint` bytes of room).
int read_rest(int fd, std::string& out, std::size_t size_hint) {
  out.resize(size_hint + 1);  // one byte more, so a file that grew is noticed in one read
  std::size_t filled = 0;
  for (;;) {
    if (filled == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  out.resize(filled);
  return 0;
}

bool name_taken(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// "stem n"; a stem too long for the number is cut at a character boundary, so that the
// note can still be created.
std::string numbered_id(std::string_view stem, unsigned long long n) {
  const std::string suffix = " " + std::to_string(n);
  std::string_view head = stem.substr(0, notes_text::prefix_within_bytes(stem, kMaxNoteIdBytes - suffix.size()));
  head = notes_text::trim_chars(head, is_white_space);
  return std::string(head) + suffix;
}

bool is_md_extension(std::string_view ext) {
  return ext.size() == 2 && (ext[0] == 'm' || ext[0] == 'M') && (ext[1] == 'd' || ext[1] == 'D');
}

std::string image_stamp(std::time_t now) {
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

// Reads the file open at `fd` whole when it is a regular file.
Result<FileBytes, int> read_open_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Err{errno};
  if (S_ISDIR(st.st_mode)) return Err{EISDIR};
  if (!S_ISREG(st.st_mode)) return Err{EINVAL};
  FileBytes file;
  file.modified = modified_millis(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  if (int err = read_rest(fd, file.bytes, static_cast<std::size_t>(st.st_size))) return Err{err};
  return file;
}

// Opens `name` relative to the folder `dir` (not blocking: a pipe or device named like a
// note must not hold the caller up) and reads it whole when it is a regular file.
Result<FileBytes, int> read_regular_file_at(int dir, const char* name) {
  Fd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return Err{errno};
  return read_open_file(fd.get());
}

// True when `path` is `folder` or lies below it (both absolute, free of links).
bool is_within(std::string_view path, std::string_view folder) {
  if (folder == "/") return true;
  return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

// The entry of the note `id` from its file as read (or the read's errno value).
Result<NoteEntry> entry_from_file(std::string_view id, Result<FileBytes, int> file) {
  std::string error;
  if (!file) error = os_error_text(file.error());
  else if (!is_valid_utf8(file->bytes)) error = kInvalidUtf8;
  if (!error.empty()) return make_err("无法读取笔记“" + std::string(id) + "”：" + error);
  return NoteEntry{std::string(id), file->modified, note_excerpt(file->bytes)};
}

}  // namespace

Result<FileBytes, int> read_regular_file(const fs::path& path) { return read_regular_file_at(AT_FDCWD, path.c_str()); }

Result<FileBytes, int> read_regular_file_inside(const fs::path& folder, const fs::path& file) {
  std::unique_ptr<char, decltype(&std::free)> root(::realpath(folder.c_str(), nullptr), &std::free);
  if (!root) return Err{errno};
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return Err{errno};
  // Where the open file really is, after every link on the way: checked on the file
  // itself, so a link swapped in after the check cannot redirect the read.
  std::error_code ec;
  const fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(fd.get()), ec);
  if (ec) return Err{ec.value()};
  if (!is_within(opened.native(), root.get())) return Err{EXDEV};
  return read_open_file(fd.get());
}

fs::path note_path(const fs::path& folder, std::string_view id) {
  std::string name(id);
  name += ".md";
  return folder / name;
}

std::string unique_note_id(const fs::path& folder, std::string_view stem) {
  std::string candidate(stem);
  for (unsigned long long n = 2; name_taken(note_path(folder, candidate)); ++n) {
    candidate = numbered_id(stem, n);
  }
  return candidate;
}

Result<fs::path> write_note_temp(const fs::path& note, std::string_view content) {
  auto temp = platform::write_temp_file(note.parent_path(), content, 0666);
  if (!temp) return make_err("无法保存笔记：" + os_error_text(temp.error()));
  return std::move(*temp);
}

Status<> write_note_file(const fs::path& note, std::string_view content) {
  if (int err = platform::replace_file(note, content, 0666)) return make_err("无法保存笔记：" + os_error_text(err));
  return ok_status();
}

Result<std::string> read_note_text(const fs::path& folder, std::string_view id) {
  auto file = read_regular_file(note_path(folder, id));
  if (!file) return make_err(os_error_text(file.error()));
  if (!is_valid_utf8(file->bytes)) return make_err(std::string(kInvalidUtf8));
  return std::move(file->bytes);
}

Result<NoteEntry> load_note_entry(const fs::path& folder, std::string_view id) {
  if (!is_valid_note_id(id)) return make_err("“" + std::string(id) + "”不是有效的笔记名称。");
  return entry_from_file(id, read_regular_file(note_path(folder, id)));
}

int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  // The file system cannot refuse a replace itself; a hard link can (EEXIST).
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  if (errno == EEXIST || errno == ENOENT) return errno;
  // No hard links either (FAT, some network shares): check, then rename.
  if (name_taken(to)) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

Result<NoteListing, int> NoteListing::open(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return Err{errno};
  return NoteListing(folder, dir);
}

std::optional<NoteEntry> next_note_entry(NoteListing& listing) {
  while (const dirent* item = ::readdir(listing.handle())) {
    const std::string_view name = item->d_name;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || !is_md_extension(name.substr(dot + 1))) continue;
    const std::string_view stem = name.substr(0, dot);
    if (!is_valid_utf8(stem) || !is_valid_note_id(stem)) continue;
    const int dir = ::dirfd(listing.handle());
    if (name.ends_with(".md")) {
      // The entry is the note file itself: one open checks it is a regular file (after
      // links) and reads it.
      if (auto entry = entry_from_file(stem, read_regular_file_at(dir, item->d_name))) return std::move(*entry);
      continue;
    }
    // "x.MD" lists the note "x", whose file is "x.md".
    struct stat st {};
    if (::fstatat(dir, item->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    if (auto entry = load_note_entry(listing.folder(), stem)) return std::move(*entry);
  }
  return std::nullopt;
}

Result<std::string, int> create_image_file(const fs::path& dir, std::time_t now, std::string_view extension,
                                           std::string_view bytes) {
  const std::string stamp = image_stamp(now);
  const std::string ext(extension);
  std::string name = stamp + "." + ext;
  for (unsigned long long n = 2;; ++n) {
    // Exclusive: a name that is taken (a file, a folder, even a broken link) is never opened.
    Fd fd(::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() >= 0) {
      if (int err = platform::write_all(fd.get(), bytes)) return Err{err};
      if (int err = fd.close()) return Err{err};
      return name;
    }
    if (errno != EEXIST) return Err{errno};
    name = stamp + "-" + std::to_string(n) + "." + ext;
  }
}

}  // namespace zephlor
