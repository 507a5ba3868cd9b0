/*
 * Runs queued jobs on threads that are added on demand and kept for reuse. spawn queues a job and
 * either wakes a worker or starts one; drain drops what is still queued and waits for what is
 * running.
 */
#include "protocol/worker_pool.hpp"

namespace zephlor::floefd_bridge {

WorkerPool::~WorkerPool() {
  if (drain(std::chrono::milliseconds(2000))) return;
  for (auto& t : threads_) {
    if (t.joinable()) t.detach();
  }
}

void WorkerPool::spawn(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  queue_.push_back(std::move(job));
  // A woken worker counts as idle until it holds the lock again, so idle_ is compared with the
  // whole queue: one idle worker and two queued jobs start a thread.
  if (idle_ < queue_.size()) {
    threads_.emplace_back([this] { worker_loop(); });
  } else {
    work_cv_.notify_one();
  }
}

void WorkerPool::worker_loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    work_cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping
    auto job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
    --running_;
    done_cv_.notify_all();
  }
}

bool WorkerPool::drain(std::chrono::milliseconds limit) {
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    queue_.clear();
    work_cv_.notify_all();
    if (!done_cv_.wait_for(lock, limit, [this] { return running_ == 0; })) return false;
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  return true;
}

}  // namespace zephlor::floefd_bridge
