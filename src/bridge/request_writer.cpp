/*
 * Sends request lines down one pipe, from the calling thread when possible and from the writer
 * thread otherwise. `busy_` marks who holds the pipe: queue claims it if the pipe is free and no
 * line waits, writes without blocking and releases it through write_in_passing; otherwise the line
 * joins `lines_` for whoever holds the pipe next. `mu_` guards the queue and both flags but is not
 * held during a pipe write, so close and withdraw do not wait behind a slow bridge.
 */
#include "bridge/request_writer.hpp"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "lib/task_pool.hpp"
#include "platform/os_error.hpp"

namespace zephlor {

namespace {

void report_written(RequestWriter::Line& line, Status<> outcome) {
  if (outcome) {
    line.written.send(std::chrono::steady_clock::now());
  } else {
    line.written.send(make_err(std::move(outcome).error()));
  }
}

}  // namespace

void RequestWriter::Queued::withdraw() const { writer_->withdraw(line_); }

Result<std::shared_ptr<RequestWriter>> RequestWriter::start(Pipe pipe) {
  auto writer = std::make_shared<RequestWriter>(std::move(pipe));
  try {
    // The thread's copy of the pointer keeps the writer alive until run returns, which takes a
    // close.
    std::thread([writer] {
      set_current_thread_name("floefd-bridge-writer");
      writer->run();
    }).detach();
  } catch (const std::system_error& e) {
    return make_err(platform::os_error_text(e.code()));
  }
  return writer;
}

std::optional<RequestWriter::Queued> RequestWriter::queue(std::string text) {
  auto line = std::make_shared<Line>(Line{std::move(text), 0, {}});
  bool holds_pipe = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::nullopt;
    // Even a free pipe is not used while lines wait, as the new line would overtake them.
    if (busy_ || !lines_.empty()) {
      lines_.push_back(line);
    } else {
      busy_ = true;
      holds_pipe = true;
    }
  }
  if (!holds_pipe) {
    cv_.notify_one();
    return Queued(shared_from_this(), std::move(line));
  }
  // The usual case: the pipe is free and has room, and the line is out without a hand-over.
  write_in_passing(write_now(*line) ? nullptr : line);
  return Queued(shared_from_this(), std::move(line));
}

// If the pipe takes 60 bytes of a 100-byte line, `sent` becomes 60, the result is false and the
// next write starts at byte 60. A failure counts as done, because its error has been reported.
bool RequestWriter::write_now(Line& line) {
  auto taken = pipe_.write_some(std::string_view(line.text).substr(line.sent));
  if (!taken) {
    report_written(line, make_err(std::move(taken).error()));
    return true;
  }
  line.sent += *taken;
  if (line.sent < line.text.size()) return false;
  report_written(line, ok_status());
  return true;
}

void RequestWriter::write_in_passing(std::shared_ptr<Line> rest) {
  // Skipped when the caller's own line is unfinished. The limit keeps one caller from writing for
  // the others without end.
  for (int passed = 0; !rest && passed < kLinesWrittenInPassing; ++passed) {
    {
      std::lock_guard lock(mu_);
      if (lines_.empty() || closed_) break;
      rest = std::move(lines_.front());
      lines_.pop_front();
    }
    if (write_now(*rest)) rest = nullptr;
  }
  bool wake = false;
  bool dropped = false;
  {
    std::lock_guard lock(mu_);
    // Released under the same lock that puts `rest` back, so the thread cannot start a later line
    // in between.
    busy_ = false;
    // A line begun must be finished before any other: it goes first.
    if (rest && closed_) dropped = true;
    else if (rest) lines_.push_front(rest);
    wake = !lines_.empty();
  }
  // close had already emptied the queue while this line was out of it, so its wait must be ended
  // here.
  if (dropped) rest->written.close();
  if (wake) cv_.notify_one();
}

void RequestWriter::withdraw(const std::shared_ptr<Line>& line) {
  std::lock_guard lock(mu_);
  // A line partly written stays: the bridge would read its rest glued to the next line.
  if (line->sent == 0) std::erase(lines_, line);
}

void RequestWriter::close() {
  std::deque<std::shared_ptr<Line>> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(lines_);
  }
  cv_.notify_one();
  for (const auto& line : dropped) line->written.close();
}

void RequestWriter::run() {
  for (;;) {
    std::shared_ptr<Line> line;
    {
      std::unique_lock lock(mu_);
      // While a caller holds the pipe the thread sleeps on, even if woken for a new line;
      // write_in_passing wakes it again on release.
      cv_.wait(lock, [this] { return closed_ || (!busy_ && !lines_.empty()); });
      if (closed_) return;
      line = std::move(lines_.front());
      lines_.pop_front();
      busy_ = true;
    }
    // A failure leaves the thread serving: every later line fails the same way until a stop.
    report_written(*line, pipe_.write_all(std::string_view(line->text).substr(line->sent)));
    {
      // No wake-up is needed: only this thread waits on `cv_`, and it checks the queue again next.
      std::lock_guard lock(mu_);
      busy_ = false;
    }
  }
}

}  // namespace zephlor
