// One shared xorshift64 state, so identifiers drawn by different managers in the same
// millisecond never coincide.
#include "core/uuid.h"

#include "core/platform/platform.h"

#include <atomic>

namespace Lumbra::Core
{
namespace
{
std::atomic<u64> state{0};

u64 step(u64 x)
{
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}
} // namespace

u64 new_uuid()
{
  u64 current = state.load(std::memory_order_relaxed);
  for (;;)
  {
    // A zero state would stay zero forever: the seed is forced odd.
    const u64 seed = current != 0 ? current : (static_cast<u64>(Platform::now_ns() / 1'000'000) | 1u);
    const u64 next = step(seed);
    if (state.compare_exchange_weak(current, next, std::memory_order_relaxed))
      return next;
  }
}
} // namespace Lumbra::Core
