// The recursive spin lock every heap, the log and other short critical sections use.
// A thread may take a lock it already holds; the lock is free again after as many releases.
#pragma once
#include "core/types.h"

#include <atomic>

namespace Lumbra::Core
{
// A process-unique, non-zero identity of the calling thread.
u64 current_thread_identity();

struct RecursiveSpinLock
{
  std::atomic<u64> owner{0};
  std::atomic<i64> depth{0};
};

void acquire(RecursiveSpinLock& lock);
void release(RecursiveSpinLock& lock);

// Holds a lock for the lifetime of a scope.
class ScopedSpinLock
{
public:
  explicit ScopedSpinLock(RecursiveSpinLock& lock) : held(lock) { acquire(held); }
  ~ScopedSpinLock() { release(held); }
  ScopedSpinLock(const ScopedSpinLock&) = delete;
  ScopedSpinLock& operator=(const ScopedSpinLock&) = delete;

private:
  RecursiveSpinLock& held;
};
} // namespace Lumbra::Core
