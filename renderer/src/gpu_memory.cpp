// The GPU memory manager: block sub-allocation bookkeeping (pure, no Vulkan) and the Vulkan side
// that chooses memory types, allocates and maps blocks, binds buffers and images, and applies
// the frame rule to deferred frees.
#include "renderer/src/gpu_memory.h"

#include "core/log.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace Lumbra::Renderer::GpuBlockAllocator
{
namespace
{
constexpr u32 second_level_log = 3; // 8 classes per power of two
// The shift and the class count must agree, because size_class masks the second index with
// second_level_count - 1.
static_assert(second_level_count == (1u << second_level_log));

// Size classes: below 8 bytes one class per size; above, each power of two is split in 8.
void size_class(u64 size, u32& first, u32& second)
{
  // Sizes 0 to 7 each get their own class in first level 0, so first level 1 starts at size 8 and
  // the two never overlap.
  if (size < second_level_count)
  {
    first = 0;
    second = u32(size);
    return;
  }
  // Example: size 100 has its top bit at 6, so first = 4 and second = (100 >> 3) & 7 = 4, the
  // class holding sizes 96 to 103; size 8 gives first 1 and second 0.
  const u32 top_bit = 63u - u32(std::countl_zero(size));
  first = top_bit - (second_level_log - 1);
  second = u32(size >> (top_bit - second_level_log)) & (second_level_count - 1);
}

// The mask trick works only for power-of-two alignments, which is what every caller in this file
// passes; 13 aligned to 8 gives 16.
u64 align_up(u64 value, u64 alignment)
{
  return (value + alignment - 1) & ~(alignment - 1);
}

// Turns 0 and 1 into 1 and rounds every other value up, so 24 becomes 32; the masks built from the
// result then work.
u64 power_of_two_at_least(u64 value)
{
  if (value <= 1)
    return 1;
  return std::bit_ceil(value);
}

// Tiling 0 marks a free range throughout this allocator, so only two used ranges of different
// tiling can conflict.
bool tilings_conflict(u8 a, u8 b)
{
  return a != 0 && b != 0 && a != b;
}

// Reuses a dropped index when one is spare, or else grows the array. Growing may move every Range,
// so callers must fetch references again after this call.
u32 new_range(State& state)
{
  if (!state.spare_ranges.empty())
  {
    const u32 index = state.spare_ranges.back();
    state.spare_ranges.pop_back();
    state.ranges[index] = Range{};
    state.ranges[index].live = true;
    return index;
  }
  state.ranges.push_back(Range{});
  state.ranges.back().live = true;
  return u32(state.ranges.size() - 1);
}

// Only marks the index reusable. The caller must already have unlinked it from its block chain and
// from its free list.
void drop_range(State& state, u32 index)
{
  state.ranges[index].live = false;
  state.spare_ranges.push_back(index);
}

// Pushes the range at the head of its size class list and sets the class bit and its first-level
// bit. The range's size must therefore be final before the call.
void insert_free(State& state, u32 index)
{
  Range& range = state.ranges[index];
  u32 first, second;
  size_class(range.size, first, second);
  u32& head = state.free_heads[first * second_level_count + second];
  range.previous_free = invalid_index;
  range.next_free = head;
  if (head != invalid_index)
    state.ranges[head].previous_free = index;
  head = index;
  state.first_level_bits |= u64(1) << first;
  state.second_level_bits[first] |= u8(1u << second);
}

// The class is computed from the current size, so this must run before the size changes, or the
// wrong list would be edited.
void remove_free(State& state, u32 index)
{
  Range& range = state.ranges[index];
  u32 first, second;
  size_class(range.size, first, second);
  u32& head = state.free_heads[first * second_level_count + second];
  if (range.previous_free != invalid_index)
    state.ranges[range.previous_free].next_free = range.next_free;
  else
    head = range.next_free;
  if (range.next_free != invalid_index)
    state.ranges[range.next_free].previous_free = range.previous_free;
  range.previous_free = range.next_free = invalid_index;
  // A list that becomes empty clears its class bit, and clears the first-level bit once no class
  // of that level holds ranges.
  if (head == invalid_index)
  {
    state.second_level_bits[first] &= u8(~(1u << second));
    if (state.second_level_bits[first] == 0)
      state.first_level_bits &= ~(u64(1) << first);
  }
}

// Where an allocation would start inside a free range, or false when it does not fit there.
// The used neighbours of a free range are its only possible page sharers: free ranges are
// always merged, and two used ranges in one page never conflict.
bool fit(const State& state, const Range& range, u64 size, u64 alignment, u8 tiling, u64& offset)
{
  // Example: granularity 1024, a used neighbour of other tiling ending at byte 999, and alignment
  // 16. An offset of 1008 would share page 0 with that neighbour, so it moves to 1024.
  offset = align_up(range.offset, alignment);
  const u64 page_mask = ~(state.granularity - 1);
  if (state.granularity > 1 && range.previous != invalid_index)
  {
    const Range& before = state.ranges[range.previous];
    if (tilings_conflict(before.tiling, tiling) &&
        ((before.offset + before.size - 1) & page_mask) == (offset & page_mask))
      offset = align_up(offset, state.granularity);
  }
  // The page shift can push offset past the range, so offset >= end is tested before end - offset
  // is computed, which would otherwise wrap around.
  const u64 end = range.offset + range.size;
  if (offset >= end || size > end - offset)
    return false;
  // The next neighbour cannot be moved, so a page clash with it rejects this range instead of
  // shifting the offset.
  if (state.granularity > 1 && range.next != invalid_index)
  {
    const Range& after = state.ranges[range.next];
    if (tilings_conflict(tiling, after.tiling) &&
        ((offset + size - 1) & page_mask) == (after.offset & page_mask))
      return false;
  }
  return true;
}

// Splits `index` so that a new range [offset, offset + size) can be carved out; returns the
// carved range (still counted as free space by the caller until marked).
void carve(State& state, u32 index, u64 offset, u64 size)
{
  // The range leaves its free list before its size changes, since its class depends on its size;
  // the carved piece stays off every list.
  remove_free(state, index);
  Range& range = state.ranges[index];
  // A front gap left by alignment or page padding becomes its own free range, linked before
  // `index` in the block chain. If it becomes the first range, the block's head is updated.
  if (offset > range.offset)
  {
    const u32 front = new_range(state);
    Range& before = state.ranges[front];
    Range& current = state.ranges[index]; // new_range may have moved the array
    before.offset = current.offset;
    before.size = offset - current.offset;
    before.block = current.block;
    before.previous = current.previous;
    before.next = index;
    if (current.previous != invalid_index)
      state.ranges[current.previous].next = front;
    else
      state.blocks[current.block].first_range = front;
    current.previous = front;
    current.size -= before.size;
    current.offset = offset;
    insert_free(state, front);
  }
  Range& current = state.ranges[index];
  // Any tail past the requested size becomes a free range after `index`, so the block chain still
  // covers the block with no gaps.
  if (current.size > size)
  {
    const u32 back = new_range(state);
    Range& after = state.ranges[back];
    Range& kept = state.ranges[index];
    after.offset = kept.offset + size;
    after.size = kept.size - size;
    after.block = kept.block;
    after.previous = index;
    after.next = kept.next;
    if (kept.next != invalid_index)
      state.ranges[kept.next].previous = back;
    kept.next = back;
    kept.size = size;
    insert_free(state, back);
  }
}

// Walks one size class, keeping the smallest range that fits (best fit inside the class).
bool search_class(const State& state, u32 head, u64 size, u64 alignment, u8 tiling, bool first_only,
                  u32& found, u64& found_offset)
{
  // Only ranges smaller than the best so far are tested. `found` is not reset here, so the caller
  // must set it to invalid_index first.
  u64 best_size = ~u64(0);
  for (u32 index = head; index != invalid_index; index = state.ranges[index].next_free)
  {
    const Range& range = state.ranges[index];
    u64 offset;
    if (range.size < best_size && fit(state, range, size, alignment, tiling, offset))
    {
      found = index;
      found_offset = offset;
      best_size = range.size;
      if (first_only)
        return true;
    }
  }
  return found != invalid_index;
}
} // namespace

void create(State& state, u64 block_size, u64 granularity)
{
  // Resetting the whole state discards all blocks and ranges without any other cleanup.
  state = State{};
  state.block_size = block_size;
  // Granularity is rounded to a power of two because page masks are built as ~(granularity - 1).
  // Both 0 and 1 give 1, which turns the page checks off.
  state.granularity = power_of_two_at_least(granularity);
  std::fill(std::begin(state.free_heads), std::end(state.free_heads), invalid_index);
}

void clear(State& state)
{
  // Keeps the block size and granularity but drops every block and range.
  create(state, state.block_size, state.granularity);
}

u32 add_block(State& state, u64 size)
{
  u32 index;
  // Block indices are reused like range indices, so per-block arrays kept beside this state must
  // accept an index they have seen before.
  if (!state.spare_blocks.empty())
  {
    index = state.spare_blocks.back();
    state.spare_blocks.pop_back();
  }
  else
  {
    state.blocks.push_back(Block{});
    index = u32(state.blocks.size() - 1);
  }
  const u32 range = new_range(state);
  state.ranges[range].offset = 0;
  state.ranges[range].size = size;
  state.ranges[range].block = index;
  Block& block = state.blocks[index];
  block = Block{};
  block.size = size;
  block.first_range = range;
  block.live = true;
  insert_free(state, range);
  // A fresh block is one free range from 0 to its size, and it starts out counted as empty.
  ++state.empty_block_count;
  return index;
}

bool remove_block(State& state, u32 block)
{
  // Only a live block with no allocations can be removed. With free neighbours always merged, such
  // a block is a single free range, its first_range.
  if (block >= state.blocks.size() || !state.blocks[block].live || state.blocks[block].allocation_count != 0)
    return false;
  const u32 range = state.blocks[block].first_range;
  remove_free(state, range);
  drop_range(state, range);
  state.blocks[block] = Block{};
  state.spare_blocks.push_back(block);
  // The block was counted as empty while it had no allocations, so the count drops here.
  --state.empty_block_count;
  return true;
}

bool allocate(State& state, u64 size, u64 alignment, Tiling tiling, Placement& placement)
{
  placement = Placement{};
  // A zero size is treated as one byte, so every used range has a nonzero size, as validate
  // requires.
  if (size == 0)
    size = 1;
  alignment = power_of_two_at_least(alignment);
  const u8 kind = u8(tiling);

  u32 first, second;
  size_class(size, first, second);
  u32 found = invalid_index;
  u64 offset = 0;
  // The class of `size` itself holds ranges both smaller and larger than it: search it fully.
  // Every range of a higher class is larger, so the first one that fits is a good fit.
  search_class(state, state.free_heads[first * second_level_count + second], size, alignment, kind, false,
               found, offset);
  // The scan then moves to the following classes. Example: size 100 is in class (4, 4); if the
  // level-4 bits are 0b01000010, the shift leaves 0b01000000, so class (4, 6), sizes 112 to 119,
  // is searched next.
  u32 class_first = first;
  u32 class_second = second + 1;
  while (found == invalid_index)
  {
    u32 candidates = class_second < second_level_count
                         ? (state.second_level_bits[class_first] >> class_second) << class_second
                         : 0;
    // When no class is left on this level, the lowest nonempty higher level is taken and all of
    // its classes become candidates.
    if (candidates == 0)
    {
      if (class_first + 1 >= first_level_count)
        break;
      const u64 higher = state.first_level_bits & (~u64(0) << (class_first + 1));
      if (higher == 0)
        break;
      class_first = u32(std::countr_zero(higher));
      candidates = state.second_level_bits[class_first];
    }
    class_second = u32(std::countr_zero(candidates));
    search_class(state, state.free_heads[class_first * second_level_count + class_second], size, alignment,
                 kind, true, found, offset);
    // A class whose ranges all failed on alignment or page padding is stepped over, and the next
    // class is tried.
    ++class_second;
  }
  if (found == invalid_index)
    return false;

  // After carving, the range at `found` spans exactly [offset, offset + size), and storing its
  // tiling is what marks it used. The block leaves the empty count on its first allocation.
  carve(state, found, offset, size);
  Range& range = state.ranges[found];
  range.tiling = kind;
  Block& block = state.blocks[range.block];
  if (block.allocation_count == 0)
    --state.empty_block_count;
  ++block.allocation_count;
  block.used_bytes += size;
  placement.block = range.block;
  placement.range = found;
  placement.offset = range.offset;
  // The reported size is the stored one, so a zero-byte request reports 1.
  placement.size = size;
  return true;
}

bool release(State& state, u32 index)
{
  // Indices that are out of range, dropped or already free are refused, so a second release
  // returns false and changes nothing.
  if (index >= state.ranges.size() || !state.ranges[index].live || state.ranges[index].tiling == 0)
    return false;
  Range& range = state.ranges[index];
  Block& block = state.blocks[range.block];
  block.used_bytes -= range.size;
  --block.allocation_count;
  range.tiling = 0;

  const u32 previous = range.previous;
  if (previous != invalid_index && state.ranges[previous].tiling == 0)
  {
    // Absorb the free range before: it takes our place in the chain.
    remove_free(state, previous);
    Range& before = state.ranges[previous];
    Range& current = state.ranges[index];
    current.offset = before.offset;
    current.size += before.size;
    current.previous = before.previous;
    if (before.previous != invalid_index)
      state.ranges[before.previous].next = index;
    else
      block.first_range = index;
    drop_range(state, previous);
  }
  const u32 next = state.ranges[index].next;
  // The following free range is absorbed too. Its index is dropped while the released index
  // survives, just as in the merge with the range before.
  if (next != invalid_index && state.ranges[next].tiling == 0)
  {
    remove_free(state, next);
    Range& after = state.ranges[next];
    Range& current = state.ranges[index];
    current.size += after.size;
    current.next = after.next;
    if (after.next != invalid_index)
      state.ranges[after.next].previous = index;
    drop_range(state, next);
  }
  // The range is inserted only after both merges, so its class matches the merged size. Each
  // absorbed neighbour was taken off its list before its size was folded in.
  insert_free(state, index);

  // Returns true only when the block is now empty and another empty block already exists; one
  // empty block is kept for reuse. Example: two blocks each lose their last allocation, so the
  // first call returns false and the second returns true.
  if (block.allocation_count != 0)
    return false;
  ++state.empty_block_count;
  return state.empty_block_count > 1;
}

bool is_block_empty(const State& state, u32 block)
{
  return block < state.blocks.size() && state.blocks[block].live && state.blocks[block].allocation_count == 0;
}

Statistics get_statistics(const State& state)
{
  Statistics statistics;
  for (const Block& block : state.blocks)
  {
    if (!block.live)
      continue;
    ++statistics.block_count;
    statistics.empty_block_count += block.allocation_count == 0 ? 1 : 0;
    statistics.allocation_count += block.allocation_count;
    statistics.block_bytes += block.size;
    statistics.used_bytes += block.used_bytes;
    // Free ranges are counted by walking each block chain, not the free lists.
    for (u32 index = block.first_range; index != invalid_index; index = state.ranges[index].next)
    {
      const Range& range = state.ranges[index];
      if (range.tiling == 0)
      {
        ++statistics.free_range_count;
        statistics.largest_free_range = std::max(statistics.largest_free_range, range.size);
      }
    }
  }
  return statistics;
}

bool validate(const State& state)
{
  u32 free_in_blocks = 0;
  u32 empty_blocks = 0;
  const u64 page_mask = ~(state.granularity - 1);
  for (u32 block_index = 0; block_index < state.blocks.size(); ++block_index)
  {
    const Block& block = state.blocks[block_index];
    if (!block.live)
      continue;
    u64 expected_offset = 0;
    u64 used = 0;
    u32 count = 0;
    u32 previous = invalid_index;
    u32 last_used = invalid_index;
    // Each chain must tile its block: ranges in offset order from 0, back links that match, no
    // zero sizes, every range live and owned by this block.
    for (u32 index = block.first_range; index != invalid_index; index = state.ranges[index].next)
    {
      const Range& range = state.ranges[index];
      if (!range.live || range.block != block_index || range.previous != previous ||
          range.offset != expected_offset || range.size == 0)
        return false;
      if (range.tiling == 0)
      {
        if (previous != invalid_index && state.ranges[previous].tiling == 0)
          return false; // two free neighbours were not merged
        ++free_in_blocks;
      }
      else
      {
        used += range.size;
        ++count;
        // Page conflicts are checked between consecutive used ranges even when a free range lies
        // between them, since fit's padding keeps such pairs apart.
        if (last_used != invalid_index)
        {
          const Range& before = state.ranges[last_used];
          if (tilings_conflict(before.tiling, range.tiling) &&
              ((before.offset + before.size - 1) & page_mask) == (range.offset & page_mask))
            return false;
        }
        last_used = index;
      }
      expected_offset += range.size;
      previous = index;
    }
    if (expected_offset != block.size || used != block.used_bytes || count != block.allocation_count)
      return false;
    empty_blocks += count == 0 ? 1 : 0;
  }
  // Next, every free list is checked. Its bit must match whether it has a head, and each listed
  // range must be live, free and of this class, with consistent back links.
  u32 listed = 0;
  for (u32 first = 0; first < first_level_count; ++first)
  {
    for (u32 second = 0; second < second_level_count; ++second)
    {
      const u32 head = state.free_heads[first * second_level_count + second];
      const bool bit = (state.second_level_bits[first] >> second) & 1u;
      if (bit != (head != invalid_index) || (bit && !((state.first_level_bits >> first) & 1u)))
        return false;
      u32 previous = invalid_index;
      for (u32 index = head; index != invalid_index; index = state.ranges[index].next_free)
      {
        const Range& range = state.ranges[index];
        u32 range_first, range_second;
        size_class(range.size, range_first, range_second);
        // `++listed > state.ranges.size()` stops a cyclic list, which would otherwise loop
        // forever.
        if (!range.live || range.tiling != 0 || range.previous_free != previous || range_first != first ||
            range_second != second || ++listed > state.ranges.size())
          return false;
        previous = index;
      }
    }
  }
  // The number of listed ranges must equal the free ranges found in the block chains, and the
  // empty-block count must match the blocks with no allocations.
  return listed == free_in_blocks && empty_blocks == state.empty_block_count;
}
} // namespace Lumbra::Renderer::GpuBlockAllocator

