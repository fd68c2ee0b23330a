// The recursive spin lock and the thread identities it is keyed by.
#include "core/spin_lock.h"

#include "core/platform/platform.h"

#include <thread>

namespace Lumbra::Core
{
namespace
{
// 0 stays free to mean "no owner", so the counter starts at 1.
std::atomic<u64> next_identity{1};
// Plain zero-initialised storage: no constructor, no destructor, so reading it costs no TLS guard.
thread_local u64 identity = 0;
// A heap operation holds its lock for well under a microsecond; a thousand polls is far longer.
constexpr u32 yield_after_polls = 1000;
} // namespace

u64 current_thread_identity()
{
  if (identity == 0) [[unlikely]]
    identity = next_identity.fetch_add(1, std::memory_order_relaxed);
  return identity;
}

void acquire(RecursiveSpinLock& lock)
{
  const u64 self = current_thread_identity();
  for (;;)
  {
    u64 seen = 0;
    if (lock.owner.compare_exchange_strong(seen, self, std::memory_order_acquire, std::memory_order_relaxed))
      break;
    if (seen == self)
      break;
    // Wait with plain loads until the owner lets go, so waiters do not keep stealing the cache
    // line from the thread that holds the lock. An owner that stays away this long has most
    // likely lost its processor to another thread, so the waiter hands over its own instead of
    // burning the rest of its time slice.
    u32 polls = 0;
    do
    {
      if (++polls < yield_after_polls)
        Platform::cpu_pause();
      else
        std::this_thread::yield();
    } while (lock.owner.load(std::memory_order_relaxed) != 0);
  }
  // Only the owner ever touches depth, so a load and a store suffice; an atomic add would cost
  // a locked instruction on every heap operation.
  lock.depth.store(lock.depth.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void release(RecursiveSpinLock& lock)
{
  const i64 depth = lock.depth.load(std::memory_order_relaxed) - 1;
  lock.depth.store(depth, std::memory_order_relaxed);
  if (depth == 0)
    lock.owner.store(0, std::memory_order_release);
}
} // namespace Lumbra::Core
