// Pools of worker threads. A pool grows whenever every worker is busy, so a job that
// waits for days (a solve) never holds up another, up to an optional cap on the workers
// (jobs beyond it wait their turn); idle workers retire after a while.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zephlor {

class TaskPool {
 public:
  // Starts a thread running `body`; throws std::system_error when none can be started.
  using ThreadStarter = std::function<std::thread(std::function<void()> body)>;
  static constexpr std::size_t kNoCap = std::numeric_limits<std::size_t>::max();

  explicit TaskPool(std::string thread_name,
                    std::chrono::milliseconds idle_retire = std::chrono::seconds(30),
                    std::size_t max_workers = kNoCap, ThreadStarter start_thread = {});
  ~TaskPool();  // runs the queued jobs and waits for every job
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues `job` for a worker; never blocks on other jobs. Returns false after shutdown,
  // and when no worker exists and none can be started.
  bool spawn(std::function<void()> job);
  // Waits until no job is queued or running.
  void wait_idle();
  // Takes no more jobs; the queued ones still run. Waits up to `limit` for every worker
  // to end; false when some job still runs, and the process must then end without
  // destroying the pool.
  bool shut_down(std::chrono::milliseconds limit);
  std::size_t worker_count() const;

 private:
  bool enqueue(std::function<void()> job);
  void worker_loop();
  bool finish(std::optional<std::chrono::steady_clock::time_point> deadline);

  std::string name_;
  std::chrono::milliseconds idle_retire_;
  std::size_t max_workers_;
  ThreadStarter start_thread_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t workers_ = 0;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::vector<std::thread> retired_;  // workers that ended on their own, still to be joined
};

// Names the calling thread (cut to what the platform allows).
void set_current_thread_name(const std::string& name);

}  // namespace zephlor
