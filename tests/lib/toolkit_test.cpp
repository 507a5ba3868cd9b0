/*
 * Exercises small building blocks, mostly with real threads: results, cancel signals, one-value
 * slots, a first-come lock and a worker pool. Threads are lined up by sleeps, by queue counts or
 * by a gate that holds jobs until the test opens it, and the long time limits are there to end a
 * hung test. Jobs and callbacks capture locals by reference, so threads are joined and pools
 * drained before those locals go away.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/cancel.hpp"
#include "lib/fifo_lock.hpp"
#include "lib/oneshot.hpp"
#include "lib/result.hpp"
#include "lib/task_pool.hpp"

using namespace zephlor;
using namespace std::chrono_literals;

TEST(Result, HoldsValueOrError) {
  Result<int> good = 5;
  Result<int> bad = make_err("boom");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "boom");
  // With equal value and error types a plain string must still become the value; an error is
  // marked by make_err.
  Result<std::string, std::string> same_types = std::string("v");
  EXPECT_TRUE(same_types.ok());
}

TEST(CancelSignal, CancelWakesWaitersAndSubscribers) {
  auto [sender, signal] = make_cancel_signal();
  std::atomic<int> woken{0};
  auto sub = signal.on_change([&] { woken++; });
  std::thread t([&] { EXPECT_EQ(signal.wait_for(10s), CancelWait::cancelled); });
  std::this_thread::sleep_for(10ms);
  sender.cancel();
  t.join();
  EXPECT_TRUE(signal.is_cancelled());
  EXPECT_EQ(woken.load(), 1);
  // A subscription made after the fact fires at once.
  auto late = signal.on_change([&] { woken++; });
  EXPECT_EQ(woken.load(), 2);
}

TEST(CancelSignal, DroppedSenderIsNotACancel) {
  auto [sender, signal] = make_cancel_signal();
  { CancelSender gone = std::move(sender); }
  EXPECT_FALSE(signal.is_cancelled());
  EXPECT_TRUE(signal.sender_dropped());
  EXPECT_EQ(signal.wait_for(1s), CancelWait::sender_dropped);
  // A default-made signal never had a sender, so the wait runs out its time and does not report a
  // dropped one.
  EXPECT_EQ(CancelSignal{}.wait_for(1ms), CancelWait::timed_out);
}

TEST(OneShot, ValueTimeoutCancelAndClose) {
  OneShot<int> slot;
  std::thread t([&] {
    std::this_thread::sleep_for(5ms);
    slot.send(7);
  });
  auto got = slot.wait_until(std::chrono::steady_clock::now() + 10s);
  t.join();
  EXPECT_EQ(got.end, WaitEnd::value);
  EXPECT_EQ(*got.value, 7);
  // The slot takes one value; a second send is turned down and says so by returning false.
  EXPECT_FALSE(slot.send(8));

  OneShot<int> never;
  EXPECT_EQ(never.wait_until(std::chrono::steady_clock::now() + 5ms).end, WaitEnd::timed_out);

  auto [sender, signal] = make_cancel_signal();
  OneShot<int> cancelled;
  std::thread c([&] {
    std::this_thread::sleep_for(5ms);
    sender.cancel();
  });
  EXPECT_EQ(cancelled.wait(signal).end, WaitEnd::cancelled);
  c.join();

  OneShot<int> closed;
  closed.close();
  EXPECT_EQ(closed.wait().end, WaitEnd::closed);
}

TEST(FifoLock, GrantsInArrivalOrder) {
  FifoLock lock;
  auto first = lock.lock();
  std::vector<int> order;
  std::mutex order_mu;
  std::vector<std::thread> waiters;
  // The holder counts in queued() too, hence i + 2 below: once waiter 0 has joined the count is 2,
  // after waiter 4 it is 6.
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back([&, i] {
      // The push happens while this lock is held, so order records the sequence of grants.
      auto g = lock.lock();
      std::lock_guard lk(order_mu);
      order.push_back(i);
    });
    // Waiter i takes its ticket before the next one starts.
    while (lock.queued() != static_cast<std::uint64_t>(i) + 2) std::this_thread::yield();
  }
  first.release();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(lock.is_locked());
}

TEST(TaskPool, LongJobsNeverStarveOthers) {
  TaskPool pool("test-pool", 50ms);
  std::atomic<bool> release{false};
  std::atomic<int> done{0};
  for (int i = 0; i < 16; ++i) {
    pool.spawn([&] {
      while (!release) std::this_thread::sleep_for(1ms);
      done++;
    });
  }
  OneShot<bool> quick;
  // Sixteen jobs block their workers at this point, so quick can run only if the pool adds a
  // worker for it.
  pool.spawn([&] { quick.send(true); });
  EXPECT_EQ(quick.wait_until(std::chrono::steady_clock::now() + 5s).end, WaitEnd::value);
  release = true;
  pool.wait_idle();
  EXPECT_EQ(done.load(), 16);
  // Idle workers retire.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (pool.worker_count() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.worker_count(), 0u);
  // The workers have all retired, so this job needs a newly started one.
  pool.spawn([&] { done++; });
  pool.wait_idle();
  EXPECT_EQ(done.load(), 17);
}

namespace {

// Jobs that hold their worker until the gate opens.
struct Gate {
  std::promise<void> opener;
  // Declared after opener because it is built from it; shared, so that each job can wait for the
  // same opening.
  std::shared_future<void> opened = opener.get_future().share();
  std::atomic<int> done{0};
  // The job keeps a pointer to this Gate, so wait_idle or a completed shut_down must come before
  // the Gate goes out of scope.
  std::function<void()> job() {
    return [this] {
      opened.wait();
      done++;
    };
  }
};

}  // namespace

TEST(TaskPool, ACapMakesJobsWaitForAWorkerInsteadOfTakingAThreadEach) {
  TaskPool pool("capped-pool", 30s, 4);
  Gate gate;
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(pool.spawn(gate.job()));
  // Four jobs occupy the workers and the other 196 wait in the queue, though each spawn returned
  // true.
  EXPECT_EQ(pool.worker_count(), 4u);
  gate.opener.set_value();
  pool.wait_idle();
  EXPECT_EQ(gate.done.load(), 200);
  EXPECT_LE(pool.worker_count(), 4u);
}

TEST(TaskPool, ThreadsThatCannotBeStartedAreNotCounted) {
  std::atomic<int> starts_left{2};
  auto starter = [&](std::function<void()> body) {
    // starts_left is tested before it drops: 2 and 1 start a thread, 0 and below throw the error
    // that std::thread gives when the system has none to spare.
    if (starts_left-- <= 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
  {
    TaskPool pool("failing-pool", 30s, TaskPool::kNoCap, starter);
    Gate gate;
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(pool.spawn(gate.job()));
    EXPECT_EQ(pool.worker_count(), 2u);
    // The jobs without a thread of their own run on the workers that exist.
    gate.opener.set_value();
    pool.wait_idle();
    EXPECT_EQ(gate.done.load(), 5);
    EXPECT_EQ(pool.worker_count(), 2u);
  }
  // With no worker at all, a job that cannot get one is refused rather than lost.
  starts_left = 0;
  TaskPool none("no-threads", 30s, TaskPool::kNoCap, starter);
  bool ran = false;
  // A refused job must leave nothing pending, or wait_idle below would never return.
  EXPECT_FALSE(none.spawn([&] { ran = true; }));
  EXPECT_EQ(none.worker_count(), 0u);
  none.wait_idle();
  EXPECT_FALSE(ran);
}

TEST(TaskPool, ShutDownRunsTheQueuedJobsAndReportsOnesStillRunning) {
  TaskPool pool("closing-pool", 30s, 1);
  Gate gate;
  for (int i = 0; i < 3; ++i) pool.spawn(gate.job());
  EXPECT_FALSE(pool.shut_down(20ms));  // the first job still waits at the gate
  // A shut_down that timed out still closes the pool to new jobs, which is why done ends at 3 and
  // not 4.
  EXPECT_FALSE(pool.spawn(gate.job()));
  gate.opener.set_value();
  // With the gate open the one worker finishes its job, then the two queued ones, and exits.
  EXPECT_TRUE(pool.shut_down(5s));
  EXPECT_EQ(gate.done.load(), 3);
  EXPECT_EQ(pool.worker_count(), 0u);
}
