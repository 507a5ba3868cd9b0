/*
 * Starts a program in a session of its own and leaves its end to a small background thread.
 * start_detached builds the argument list, fills a SpawnSetup with the descriptor and signal
 * rules, spawns, and then hands the pid to the thread that reaps it.
 */
#include "platform/detached_process.hpp"

#include <fcntl.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "platform/os_error.hpp"

extern char** environ;

namespace zephlor::platform {

namespace {

// Frees both spawn objects on every way out, the error return included.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

}  // namespace

Status<> start_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These pointers aim into argv_text, which must not change until the spawn call has returned.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  SpawnSetup setup;
  // Its chatter must not reach our terminal or read our input, and our descriptors (the
  // bridge's pipes, the database, sockets) are none of its business.
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  // An ignored signal stays ignored across exec, so without this the program would inherit our
  // ignored SIGPIPE.
  posix_spawnattr_setsigdefault(&setup.attributes, &all);

  pid_t pid = 0;
  const bool search_path = program.string().find('/') == std::string::npos;
  const int rc = search_path
                     ? posix_spawnp(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ)
                     : posix_spawn(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ);
  // The spawn functions return the error number themselves; errno is not consulted.
  if (rc != 0) return make_err(os_error_text(rc));
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return ok_status();
}

}  // namespace zephlor::platform
