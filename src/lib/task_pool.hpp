// Pools of worker threads. A pool grows whenever every worker is busy, so a job that
// waits for days (a solve) never holds up another; idle workers retire after a while.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zephlor {

class TaskPool {
 public:
  explicit TaskPool(std::string thread_name,
                    std::chrono::milliseconds idle_retire = std::chrono::seconds(30));
  ~TaskPool();  // waits for the jobs that are running
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs `job` on a worker thread; never blocks on other jobs. Returns false after shutdown.
  bool spawn(std::function<void()> job);
  // Waits until no job is queued or running.
  void wait_idle();
  std::size_t worker_count() const;

 private:
  void worker_loop();

  std::string name_;
  std::chrono::milliseconds idle_retire_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t workers_ = 0;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Names the calling thread (cut to what the platform allows).
void set_current_thread_name(const std::string& name);

}  // namespace zephlor
