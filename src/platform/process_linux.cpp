#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/process.hpp"

extern char** environ;

namespace zephlor::platform {

namespace {

std::string system_error_text(int err) { return std::strerror(err); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// KEY=VALUE strings of our environment with the overrides applied.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    bool replaced = false;
    for (const auto& [name, value] : overrides) {
      if (text.size() > name.size() && text.substr(0, name.size()) == name && text[name.size()] == '=') replaced = true;
    }
    if (!replaced) env.emplace_back(text);
  }
  for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> pointer_list(std::vector<std::string>& texts) {
  std::vector<char*> list;
  list.reserve(texts.size() + 1);
  for (auto& text : texts) list.push_back(text.data());
  list.push_back(nullptr);
  return list;
}

int open_stderr_target(const std::optional<std::filesystem::path>& log) {
  if (log) {
    int fd = ::open(log->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) return fd;
  }
  return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
}

// posix_spawn's attribute and file-action objects, released on every path out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The child starts with SIGPIPE at its default, whatever we ignore.
int prepare_spawn(SpawnSetup& setup, const SpawnRequest& request, int in_read, int out_write, int err_fd) {
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  int rc = posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, in_read, STDIN_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, out_write, STDOUT_FILENO);
  if (rc == 0 && err_fd >= 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, err_fd, STDERR_FILENO);
  if (rc == 0 && !request.working_dir.empty())
    rc = posix_spawn_file_actions_addchdir_np(&setup.actions, request.working_dir.c_str());
  return rc;
}

}  // namespace

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
  });
}

PipeReader::~PipeReader() { close_fd(fd_); }

Result<std::size_t> PipeReader::read_some(char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return make_err(system_error_text(errno));
  }
}

ChildProcess::~ChildProcess() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
}

Status<> ChildProcess::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(stdin_fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return make_err(system_error_text(errno));
    if (n == 0) return make_err(system_error_text(EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok_status();
}

std::optional<PipeReader> ChildProcess::take_stdout() {
  if (stdout_fd_ < 0) return std::nullopt;
  return PipeReader(std::exchange(stdout_fd_, -1));
}

void ChildProcess::kill() {
  std::lock_guard lock(reap_mu_);
  if (!reaped_) ::kill(pid_, SIGKILL);
}

void ChildProcess::wait() {
  std::lock_guard lock(reap_mu_);
  if (reaped_) return;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

Result<std::unique_ptr<ChildProcess>> spawn_child(const SpawnRequest& request) {
  ignore_sigpipe();
  int in_pipe[2];
  int out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return make_err(system_error_text(errno));
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return make_err(system_error_text(err));
  }
  int err_fd = open_stderr_target(request.stderr_log);

  std::vector<std::string> argv_texts{request.program.string()};
  argv_texts.insert(argv_texts.end(), request.args.begin(), request.args.end());
  std::vector<std::string> env_texts = child_environment(request.env_overrides);
  std::vector<char*> argv = pointer_list(argv_texts);
  std::vector<char*> envp = pointer_list(env_texts);

  SpawnSetup setup;
  pid_t pid = -1;
  int rc = prepare_spawn(setup, request, in_pipe[0], out_pipe[1], err_fd);
  if (rc == 0) {
    const bool search_path = request.program.string().find('/') == std::string::npos;
    rc = search_path ? posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), envp.data())
                     : posix_spawn(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), envp.data());
  }
  // The child's ends belong to the child alone, so that its exit ends our reads and writes.
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (err_fd >= 0) ::close(err_fd);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    return make_err(system_error_text(rc));
  }
  return std::make_unique<ChildProcess>(pid, in_pipe[1], out_pipe[0]);
}

namespace {

// Starts a child that shares our standard streams. The child's id, or the errno value.
Result<pid_t, int> spawn_plain(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv_texts{program};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<char*> argv = pointer_list(argv_texts);
  SpawnSetup setup;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  int rc = posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  if (rc == 0) {
    const bool search_path = program.find('/') == std::string::npos;
    rc = search_path ? posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), environ)
                     : posix_spawn(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), environ);
  }
  if (rc != 0) return Err{rc};
  return pid;
}

int wait_for_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Result<int> run_and_wait(const std::string& program, const std::vector<std::string>& args) {
  auto pid = spawn_plain(program, args);
  if (!pid) return make_err(os_error_text(pid.error()));
  const int code = wait_for_exit(*pid);
  if (code < 0) return make_err(os_error_text(errno ? errno : ECHILD));
  return code;
}

}  // namespace zephlor::platform
