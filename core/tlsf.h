// Two-level segregated fit block management inside caller-provided pools of memory.
// Constant-time allocate and free; the heaps of memory.h put their locking, headers and growth on top.
#pragma once
#include "core/types.h"

namespace Lumbra::Core::Tlsf
{
struct Control;

size_t control_size();     // bytes the control structure needs
size_t pool_overhead();    // bytes of a pool that never become allocatable (its end marker)
size_t block_overhead();   // bytes in front of every block's usable memory
size_t max_allocation();   // the largest request a pool can ever serve

Control* create(void* memory); // places the control structure in `memory` (control_size() bytes, 8-aligned)
// Adds a pool; `bytes` must be a multiple of 8 and at least pool_overhead() + the smallest block.
// Returns false (and adds nothing) when the pool is too small or too large.
bool add_pool(Control* control, void* memory, size_t bytes);
void* memalign(Control* control, size_t alignment, size_t bytes); // nullptr when no free block fits
void free(Control* control, void* pointer);

// The bookkeeping of one block, for checked builds: true when `pointer` is the start of a block's
// usable memory that is currently allocated (not free); `usable` receives the block's usable size.
bool is_allocated_block(const void* pointer, size_t* usable);

// Walks every block of every pool and verifies the links, sizes and free lists; for tests.
bool check(const Control* control);
} // namespace Lumbra::Core::Tlsf
