/*
 * Reads, writes and creates files and folders through direct system calls, so that type, ownership
 * and mode can be controlled at each step. replace_file builds on write_temp_file, which in turn
 * passes through write_synced and write_all; the new content is therefore complete and flushed
 * before the rename makes it visible. Failures travel as errno values, which must be picked up
 * before another call can overwrite them.
 */
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/files.hpp"

namespace zephlor::platform {
namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Names already taken are skipped; this many in a row means something is wrong.
constexpr int kTempNameAttempts = 100;

// ".<16 hex digits>.tmp": hidden, short (a note's own name may use the whole name limit),
// and not one anyone can plant ahead of time.
std::optional<std::string> random_temp_name() {
  unsigned char bytes[8];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = ".";
  for (unsigned char b : bytes) {
    // High half first: the byte 0x3F adds "3f", so eight bytes give sixteen digits.
    name += kHex[b >> 4];
    name += kHex[b & 0x0F];
  }
  return name + ".tmp";
}

// Flushing matters for replace_file: a rename that reached the disk before the data could leave an
// empty or partial target after a crash.
int write_synced(int fd, std::string_view content) {
  if (int err = write_all(fd, content)) return err;
  return ::fsync(fd) == 0 ? 0 : errno;
}

}  // namespace

Result<fs::path, int> write_temp_file(const fs::path& dir, std::string_view content, mode_t mode) {
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    auto name = random_temp_name();
    if (!name) return Err{errno};
    fs::path temp = dir / *name;
    // O_EXCL fails on any existing name, a link (even a broken one) included.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      // Only a taken name is worth another try; other failures would repeat.
      if (errno == EEXIST) continue;
      return Err{errno};
    }
    int err = write_synced(fd, content);
    // Closing can still report a failed write, but an earlier error is the one kept.
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
      ::unlink(temp.c_str());
      return Err{err};
    }
    return temp;
  }
  return Err{EEXIST};
}

int replace_file(const fs::path& target, std::string_view content, mode_t mode) {
  // The temporary file sits in the target's own folder because rename cannot cross file systems. A
  // bare file name has an empty parent, which leaves the temporary name relative to the current
  // folder as well.
  auto temp = write_temp_file(target.parent_path(), content, mode);
  if (!temp) return temp.error();
  if (::rename(temp->c_str(), target.c_str()) != 0) {
    // Saved first, since unlink may change errno.
    const int err = errno;
    ::unlink(temp->c_str());
    return err;
  }
  return 0;
}

std::optional<std::string> read_regular_file(const fs::path& file, std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  Fd in{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (in.fd < 0) return std::nullopt;
  struct stat st {};
  // Checks the descriptor already open, so the file tested is the file read even if the path
  // changes meanwhile.
  if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  char buffer[16384];
  while (text.size() < max_bytes) {
    // With max_bytes at 20000, a full first read of 16384 leaves at most 3616 for the rest.
    const std::size_t want = std::min(sizeof buffer, max_bytes - text.size());
    const ssize_t n = ::read(in.fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

std::error_code create_private_dir(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return ec;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
  // EEXIST also comes back for a plain file, so what stands there is checked.
  if (!fs::is_directory(dir, ec)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  return {};
}

std::error_code make_dir_owner_only(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return last_error();
  // Links, other users' folders and folders already closed to others count as success and stay
  // untouched.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) == 0) return {};
  // Clears only the group and other bits: 0755 becomes 0700.
  if (::chmod(dir.c_str(), st.st_mode & 07700) != 0) return last_error();
  return {};
}

std::error_code create_private_file(const fs::path& file) {
  Fd out{::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (out.fd < 0 && errno != EEXIST) return last_error();
  return {};
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace zephlor::platform