namespace Lumbra::Renderer::GpuMemoryManager
{
namespace
{
namespace Blocks = GpuBlockAllocator;

// The usual block size, 64 MiB, used for heaps larger than small_heap_limit.
constexpr u64 default_block_size = 64ull * 1024 * 1024;
// Heaps of at most 1 GiB get blocks sized from the heap instead; see get_block_size.
constexpr u64 small_heap_limit = 1024ull * 1024 * 1024;
constexpr u32 invalid = Blocks::invalid_index;

// Per memory type: the block allocator, plus the memory object and whole-block mapping of each
// block, indexed by the allocator's block index.
struct MemoryType
{
  Blocks::State blocks;
  Core::Array<VkDeviceMemory> block_memory; // indexed by block
  Core::Array<u8*> block_mapped;            // whole-block mapping, null when not host-visible
  // Set on first use by memory_type_state, which creates the allocator with the block size of that
  // moment.
  bool created = false;
};

// A queued free and the number of frame starts it has waited through.
struct DeferredFree
{
  GpuAllocation allocation;
  u8 age;
};

// All manager state lives in this single file-scope object, which every function here reads and
// writes.
struct State
{
  bool initialized = false;
  VkPhysicalDevice physical_device = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkPhysicalDeviceMemoryProperties properties{};
  u64 granularity = 1;
  u64 non_coherent_atom = 1;
  MemoryType types[VK_MAX_MEMORY_TYPES];

