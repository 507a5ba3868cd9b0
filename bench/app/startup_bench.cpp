// Cold start of the desktop program under Xvfb until the shell has painted (its first
// command, which it sends after its first paint with the bridge state shown), beside the
// same program serving a one-paragraph page that sends one command after its first paint
// (the bare window: the program's own start with the least page WebKitGTK can show); the
// memory of each once idle (proportional set size of the program and every process it
// started, WebKit's included); and the front end's first-load JavaScript and CSS, gzip-
// compressed. Each run starts the bare page and then the shell; every run's figures are
// printed, then the median with the least and the most, each beside its goal:
//   shell / bare, time to the first command   goal <= 1.25
//   shell / bare, total PSS once idle          goal <= 1.15
// and, to show where a difference lies, the median PSS of each kind of process (the
// program, WebKit's web and network processes, the rest), whole and as anonymous, file-
// backed and shared memory. Shared libraries' pages count in PSS divided among every
// process on the machine that maps them: other WebKit programs running at the same time
// lower both sides' file figures; the anonymous figures do not depend on them.
// A start that has not sent its first command in START_LIMIT is ended and the run fails;
// the whole benchmark ends after RUN_LIMIT whatever happens. The Xvfb and every process a
// start made are ended however the benchmark ends (they die with it).
// Run by hand: build/<cfg>/bench/app/app_startup_bench (starts its own Xvfb)
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

constexpr auto START_LIMIT = std::chrono::seconds(30);
constexpr unsigned RUN_LIMIT_SECONDS = 600;
constexpr int RUNS = 5;

// In a child before exec: it dies with the benchmark, however the benchmark ends.
void die_with_parent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
}

