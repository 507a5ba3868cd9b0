#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/os_error.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace zephlor::platform {

namespace {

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

// The program to execute: a name without a slash is looked up along our PATH.
Result<std::string> resolve_program(const std::filesystem::path& program) {
  const std::string name = program.string();
  if (name.find('/') != std::string::npos) return name;
  if (name.empty()) return make_err(os_error_text(ENOENT));
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  int err = ENOENT;
  for (;;) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      err = EACCES;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return make_err(os_error_text(err));
}

// Everything the child needs between fork and exec, made before the fork: the child of a
// threaded process may only make async-signal-safe calls.
struct ChildPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* working_dir;  // null keeps ours
  int in_read;
  int out_write;
  int err_fd;      // -1: keep ours
  int report_fd;   // close-on-exec; receives errno when the child cannot start
  pid_t parent;
};

[[noreturn]] void child_failed(const ChildPlan& plan, int err) {
  (void)!::write(plan.report_fd, &err, sizeof err);
  ::_exit(127);
}

[[noreturn]] void run_child(const ChildPlan& plan) {
  // The child is killed when we end, even by SIGKILL. A parent that died before the signal
  // was armed is caught by the check that follows: the child was then handed to another.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_failed(plan, errno);
  if (::getppid() != plan.parent) ::_exit(127);
  if (::dup2(plan.in_read, STDIN_FILENO) < 0 || ::dup2(plan.out_write, STDOUT_FILENO) < 0)
    child_failed(plan, errno);
  if (plan.err_fd >= 0 && ::dup2(plan.err_fd, STDERR_FILENO) < 0) child_failed(plan, errno);
  // SIGPIPE at its default and nothing blocked, whatever this process does with signals.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (plan.working_dir != nullptr && ::chdir(plan.working_dir) != 0) child_failed(plan, errno);
  ::execve(plan.program, plan.argv, plan.envp);
  child_failed(plan, errno);
}

struct Forked {
  pid_t pid;
  int err;
};

// Every child is forked on this one thread, which lives as long as the process: the
// parent-death signal follows the thread that forked the child, so a child forked on a
// worker or command thread would be killed as soon as that thread ends.
class ForkThread {
 public:
  static ForkThread& instance() {
    // Never destroyed: its detached thread uses it until the process ends.
    static ForkThread* const forker = new ForkThread();
    return *forker;
  }

  Forked fork_child(const ChildPlan& plan) {
    if (!running_) return fork_here(plan);
    std::promise<Forked> done;
    auto forked = done.get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.push_back([&plan, &done] { done.set_value(fork_here(plan)); });
    }
    cv_.notify_one();
    return forked.get();
  }

 private:
  ForkThread() {
    try {
      std::thread([this] { serve(); }).detach();
      running_ = true;
    } catch (const std::system_error&) {
      running_ = false;  // children are then forked on the caller's thread
    }
  }

  static Forked fork_here(const ChildPlan& plan) {
    const pid_t pid = ::fork();
    if (pid == 0) run_child(plan);
    return {pid, pid < 0 ? errno : 0};
  }

  [[noreturn]] void serve() {
    ::pthread_setname_np(::pthread_self(), "child-forker");
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  bool running_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

// Waits for the child's report: nothing (the pipe closed by the exec) or its errno.
int read_child_report(int fd) {
  int err = 0;
  ssize_t n;
  do {
    n = ::read(fd, &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof err) ? err : 0;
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
    if (errno != EINTR) return make_err(os_error_text(errno));
  }
}

ChildProcess::~ChildProcess() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
}

// Our end of the standard-input pipe is non-blocking; this waits until it takes bytes again.
Status<> ChildProcess::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(stdin_fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A reader that went away shows as POLLERR; the next write then fails with EPIPE.
      pollfd ready{stdin_fd_, POLLOUT, 0};
      if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return make_err(os_error_text(errno));
      continue;
    }
    if (n < 0) return make_err(os_error_text(errno));
    if (n == 0) return make_err(os_error_text(EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok_status();
}

Result<std::size_t> ChildProcess::write_some(std::string_view bytes) {
  for (;;) {
    ssize_t n = ::write(stdin_fd_, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    if (errno != EINTR) return make_err(os_error_text(errno));
  }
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
  auto program = resolve_program(request.program);
  if (!program) return make_err(std::move(program).error());
  int in_pipe[2];
  int out_pipe[2];
  int report[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return make_err(os_error_text(errno));
  // Our end only (the child's stays blocking): write_all waits in poll, and write_some lets
  // its caller hand a line over instead of waiting.
  const int in_flags = ::fcntl(in_pipe[1], F_GETFL);
  if (in_flags < 0 || ::fcntl(in_pipe[1], F_SETFL, in_flags | O_NONBLOCK) != 0) {
    int err = errno;
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return make_err(os_error_text(err));
  }
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return make_err(os_error_text(err));
  }
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int err = errno;
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) ::close(fd);
    return make_err(os_error_text(err));
  }
  int err_fd = open_stderr_target(request.stderr_log);

  std::vector<std::string> argv_texts{request.program.string()};
  argv_texts.insert(argv_texts.end(), request.args.begin(), request.args.end());
  std::vector<std::string> env_texts = child_environment(request.env_overrides);
  std::vector<char*> argv = pointer_list(argv_texts);
  std::vector<char*> envp = pointer_list(env_texts);
  const std::string working_dir = request.working_dir.string();

  const ChildPlan plan{program->c_str(), argv.data(), envp.data(),
                       working_dir.empty() ? nullptr : working_dir.c_str(),
                       in_pipe[0], out_pipe[1], err_fd, report[1], ::getpid()};
  const Forked forked = ForkThread::instance().fork_child(plan);
  // The child's ends belong to the child alone, so that its exit ends our reads and writes.
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(report[1]);
  if (err_fd >= 0) ::close(err_fd);
  int err = forked.pid < 0 ? forked.err : read_child_report(report[0]);
  ::close(report[0]);
  if (err != 0) {
    if (forked.pid > 0) {
      while (::waitpid(forked.pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    return make_err(os_error_text(err));
  }
  return std::make_unique<ChildProcess>(forked.pid, in_pipe[1], out_pipe[0]);
}

}  // namespace zephlor::platform
