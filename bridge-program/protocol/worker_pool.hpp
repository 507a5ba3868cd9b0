// Worker threads for requests. The pool grows whenever every worker is busy, so a
// request that runs for hours (a solve) never holds up another one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zephlor::floefd_bridge {

class WorkerPool {
 public:
  WorkerPool() = default;
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void spawn(std::function<void()> job);
  // Stops taking jobs and waits up to `limit` for the running ones. False when some
  // are still running (they are then left detached: the process is about to end).
  bool drain(std::chrono::milliseconds limit);

 private:
  void worker_loop();

  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

}  // namespace zephlor::floefd_bridge
