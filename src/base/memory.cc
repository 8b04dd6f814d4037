/*
 * Counts bytes against a capacity and makes threads queue for them; it allocates none of that
 * memory itself. Reserve draws a ticket, waits until it is served and its bytes fit, and returns a
 * Reservation that calls Release when destroyed or overwritten. Waiters for different tickets
 * share one condition variable, so changes that may let one proceed wake them all.
 */
#include "base/memory.h"

// Any C library header defines __GLIBC__ for glibc; the test below needs it.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace base {

void ReturnFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

MemoryBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)) {}

MemoryBudget::Reservation& MemoryBudget::Reservation::operator=(
    Reservation&& other) noexcept {
  // Without this test, self-assignment would release the bytes yet keep them recorded, and the
  // destructor would release them again.
  if (this != &other) {
    if (budget_ != nullptr) budget_->Release(bytes_);
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

MemoryBudget::Reservation::~Reservation() {
  if (budget_ != nullptr) budget_->Release(bytes_);
}

bool MemoryBudget::Reservation::TryResize(int64_t bytes) {
  bytes = std::max<int64_t>(bytes, 0);
  if (budget_ == nullptr || !budget_->TryResize(bytes_, bytes)) return false;
  bytes_ = bytes;
  return true;
}

bool MemoryBudget::TryResize(int64_t from, int64_t to) {
  MutexLock lock(&mu_);
  // Unequal tickets mean someone is waiting, so growth is refused even if it fits. Shrinking skips
  // both tests and works even with the capacity lowered below in_use_.
  if (to > from &&
      (serving_ != next_ticket_ || in_use_ - from + to > capacity_)) {
    return false;
  }
  in_use_ += to - from;
  peak_ = std::max(peak_, in_use_);
  cv_.SignalAll();
  return true;
}

namespace {

Error TooLarge(const Phrase& what, int64_t bytes, int64_t capacity) {
  constexpr double kMB = 1 << 20;
  return Error(
      Say("memory.too_large", what, std::ceil(static_cast<double>(bytes) / kMB),
          static_cast<double>(capacity) / kMB),
      ErrorCode::kMemoryLimit);
}

}  // namespace

void MemoryBudget::NextTicket() {
  // With serving_ at 3 and left_ holding 4 and 5, this ends at 6 and empties left_.
  ++serving_;
  while (left_.erase(serving_) > 0) ++serving_;
}

Result<MemoryBudget::Reservation> MemoryBudget::Reserve(int64_t bytes,
                                                        const Phrase& what,
                                                        std::stop_token stop) {
  bytes = std::max<int64_t>(bytes, 0);
  // Wakes the waiters under mu_, so that a waiter between its test of
  // `stop` and its wait cannot miss it.
  std::stop_callback wake(stop, [this] {
    MutexLock lock(&mu_);
    cv_.SignalAll();
  });
  // Must come after `wake`: a stop already requested runs the callback inside its constructor,
  // which locks mu_. On return the lock is dropped first, so `wake`'s destructor can wait for a
  // running callback without deadlock.
  MutexLock lock(&mu_);
  if (bytes > capacity_) {
    return tl::unexpected(TooLarge(what, bytes, capacity_));
  }
  const uint64_t ticket = next_ticket_++;
  for (;;) {
    if (stop.stop_requested()) {
      if (ticket == serving_) {
        NextTicket();
      } else {
        // Noted for NextTicket to skip; otherwise the queue would stall at this ticket.
        left_.insert(ticket);
      }
      cv_.SignalAll();
      return tl::unexpected(
          Error(Say("memory.cancelled"), ErrorCode::kCancelled));
    }
    if (ticket == serving_) {
      if (bytes > capacity_) {
        // The capacity was lowered while this one waited.
        NextTicket();
        cv_.SignalAll();
        return tl::unexpected(TooLarge(what, bytes, capacity_));
      }
      // Only the served ticket gets here. With 70 of 100 in use, a request for 50 waits, and so
      // does a later one for 10.
      if (in_use_ + bytes <= capacity_) break;
    }
    cv_.Wait(&mu_);
  }
  NextTicket();
  in_use_ += bytes;
  peak_ = std::max(peak_, in_use_);
  cv_.SignalAll();  // the next ticket may fit too
  return Reservation(this, bytes);
}

void MemoryBudget::Release(int64_t bytes) {
  MutexLock lock(&mu_);
  in_use_ -= bytes;
  cv_.SignalAll();
}

void MemoryBudget::SetCapacity(int64_t capacity) {
  MutexLock lock(&mu_);
  capacity_ = capacity;
  cv_.SignalAll();
}

int64_t MemoryBudget::capacity() const {
  MutexLock lock(&mu_);
  return capacity_;
}

int64_t MemoryBudget::in_use() const {
  MutexLock lock(&mu_);
  return in_use_;
}

int64_t MemoryBudget::peak() const {
  MutexLock lock(&mu_);
  return peak_;
}

void MemoryBudget::ResetPeak() {
  MutexLock lock(&mu_);
  // Bytes still held count towards the new peak, so it does not restart at 0.
  peak_ = in_use_;
}

MemoryBudget& ProcessBudget() {
  // Never deleted, so a Reservation destroyed during program exit still has its budget.
  static MemoryBudget* const budget = new MemoryBudget(kDefaultMemoryBudget);
  return *budget;
}

}  // namespace base
