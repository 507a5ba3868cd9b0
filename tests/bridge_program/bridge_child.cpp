/*
 * Runs the bridge program as a child process and talks to it in JSON lines over its standard input
 * and output. The constructor starts the child, send numbers and writes requests, and read_line
 * cuts the output into lines through buffer_. wait_for, on which the answer and notification waits
 * rest, puts lines it does not want into kept_, so messages can be waited for in another order
 * than they arrive. These buffers and the end and exit flags are shared by the methods without a
 * lock, so one object belongs to one thread.
 */
#include "bridge_program/bridge_child.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace zephlor::bridge_test {

std::string program_path() { return FLOEFD_BRIDGE_PATH; }

BridgeChild::BridgeChild(std::vector<std::string> args, std::map<std::string, std::string> env) {
  // Writing to a child that has exited would otherwise kill the test process; now write returns an
  // error. The setting applies to the whole process.
  std::signal(SIGPIPE, SIG_IGN);
  int to_child[2], from_child[2];
  // Close-on-exec leaves the child only the two copies made by dup2. If it inherited the write end
  // of its own input, it would never see that input end.
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    // Overridden names are dropped first so that none appears twice: with A=1 in env, an inherited
    // A=0 is left out.
    if (!env.count(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
  }
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  // The pointers refer into env_text, so they are taken only once it is complete; growing it later
  // could move the strings.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = program_path();
  std::vector<char*> argv = {program.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  // The parent has closed its copies of the child's ends, so reading reports the end once the
  // child's output is closed.
  in_fd_ = to_child[1];
  out_fd_ = from_child[0];
  // posix_spawn returns its error number, so the text comes from rc and not from errno.
  if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
}

// An exit code means the child has already been collected and its pid may belong to another
// process, so no signal is sent then. Otherwise the child is killed and waited for, which leaves
// no zombie.
BridgeChild::~BridgeChild() {
  if (in_fd_ >= 0) ::close(in_fd_);
  if (!exit_code_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

// A pipe may take only part of the text, so the rest is written in further rounds. A failed write
// is not reported; the caller notices it by the missing answer.
void BridgeChild::send_line(const std::string& line) {
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(in_fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

long long BridgeChild::send(const std::string& method, json params) {
  const long long id = next_id_++;
  send_line(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}.dump());
  return id;
}

// Buffered lines come before the end and time checks, so they are returned even with a limit of
// zero. An unfinished last line still counts: "a\nb" and then the end gives "a", "b" and nullopt.
// nullopt can mean either the end or a timeout.
std::optional<std::string> BridgeChild::read_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto lf = buffer_.find('\n');
    if (lf != std::string::npos) {
      std::string line = buffer_.substr(0, lf);
      buffer_.erase(0, lf + 1);
      return line;
    }
    if (eof_) {
      if (buffer_.empty()) return std::nullopt;
      return std::exchange(buffer_, {});
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{out_fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the deadline check above decides
    // whether to stop.
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[8192];
    const ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) eof_ = true;
    else buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Lines set aside earlier arrived first, so they are handed out before new output.
std::optional<std::string> BridgeChild::next_line(std::chrono::milliseconds limit) {
  if (!kept_.empty()) {
    std::string line = kept_.front();
    kept_.pop_front();
    return line;
  }
  return read_line(limit);
}

// Looks through the kept lines first, then reads on. If id 1 arrives while id 2 is awaited, it is
// kept for a later call. A timeout or the end of output gives JSON null.
json BridgeChild::wait_for(const std::function<bool(const json&)>& wanted, std::chrono::milliseconds limit) {
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    // With exceptions turned off, bad text parses to a discarded value, which is not an object and
    // so never matches.
    json m = json::parse(*it, nullptr, false);
    if (m.is_object() && wanted(m)) {
      kept_.erase(it);
      return m;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return nullptr;
    auto line = read_line(left);
    if (!line) return nullptr;
    json m = json::parse(*line, nullptr, false);
    if (m.is_object() && wanted(m)) return m;
    kept_.push_back(*line);
  }
}

json BridgeChild::wait_answer(long long id, std::chrono::milliseconds limit) {
  // The contains check must come first, because reading a missing key of a constant object is
  // undefined.
  return wait_for([id](const json& m) { return m.contains("id") && m["id"] == json(id); }, limit);
}

json BridgeChild::call(const std::string& method, json params, std::chrono::milliseconds limit) {
  return wait_answer(send(method, std::move(params)), limit);
}

json BridgeChild::result(const std::string& method, json params) {
  json answer = call(method, params);
  EXPECT_TRUE(answer.is_object() && answer.contains("result")) << method << " " << params.dump() << " -> " << answer.dump();
  // value() throws on anything but an object, and a timed-out call gives null, so the type is
  // checked first.
  return answer.is_object() ? answer.value("result", json()) : json();
}

json BridgeChild::wait_notification(const std::string& method, std::chrono::milliseconds limit) {
  return wait_for([&method](const json& m) { return !m.contains("id") && m.value("method", "") == method; }, limit);
}

// Lines already kept count as noise. A line that arrives now is kept, so this check does not lose
// it for later waits.
bool BridgeChild::silent_for(std::chrono::milliseconds limit) {
  if (!kept_.empty()) return false;
  auto line = read_line(limit);
  if (line) kept_.push_back(*line);
  return !line;
}

// The end can be seen only after everything before it has been read, so those lines are moved to
// kept_ on the way.
bool BridgeChild::output_ended(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (eof_ && buffer_.empty()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto line = read_line(left);
    if (line) kept_.push_back(*line);
  }
  return eof_ && buffer_.empty();
}

void BridgeChild::close_stdin() {
  if (in_fd_ >= 0) ::close(in_fd_);
  // The -1 keeps the destructor from closing a descriptor number that may since have been reused.
  in_fd_ = -1;
}

// A child can be collected only once, so its code is stored for later calls. Death by a signal
// gives 128 plus its number, such as 137 for SIGKILL (9). nullopt means it is still running.
std::optional<int> BridgeChild::wait_exit(std::chrono::milliseconds limit) {
  if (exit_code_) return exit_code_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

// Collects six bits per character and writes a byte whenever eight are ready. "TWE=" gives M after
// W with 4 bits left, then a after E with 2 left, which are dropped at the equals sign.
std::string base64_decode(const std::string& text) {
  std::string out;
  int bits = 0;
  unsigned value = 0;
  for (char c : text) {
    const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* at = std::strchr(digits, c);
    // strchr also finds the terminating zero of digits, so a zero character needs its own test.
    // Any other foreign character ends decoding and keeps what was decoded so far.
    if (c == '=' || !at || c == '\0') break;
    value = (value << 6) | static_cast<unsigned>(at - digits);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((value >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace zephlor::bridge_test