// Waits up to `limit` for `pid` to end; kills it then. Never blocks longer.
void reap(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (::waitpid(pid, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// One Xvfb for the whole run, so each start measures the program alone. A start that
// loses its display number to another X server starting at the same moment is tried again.
class Display {
 public:
  Display() {
    for (int attempt = 0; attempt < 3 && name_.empty(); ++attempt) start();
  }
  ~Display() { stop(); }
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;
  const std::string& name() const { return name_; }

 private:
  void start() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      die_with_parent(parent);
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp", nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    pollfd ready{fds[0], POLLIN, 0};
    char buf[16] = {};
    ssize_t n = 0;
    if (::poll(&ready, 1, 20000) == 1) n = ::read(fds[0], buf, sizeof buf - 1);
    ::close(fds[0]);
    const std::string number(buf, n > 0 ? static_cast<std::size_t>(n - (buf[n - 1] == '\n')) : 0);
    // The server answers on its socket once it is up; one that ended has none.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (!number.empty() && ::waitpid(pid_, nullptr, WNOHANG) == 0 && fs::exists("/tmp/.X11-unix/X" + number)) {
      name_ = ":" + number;
      return;
    }
    stop();
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      reap(pid_, std::chrono::seconds(5));
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::string name_;
};

// A process's proportional set size, whole and by kind of memory, in MB.
struct Pss {
  double total = 0, anon = 0, file = 0, shmem = 0;
  Pss& operator+=(const Pss& o) {
    total += o.total, anon += o.anon, file += o.file, shmem += o.shmem;
    return *this;
  }
};

Pss pss_of(int pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  Pss pss;
  const auto mb = [&line] { return std::stod(line.substr(line.find(':') + 1)) / 1024.0; };
  while (std::getline(rollup, line)) {
    if (line.starts_with("Pss:")) pss.total = mb();
    else if (line.starts_with("Pss_Anon:")) pss.anon = mb();
    else if (line.starts_with("Pss_File:")) pss.file = mb();
    else if (line.starts_with("Pss_Shmem:")) pss.shmem = mb();
  }
  return pss;
}

// The processes a start is made of, so that the two pages can be compared one kind at a time.
enum Part { kMain, kWeb, kNetwork, kOther, kParts };
constexpr const char* kPartNames[kParts] = {"main", "web", "network", "other"};

Part part_of(const std::string& comm) {
  if (comm.starts_with("WebKitWebProces")) return kWeb;
  if (comm.starts_with("WebKitNetworkPr")) return kNetwork;
  return kOther;
}

struct Run {
  bool seen = false;
  std::string last_line;  // of the program's standard error, for a start that failed
  double ms = 0;
  double main_rss = 0, main_private = 0, webkit_rss = 0;
  double total_pss = 0;  // the program and everything it started
  Pss parts[kParts];      // the same, by kind of process
};

// Starts `exe` in a fresh home until its page's first command arrives (at most
// START_LIMIT); then waits 3 s and measures its memory. Ends everything it started.
Run cold_start(const fs::path& exe, const Display& display, const fs::path& home) {
  Run run;
  fs::remove_all(home);
  fs::create_directories(home / "data");
  int err_pipe[2];
  if (::pipe(err_pipe) != 0) return run;
  const pid_t parent = ::getpid();
  const auto started = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    die_with_parent(parent);
    ::setpgid(0, 0);  // a group of its own, so that whatever it starts can be ended too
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
  ::setpgid(child, child);
  ::close(err_pipe[1]);
  const auto until = started + START_LIMIT;
  std::string pending;
  char buf[4096];
  while (!run.seen) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd readable{err_pipe[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) != 1) {
      run.last_line = "no first command in " + std::to_string(START_LIMIT.count()) + " s; last line: " + run.last_line;
      break;
    }
    const ssize_t n = ::read(err_pipe[0], buf, sizeof buf);
    if (n <= 0) break;  // the program ended
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      const std::string line = pending.substr(0, end);
      if (std::getenv("ZEPHLOR_BENCH_VERBOSE")) std::fprintf(stderr, "%s\n", line.c_str());
      if (line.starts_with("[startup] first command")) run.seen = true;
      else if (!run.seen) run.last_line = line;
    }
  }
  run.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  if (run.seen) {
    // The program keeps writing its trace: drained while idle so that it never blocks.
    const auto idle_until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(idle_until - std::chrono::steady_clock::now());
      pollfd readable{err_pipe[0], POLLIN, 0};
      if (left.count() <= 0) break;
      if (::poll(&readable, 1, static_cast<int>(left.count())) == 1 && ::read(err_pipe[0], buf, sizeof buf) <= 0) {
        std::this_thread::sleep_for(left);
        break;
      }
    }
    run.main_rss = rss_mb(child);
    run.main_private = private_mb(child);
    run.parts[kMain] = pss_of(child);
    for (const auto& p : descendants(child)) {
      if (p.comm.starts_with("WebKit")) run.webkit_rss += rss_mb(p.pid);
      run.parts[part_of(p.comm)] += pss_of(p.pid);
    }
    for (const Pss& part : run.parts) run.total_pss += part.total;
  }
  // End what we started: the program (its bridge ends with its input), then whatever of
  // its group is left.
  const auto ours = descendants(child);
  ::kill(child, SIGTERM);
  for (const auto& p : ours) {
    if (p.comm == "floefd-bridge") ::kill(p.pid, SIGTERM);
  }
  reap(child, std::chrono::seconds(10));
  ::killpg(child, SIGKILL);
  for (const auto& p : ours) ::kill(p.pid, SIGKILL);
  ::close(err_pipe[0]);
  return run;
}

struct Spread {
  double median = 0, min = 0, max = 0;
};

