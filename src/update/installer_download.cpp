/*
 * Fetches an installer in the background, checks it and later launches it.
 * start_installer_download claims the single download slot and queues download_installer, which
 * lets a Download object do the work and then records the result. Inside it, run() decides whether
 * a download is needed and judges the finished file, while receive() handles the network stream.
 * The `running` flag and the installer path in the Updater are shared between threads and are
 * touched only under its mutex. run_installer depends on a path recorded by an earlier successful
 * download.
 */
#include "update/installer_download.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "state/app_handle.hpp"
#include "platform/folders.hpp"
#include "platform/os_error.hpp"

namespace zephlor {

using platform::os_error_text;

namespace {

// With 16384-byte pieces, 32 of them make exactly 524288 and are not yet reported; the 33rd brings
// 540672 and is.
constexpr std::uint64_t kProgressStep = 524288;
constexpr std::size_t kCacheReadBlock = 262144;

// A streaming SHA-256.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (ctx_) EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }
  void update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
  // Finishes the digest, so call it once per object and only after the last update().
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &length);
    std::string out;
    to_hex(std::string_view(reinterpret_cast<const char*>(digest), length), out);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// Owns one file descriptor, with -1 for none. Copying is disabled because two owners would close
// the same number twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void adopt(int fd) {
    reset();
    fd_ = fd;
  }
  // Returns the result of close(), since some write errors show up only there. The descriptor is
  // forgotten even on failure, so the destructor does not close it again.
  int reset() {
    int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// The size is only for display, so a file that has vanished counts as 0 instead of throwing.
std::uint64_t file_size_or_zero(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

// Writes the whole piece; an error is the system's text.
Status<> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal interrupted the call before anything was written, so the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      return make_err(os_error_text(errno));
    }
    // Without this exit, a write that makes no progress would repeat forever.
    if (n == 0) return make_err(std::string("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok_status();
}

void send_status(const AppHandle& app, const DownloadStatus& status) {
  app.emit_text("update-download", download_status_json(status));
}

// One download attempt; the final event is sent by the caller.
class Download {
 public:
  Download(Updater& updater, const AppHandle& app, const HttpClient& client)
      : updater_(updater), app_(app), client_(client) {}

  Result<std::filesystem::path> run();

 private:
  Status<> receive(const UpdateInfo& info, const std::filesystem::path& target);
  Status<> open_part_file(const std::filesystem::path& target);

  Updater& updater_;
  const AppHandle& app_;
  const HttpClient& client_;
  std::filesystem::path part_;
  Fd file_;
  // Covers the same bytes as downloaded_; both grow only after a piece is completely written.
  Sha256 digest_;
  std::uint64_t downloaded_ = 0;
  std::uint64_t reported_ = 0;
  // Used for progress events only; the final size check goes by the manifest.
  std::uint64_t total_ = 0;
};

Status<> Download::open_part_file(const std::filesystem::path& target) {
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return make_err(os_error_text(ec.value()));
  part_ = part_file_for(target);
  // O_TRUNC drops what an earlier attempt left behind: downloads are not resumed, and the digest
  // starts from the first byte. A newly created part file is not executable; run_installer adds
  // that permission.
  file_.adopt(::open(part_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (file_.get() < 0) return make_err(os_error_text(errno));
  return ok_status();
}

Status<> Download::receive(const UpdateInfo& info, const std::filesystem::path& target) {
  HttpRequest request;
  request.url = info.url;
  request.stall_limit = updater_.stall_limit;
  std::optional<std::string> local_failure;  // a file error, reported as it is
  // The head handler can hand back only a text, so the status number is kept here to build the
  // full message after the stream ends.
  std::optional<int> failed_status;
  HttpHeadHandler on_head = [&](const HttpHead& head) -> Status<> {
    if (head.status >= 400 && head.status <= 599) {
      failed_status = head.status;
      return make_err(std::string("status"));
    }
    total_ = info.size;
    // The header replaces the manifest size only if all of it is a number that fits: "1048576" is
    // taken, while "10 MB" or an overflowing value leaves info.size in place.
    if (auto length = head.header("Content-Length")) {
      std::uint64_t value = 0;
      const char* end = length->data() + length->size();
      if (auto [at, ec] = std::from_chars(length->data(), end, value); ec == std::errc() && at == end) total_ = value;
    }
    // Opened only after the status check, so an error answer neither creates nor empties a part
    // file.
    if (auto opened = open_part_file(target); !opened) {
      local_failure = opened.error();
      return opened;
    }
    return ok_status();
  };
  HttpBodyHandler on_body = [&](std::string_view piece) -> Status<> {
    if (auto written = write_all(file_.get(), piece); !written) {
      local_failure = written.error();
      return written;
    }
    digest_.update(piece);
    downloaded_ += piece.size();
    if (progress_due(downloaded_, reported_)) {
      reported_ = downloaded_;
      send_status(app_, DownloadStatus{downloaded_, total_, false, std::nullopt, std::nullopt});
    }
    return ok_status();
  };
  auto head = http_stream(client_, request, on_body, {}, on_head);
  if (!head) {
    // A file error is checked first and returned without the network wording that the later cases
    // add.
    if (local_failure) return make_err(*local_failure);
    if (failed_status) return make_err("无法下载更新：" + error_chain_text(http_status_error(*failed_status, info.url)));
    if (head.error().stage == HttpFailure::Stage::body)
      return make_err("下载中断：" + error_chain_text(head.error().error));
    return make_err("无法下载更新：" + error_chain_text(head.error().error));
  }
  if (file_.get() < 0) {
    // A body-less answer never opened the file.
    if (auto opened = open_part_file(target); !opened) return opened;
  }
  // Flush and close must both succeed before run() renames the file, so a late write error cannot
  // leave a damaged installer under the final name. If fsync fails, the destructor closes the
  // descriptor.
  if (::fsync(file_.get()) != 0 || file_.reset() != 0) return make_err(os_error_text(errno));
  return ok_status();
}

Result<std::filesystem::path> Download::run() {
  auto info = check_for_update(client_, updater_.source, updater_.running_version);
  if (!info) return make_err(std::move(info).error());
  if (!info->update_available) return make_err(std::string("没有可用的更新。"));
  if (auto host = check_release_host(info->url, updater_.source); !host) return make_err(host.error());
  // Must come before the path is built: joining "../x" or an absolute name would lead out of the
  // downloads folder.
  if (!is_plain_file_name(info->filename)) return make_err(std::string("安装包的文件名无效。"));
  const std::filesystem::path target = installer_path_for(updater_, info->filename);
  // A cached installer ends the run with no progress event; the caller still sends the final one.
  if (installer_is_cached(target, info->size, info->sha256)) return target;

  send_status(app_, DownloadStatus{0, info->size, false, std::nullopt, std::nullopt});
  if (auto received = receive(*info, target); !received) return make_err(received.error());

  std::error_code ignored;
  // The comparison is exact, so upper-case hex fails. A manifest without a digest gives an empty
  // text, which the 64 computed digits do not equal.
  if (digest_.hex() != info->sha256) {
    std::filesystem::remove(part_, ignored);
    return make_err(std::string("安装包校验和不匹配。"));
  }
  // A size of 0 means the manifest named no usable size, and then the digest alone decides.
  if (info->size != 0 && info->size != downloaded_) {
    std::filesystem::remove(part_, ignored);
    return make_err(std::string("安装包大小与发布版本不符。"));
  }
  // Both names are in the same folder, so the rename replaces an older file of that name in one
  // step.
  if (::rename(part_.c_str(), target.c_str()) != 0) return make_err(os_error_text(errno));
  return target;
}

}  // namespace

std::string download_status_json(const DownloadStatus& status) {
  nlohmann::ordered_json out{{"downloaded", status.downloaded},
                             {"total", status.total},
                             {"done", status.done},
                             {"error", status.error ? nlohmann::ordered_json(*status.error) : nullptr},
                             {"path", status.path ? nlohmann::ordered_json(*status.path) : nullptr}};
  // Paths and system messages may hold bytes that are not valid UTF-8; they are replaced, where
  // the default handler would throw.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::filesystem::path default_downloads_dir() {
  auto base = platform::local_app_data_dir();
  if (!base) base = platform::private_temp_dir();
  return base.value_or(std::filesystem::path()) / "Zephlor" / "downloads";
}

std::filesystem::path installer_path_for(const Updater& updater, std::string_view file_name) {
  return updater.downloads_dir / std::filesystem::path(std::string(file_name));
}

void to_hex(std::string_view bytes, std::string& out) {
  static constexpr char digits[] = "0123456789abcdef";
  for (char b : bytes) {
    // Where char is signed, 0xAF would be negative and give a bad index; as unsigned it yields 'a'
    // and 'f'.
    const auto c = static_cast<unsigned char>(b);
    out += digits[c >> 4];
    out += digits[c & 0x0F];
  }
}

bool installer_is_cached(const std::filesystem::path& target, std::uint64_t size, std::string_view sha256) {
  std::error_code ec;
  const auto length = std::filesystem::file_size(target, ec);
  // Comparing sizes first avoids reading and hashing a file that cannot match.
  if (ec || length != size) return false;
  Fd file(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return false;
  Sha256 digest;
  std::string block(kCacheReadBlock, '\0');
  for (;;) {
    ssize_t n = ::read(file.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    digest.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
  }
  return digest.hex() == sha256;
}

std::filesystem::path part_file_for(const std::filesystem::path& target) {
  std::string name = target.filename().string();
  // "setup-1.2.exe" becomes "setup-1.2.part", as only the last dot counts; "setup" becomes
  // "setup.part".
  const std::size_t dot = name.rfind('.');
  name = dot == std::string::npos ? name + ".part" : name.substr(0, dot + 1) + "part";
  return target.parent_path() / name;
}

bool progress_due(std::uint64_t downloaded, std::uint64_t reported) { return downloaded - reported > kProgressStep; }

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    // As signed values, the bytes of non-ASCII UTF-8 characters would be below 0x20 and such names
    // would be refused.
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

void download_installer(Updater& updater, const AppHandle& app, const HttpClient& client) {
  // Runs without the lock, so status queries are not held up during the transfer.
  auto outcome = Download(updater, app, client).run();
  // Held until the final event is sent, so a new download cannot start before it. An event
  // listener that took this mutex on the same thread would deadlock.
  std::lock_guard lock(updater.mu);
  updater.state.running = false;
  if (outcome) {
    updater.state.installer_path = *outcome;
    const std::uint64_t size = file_size_or_zero(*outcome);
    send_status(app, DownloadStatus{size, size, true, std::nullopt, outcome->string()});
  } else {
    // A failure leaves installer_path alone, so an installer from an earlier download can still be
    // run.
    send_status(app, DownloadStatus{0, 0, false, outcome.error(), std::nullopt});
  }
}

Status<> start_installer_download(const std::shared_ptr<Updater>& updater, const AppHandle& app,
                                  const Result<HttpClient>& client) {
  {
    std::lock_guard lock(updater->mu);
    // Test and set happen under one lock, so two simultaneous starts cannot both pass.
    if (updater->state.running) return make_err(std::string("更新已在下载中。"));
    updater->state.running = true;
  }
  // The slot is already claimed here and must be released, or later starts would be refused.
  if (!client) {
    std::lock_guard lock(updater->mu);
    updater->state.running = false;
    return make_err(client.error());
  }
  // The task keeps the Updater alive and has its own client, but holds `app` by reference, so the
  // handle must outlive it.
  updater->run_in_background([updater, &app, c = *client] { download_installer(*updater, app, c); });
  return ok_status();
}

DownloadStatus installer_download_status(Updater& updater) {
  std::optional<std::filesystem::path> path;
  {
    std::lock_guard lock(updater.mu);
    path = updater.state.installer_path;
  }
  // With no finished download this gives zeros, even while one is running; its progress is found
  // only in the events.
  if (!path) return DownloadStatus{};
  const std::uint64_t size = file_size_or_zero(*path);
  return DownloadStatus{size, size, true, std::nullopt, path->string()};
}

Status<> run_installer(Updater& updater, const AppHandle& app) {
  std::optional<std::filesystem::path> path;
  {
    std::lock_guard lock(updater.mu);
    path = updater.state.installer_path;
  }
  std::error_code ec;
  if (!path || !std::filesystem::is_regular_file(*path, ec)) return make_err(std::string("请先下载更新。"));
  // Only a file that passed the digest check is ever recorded here; it runs as a program.
  std::filesystem::permissions(*path, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add, ec);
  if (auto started = updater.launch(*path, {"/UPDATE"}); !started)
    return make_err("无法启动安装包：" + started.error());
  // Reached only once the installer has started; after a failed launch the program keeps running.
  app.exit(0);
  return ok_status();
}

}  // namespace zephlor
