// Two-level segregated fit block management inside caller-provided pools of memory.
// Constant-time allocate and free; the heaps of memory.h put their locking, headers and growth on top.
#pragma once
#include "core/types.h"

namespace Lumbra::Core::Tlsf
{
struct Control;

size_t control_size();   // bytes the control structure needs
size_t pool_overhead();  // bytes of a pool that never become allocatable (first header, end sentinel)
size_t block_overhead(); // bytes in front of every block's usable memory
// The largest request a pool can ever serve; an aligned request needs its alignment below it too.
size_t max_allocation();

Control* create(void* memory); // places the control structure in `memory` (control_size() bytes, 8-aligned)
// Adds a pool; `bytes` must be a multiple of 8 and at least pool_overhead() + the smallest block.
// Returns false (and adds nothing) when the pool is too small or too large.
bool add_pool(Control* control, void* memory, size_t bytes);
void* memalign(Control* control, size_t alignment, size_t bytes); // nullptr when no free block fits
void free(Control* control, void* pointer);

// The bookkeeping of one block, for checked builds. `pointer` may be any address: only memory
// inside the pool [pool, pool + pool_bytes) is read, so a wild pointer cannot fault.
enum class BlockState : u8
{
  NotABlock, // not the start of any block's usable memory
  Free,      // a free block, or the left-over header of one merged into its neighbour
  Allocated,
};
// `usable` receives the block's usable size when the block is allocated.
BlockState block_state(const void* pool, size_t pool_bytes, const void* pointer, size_t* usable);
inline bool is_allocated_block(const void* pool, size_t pool_bytes, const void* pointer, size_t* usable)
{
  return block_state(pool, pool_bytes, pointer, usable) == BlockState::Allocated;
}

// Walks every block of every pool and verifies the links, sizes and free lists; for tests.
bool check(const Control* control);
} // namespace Lumbra::Core::Tlsf
