// Child processes with piped standard input and output. Every descriptor we open is
// close-on-exec, so a child never inherits another child's pipes, and SIGPIPE is ignored
// in this process, so a write to a child that has gone away fails with EPIPE instead of
// ending the program.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace zephlor::platform {

struct SpawnRequest {
  // A name without a slash is looked up along PATH.
  std::filesystem::path program;
  // The arguments after the program name.
  std::vector<std::string> args;
  // Empty keeps ours.
  std::filesystem::path working_dir;
  // Our environment with these variables set (replacing any of the same name).
  std::vector<std::pair<std::string, std::string>> env_overrides;
  // The child's standard error is appended to this file (created when missing);
  // without one, or when it cannot be opened, it goes to /dev/null.
  std::optional<std::filesystem::path> stderr_log;
};

// The read end of a child's standard output. Owned by one reader; closed on destruction.
class PipeReader {
 public:
  explicit PipeReader(int fd) : fd_(fd) {}
  PipeReader(PipeReader&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  PipeReader& operator=(PipeReader&&) = delete;
  PipeReader(const PipeReader&) = delete;
  ~PipeReader();

  // Reads what is there (blocking until something is); 0 at the end of the output.
  // Errors carry the system's text.
  Result<std::size_t> read_some(char* buffer, std::size_t size);

 private:
  int fd_;
};

// A started child. Destruction closes our ends of its pipes but neither kills nor reaps it.
class ChildProcess {
 public:
  ChildProcess(pid_t pid, int stdin_fd, int stdout_fd) : pid_(pid), stdin_fd_(stdin_fd), stdout_fd_(stdout_fd) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // Writes all of `bytes` to the child's standard input, retrying partial and interrupted
  // writes and waiting while the pipe is full. Callers that need whole lines serialise their
  // own writes. A failure, or a write that takes no bytes, gives the system's error text.
  Status<> write_all(std::string_view bytes);
  // Writes what the pipe takes of `bytes` now, never waiting: the count taken, 0 when the
  // pipe is full. A failure gives the system's error text.
  Result<std::size_t> write_some(std::string_view bytes);

  // Hands over the read end of standard output; empty after the first call.
  std::optional<PipeReader> take_stdout();

  // SIGKILL; a failure (already reaped) is ignored.
  void kill();
  // Waits until the child has ended and reaps it; safe to call more than once.
  void wait();

 private:
  pid_t pid_;
  int stdin_fd_;
  int stdout_fd_;
  std::mutex reap_mu_;
  bool reaped_ = false;
};

// Starts the child. A failure (including a program that cannot be executed) gives the
// system's error text, e.g. "No such file or directory". The child is killed (SIGKILL) when
// this process ends, however it ends, so no bridge outlives the program.
Result<std::unique_ptr<ChildProcess>> spawn_child(const SpawnRequest& request);

// Makes a write to a closed pipe fail with EPIPE rather than raise SIGPIPE. Idempotent;
// spawn_child calls it.
void ignore_sigpipe();

}  // namespace zephlor::platform
