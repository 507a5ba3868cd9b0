// A lock granted strictly in the order it was asked for, so that chat turns of one
// conversation run in the order their messages arrived.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace zephlor {

class FifoLock {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(FifoLock* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = other.owner_;
        other.owner_ = nullptr;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    void release() {
      if (owner_) owner_->unlock();
      owner_ = nullptr;
    }
    bool holds() const { return owner_ != nullptr; }

   private:
    FifoLock* owner_ = nullptr;
  };

  [[nodiscard]] Guard lock() {
    std::unique_lock lk(mu_);
    const std::uint64_t ticket = next_ticket_++;
    cv_.wait(lk, [&] { return serving_ == ticket; });
    return Guard(this);
  }

  bool is_locked() const {
    std::lock_guard lk(mu_);
    return serving_ != next_ticket_;
  }

  // The holder and the waiters in line behind it.
  std::uint64_t queued() const {
    std::lock_guard lk(mu_);
    return next_ticket_ - serving_;
  }

 private:
  void unlock() {
    {
      std::lock_guard lk(mu_);
      ++serving_;
    }
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

}  // namespace zephlor
