// The writer of one bridge process's standard input. A thread of its own writes the queued
// request lines in order, each one whole, so lines never interleave. Calls wait for their
// write with their own deadline and cancel signal: a bridge that stops reading blocks only
// this thread, and every call still ends on time.
#pragma once

#include <chrono>
#include <condition_variable>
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
  // Writes all of one line; blocks as long as the pipe does.
  using WriteLine = std::function<Status<>(std::string_view)>;
  // When the line's write ended, or the system's error text of a failed write.
  using Written = Result<std::chrono::steady_clock::time_point>;

  struct Line {
    std::string text;
    OneShot<Written> written;
  };

  // A line in the queue.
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

  explicit RequestWriter(WriteLine write) : write_(std::move(write)) {}

  // Starts the writer thread, which holds the writer (and what `write` captures) until it
  // is closed and no write is under way. Gives the system's error text on failure.
  static Result<std::shared_ptr<RequestWriter>> start(WriteLine write);

  // Queues one whole line; empty once closed.
  std::optional<Queued> queue(std::string text);

  // Drops the lines not yet begun (their waits end with `closed`) and lets the thread end
  // once a write under way has returned.
  void close();

 private:
  void run();
  void withdraw(const std::shared_ptr<Line>& line);

  WriteLine write_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Line>> lines_;
  bool closed_ = false;
};

}  // namespace zephlor
