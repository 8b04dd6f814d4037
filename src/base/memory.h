// Process-wide memory: the one budget every job draws from before it
// allocates, and handing freed memory back to the system.
#ifndef PAPERTRIM_BASE_MEMORY_H_
#define PAPERTRIM_BASE_MEMORY_H_

#include <cstdint>
#include <set>
#include <stop_token>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"

namespace base {

// Hands memory the allocator keeps for reuse back to the system (after the
// last job ended, say). Elsewhere than glibc it does nothing.
void ReturnFreeMemory();

// The default budget: decoded pictures and buffered parts of every job
// together, chosen to fit beside a browser on an 8 GB laptop.
inline constexpr int64_t kDefaultMemoryBudget = int64_t{1} << 30;

// A number of bytes that work may hold at once. Work reserves what it is
// about to allocate and gives it back when done; a reservation that does
// not fit waits until enough comes back, in the order the reservations were
// asked for (a large one is not overtaken for ever by small ones). One
// that can never fit fails at once. To stay free of deadlock, work never
// asks for a second reservation while it holds one.
class MemoryBudget {
 public:
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    ~Reservation();  // gives the bytes back
    int64_t bytes() const { return bytes_; }
    // Makes the reservation `bytes` large when that fits now without
    // overtaking anyone waiting; a smaller size always succeeds. False
    // (the reservation unchanged) otherwise, or when it holds nothing.
    bool TryResize(int64_t bytes);

   private:
    friend class MemoryBudget;
    Reservation(MemoryBudget* budget, int64_t bytes)
        : budget_(budget), bytes_(bytes) {}
    MemoryBudget* budget_ = nullptr;
    int64_t bytes_ = 0;
  };

  explicit MemoryBudget(int64_t capacity) : capacity_(capacity) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Waits until `bytes` fit and holds them. Fails without waiting when
  // `bytes` exceed the capacity: "<what>约需 N MB 内存，超过内存上限 M MB",
  // with ErrorCode::kMemoryLimit.
  // Bytes below 0 count as 0. When `stop` is asked while waiting (or was
  // before), leaves the queue at once with "已取消" (ErrorCode::kCancelled);
  // the reservations behind it move up.
  Result<Reservation> Reserve(int64_t bytes, const Phrase& what,
                              std::stop_token stop = {}) EXCLUDES(mu_);
  // Takes effect for reservations asked for from now on; wakes waiters.
  void SetCapacity(int64_t capacity) EXCLUDES(mu_);
  int64_t capacity() const EXCLUDES(mu_);
  int64_t in_use() const EXCLUDES(mu_);
  // The most that was in use at once since the start (or the last reset).
  int64_t peak() const EXCLUDES(mu_);
  void ResetPeak() EXCLUDES(mu_);

 private:
  void Release(int64_t bytes) EXCLUDES(mu_);
  bool TryResize(int64_t from, int64_t to) EXCLUDES(mu_);
  // The served ticket is done: serving_ moves to the next ticket still
  // waiting.
  void NextTicket() REQUIRES(mu_);

  mutable Mutex mu_;
  CondVar cv_;
  int64_t capacity_ GUARDED_BY(mu_);
  int64_t in_use_ GUARDED_BY(mu_) = 0;
  int64_t peak_ GUARDED_BY(mu_) = 0;
  uint64_t next_ticket_ GUARDED_BY(mu_) = 0;  // handed to the next caller
  uint64_t serving_ GUARDED_BY(mu_) = 0;      // the ticket that may go next
  // Tickets above serving_ whose callers stopped waiting.
  std::set<uint64_t> left_ GUARDED_BY(mu_);
};

// The budget of this process, kDefaultMemoryBudget until the program sets
// another.
MemoryBudget& ProcessBudget();

}  // namespace base

#endif  // PAPERTRIM_BASE_MEMORY_H_
