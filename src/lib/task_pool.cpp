#include "lib/task_pool.hpp"

#include <pthread.h>

#include <algorithm>

namespace zephlor {

void set_current_thread_name(const std::string& name) {
  // Linux allows 15 bytes plus the terminator.
  std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

TaskPool::TaskPool(std::string thread_name, std::chrono::milliseconds idle_retire)
    : name_(std::move(thread_name)), idle_retire_(idle_retire) {}

TaskPool::~TaskPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  work_cv_.notify_all();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

bool TaskPool::spawn(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  queue_.push_back(std::move(job));
  if (idle_ >= queue_.size()) {
    work_cv_.notify_one();
    return true;
  }
  ++workers_;
  threads_.emplace_back([this] { worker_loop(); });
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
      if (stopping_ || !got) break;
      continue;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
    --running_;
    if (running_ == 0 && queue_.empty()) idle_cv_.notify_all();
  }
  --workers_;
  if (!stopping_) {
    // A retiring worker detaches itself; the pool no longer joins it.
    auto self = std::find_if(threads_.begin(), threads_.end(),
                             [](std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
    if (self != threads_.end()) {
      self->detach();
      threads_.erase(self);
    }
  }
  idle_cv_.notify_all();
}

void TaskPool::wait_idle() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [&] { return running_ == 0 && queue_.empty(); });
}

std::size_t TaskPool::worker_count() const {
  std::lock_guard lock(mu_);
  return workers_;
}

}  // namespace zephlor
