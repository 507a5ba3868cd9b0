// A cancel signal: one sending side that can be set or dropped, any number of receivers.
// Receivers can read it, wait for it, or subscribe a waker (used to break an HTTP
// transfer or a reply wait the moment the user cancels).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace zephlor {

namespace detail {
struct CancelState {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  bool sender_alive = true;
  std::uint64_t next_waker = 1;
  std::map<std::uint64_t, std::function<void()>> wakers;

  void notify_all_locked_out();  // runs the wakers without holding mu
};
}  // namespace detail

// Why a wait on a signal ended.
enum class CancelWait { cancelled, sender_dropped, timed_out };

class CancelSignal;

// Keeps a waker registered for as long as it lives.
class CancelSubscription {
 public:
  CancelSubscription() = default;
  CancelSubscription(std::shared_ptr<detail::CancelState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  CancelSubscription(CancelSubscription&& other) noexcept { *this = std::move(other); }
  CancelSubscription& operator=(CancelSubscription&& other) noexcept;
  CancelSubscription(const CancelSubscription&) = delete;
  CancelSubscription& operator=(const CancelSubscription&) = delete;
  ~CancelSubscription() { reset(); }
  void reset();

 private:
  std::shared_ptr<detail::CancelState> state_;
  std::uint64_t id_ = 0;
};

// The sending side. Dropping it (destruction) is seen by receivers as "sender dropped".
class CancelSender {
 public:
  CancelSender() = default;
  explicit CancelSender(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}
  CancelSender(CancelSender&&) noexcept = default;
  CancelSender& operator=(CancelSender&& other) noexcept;
  CancelSender(const CancelSender&) = delete;
  CancelSender& operator=(const CancelSender&) = delete;
  ~CancelSender() { drop(); }

  void cancel();
  void drop();
  bool valid() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::CancelState> state_;
};

// The receiving side; cheap to copy. A default-made signal is never cancelled.
class CancelSignal {
 public:
  CancelSignal() = default;
  explicit CancelSignal(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}

  bool is_cancelled() const;
  bool sender_dropped() const;
  // Blocks until the value turns true, the sender goes away, or the deadline passes.
  CancelWait wait_until(std::chrono::steady_clock::time_point deadline) const;
  CancelWait wait_for(std::chrono::steady_clock::duration d) const {
    return wait_until(std::chrono::steady_clock::now() + d);
  }
  // Calls `waker` (from the cancelling thread) when the signal is set or the sender is dropped.
  // If that already happened, calls it at once. The waker must not block.
  [[nodiscard]] CancelSubscription on_change(std::function<void()> waker) const;

 private:
  std::shared_ptr<detail::CancelState> state_;
};

std::pair<CancelSender, CancelSignal> make_cancel_signal();

}  // namespace zephlor
