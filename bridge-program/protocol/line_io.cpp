/*
 * Carries lines between descriptors and the rest of the bridge. On the way in, LineReader reads
 * chunks into a LineBuffer and hands out one line at a time, without a lock of its own. On the way
 * out, LineWriter turns JSON into one line, writes it under its lock and then records it. The
 * trace has a separate lock, so entries for answers from two threads may stand in another order
 * than the answers went out.
 */
#include "protocol/line_io.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace zephlor::floefd_bridge {

std::string compact_json(const nlohmann::json& value) {
  // No indent keeps the text on one line: an LF inside a string comes out escaped, so the only raw
  // LF is the one the writer adds.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TraceLog::TraceLog(const std::string& path) {
  if (path.empty()) return;
  file_ = std::fopen(path.c_str(), "ae");
  if (file_ == nullptr) std::fprintf(stderr, "trace file %s cannot be opened\n", path.c_str());
}

TraceLog::~TraceLog() {
  if (file_ != nullptr) std::fclose(file_);
}

void TraceLog::record(std::string_view direction, std::string_view line, bool is_json, Flush when) {
  // file_ is set only in the constructor, so this test needs no lock.
  if (file_ == nullptr) return;
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // {"dir":..,"msg"|"raw":..,"t":..}; the directions are plain words that need no escaping.
  std::string text;
  text.reserve(line.size() + 48);
  text.append("{\"dir\":\"").append(direction).append("\",");
  if (is_json) text.append("\"msg\":").append(line);
  else text.append("\"raw\":").append(compact_json(std::string(line)));
  text.append(",\"t\":").append(std::to_string(ms)).append("}\n");
  // The entry is built before the lock and written in one call under it, so entries never mix.
  std::lock_guard lock(mu_);
  std::fwrite(text.data(), 1, text.size(), file_);
  if (when == Flush::now) std::fflush(file_);
}

void TraceLog::flush() {
  if (file_ == nullptr) return;
  std::lock_guard lock(mu_);
  std::fflush(file_);
}

LineWriter::LineWriter(int fd, TraceLog& trace) : fd_(fd), trace_(trace) {}

bool LineWriter::write_json(const nlohmann::json& value, TraceLog::Flush when) {
  std::string text = compact_json(value);
  text.push_back('\n');
  // What was traced before the answer (its request) is in the file before the answer goes
  // out: whoever has the answer finds its request in the trace.
  trace_.flush();
  const bool written = write_locked(text);
  // Traced once it is out, so the peer does not wait for the trace file.
  text.pop_back();
  // Recorded even when the write failed; only the return value tells the caller.
  trace_.record("out", text, true, when);
  return written;
}

// Unlike write_json, this neither flushes the trace nor adds an entry to it.
bool LineWriter::write_raw(std::string_view bytes, bool newline) {
  std::string text(bytes);
  if (newline) text.push_back('\n');
  return write_locked(text);
}

bool LineWriter::write_locked(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  return write_all(bytes);
}

bool LineWriter::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take only part of the bytes: if 4 of 10 go out, the next turn sends the other 6. A
    // signal just repeats the call.
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void LineWriter::close_output() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  // Set under the writers' lock, so a line in progress finishes first and later writes return
  // false.
  closed_ = true;
  // Put /dev/null in its place so the descriptor number is never reused by accident.
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    ::dup2(null_fd, fd_);
    ::close(null_fd);
  } else {
    ::close(fd_);
  }
}

void LineBuffer::append(std::string_view bytes) { buffer_.append(bytes); }

std::optional<std::string> LineBuffer::take_line() {
  // With "ab" buffered, the first search ends at 2; after "c\nd" arrives it resumes there, returns
  // "abc" and leaves "d".
  const auto lf = buffer_.find('\n', searched_);
  const std::size_t end = lf == std::string::npos ? buffer_.size() : lf + 1;
  bytes_searched_ += end - searched_;
  if (lf == std::string::npos) {
    searched_ = buffer_.size();
    return std::nullopt;
  }
  std::string line = buffer_.substr(0, lf);
  buffer_.erase(0, lf + 1);
  // The bytes behind the removed line have not been searched yet.
  searched_ = 0;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Keeps a final CR, which only take_line drops.
std::optional<std::string> LineBuffer::take_rest() {
  if (buffer_.empty()) return std::nullopt;
  searched_ = 0;
  return std::exchange(buffer_, {});
}

std::optional<std::string> LineReader::next_line() {
  for (;;) {
    // Lines already buffered go out before another read, which could block although a line is
    // ready.
    if (auto line = lines_.take_line()) return line;
    if (eof_) return lines_.take_rest();
    if (before_read_) before_read_();
    char chunk[65536];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A read error counts as the end too. The next turn hands out the unfinished last line once,
      // and later calls return nothing.
      eof_ = true;
      continue;
    }
    lines_.append(std::string_view(chunk, static_cast<std::size_t>(n)));
  }
}

}  // namespace zephlor::floefd_bridge
