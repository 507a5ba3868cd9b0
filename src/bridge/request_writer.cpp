#include "bridge/request_writer.hpp"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "lib/task_pool.hpp"
#include "platform/os_error.hpp"

namespace zephlor {

void RequestWriter::Queued::withdraw() const { writer_->withdraw(line_); }

Result<std::shared_ptr<RequestWriter>> RequestWriter::start(WriteLine write) {
  auto writer = std::make_shared<RequestWriter>(std::move(write));
  try {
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
  auto line = std::make_shared<Line>(Line{std::move(text), {}});
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::nullopt;
    lines_.push_back(line);
  }
  cv_.notify_one();
  return Queued(shared_from_this(), std::move(line));
}

void RequestWriter::withdraw(const std::shared_ptr<Line>& line) {
  std::lock_guard lock(mu_);
  std::erase(lines_, line);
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
      cv_.wait(lock, [this] { return closed_ || !lines_.empty(); });
      if (lines_.empty()) return;
      line = std::move(lines_.front());
      lines_.pop_front();
    }
    // A failure leaves the thread serving: every later line fails the same way until a stop.
    auto written = write_(line->text);
    if (written) {
      line->written.send(std::chrono::steady_clock::now());
    } else {
      line->written.send(make_err(std::move(written).error()));
    }
  }
}

}  // namespace zephlor
