// Cold start of the desktop program under Xvfb until the shell has painted (its first
// command, which it sends after its first paint with the bridge state shown), beside the
// same program serving a one-paragraph page that sends one command after its first
// paint; the resident memory once idle; and the front end's first-load JavaScript and
// CSS, gzip-compressed. Goals: the shell within 1.2x of the bare page; first-load
// JavaScript under 250 KB gzip; the program under 40 MB.
// Run by hand: build/<cfg>/bench/app/app_startup_bench (starts its own Xvfb)
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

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

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::size_t gzip_size(const std::string& data) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return 0;
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  const std::size_t size = z.total_out;
  deflateEnd(&z);
  return size;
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

struct Run {
  bool seen = false;
  std::string last_line;  // of the program's standard error, for a start that failed
  double seconds = 0;
  double main_rss = 0, main_private = 0, webkit_rss = 0;
};

// Starts `exe` in a fresh home until its page's first command arrives; with `idle`, waits
// 3 s more and measures its memory. Ends everything it started.
Run cold_start(const fs::path& exe, const Display& display, const fs::path& home, bool idle) {
  Run run;
  fs::remove_all(home);
  fs::create_directories(home / "data");
  int err_pipe[2];
  if (::pipe(err_pipe) != 0) return run;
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
    ::execl(exe.c_str(), exe.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  FILE* err = ::fdopen(err_pipe[0], "r");
  char line[4096];
  while (std::fgets(line, sizeof line, err)) {
    if (std::getenv("ZEPHLOR_BENCH_VERBOSE")) std::fputs(line, stderr);
    if (std::string_view(line).starts_with("[startup] first command")) {
      run.seen = true;
      break;
    }
    run.last_line = line;
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (idle) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    run.main_rss = rss_mb(child);
    run.main_private = private_mb(child);
    for (const auto& p : descendants(child)) {
      if (p.comm.starts_with("WebKit")) run.webkit_rss += rss_mb(p.pid);
    }
  }
  // End what we started: the program (its bridge ends with its input), then the bridge.
  auto ours = descendants(child);
  ::kill(child, SIGTERM);
  for (const auto& p : ours) {
    if (p.comm == "floefd-bridge") ::kill(p.pid, SIGTERM);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  std::fclose(err);
  return run;
}

// Each iteration starts the bare page and then the shell in the same display; the
// iteration's time is the shell's.
void BM_ColdStartShellVsBarePage(benchmark::State& state) {
  Display display;
  if (display.name().empty()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  const fs::path home = fs::temp_directory_path() / ("zephlor-bench-" + std::to_string(::getpid()));
  double bare_total = 0, shell_total = 0;
  int runs = 0;
  Run last;
  // One unmeasured start of each first, so neither pays alone for reading the web view's
  // libraries from disk.
  cold_start(ZEPHLOR_BARE_PROGRAM_PATH, display, home, false);
  cold_start(program(), display, home, false);
  for (auto _ : state) {
    const Run bare = cold_start(ZEPHLOR_BARE_PROGRAM_PATH, display, home, false);
    last = cold_start(program(), display, home, runs + 1 == state.max_iterations);
    if (!bare.seen || !last.seen) {
      const std::string what = bare.seen ? "the shell's first command never arrived: " + last.last_line
                                         : "the bare page's command never arrived: " + bare.last_line;
      state.SkipWithError(what.c_str());
      break;
    }
    state.SetIterationTime(last.seconds);
    bare_total += bare.seconds;
    shell_total += last.seconds;
    ++runs;
  }
  if (runs > 0) {
    state.counters["bare_page_ms"] = bare_total / runs * 1000;
    state.counters["shell_ms"] = shell_total / runs * 1000;
    state.counters["shell_per_bare"] = shell_total / bare_total;
  }
  state.counters["main_rss_MB"] = last.main_rss;
  state.counters["main_private_MB"] = last.main_private;
  state.counters["webkit_rss_MB"] = last.webkit_rss;
  fs::remove_all(home);
}
BENCHMARK(BM_ColdStartShellVsBarePage)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The scripts and style sheets that index.html loads before anything is shown.
void BM_FirstLoadSize(benchmark::State& state) {
  const fs::path dist = ZEPHLOR_FRONTEND_DIST;
  const std::string index = read_file(dist / "index.html");
  if (index.empty()) {
    state.SkipWithError("no built front end");
    return;
  }
  double js = 0, css = 0;
  for (auto _ : state) {
    js = css = 0;
    for (const char* attr : {"src=\"/", "href=\"/"}) {
      for (std::size_t at = index.find(attr); at != std::string::npos; at = index.find(attr, at + 1)) {
        const std::size_t from = at + std::strlen(attr);
        const std::string file = index.substr(from, index.find('"', from) - from);
        const double kb = static_cast<double>(gzip_size(read_file(dist / file))) / 1024.0;
        if (file.ends_with(".js")) js += kb;
        if (file.ends_with(".css")) css += kb;
      }
    }
  }
  state.counters["js_gzip_KB"] = js;
  state.counters["css_gzip_KB"] = css;
}
BENCHMARK(BM_FirstLoadSize)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
