// A one-shot reply slot: one side fills it once, one waiter reads it with a deadline
// and, optionally, a cancel signal that breaks the wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "lib/cancel.hpp"

namespace zephlor {

enum class WaitEnd { value, timed_out, cancelled, closed };

template <class T>
class OneShot {
 public:
  OneShot() : state_(std::make_shared<State>()) {}

  // Fills the slot; returns false when it was already filled or closed.
  bool send(T value) const {
    {
      std::lock_guard lock(state_->mu);
      if (state_->value || state_->closed) return false;
      state_->value.emplace(std::move(value));
    }
    state_->cv.notify_all();
    return true;
  }

  // Marks the slot as never to be filled (the sender went away).
  void close() const {
    {
      std::lock_guard lock(state_->mu);
      state_->closed = true;
    }
    state_->cv.notify_all();
  }

  bool ready() const {
    std::lock_guard lock(state_->mu);
    return state_->value.has_value();
  }

  struct Outcome {
    WaitEnd end;
    std::optional<T> value;
  };

  // Waits for the value until `deadline`; a set (not merely dropped) cancel signal ends the
  // wait with `cancelled`. A value that is already there wins over both.
  Outcome wait_until(std::chrono::steady_clock::time_point deadline,
                     const CancelSignal& cancel = {}) const {
    auto sub = cancel.on_change([state = state_] {
      { std::lock_guard lock(state->mu); }
      state->cv.notify_all();
    });
    std::unique_lock lock(state_->mu);
    for (;;) {
      if (state_->value) return {WaitEnd::value, std::move(state_->value)};
      if (state_->closed) return {WaitEnd::closed, std::nullopt};
      if (cancel.is_cancelled()) return {WaitEnd::cancelled, std::nullopt};
      if (state_->cv.wait_until(lock, deadline) == std::cv_status::timeout) {
        if (state_->value) return {WaitEnd::value, std::move(state_->value)};
        return {WaitEnd::timed_out, std::nullopt};
      }
    }
  }

  Outcome wait(const CancelSignal& cancel = {}) const {
    return wait_until(std::chrono::steady_clock::time_point::max(), cancel);
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
    bool closed = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace zephlor