Spread spread_of(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

// The median of one figure of one kind of process over the runs.
double median_part(const std::vector<Run>& runs, Part part, double Pss::*figure) {
  std::vector<double> values;
  for (const Run& run : runs) values.push_back(run.parts[part].*figure);
  return spread_of(values).median;
}

// Where the difference lies: each kind of process, bare page -> shell, medians in MB.
void print_parts(const std::vector<Run>& bare, const std::vector<Run>& shell) {
  for (int at = 0; at < kParts; ++at) {
    const Part part = static_cast<Part>(at);
    std::printf("BENCH startup_pss_%s_MB bare->shell", kPartNames[part]);
    for (const auto& [name, figure] : {std::pair{"total", &Pss::total}, std::pair{"anon", &Pss::anon},
                                       std::pair{"file", &Pss::file}, std::pair{"shmem", &Pss::shmem}}) {
      std::printf(" %s=%.1f->%.1f", name, median_part(bare, part, figure), median_part(shell, part, figure));
    }
    std::printf("\n");
  }
}

void print_spread(const char* name, const std::vector<double>& values, const char* unit, double goal) {
  const Spread s = spread_of(values);
  std::printf("BENCH %s median=%.2f%s min=%.2f%s max=%.2f%s", name, s.median, unit, s.min, unit, s.max, unit);
  if (goal > 0) std::printf(" goal<=%.2f %s", goal, s.median <= goal ? "met" : "NOT met");
  std::printf("\n");
}

// Each iteration starts the bare page and then the shell in the same display; the
// iteration's time is the shell's. Every run's figures and their spread are printed.
void BM_ColdStartShellVsBarePage(benchmark::State& state) {
  // However long a start or an end takes, the benchmark ends (its children die with it).
  ::signal(SIGALRM, [](int) {
    static const char message[] = "app_startup_bench: run limit reached; giving up\n";
    (void)!::write(2, message, sizeof message - 1);
    ::_exit(2);
  });
  ::alarm(RUN_LIMIT_SECONDS);
  Display display;
  if (display.name().empty()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  const fs::path home = fs::temp_directory_path() / ("zephlor-bench-" + std::to_string(::getpid()));
  std::vector<double> bare_ms, shell_ms, time_ratio, bare_pss, shell_pss, pss_ratio;
  std::vector<Run> bare_runs, shell_runs;
  Run last;
  // One unmeasured start of each first, so neither pays alone for reading the web view's
  // libraries from disk.
  cold_start(ZEPHLOR_BARE_PROGRAM_PATH, display, home);
  cold_start(program(), display, home);
  for (auto _ : state) {
    const Run bare = cold_start(ZEPHLOR_BARE_PROGRAM_PATH, display, home);
    last = cold_start(program(), display, home);
    if (!bare.seen || !last.seen) {
      const std::string what = bare.seen ? "the shell's first command never arrived: " + last.last_line
                                         : "the bare page's command never arrived: " + bare.last_line;
      state.SkipWithError(what.c_str());
      break;
    }
    state.SetIterationTime(last.ms / 1000);
    bare_ms.push_back(bare.ms);
    shell_ms.push_back(last.ms);
    time_ratio.push_back(last.ms / bare.ms);
    bare_pss.push_back(bare.total_pss);
    shell_pss.push_back(last.total_pss);
    pss_ratio.push_back(last.total_pss / bare.total_pss);
    bare_runs.push_back(bare);
    shell_runs.push_back(last);
    std::printf("run %zu: bare %.0f ms %.1f MB PSS, shell %.0f ms %.1f MB PSS (x%.2f time, x%.2f PSS)\n",
                bare_ms.size(), bare.ms, bare.total_pss, last.ms, last.total_pss, time_ratio.back(), pss_ratio.back());
    std::fflush(stdout);
  }
  if (!bare_ms.empty()) {
    print_spread("startup_bare_ms", bare_ms, "", 0);
    print_spread("startup_shell_ms", shell_ms, "", 0);
    print_spread("startup_time_per_bare", time_ratio, "x", 1.25);
    print_spread("startup_bare_pss_MB", bare_pss, "", 0);
    print_spread("startup_shell_pss_MB", shell_pss, "", 0);
    print_spread("startup_pss_per_bare", pss_ratio, "x", 1.15);
    print_parts(bare_runs, shell_runs);
    std::fflush(stdout);
    state.counters["bare_page_ms"] = spread_of(bare_ms).median;
    state.counters["shell_ms"] = spread_of(shell_ms).median;
    state.counters["shell_per_bare"] = spread_of(time_ratio).median;
    state.counters["pss_per_bare"] = spread_of(pss_ratio).median;
  }
  if (last.seen) {
    std::printf("BENCH startup_main_private_MB=%.1f goal<=40 %s\n", last.main_private, last.main_private <= 40 ? "met" : "NOT met");
  }
  state.counters["main_rss_MB"] = last.main_rss;
  state.counters["main_private_MB"] = last.main_private;
  state.counters["webkit_rss_MB"] = last.webkit_rss;
  fs::remove_all(home);
  ::alarm(0);
}
BENCHMARK(BM_ColdStartShellVsBarePage)->UseManualTime()->Iterations(RUNS)->Unit(benchmark::kMillisecond);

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
  std::printf("BENCH first_load_js_gzip_KB=%.1f goal<=250 %s css_gzip_KB=%.1f\n", js, js <= 250 ? "met" : "NOT met", css);
}
BENCHMARK(BM_FirstLoadSize)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
