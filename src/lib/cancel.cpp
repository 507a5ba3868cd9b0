/*
 * Connects one sender to many receivers through a shared CancelState. The sender changes a flag
 * under the mutex, releases it, then wakes blocked waiters and runs the registered wakers.
 * Receivers read the same flags under the same mutex, so a change is seen either by their check or
 * by the notification after it.
 */
#include "lib/cancel.hpp"

#include <thread>
#include <vector>

namespace zephlor {

namespace detail {
// Wakers are copied under the lock and run after it, since one that uses the signal or ends a
// subscription would deadlock on the held mutex. A waker can therefore still run just after its
// subscription was reset.
void CancelState::notify_all_locked_out() {
  std::vector<std::function<void()>> to_call;
  {
    std::lock_guard lock(mu);
    for (auto& [id, waker] : wakers) to_call.push_back(waker);
  }
  cv.notify_all();
  for (auto& waker : to_call) waker();
}
}  // namespace detail

CancelSubscription& CancelSubscription::operator=(CancelSubscription&& other) noexcept {
  if (this != &other) {
    // Unregisters the waker held so far before taking over the other one.
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void CancelSubscription::reset() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->wakers.erase(id_);
  state_.reset();
}

CancelSender& CancelSender::operator=(CancelSender&& other) noexcept {
  if (this != &other) {
    // Receivers of the signal held so far see its sender as dropped.
    drop();
    state_ = std::move(other.state_);
  }
  return *this;
}

void CancelSender::cancel() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    // A repeated cancel does not run the wakers again. The state is kept, so a later drop still
    // notifies.
    if (state_->cancelled) return;
    state_->cancelled = true;
  }
  state_->notify_all_locked_out();
}

void CancelSender::drop() {
  if (!state_) return;
  // Emptying the member first makes a second drop, or the destructor after it, do nothing; the
  // local pointer keeps the state alive through the notification.
  auto state = std::move(state_);
  {
    std::lock_guard lock(state->mu);
    state->sender_alive = false;
  }
  state->notify_all_locked_out();
}

bool CancelSignal::is_cancelled() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->cancelled;
}

bool CancelSignal::sender_dropped() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return !state_->sender_alive;
}

CancelWait CancelSignal::wait_until(std::chrono::steady_clock::time_point deadline) const {
  if (!state_) {
    // Without a state nothing can end the wait early, so it sleeps through to the deadline.
    std::this_thread::sleep_until(deadline);
    return CancelWait::timed_out;
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait_until(lock, deadline, [&] { return state_->cancelled || !state_->sender_alive; });
  // Tested first, so a sender that cancelled and was then destroyed still counts as cancelled.
  if (state_->cancelled) return CancelWait::cancelled;
  if (!state_->sender_alive) return CancelWait::sender_dropped;
  return CancelWait::timed_out;
}

CancelSubscription CancelSignal::on_change(std::function<void()> waker) const {
  if (!state_) return {};
  bool fire_now = false;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_->mu);
    // Reading the flags and registering happen under one lock, so no change slips between them. A
    // cancel in progress may make the waker run twice, here and from the sender.
    fire_now = state_->cancelled || !state_->sender_alive;
    id = state_->next_waker++;
    state_->wakers.emplace(id, waker);
  }
  if (fire_now) waker();
  return CancelSubscription(state_, id);
}

// The caller must keep the sender: discarding it makes the signal report a dropped sender at once.
std::pair<CancelSender, CancelSignal> make_cancel_signal() {
  auto state = std::make_shared<detail::CancelState>();
  return {CancelSender(state), CancelSignal(state)};
}

}  // namespace zephlor
