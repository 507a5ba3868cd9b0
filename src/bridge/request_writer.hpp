// The writer of one bridge process's standard input. A thread of its own writes the queued
// request lines in order, each one whole, so lines never interleave. Calls wait for their
// answer (with their deadline and cancel signal), never for the write: a bridge that stops
// reading blocks only this thread, and every call still ends on time.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/bridge_error.hpp"
#include "lib/oneshot.hpp"
#include "lib/result.hpp"

namespace zephlor {

class RequestWriter : public std::enable_shared_from_this<RequestWriter> {
 public:
  // Writes all of one line; blocks as long as the pipe does.
  using WriteLine = std::function<Status<>(std::string_view)>;

  struct Line {
    std::string text;
    OneShot<BridgeResult> reply;
  };

  // A line in the queue; withdraw() takes it back unless its write has begun.
  class Queued {
   public:
    Queued(std::shared_ptr<RequestWriter> writer, std::shared_ptr<Line> line)
        : writer_(std::move(writer)), line_(std::move(line)) {}
    void withdraw() const;

   private:
    std::shared_ptr<RequestWriter> writer_;
    std::shared_ptr<Line> line_;
  };

  explicit RequestWriter(WriteLine write) : write_(std::move(write)) {}

  // Starts the writer thread, which holds the writer (and what `write` captures) until it
  // is closed and no write is under way. Gives the system's error text on failure.
  static Result<std::shared_ptr<RequestWriter>> start(WriteLine write);

  // Queues one whole line. A write that fails is sent to `reply` as "bridge_not_running"
  // "Bridge write failed: ..."; a success sends nothing. Empty once closed.
  std::optional<Queued> queue(std::string text, OneShot<BridgeResult> reply);

  // Drops the lines not yet begun (their callers wait on their reply slots) and lets the
  // thread end once a write under way has returned.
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
