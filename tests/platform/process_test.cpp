// Child processes: start-up errors, the child's surroundings, and a child that dies with us.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace zephlor::platform {
namespace {

using namespace std::chrono_literals;

// Everything the child writes to its standard output.
std::string read_all(PipeReader& out) {
  std::string text;
  char buffer[256];
  for (;;) {
    auto got = out.read_some(buffer, sizeof buffer);
    if (!got || *got == 0) return text;
    text.append(buffer, *got);
  }
}

// The state letter of a process in /proc ("Z" for a zombie), or empty when it is gone.
std::string process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return {};
  const auto close = stat.rfind(')');
  return close == std::string::npos ? std::string() : stat.substr(close + 2, 1);
}

TEST(SpawnChild, ProgramsThatCannotStart) {
  test::TempDir dir("zephlor-process");
  const struct {
    std::string program;
    std::string error;
  } cases[] = {
      {"/nonexistent/program", "No such file or directory (os error 2)"},
      {"zephlor-no-such-program", "No such file or directory (os error 2)"},
      {dir.path().string(), "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SpawnRequest request;
    request.program = c.program;
    auto spawned = spawn_child(request);
    ASSERT_FALSE(spawned.ok()) << c.program;
    EXPECT_EQ(spawned.error(), c.error) << c.program;
  }
}

TEST(SpawnChild, RunsInItsFolderWithItsEnvironmentAndPipes) {
  test::TempDir dir("zephlor-process");
  SpawnRequest request;
  request.program = "sh";
  request.args = {"-c", "read line; echo \"$line $ZEPHLOR_TEST_VALUE $(pwd)\""};
  request.working_dir = dir.path();
  request.env_overrides = {{"ZEPHLOR_TEST_VALUE", "set"}};
  auto spawned = spawn_child(request);
  ASSERT_TRUE(spawned.ok()) << spawned.error();
  ASSERT_TRUE((*spawned)->write_all("hello\n").ok());
  auto out = (*spawned)->take_stdout();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(read_all(*out), "hello set " + std::filesystem::canonical(dir.path()).string() + "\n");
  (*spawned)->wait();
}

// The child outlives the thread that started it, and is killed with the program even when
// the program itself is killed.
TEST(SpawnChild, ChildDiesWithAKilledParent) {
  // Orphans come to this process, so it can reap the grandchild and see how it ended.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  SpawnRequest request;
  request.program = ORPHANING_PARENT_PATH;
  auto parent = spawn_child(request);
  ASSERT_TRUE(parent.ok()) << parent.error();
  auto out = (*parent)->take_stdout();
  ASSERT_TRUE(out.has_value());
  std::string line;
  char c = 0;
  while (line.size() < 32) {
    auto got = out->read_some(&c, 1);
    if (!got || *got == 0 || c == '\n') break;
    line.push_back(c);
  }
  ASSERT_FALSE(line.empty());
  const pid_t grandchild = std::stoi(line);
  std::this_thread::sleep_for(100ms);  // a signal for the ended thread would have come by now
  const std::string alive = process_state(grandchild);
  EXPECT_TRUE(!alive.empty() && alive != "Z") << alive;

  (*parent)->kill();
  (*parent)->wait();
  std::optional<int> status;
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
    int s = 0;
    if (::waitpid(grandchild, &s, WNOHANG) == grandchild) {
      status = s;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  if (!status) {
    ::kill(grandchild, SIGKILL);
    ::waitpid(grandchild, nullptr, 0);
  }
  ASSERT_TRUE(status.has_value()) << "the child outlived its killed parent";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
}

}  // namespace
}  // namespace zephlor::platform