  // Allocation records, one array per field, indexed by slot (slot 0 is never used).
  Core::Array<u32> generation;
  // Nonzero while the slot holds an allocation; slot_of checks it together with the generation.
  Core::Array<u8> live;
  // Set while a deferred free is queued, so a second non-forced free is refused.
  Core::Array<u8> free_pending;
  Core::Array<u32> memory_type;
  // The kind the allocation was requested as; get_allocation_info hides the mapping when it is
  // device.
  Core::Array<u32> kind;
  Core::Array<u32> block; // invalid for dedicated allocations
  // The range index in the type's block allocator, passed back to Blocks::release.
  Core::Array<u32> range;
  Core::Array<u64> offset;
  // The size after rounding to the non-coherent atom, not the requested size.
  Core::Array<u64> size;
  // The memory object of an allocation with its own memory; null for sub-allocations.
  Core::Array<VkDeviceMemory> dedicated_memory;
  Core::Array<u8*> mapped; // the allocation's first byte when host-visible, else null
  Core::Array<u32> spare_slots;

  // Queued frees that on_frame_start releases once they are old enough.
  Core::Array<DeferredFree> deferred;
  // Counts every live slot, while dedicated_count and dedicated_bytes cover only allocations with
  // their own memory.
  u32 live_count = 0;
  u32 dedicated_count = 0;
  u64 dedicated_bytes = 0;
} state;

// Gives log messages a name when the debug name is null or empty.
const char* label(const char* debug_name)
{
  return debug_name && *debug_name ? debug_name : "<unnamed>";
}

VkMemoryPropertyFlags type_flags(u32 type)
{
  return state.properties.memoryTypes[type].propertyFlags;
}

bool is_host_visible(u32 type)
{
  return type_flags(type) & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
}
bool is_coherent(u32 type)
{
  return type_flags(type) & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
}

// Reads the flags of the heap behind the type, not the type's own flags; statistics use it to
// split device-local memory from host memory.
bool heap_is_device_local(u32 type)
{
  return state.properties.memoryHeaps[state.properties.memoryTypes[type].heapIndex].flags &
         VK_MEMORY_HEAP_DEVICE_LOCAL_BIT;
}

// The size of the heap the type draws from. allocate_internal skips types whose heap is smaller
// than the request, and get_block_size scales blocks to it.
u64 heap_size(u32 type)
{
  return state.properties.memoryHeaps[state.properties.memoryTypes[type].heapIndex].size;
}

// How well a memory type suits a kind; -1 when it lacks what the kind requires.
int score(u32 memory_kind, VkMemoryPropertyFlags flags)
{
  const bool device_local = flags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  const bool visible = flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
  const bool coherent = flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  const bool cached = flags & VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
  // Memory the engine never asks for: lazily allocated (transient attachments) and protected.
  const int unwanted =
      (flags & (VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT | VK_MEMORY_PROPERTY_PROTECTED_BIT)) ? 16 : 0;
  // Worked scores for device: a device-local type without host access gets 6, a device-local
  // host-visible type 4, and plain host memory 0. Device never returns -1, so any type the
  // resource allows stays usable.
  switch (memory_kind)
  {
  case MemoryKind::device:
    return 4 * device_local + 2 * !visible - unwanted;
  case MemoryKind::upload:
    // Write-combined host memory suits streaming writes best; cached memory only adds snooping.
    return visible ? 8 + 4 * coherent + 2 * !cached + !device_local - unwanted : -1;
  // For upload, coherent uncached host memory scores 15 and the same memory when device-local
  // scores 14. For readback, cached coherent host memory scores 15, so readback prefers cached
  // memory.
  case MemoryKind::readback:
    return visible ? 8 + 4 * cached + 2 * coherent + !device_local - unwanted : -1;
  // Other kinds need host access and prefer coherence, then memory outside device-local heaps.
  default:
    return visible ? 8 + 4 * coherent + !device_local - unwanted : -1;
  }
}

// Memory types the resource allows, best first; types that lack the kind's requirement come
// last, as a fallback that still gives working (if unmapped) memory.
u32 rank_memory_types(const VkPhysicalDeviceMemoryProperties& properties, u32 memory_kind,
                      u32 memory_type_bits, u32* ranked)
{
  // Only types below memoryTypeCount and set in memory_type_bits are listed. The stable sort keeps
  // lower type indices first among equal scores, and types scoring -1 stay at the end instead of
  // being dropped.
  u32 count = 0;
  for (u32 type = 0; type < properties.memoryTypeCount && type < VK_MAX_MEMORY_TYPES; ++type)
    if (memory_type_bits & (1u << type))
      ranked[count++] = type;
  std::stable_sort(ranked, ranked + count,
                   [&properties, memory_kind](u32 a, u32 b)
                   {
                     return score(memory_kind, properties.memoryTypes[a].propertyFlags) >
                            score(memory_kind, properties.memoryTypes[b].propertyFlags);
                   });
  return count;
}

// Reuses a spare slot, whose generation was raised on release, or grows every per-slot array by
// one so they all stay the same length. New slots start at generation 1.
u32 new_slot()
{
  if (!state.spare_slots.empty())
  {
    const u32 slot = state.spare_slots.back();
    state.spare_slots.pop_back();
    return slot;
  }
  state.generation.push_back(1);
  state.live.push_back(0);
  state.free_pending.push_back(0);
  state.memory_type.push_back(0);
  state.kind.push_back(0);
  state.block.push_back(invalid);
  state.range.push_back(invalid);
  state.offset.push_back(0);
  state.size.push_back(0);
  state.dedicated_memory.push_back(VK_NULL_HANDLE);
  state.mapped.push_back(nullptr);
  return u32(state.generation.size() - 1);
}

// A handle is alive only if its slot is nonzero, in range and live, and its generation matches.
// Once release_now raises the generation, old handles to the slot fail here.
bool slot_of(GpuAllocation allocation, u32& slot)
{
  slot = allocation.slot;
  return slot != 0 && slot < state.generation.size() && state.live[slot] &&
         state.generation[slot] == allocation.generation;
}

// Forgets all records and blocks without freeing any memory. Each per-slot array keeps one entry
// for the unused slot 0.
void reset_records()
{
  for (MemoryType& type : state.types)
  {
    type.blocks = Blocks::State{};
    type.block_memory.clear();
    type.block_mapped.clear();
    type.created = false;
  }
  state.generation.assign(1, 1);
  state.live.assign(1, 0);
  state.free_pending.assign(1, 0);
  state.memory_type.assign(1, 0);
  state.kind.assign(1, 0);
  state.block.assign(1, invalid);
  state.range.assign(1, invalid);
  state.offset.assign(1, 0);
  state.size.assign(1, 0);
  state.dedicated_memory.assign(1, VK_NULL_HANDLE);
  state.mapped.assign(1, nullptr);
  state.spare_slots.clear();
  state.deferred.clear();
  state.live_count = 0;
  state.dedicated_count = 0;
  state.dedicated_bytes = 0;
}

// The dedicated info is chained only when a buffer or image is given. Host-visible memory is
// mapped whole once and stays mapped until release_device_memory.
VkResult allocate_device_memory(u32 type, u64 size, VkBuffer buffer, VkImage image, VkDeviceMemory& memory,
                                u8*& mapped)
{
  VkMemoryDedicatedAllocateInfo dedicated{};
  dedicated.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO;
  dedicated.buffer = buffer;
  dedicated.image = image;
  VkMemoryAllocateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  info.pNext = (buffer != VK_NULL_HANDLE || image != VK_NULL_HANDLE) ? &dedicated : nullptr;
  info.allocationSize = size;
  info.memoryTypeIndex = type;
  memory = VK_NULL_HANDLE;
  mapped = nullptr;
  VkResult result = vkAllocateMemory(state.device, &info, nullptr, &memory);
  if (result != VK_SUCCESS)
    return result;
  if (is_host_visible(type))
  {
    void* pointer = nullptr;
    result = vkMapMemory(state.device, memory, 0, VK_WHOLE_SIZE, 0, &pointer);
    // On a map failure the memory is freed, so a failed call leaves nothing allocated and `memory`
    // null.
    if (result != VK_SUCCESS)
    {
      vkFreeMemory(state.device, memory, nullptr);
      memory = VK_NULL_HANDLE;
      return result;
    }
    mapped = static_cast<u8*>(pointer);
  }
  return VK_SUCCESS;
}

// Memory is unmapped before it is freed when it was mapped.
void release_device_memory(VkDeviceMemory memory, bool was_mapped)
{
  if (was_mapped)
    vkUnmapMemory(state.device, memory);
  vkFreeMemory(state.device, memory, nullptr);
}

// The block allocator of a type is made on first use, with the block size get_block_size gives at
// that moment.
MemoryType& memory_type_state(u32 type)
{
  MemoryType& memory = state.types[type];
  if (!memory.created)
  {
    Blocks::create(memory.blocks, get_block_size(type), state.granularity);
    memory.created = true;
  }
  return memory;
}

// Sub-allocates in `type`, adding a block when none has room. New blocks shrink to a half,
// quarter and eighth of the usual size when the driver refuses the full one.
VkResult sub_allocate(u32 type, u64 size, u64 alignment, Blocks::Tiling tiling, Blocks::Placement& placement)
{
  MemoryType& memory = memory_type_state(type);
  if (Blocks::allocate(memory.blocks, size, alignment, tiling, placement))
    return VK_SUCCESS;
  // This result is returned when no block size is tried at all, which happens when even the full
  // block is smaller than the request.
  VkResult result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
  // With 64 MiB blocks the tries are 64, 32, 16 and 8 MiB, stopping at the first size below the
  // request. A driver failure moves on to the next smaller size.
  for (u32 shift = 0; shift < 4; ++shift)
  {
    const u64 block_size = memory.blocks.block_size >> shift;
    if (block_size < size)
      break;
    VkDeviceMemory block_memory;
    u8* mapped;
    result = allocate_device_memory(type, block_size, VK_NULL_HANDLE, VK_NULL_HANDLE, block_memory, mapped);
    if (result != VK_SUCCESS)
      continue;
    // The new block may take a spare index, so the arrays grow only for a new index; otherwise the
    // old entries are overwritten.
    const u32 block = Blocks::add_block(memory.blocks, block_size);
    if (block >= memory.block_memory.size())
    {
      memory.block_memory.resize(block + 1, VK_NULL_HANDLE);
      memory.block_mapped.resize(block + 1, nullptr);
    }
    memory.block_memory[block] = block_memory;
    memory.block_mapped[block] = mapped;
    // allocate searches every block, and the new empty block is at least as large as the request.
    if (Blocks::allocate(memory.blocks, size, alignment, tiling, placement))
      return VK_SUCCESS;
    return VK_ERROR_OUT_OF_DEVICE_MEMORY; // cannot happen: the block is empty and large enough
  }
  return result;
}

bool allocate_internal(u32 memory_kind, const VkMemoryRequirements& requirements, Blocks::Tiling tiling,
                       bool dedicated, VkBuffer buffer, VkImage image, GpuAllocationResult& result,
                       const char* debug_name)
{
  result = GpuAllocationResult{};
  result.memory_kind = memory_kind;
  if (!state.initialized)
  {
    LB_ERROR("GPU memory requested for '%s' before the GPU Memory Manager was initialized!",
             label(debug_name));
    return false;
  }
  u32 ranked[VK_MAX_MEMORY_TYPES];
  const u32 candidates =
      rank_memory_types(state.properties, memory_kind, requirements.memoryTypeBits, ranked);
  if (candidates == 0)
  {
    LB_ERROR("No memory type fits GPU resource '%s' (type bits 0x%x)!", label(debug_name),
             requirements.memoryTypeBits);
    return false;
  }

  // Holds the last failure, which is logged when every type fails.
  VkResult last_result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
  for (u32 candidate = 0; candidate < candidates; ++candidate)
  {
    const u32 type = ranked[candidate];
    // A request larger than the heap can never succeed; asking the driver would only waste time.
    if (requirements.size > heap_size(type))
      continue;
    // Example: with an atom of 64, a 100-byte request in non-coherent host memory becomes 128
    // bytes with an alignment of at least 64, so flushes rounded to atoms touch only this
    // allocation.
    u64 alignment = requirements.alignment;
    u64 size = requirements.size;
    // Flushes of non-coherent memory work on whole atoms; keep neighbours out of ours.
    if (is_host_visible(type) && !is_coherent(type))
    {
      alignment = std::max(alignment, state.non_coherent_atom);
      size = (size + state.non_coherent_atom - 1) & ~(state.non_coherent_atom - 1);
    }
    // Large requests get their own memory: with 64 MiB blocks anything above 32 MiB, and with the
    // 32 MiB blocks of a 256 MiB heap anything above 16 MiB.
    const bool own_memory = dedicated || size > get_block_size(type) / 2;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    u8* base = nullptr;
    Blocks::Placement placement;
    if (own_memory)
      last_result = allocate_device_memory(type, size, buffer, image, memory, base);
    else
      last_result = sub_allocate(type, size, alignment, tiling, placement);
    // A type that fails is skipped, and the next ranked type is tried.
    if (last_result != VK_SUCCESS)
      continue;

    // Records are written only after memory was obtained, so a failed attempt leaves no slot
    // behind.
    const u32 slot = new_slot();
    state.live[slot] = 1;
    state.free_pending[slot] = 0;
    state.memory_type[slot] = type;
    state.kind[slot] = memory_kind;
    state.size[slot] = size;
    if (own_memory)
    {
      state.block[slot] = invalid;
      state.range[slot] = invalid;
      state.offset[slot] = 0;
      state.dedicated_memory[slot] = memory;
      state.mapped[slot] = base;
      ++state.dedicated_count;
      state.dedicated_bytes += size;
    }
    else
    {
      MemoryType& memory_type = state.types[type];
      state.block[slot] = placement.block;
      state.range[slot] = placement.range;
      state.offset[slot] = placement.offset;
      state.dedicated_memory[slot] = VK_NULL_HANDLE;
      u8* block_base = memory_type.block_mapped[placement.block];
      // The mapping is the block's mapping moved by the placement offset, or null when the block
      // is not mapped.
      state.mapped[slot] = block_base ? block_base + placement.offset : nullptr;
    }
    ++state.live_count;
    result.allocation = GpuAllocation{slot, state.generation[slot]};
    // Device-kind results carry no mapping, even when the memory is host-visible.
    if (memory_kind != MemoryKind::device)
    {
      result.mapped = state.mapped[slot];
      if (!result.mapped)
        LB_WARNING("GPU resource '%s' asked for host memory but got memory the host cannot map.",
                   label(debug_name));
    }
    return true;
  }
  LB_ERROR("Out of GPU memory for '%s': %llu bytes of memory kind %u could not be allocated (VkResult %d)!",
           label(debug_name), static_cast<unsigned long long>(requirements.size), memory_kind,
           int(last_result));
  return false;
}

// Frees at once with no frame check. Own memory returns to the driver and a sub-allocation returns
// to its block; the block's memory is freed only when Blocks::release reports that another empty
// block already exists.
void release_now(u32 slot)
{
  const u32 type = state.memory_type[slot];
  if (state.block[slot] == invalid)
  {
    release_device_memory(state.dedicated_memory[slot], state.mapped[slot] != nullptr);
    --state.dedicated_count;
    state.dedicated_bytes -= state.size[slot];
  }
  else
  {
    MemoryType& memory = state.types[type];
    const u32 block = state.block[slot];
    if (Blocks::release(memory.blocks, state.range[slot]))
    {
      release_device_memory(memory.block_memory[block], memory.block_mapped[block] != nullptr);
      memory.block_memory[block] = VK_NULL_HANDLE;
      memory.block_mapped[block] = nullptr;
      Blocks::remove_block(memory.blocks, block);
    }
  }
  // Raising the generation invalidates every handle to this slot, including stale deferred
  // entries.
  state.live[slot] = 0;
  state.free_pending[slot] = 0;
  state.dedicated_memory[slot] = VK_NULL_HANDLE;
  state.mapped[slot] = nullptr;
  ++state.generation[slot];
  state.spare_slots.push_back(slot);
  --state.live_count;
}

void sync_range(GpuAllocation allocation, u64 offset, u64 size, bool to_device)
{
  u32 slot;
  // Nothing is done for dead handles, unmapped memory or coherent types.
  if (!slot_of(allocation, slot) || !state.mapped[slot] || is_coherent(state.memory_type[slot]))
    return;
  const u64 atom = state.non_coherent_atom;
  // Offsets are relative to the allocation, clamped to its size, and moved into the memory object
  // by the allocation's offset.
  const u64 begin = state.offset[slot] + std::min(offset, state.size[slot]);
  const u64 end = state.offset[slot] +
                  (size == VK_WHOLE_SIZE ? state.size[slot] : std::min(state.size[slot], offset + size));
  VkMappedMemoryRange range{};
  range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
  const bool dedicated = state.block[slot] == invalid;
  range.memory = dedicated ? state.dedicated_memory[slot]
                           : state.types[state.memory_type[slot]].block_memory[state.block[slot]];
  // Example: an allocation at 256 of size 512 with atom 64, flushed with offset 10 and size 20,
  // gives begin 266 and end 286, and so a range at 256 of size 64.
  range.offset = begin & ~(atom - 1);
  // Allocations of non-coherent types start and end on atoms, so rounding up stays inside ours.
  range.size = ((end + atom - 1) & ~(atom - 1)) - range.offset;
  if (range.size == 0)
    return;
  if (to_device)
    vkFlushMappedMemoryRanges(state.device, 1, &range);
  else
    vkInvalidateMappedMemoryRanges(state.device, 1, &range);
}
} // namespace

void init(VkPhysicalDevice physical_device, VkDevice device)
{
  LB_INFO("Initializing GPU Memory Manager...");
  // A second init without shutdown may follow the destruction of the old device, so its memory
  // is forgotten rather than freed through a handle that may be gone.
  if (state.initialized && state.live_count > 0)
    LB_WARNING("GPU Memory Manager initialized again; forgetting %u allocations of the previous device.",
               state.live_count);
  reset_records();
  state.physical_device = physical_device;
  state.device = device;
  vkGetPhysicalDeviceMemoryProperties(physical_device, &state.properties);
  VkPhysicalDeviceProperties properties;
  vkGetPhysicalDeviceProperties(physical_device, &properties);
  // Granularity and the atom feed page masks and alignments, so both are at least 1; the atom is
  // also rounded up to a power of two.
  state.granularity = std::max<u64>(1, properties.limits.bufferImageGranularity);
  state.non_coherent_atom = std::bit_ceil(std::max<u64>(1, properties.limits.nonCoherentAtomSize));
  state.initialized = true;
}

void shutdown()
{
  if (!state.initialized)
    return;
  // Queued frees are released first, so the warning counts only allocations that were never freed.
  flush_deferred_frees();
  if (state.live_count > 0)
    LB_WARNING("%u GPU allocations were still alive when the GPU Memory Manager shut down.",
               state.live_count);
  // Slot 0 is never used, so the scan starts at 1.
  for (u32 slot = 1; slot < state.live.size(); ++slot)
    if (state.live[slot])
      release_now(slot);
  // The one empty block each type keeps.
  for (MemoryType& type : state.types)
  {
    for (size_t block = 0; block < type.block_memory.size(); ++block)
      if (type.block_memory[block] != VK_NULL_HANDLE)
        release_device_memory(type.block_memory[block], type.block_mapped[block] != nullptr);
  }
  reset_records();
  state.initialized = false;
  state.device = VK_NULL_HANDLE;
  state.physical_device = VK_NULL_HANDLE;
}

bool is_initialized()
{
  return state.initialized;
}

bool create_buffer(u32 memory_kind, const VkBufferCreateInfo& info, VkBuffer& buffer,
                   GpuAllocationResult& result, const char* debug_name)
{
  buffer = VK_NULL_HANDLE;
  result = GpuAllocationResult{};
  result.memory_kind = memory_kind;
  if (!state.initialized)
  {
    LB_ERROR("Buffer '%s' created before the GPU Memory Manager was initialized!", label(debug_name));
    return false;
  }
  VkResult created = vkCreateBuffer(state.device, &info, nullptr, &buffer);
  if (created != VK_SUCCESS)
  {
    LB_ERROR("Failed to create buffer '%s' (VkResult %d)!", label(debug_name), int(created));
    buffer = VK_NULL_HANDLE;
    return false;
  }
  VkBufferMemoryRequirementsInfo2 query{};
  query.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_REQUIREMENTS_INFO_2;
  query.buffer = buffer;
  VkMemoryDedicatedRequirements dedicated{};
  dedicated.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS;
  VkMemoryRequirements2 requirements{};
  requirements.sType = VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2;
  requirements.pNext = &dedicated;
  // The dedicated query tells whether the driver prefers or needs the buffer to have memory of its
  // own.
  vkGetBufferMemoryRequirements2(state.device, &query, &requirements);
  const bool own = dedicated.prefersDedicatedAllocation || dedicated.requiresDedicatedAllocation;
  // Buffers count as linear for the page-granularity rule. The buffer is passed for the dedicated
  // chain only when own memory is asked for.
  if (!allocate_internal(memory_kind, requirements.memoryRequirements, Blocks::Tiling::Linear, own,
                         own ? buffer : VK_NULL_HANDLE, VK_NULL_HANDLE, result, debug_name))
  {
    vkDestroyBuffer(state.device, buffer, nullptr);
    buffer = VK_NULL_HANDLE;
    return false;
  }
  const GpuAllocationInfo where = get_allocation_info(result.allocation);
  const VkResult bound = vkBindBufferMemory(state.device, buffer, where.memory, where.offset);
  if (bound != VK_SUCCESS)
  {
    LB_ERROR("Failed to bind memory to buffer '%s' (VkResult %d)!", label(debug_name), int(bound));
    // The memory was never bound, so it is released at once rather than deferred.
    free(result.allocation, true);
    vkDestroyBuffer(state.device, buffer, nullptr);
    buffer = VK_NULL_HANDLE;
    // On any failure the caller gets a null handle and an empty result with only the kind set.
    result = GpuAllocationResult{};
    result.memory_kind = memory_kind;
    return false;
  }
  return true;
}

bool create_image(u32 memory_kind, const VkImageCreateInfo& info, VkImage& image, GpuAllocationResult& result,
                  const char* debug_name)
{
  image = VK_NULL_HANDLE;
  result = GpuAllocationResult{};
  result.memory_kind = memory_kind;
  if (!state.initialized)
  {
    LB_ERROR("Image '%s' created before the GPU Memory Manager was initialized!", label(debug_name));
    return false;
  }
  VkResult created = vkCreateImage(state.device, &info, nullptr, &image);
  if (created != VK_SUCCESS)
  {
    LB_ERROR("Failed to create image '%s' (VkResult %d)!", label(debug_name), int(created));
    image = VK_NULL_HANDLE;
    return false;
  }
  VkImageMemoryRequirementsInfo2 query{};
  query.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_REQUIREMENTS_INFO_2;
  query.image = image;
  VkMemoryDedicatedRequirements dedicated{};
  dedicated.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS;
  VkMemoryRequirements2 requirements{};
  requirements.sType = VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2;
  requirements.pNext = &dedicated;
  vkGetImageMemoryRequirements2(state.device, &query, &requirements);
  // Render targets are recreated with the swapchain; their own memory returns to the driver
  // whole instead of leaving holes in shared blocks, and drivers may compress them.
  const bool own = (info.usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT) ||
                   dedicated.prefersDedicatedAllocation || dedicated.requiresDedicatedAllocation;
  // Linear images are treated like buffers, and every other tiling counts as optimal for the
  // granularity rule.
  const Blocks::Tiling tiling =
      info.tiling == VK_IMAGE_TILING_LINEAR ? Blocks::Tiling::Linear : Blocks::Tiling::Optimal;
  if (!allocate_internal(memory_kind, requirements.memoryRequirements, tiling, own, VK_NULL_HANDLE,
                         own ? image : VK_NULL_HANDLE, result, debug_name))
  {
    vkDestroyImage(state.device, image, nullptr);
    image = VK_NULL_HANDLE;
    return false;
  }
  const GpuAllocationInfo where = get_allocation_info(result.allocation);
  const VkResult bound = vkBindImageMemory(state.device, image, where.memory, where.offset);
  if (bound != VK_SUCCESS)
  {
    LB_ERROR("Failed to bind memory to image '%s' (VkResult %d)!", label(debug_name), int(bound));
    free(result.allocation, true);
    vkDestroyImage(state.device, image, nullptr);
    image = VK_NULL_HANDLE;
    result = GpuAllocationResult{};
    result.memory_kind = memory_kind;
    return false;
  }
  return true;
}

bool allocate_memory(u32 memory_kind, const VkMemoryRequirements& requirements,
                     GpuBlockAllocator::Tiling tiling, bool dedicated, GpuAllocationResult& result,
                     const char* debug_name)
{
  // No buffer or image is given, so even a dedicated request allocates plain memory without the
  // dedicated chain.
  return allocate_internal(memory_kind, requirements, tiling, dedicated, VK_NULL_HANDLE, VK_NULL_HANDLE,
                           result, debug_name);
}

void free(GpuAllocation allocation, bool force)
{
  // A handle that is not valid() returns silently, while a handle to a dead slot is warned about.
  if (!allocation.valid())
    return;
  u32 slot;
  if (!slot_of(allocation, slot))
  {
    LB_WARNING("Ignoring a free of GPU allocation %u:%u that is not alive.", allocation.slot,
               allocation.generation);
    return;
  }
  if (force)
  {
    // A deferred free already queued for it becomes stale and is skipped when its time comes.
    release_now(slot);
    return;
  }
  if (state.free_pending[slot])
  {
    LB_WARNING("Ignoring a second free of GPU allocation %u:%u.", allocation.slot, allocation.generation);
    return;
  }
  // A normal free only queues the handle with age 0; the memory stays allocated until
  // on_frame_start releases it.
  state.free_pending[slot] = 1;
  state.deferred.push_back(DeferredFree{allocation, 0});
}

// Trace: a handle is queued with age 0, the first two later calls raise its age to 1 and 2, and
// the third call releases it, so memory outlives two frame starts after its free. Kept entries are
// packed to the front in their order. force releases every entry.
void on_frame_start(bool force)
{
  size_t kept = 0;
  for (size_t i = 0; i < state.deferred.size(); ++i)
  {
    DeferredFree entry = state.deferred[i];
    if (force || entry.age > 1)
    {
      u32 slot;
      // Entries whose handle died meanwhile, such as through a forced free, are dropped without a
      // release.
      if (slot_of(entry.allocation, slot))
        release_now(slot);
      continue;
    }
    ++entry.age;
    state.deferred[kept++] = entry;
  }
  state.deferred.resize(kept);
}

// Releases every queued free now, with no frame wait.
void flush_deferred_frees()
{
  on_frame_start(true);
}

// An invalid handle yields a default-constructed info.
GpuAllocationInfo get_allocation_info(GpuAllocation allocation)
{
  GpuAllocationInfo info;
  u32 slot;
  if (!slot_of(allocation, slot))
    return info;
  const u32 type = state.memory_type[slot];
  info.dedicated = state.block[slot] == invalid;
  info.memory =
      info.dedicated ? state.dedicated_memory[slot] : state.types[type].block_memory[state.block[slot]];
  info.offset = state.offset[slot];
  info.size = state.size[slot];
  // Device-kind allocations report no mapping even if their memory is mapped.
  info.mapped = state.kind[slot] == MemoryKind::device ? nullptr : state.mapped[slot];
  info.memory_type = type;
  info.memory_kind = state.kind[slot];
  info.host_coherent = is_coherent(type);
  return info;
}

bool is_valid(GpuAllocation allocation)
{
  u32 slot;
  return slot_of(allocation, slot);
}

void flush(GpuAllocation allocation, u64 offset, u64 size)
{
  sync_range(allocation, offset, size, true);
}

void invalidate(GpuAllocation allocation, u64 offset, u64 size)
{
  sync_range(allocation, offset, size, false);
}

u32 find_memory_type(u32 memory_kind, u32 memory_type_bits)
{
  return find_memory_type(state.properties, memory_kind, memory_type_bits);
}

// Returns the best-ranked allowed type even when it lacks what the kind requires, and returns
// no_memory_type only when no type is allowed.
u32 find_memory_type(const VkPhysicalDeviceMemoryProperties& properties, u32 memory_kind,
                     u32 memory_type_bits)
{
  u32 ranked[VK_MAX_MEMORY_TYPES];
  return rank_memory_types(properties, memory_kind, memory_type_bits, ranked) > 0 ? ranked[0]
                                                                                  : no_memory_type;
}

// Example: a 256 MiB heap gives 32 MiB blocks, and a 256 KiB heap gets the 64 KiB floor. The
// result is rounded down to a multiple of 256.
u64 get_block_size(u32 memory_type)
{
  if (!state.initialized || memory_type >= state.properties.memoryTypeCount)
    return default_block_size;
  const u64 heap = heap_size(memory_type);
  // Small heaps (integrated parts, the 256 MiB host-visible window of discrete cards) would be
  // used up by a few 64 MiB blocks.
  if (heap <= small_heap_limit)
    return std::max<u64>(heap / 8, 64 * 1024) & ~u64(255);
  return default_block_size;
}

// Block bytes are split per heap into used and unused bytes. Allocations with their own memory add
// only to used bytes, since they leave no free space.
GpuMemoryStatistics get_statistics()
{
  GpuMemoryStatistics statistics;
  statistics.deferred_free_count = u32(state.deferred.size());
  statistics.allocation_count = state.live_count;
  statistics.dedicated_count = state.dedicated_count;
  statistics.dedicated_bytes = state.dedicated_bytes;
  // Types never used have no block allocator and are skipped, and nothing is counted before init.
  for (u32 type = 0; type < state.properties.memoryTypeCount && state.initialized; ++type)
  {
    if (!state.types[type].created)
      continue;
    const Blocks::Statistics blocks = Blocks::get_statistics(state.types[type].blocks);
    statistics.block_count += blocks.block_count;
    statistics.block_bytes += blocks.block_bytes;
    statistics.used_bytes += blocks.used_bytes;
    GpuHeapStatistics& heap = heap_is_device_local(type) ? statistics.device_local : statistics.host;
    heap.used_bytes += blocks.used_bytes;
    heap.unused_bytes += blocks.block_bytes - blocks.used_bytes;
  }
  for (u32 slot = 1; slot < state.live.size(); ++slot)
  {
    if (state.live[slot] && state.block[slot] == invalid)
    {
      GpuHeapStatistics& heap =
          heap_is_device_local(state.memory_type[slot]) ? statistics.device_local : statistics.host;
      heap.used_bytes += state.size[slot];
    }
  }
  statistics.used_bytes += state.dedicated_bytes;
  return statistics;
}

void log_statistics()
{
  const GpuMemoryStatistics statistics = get_statistics();
  constexpr double mib = 1024.0 * 1024.0;
  LB_INFO("GPU memory: %u allocations using %.2f MiB, %u blocks of %.2f MiB, %u dedicated of %.2f MiB...",
          statistics.allocation_count, double(statistics.used_bytes) / mib, statistics.block_count,
          double(statistics.block_bytes) / mib, statistics.dedicated_count,
          double(statistics.dedicated_bytes) / mib);
  Core::Log::indent();
  LB_INFO("Device-local heaps: %.2f MiB used, %.2f MiB unused...",
          double(statistics.device_local.used_bytes) / mib,
          double(statistics.device_local.unused_bytes) / mib);
  LB_INFO("Host heaps: %.2f MiB used, %.2f MiB unused...", double(statistics.host.used_bytes) / mib,
          double(statistics.host.unused_bytes) / mib);
  Core::Log::unindent();
}
} // namespace Lumbra::Renderer::GpuMemoryManager
