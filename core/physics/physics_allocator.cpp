// Routes every Bullet allocation to the engine heap named "PhysX", so the memory report shows
// what the physics world holds.
#include "core/physics/physics_internal.h"

#include <LinearMath/btAlignedAllocator.h>

#include <algorithm>
#include <mutex>

namespace Lumbra::Core::PhysicsWorld::Internal
{
namespace
{
// Bullet's SIMD types need 16 bytes; some callers ask for more (cache-line aligned pools).
void* allocate_aligned(size_t bytes, int alignment)
{
  const size_t aligned_to = std::max<size_t>(16, alignment > 0 ? static_cast<size_t>(alignment) : 16);
  return Memory::allocate_aligned(Memory::physics_heap(), std::max<size_t>(bytes, 1), aligned_to);
}

void* allocate_plain(size_t bytes)
{
  return Memory::allocate_aligned(Memory::physics_heap(), std::max<size_t>(bytes, 1), 16);
}

void free_block(void* pointer)
{
  Memory::free(Memory::physics_heap(), pointer);
}

std::once_flag installed;
} // namespace

void install_allocator()
{
  // Once for the process: a block Bullet took from one allocator must go back to the same one,
  // so the allocator is never switched back, not even by shutdown.
  std::call_once(installed,
                 []
                 {
                   btAlignedAllocSetCustom(&allocate_plain, &free_block);
                   btAlignedAllocSetCustomAligned(&allocate_aligned, &free_block);
                 });
}
} // namespace Lumbra::Core::PhysicsWorld::Internal
