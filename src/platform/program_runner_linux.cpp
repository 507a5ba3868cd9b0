/*
 * Spawns the child with posix_spawn, blocks until it ends, and folds its wait status into one int.
 * Zero and above is an exit code; -1 stays internal as the mark of a failed wait, with errno
 * giving the reason.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "platform/os_error.hpp"
#include "platform/program_runner.hpp"

extern char** environ;

namespace zephlor::platform {

namespace {

// The child's exit code; a child ended by a signal counts as 128 + the signal's number.
int wait_for_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // A signal handler can interrupt the wait while the child still runs, so EINTR waits again.
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

class DirectRunner : public ProgramRunner {
 public:
  Result<int> run(const std::string& program, const std::vector<std::string>& args) override {
    std::vector<std::string> texts{program};
    texts.insert(texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers aim into texts, which must not change before the spawn.
    for (auto& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);

    // The child starts with SIGPIPE at its default, whatever we ignore.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const bool search_path = program.find('/') == std::string::npos;
    // A bare name such as sh is looked up in PATH; ./sh is used as a path. Both calls return the
    // error number.
    const int rc = search_path ? posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ)
                               : posix_spawn(&pid, argv[0], nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return make_err(os_error_text(rc));
    const int code = wait_for_exit(pid);
    if (code < 0) return make_err(os_error_text(errno ? errno : ECHILD));
    return code;
  }
};

}  // namespace

std::shared_ptr<ProgramRunner> system_program_runner() { return std::make_shared<DirectRunner>(); }

}  // namespace zephlor::platform
