// Line framing on the standard streams, and the trace file.
#pragma once

#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zephlor::floefd_bridge {

// Appends every line that goes in or out to the --trace file as one JSON object.
class TraceLog {
 public:
  explicit TraceLog(const std::string& path);  // empty path: no trace
  ~TraceLog();
  TraceLog(const TraceLog&) = delete;
  TraceLog& operator=(const TraceLog&) = delete;

  // When an entry reaches the file: at once, or with the next entry that goes at once or
  // the next `flush`.
  enum class Flush { now, later };

  // `line` without its LF. One JSON text (`is_json`) goes in as it stands, not parsed and
  // written out again; anything else goes in as a string.
  void record(std::string_view direction, std::string_view line, bool is_json, Flush when = Flush::now);
  void flush();

 private:
  std::mutex mu_;
  std::FILE* file_ = nullptr;
};

// Writes whole lines to one descriptor; a lock keeps lines from interleaving.
class LineWriter {
 public:
  LineWriter(int fd, TraceLog& trace);

  // Compact, valid UTF-8 JSON followed by LF. False once the output is gone.
  // The line is traced once it is out; `when` says when its entry reaches the file.
  bool write_json(const nlohmann::json& value, TraceLog::Flush when = TraceLog::Flush::now);
  // Bytes as given (for fault injection), followed by LF when `newline`.
  bool write_raw(std::string_view bytes, bool newline = true);
  // Closes the output so the reader on the other side sees its end.
  void close_output();

 private:
  // The whole of `bytes` under the lock, unless the output is closed.
  bool write_locked(std::string_view bytes);
  bool write_all(std::string_view bytes);

  std::mutex mu_;
  int fd_;
  bool closed_ = false;
  TraceLog& trace_;
};

// Cuts bytes into LF-terminated lines (a CR before the LF is dropped). The search for
// the LF goes on where the last one stopped, so a line costs time in proportion to its
// length however many reads it takes to arrive.
class LineBuffer {
 public:
  void append(std::string_view bytes);
  // The next whole line, or nothing until its LF has arrived.
  std::optional<std::string> take_line();
  // What is left at the end of the input (a last line without LF), or nothing.
  std::optional<std::string> take_rest();
  // Every byte the LF search has looked at so far, for checking that it stays linear.
  std::size_t bytes_searched() const { return bytes_searched_; }

 private:
  std::string buffer_;
  std::size_t searched_ = 0;  // the first bytes of buffer_ known to hold no LF
  std::size_t bytes_searched_ = 0;
};

// Reads lines from a descriptor.
class LineReader {
 public:
  // `before_read` runs before each read of the descriptor, which may wait for input.
  explicit LineReader(int fd, std::function<void()> before_read = {}) : fd_(fd), before_read_(std::move(before_read)) {}
  // The next line, or nothing at the end of the input or on a read error.
  std::optional<std::string> next_line();

 private:
  int fd_;
  std::function<void()> before_read_;
  LineBuffer lines_;
  bool eof_ = false;
};

// JSON text safe to write anywhere: invalid UTF-8 is replaced, never thrown on.
std::string compact_json(const nlohmann::json& value);

}  // namespace zephlor::floefd_bridge
