/*
 * Exercises the mutex, its scoped lock and the condition variable with real threads. Whether the
 * lock is held is judged from outside, by letting a second thread try to take it. The other tests
 * share one counter whose value is touched only under its mutex, and the waiting loops check that
 * value again after each wake-up.
 */
#include "base/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace base {
namespace {

// Whether another thread finds `mu` free (it releases it again at once).
bool FreeForOthers(Mutex& mu) {
  bool free = false;
  // The try needs its own thread because the caller may hold mu itself; join() ends it before free
  // is read.
  std::thread([&] {
    if (mu.TryLock()) {
      free = true;
      mu.Unlock();
    }
  }).join();
  return free;
}

TEST(MutexTest, MutexLockHoldsForItsScopeAndReleasesEarly) {
  Mutex mu;
  {
    MutexLock lock(&mu);
    EXPECT_FALSE(FreeForOthers(mu));
    lock.Unlock();
    EXPECT_TRUE(FreeForOthers(mu));
    lock.Lock();
    EXPECT_FALSE(FreeForOthers(mu));
  }
  EXPECT_TRUE(FreeForOthers(mu));
  {
    MutexLock lock(&mu);
    lock.Unlock();
  }  // released early: the destructor must not release it again
  EXPECT_TRUE(FreeForOthers(mu));
}

struct Counter {
  Mutex mu;
  CondVar changed;
  int value GUARDED_BY(mu) = 0;
};

TEST(MutexTest, ThreadsAddUnderTheLockWithoutLosingAny) {
  constexpr int kThreads = 4;
  constexpr int kAdds = 20000;
  Counter counter;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&counter] {
      for (int i = 0; i < kAdds; ++i) {
        MutexLock lock(&counter.mu);
        ++counter.value;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  MutexLock lock(&counter.mu);
  EXPECT_EQ(counter.value, kThreads * kAdds);
}

TEST(MutexTest, CondVarWakesTheWaiterAndWaitForTimesOut) {
  Counter counter;
  std::thread setter([&counter] {
    MutexLock lock(&counter.mu);
    counter.value = 1;
    counter.changed.SignalAll();
  });
  {
    // If the setter ran first, value is already 1 and the loop never waits, so an early signal is
    // not missed.
    MutexLock lock(&counter.mu);
    while (counter.value == 0) counter.changed.Wait(&counter.mu);
    EXPECT_EQ(counter.value, 1);
  }
  setter.join();

  MutexLock lock(&counter.mu);
  const auto start = std::chrono::steady_clock::now();
  bool woken = true;
  // value stays 1, so only a timeout ends the loop; a spurious wake-up starts another 20 ms wait.
  while (woken && counter.value == 1) {
    woken = counter.changed.WaitFor(&counter.mu, std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(woken);
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(20));
  // The lock is held again after a timeout.
  EXPECT_FALSE(FreeForOthers(counter.mu));
}

}  // namespace
}  // namespace base
