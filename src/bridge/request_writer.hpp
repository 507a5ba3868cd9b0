// The writer of one bridge process's standard input. A caller whose line the pipe takes at
// once writes it itself; a line the pipe cannot take whole (the bridge is slow to read, or
// another line is being written) goes to a thread of its own that writes the queued lines
// in order. Lines are written one whole line at a time, so they never interleave. Calls wait
// for their write with their own deadline and cancel signal: a bridge that stops reading
// blocks only that thread, and every call still ends on time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/cancel.hpp"
#include "lib/oneshot.hpp"
#include "lib/result.hpp"

namespace zephlor {

class RequestWriter : public std::enable_shared_from_this<RequestWriter> {
 public:
  struct Pipe {
    // Writes what the pipe takes now, never waiting: the count of bytes taken (0 when full).
    std::function<Result<std::size_t>(std::string_view)> write_some;
    // Writes all of the bytes; blocks as long as the pipe does.
    std::function<Status<>(std::string_view)> write_all;
  };
  // When the line's write ended, or the system's error text of a failed write.
  using Written = Result<std::chrono::steady_clock::time_point>;

  struct Line {
    std::string text;
    std::size_t sent = 0;  // bytes already out; touched only by whoever holds the pipe
    OneShot<Written> written;
  };

  // A line, written or in the queue.
  class Queued {
   public:
    Queued(std::shared_ptr<RequestWriter> writer, std::shared_ptr<Line> line)
        : writer_(std::move(writer)), line_(std::move(line)) {}
    // Waits for the end of the write; `closed` when the writer dropped the line unwritten.
    OneShot<Written>::Outcome wait_written(std::chrono::steady_clock::time_point deadline,
                                           const CancelSignal& cancel) const {
      return line_->written.wait_until(deadline, cancel);
    }
    // Takes the line back unless its write has begun.
    void withdraw() const;

   private:
    std::shared_ptr<RequestWriter> writer_;
    std::shared_ptr<Line> line_;
  };

  explicit RequestWriter(Pipe pipe) : pipe_(std::move(pipe)) {}

  // Starts the writer thread, which holds the writer (and what `pipe` captures) until it is
  // closed and no write is under way. Gives the system's error text on failure.
  static Result<std::shared_ptr<RequestWriter>> start(Pipe pipe);

  // Writes one whole line at once when the pipe is free and takes it, else queues (the rest
  // of) it for the thread; empty once closed.
  std::optional<Queued> queue(std::string text);

  // Drops the lines not yet begun (their waits end with `closed`) and lets the thread end
  // once a write under way has returned.
  void close();

 private:
  // Lines a caller writes for others queued behind it before handing over to the thread.
  static constexpr int kLinesWrittenInPassing = 16;

  void run();
  void withdraw(const std::shared_ptr<Line>& line);
  // Writes what the pipe takes now of the line; true when the line is done (out or failed).
  bool write_now(Line& line);
  // Called by a caller holding the pipe: writes queued lines while the pipe takes them,
  // then lets go of it, handing `rest` and the queue to the thread.
  void write_in_passing(std::shared_ptr<Line> rest);

  Pipe pipe_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Line>> lines_;
  bool busy_ = false;  // a caller or the thread holds the pipe
  bool closed_ = false;
};

}  // namespace zephlor
