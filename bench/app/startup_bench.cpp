// Cold start of the desktop program under Xvfb, until the page's first command reaches
// the dispatcher, and the resident memory once idle: the program itself and, beside it,
// the web view's own processes. Goals: first command within 1 s; the program under 40 MB.
// Run by hand: build/<cfg>/bench/app/app_startup_bench (starts its own Xvfb)
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Proc {
  int pid;
  int ppid;
  std::string comm;
};

std::vector<Proc> all_processes() {
  std::vector<Proc> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string st;
    int ppid = 0;
    rest >> st >> ppid;
    out.push_back({std::stoi(name), ppid, line.substr(open + 1, close - open - 1)});
  }
  return out;
}

std::vector<Proc> descendants(int root) {
  const auto procs = all_processes();
  std::vector<Proc> found;
  std::vector<int> frontier{root};
  while (!frontier.empty()) {
    const int parent = frontier.back();
    frontier.pop_back();
    for (const auto& p : procs) {
      if (p.ppid == parent) {
        found.push_back(p);
        frontier.push_back(p.pid);
      }
    }
  }
  return found;
}

double rss_mb(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Memory only this process holds (not the pages of shared libraries).
double private_mb(int pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  double kb = 0;
  while (std::getline(rollup, line)) {
    if (line.starts_with("Private_Clean:") || line.starts_with("Private_Dirty:")) {
      kb += std::stod(line.substr(line.find(':') + 1));
    }
  }
  return kb / 1024.0;
}

fs::path program() {
  if (const char* p = std::getenv("ZEPHLOR_PROGRAM")) return p;
  return ZEPHLOR_PROGRAM_PATH;
}

// One Xvfb for the whole run, so each start measures the program alone.
class Display {
 public:
  Display() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp", nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    char buf[16] = {};
    const ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
    ::close(fds[0]);
    if (n > 0) name_ = ":" + std::string(buf, static_cast<std::size_t>(n - (buf[n - 1] == '\n')));
  }
  ~Display() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

void BM_ColdStartToFirstCommand(benchmark::State& state) {
  Display display;
  if (display.name().empty()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  const fs::path home = fs::temp_directory_path() / ("zephlor-bench-" + std::to_string(::getpid()));
  double main_rss = 0, main_private = 0, webkit_rss = 0;
  for (auto _ : state) {
    fs::remove_all(home);
    fs::create_directories(home / "data");
    int err_pipe[2];
    if (::pipe(err_pipe) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    const auto started = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
      ::dup2(err_pipe[1], 2);
      ::close(err_pipe[0]);
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
      ::setenv("FLOEFD_BRIDGE_FAKE", "1", 1);
      ::setenv("ZEPHLOR_STARTUP_TRACE", "1", 1);
      ::setenv("DISPLAY", display.name().c_str(), 1);
      const std::string exe = program().string();
      ::execl(exe.c_str(), exe.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(err_pipe[1]);
    FILE* err = ::fdopen(err_pipe[0], "r");
    char line[4096];
    bool seen = false;
    while (std::fgets(line, sizeof line, err)) {
      if (std::getenv("ZEPHLOR_BENCH_VERBOSE")) std::fputs(line, stderr);
      if (std::string_view(line).starts_with("[startup] first command")) {
        seen = true;
        break;
      }
    }
    const auto reached = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(reached - started).count());

    std::this_thread::sleep_for(std::chrono::seconds(3));  // idle
    const int main_pid = child;
    main_rss = rss_mb(main_pid);
    main_private = private_mb(main_pid);
    webkit_rss = 0;
    for (const auto& p : descendants(main_pid)) {
      if (p.comm.starts_with("WebKit")) webkit_rss += rss_mb(p.pid);
    }
    // End what we started: the program (its bridge ends with its input), then the wrapper.
    auto ours = descendants(child);
    ::kill(main_pid, SIGTERM);
    for (const auto& p : ours) {
      if (p.comm == "floefd-bridge") ::kill(p.pid, SIGTERM);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    std::fclose(err);
    if (!seen) {
      state.SkipWithError("the page's first command never arrived");
      break;
    }
  }
  state.counters["main_rss_MB"] = main_rss;
  state.counters["main_private_MB"] = main_private;
  state.counters["webkit_rss_MB"] = webkit_rss;
  fs::remove_all(home);
}
BENCHMARK(BM_ColdStartToFirstCommand)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
