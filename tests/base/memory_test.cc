#include "base/memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(MemoryBudgetTest, WorkThatCanNeverFitFailsNamingTheLimit) {
  MemoryBudget budget(100 << 20);
  auto r = budget.Reserve(150 << 20, Phrase::Same("处理图片 a.png "));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "处理图片 a.png 约需 150 MB 内存，超过内存上限 100 MB");
  EXPECT_EQ(budget.in_use(), 0);
}

// Reservations that do not fit wait for bytes to come back, in the order
// they were asked for; the total never exceeds the capacity.
TEST(MemoryBudgetTest, WaitersRunInOrderWithinTheCapacity) {
  MemoryBudget budget(100);
  auto first = budget.Reserve(80, {});
  ASSERT_TRUE(first);
  std::vector<int> order;
  Mutex mu;
  std::atomic<int64_t> worst{0};
  auto worker = [&](int id, int64_t bytes) {
    auto r = budget.Reserve(bytes, {});
    ASSERT_TRUE(r);
    worst = std::max<int64_t>(worst, budget.in_use());
    {
      MutexLock lock(&mu);
      order.push_back(id);
    }
    std::this_thread::sleep_for(5ms);
  };
  // The large one asks first; the small one, which would fit now, must not
  // overtake it. Each needs the one before it gone (100, then 20 + 90 >
  // 100), so the order they record in is the order they were served in.
  std::thread big(worker, 1, 100);
  while (budget.in_use() != 80) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  std::thread small_a(worker, 2, 20);
  std::this_thread::sleep_for(20ms);
  std::thread small_b(worker, 3, 90);
  std::this_thread::sleep_for(20ms);
  {
    MutexLock lock(&mu);
    EXPECT_TRUE(order.empty());
  }
  *first = MemoryBudget::Reservation();  // gives the 80 bytes back
  big.join();
  small_a.join();
  small_b.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_LE(worst, 100);
  EXPECT_EQ(budget.in_use(), 0);
  EXPECT_EQ(budget.peak(), 100);
}

TEST(MemoryBudgetTest, LoweredCapacityFailsTheWaiterThatNoLongerFits) {
  MemoryBudget budget(100);
  auto held = budget.Reserve(60, {});
  ASSERT_TRUE(held);
  std::thread waiter([&] {
    auto r = budget.Reserve(90, Phrase::Same("x"));
    EXPECT_FALSE(r);
  });
  std::this_thread::sleep_for(20ms);
  budget.SetCapacity(50);
  waiter.join();
  budget.SetCapacity(100);
  EXPECT_TRUE(budget.Reserve(40, {}));
}

// A waiter whose work was stopped leaves the queue at once, at its head or
// behind it, and the ones behind it move up: with 80 of 100 bytes held, the
// last small reservation is served once both ahead of it left.
TEST(MemoryBudgetTest, StoppedWaitersLeaveTheQueue) {
  MemoryBudget budget(100);
  auto held = budget.Reserve(80, {});
  ASSERT_TRUE(held);
  std::stop_source head_stop, middle_stop;
  auto stopped = [&](int64_t bytes, std::stop_token stop) {
    auto r = budget.Reserve(bytes, {}, stop);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "已取消");
    EXPECT_EQ(r.error().code(), ErrorCode::kCancelled);
  };
  std::thread head(stopped, 50, head_stop.get_token());
  std::this_thread::sleep_for(20ms);
  std::thread middle(stopped, 10, middle_stop.get_token());
  std::this_thread::sleep_for(20ms);
  std::atomic<bool> served{false};
  std::thread last([&] {
    auto r = budget.Reserve(10, {});
    EXPECT_TRUE(r);
    served = true;
  });
  std::this_thread::sleep_for(20ms);
  middle_stop.request_stop();
  middle.join();
  EXPECT_FALSE(served);  // still behind the head
  head_stop.request_stop();
  head.join();
  last.join();
  EXPECT_TRUE(served);
  EXPECT_EQ(budget.in_use(), 80);
  // Stopped before asking: no wait, nothing taken.
  std::stop_source already;
  already.request_stop();
  EXPECT_FALSE(budget.Reserve(1, {}, already.get_token()));
  held = MemoryBudget::Reservation();
  EXPECT_EQ(budget.in_use(), 0);
  EXPECT_TRUE(budget.Reserve(100, {}));
}

}  // namespace
}  // namespace base
