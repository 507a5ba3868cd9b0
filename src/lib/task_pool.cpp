/*
 * Runs queued jobs on threads started on demand, and lets a worker end after idling for
 * idle_retire_. spawn() queues a job and wakes or starts a worker; worker_loop() takes jobs in
 * queue order and runs them without the lock. mu_ guards the queue, the counters and both thread
 * lists. An ending worker moves its handle to retired_, for the next spawn() or finish() to join.
 */
#include "lib/task_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>

namespace zephlor {
namespace {

void join_all(std::vector<std::thread>& threads) {
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

}  // namespace

void set_current_thread_name(const std::string& name) {
  // Linux allows 15 bytes plus the terminator.
  std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

TaskPool::TaskPool(std::string thread_name, std::chrono::milliseconds idle_retire, std::size_t max_workers,
                   ThreadStarter start_thread)
    : name_(std::move(thread_name)),
      idle_retire_(idle_retire),
      max_workers_(std::max<std::size_t>(max_workers, 1)),
      start_thread_(start_thread ? std::move(start_thread)
                                 : [](std::function<void()> body) { return std::thread(std::move(body)); }) {}

TaskPool::~TaskPool() { finish(std::nullopt); }

bool TaskPool::spawn(std::function<void()> job) {
  std::vector<std::thread> retired;
  bool queued = false;
  {
    std::lock_guard lock(mu_);
    retired.swap(retired_);
    queued = enqueue(std::move(job));
  }
  // Retired workers only have their last unlock left; join them outside the lock.
  join_all(retired);
  return queued;
}

// The caller must hold mu_.
bool TaskPool::enqueue(std::function<void()> job) {
  if (stopping_) return false;
  queue_.push_back(std::move(job));
  // The queue already counts the new job: with one idle worker and two jobs queued, another thread
  // is started.
  if (idle_ >= queue_.size() || workers_ >= max_workers_) {
    work_cv_.notify_one();
    return true;
  }
  try {
    // The new worker blocks on mu_ until spawn() releases it, so its handle and count are in place
    // before it looks at them.
    threads_.push_back(start_thread_([this] { worker_loop(); }));
    ++workers_;
  } catch (const std::system_error&) {
    // The job waits for a worker that exists; with none, nothing would ever run it.
    if (workers_ == 0) {
      queue_.pop_back();
      return false;
    }
  }
  return true;
}

void TaskPool::worker_loop() {
  set_current_thread_name(name_);
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    const bool got = work_cv_.wait_for(lock, idle_retire_, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) {
      // Stopping does not drop queued jobs; workers leave only once the queue is empty.
      if (stopping_ || !got) break;
      continue;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    // Counted before unlocking, so wait_idle() cannot miss a job that has left the queue.
    ++running_;
    lock.unlock();
    job();
    // Destroys the job's captures outside the lock, where their destructors may call spawn(), and
    // before wait_idle() can return.
    job = nullptr;
    lock.lock();
    --running_;
    if (running_ == 0 && queue_.empty()) idle_cv_.notify_all();
  }
  --workers_;
  // A worker cannot join itself: it hands its handle to whoever joins next.
  auto self = std::find_if(threads_.begin(), threads_.end(),
                           [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
  if (self != threads_.end()) {
    retired_.push_back(std::move(*self));
    threads_.erase(self);
  }
  idle_cv_.notify_all();
}

// Must not be called from a job of this pool, whose own count would keep it waiting.
void TaskPool::wait_idle() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [&] { return running_ == 0 && queue_.empty(); });
}

bool TaskPool::shut_down(std::chrono::milliseconds limit) {
  return finish(std::chrono::steady_clock::now() + limit);
}

bool TaskPool::finish(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    work_cv_.notify_all();
    const auto ended = [&] { return workers_ == 0; };
    if (!deadline) {
      idle_cv_.wait(lock, ended);
    } else if (!idle_cv_.wait_until(lock, *deadline, ended)) {
      // The handles stay in place and stopping_ stays set, so a later call can wait again.
      return false;
    }
    threads.swap(threads_);
    std::move(retired_.begin(), retired_.end(), std::back_inserter(threads));
    retired_.clear();
  }
  join_all(threads);
  return true;
}

std::size_t TaskPool::worker_count() const {
  std::lock_guard lock(mu_);
  return workers_;
}

}  // namespace zephlor
