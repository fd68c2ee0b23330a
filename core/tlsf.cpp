// The engine's two-level segregated fit block manager: free blocks sorted into size classes
// (a power-of-two first level split into 32 linear second-level steps) with one bitmap per
// level, so finding a fitting block, splitting and merging all take constant time.
//
// Every block starts with a 32-byte header {prev_phys, size|flags, next_free, prev_free}. The
// free-list links live in the header, never in the usable memory, so freeing a block leaves
// the bytes a heap keeps there (its header and end marker) intact for the checked free path.
// Each pool ends in a used, zero-sized sentinel block that stops merging at the pool's end; the
// sentinels also chain the pools together so check() can find every one of them.
//
// Small blocks are not merged right away: a freed block of up to 1 KiB is parked on a short
// list for its exact size and handed out again to the next request of that size. Most engine
// traffic is small, and a parked block costs one cache line to free and one to reuse, where
// splitting and merging touch the headers of neighbours and free-list members all over the pool
// (measured in bench/core/heap_bench.cpp). Before a request is refused, every parked block is
// freed for real, so parking never makes a heap grow.
#include "core/tlsf.h"

#include <bit>
#include <cstring>

namespace Lumbra::Core::Tlsf
{
namespace
{
constexpr u32 sl_count_log2 = 5;
constexpr u32 sl_count = 1u << sl_count_log2;
constexpr u32 granule_log2 = 3;
constexpr size_t granule = size_t(1) << granule_log2; // every block size and address is a multiple
// Below 256 bytes the classes are linear in steps of 8 (all in first-level row 0); from there on
// each power of two gets its own row.
constexpr u32 fl_shift = sl_count_log2 + granule_log2;
constexpr size_t small_limit = size_t(1) << fl_shift;
// Pools are at most 4 GiB (their sizes are 32-bit), so blocks stay below 2^32.
constexpr u32 fl_max = 32;
constexpr u32 fl_count = fl_max - fl_shift + 1;
constexpr size_t block_size_limit = size_t(1) << fl_max;
static_assert(fl_count <= 32, "the first-level bitmap is one u32");

constexpr size_t free_bit = 1;
constexpr size_t prev_free_bit = 2;
constexpr size_t parked_bit = 4; // freed by its owner but not merged yet; counts as used in the pool
constexpr size_t flag_mask = granule - 1;

struct Block
{
  Block* prev_phys;  // the block just below in the pool; nullptr for the first block of a pool
  size_t size_flags; // usable bytes, plus free_bit, prev_free_bit and parked_bit in the low bits
  Block* next_free;  // free-list (or parked-list) link; in a sentinel, next_free chains the pools
  Block* prev_free;
};
constexpr size_t header_bytes = sizeof(Block);
static_assert(header_bytes == 32);
constexpr size_t min_size = 16;
// The smallest piece worth splitting off: a header plus the smallest usable area.
constexpr size_t min_split = header_bytes + min_size;
// Rounding a search size up to the next class start must stay within the last row.
constexpr size_t search_limit = block_size_limit - (block_size_limit >> (sl_count_log2 + 1));
constexpr size_t largest_request = search_limit - min_split - granule;
// How many blocks of the request's own class are looked at before giving up.
constexpr u32 own_class_scan = 16;
// Parking holds at most park_depth blocks of each size up to park_limit: about 1 MiB at worst.
constexpr size_t park_limit = 1024;
constexpr u32 park_lists = park_limit / granule + 1;
constexpr u32 park_depth = 16;
} // namespace

struct Control
{
  u32 fl_bitmap;
  u32 sl_bitmap[fl_count];
  Block* heads[fl_count][sl_count];
  Block* last_sentinel;      // the most recently added pool's sentinel
  Block* parked[park_lists]; // by usable size / granule, linked through next_free
  u8 parked_count[park_lists];
  u32 parked_total;
};

namespace
{
size_t size_of(const Block* block)
{
  return block->size_flags & ~flag_mask;
}
bool is_free(const Block* block)
{
  return (block->size_flags & free_bit) != 0;
}
bool is_parked(const Block* block)
{
  return (block->size_flags & parked_bit) != 0;
}
u8* usable_of(Block* block)
{
  return reinterpret_cast<u8*>(block) + header_bytes;
}
Block* block_of(void* usable)
{
  return reinterpret_cast<Block*>(static_cast<u8*>(usable) - header_bytes);
}
Block* next_phys(Block* block)
{
  return reinterpret_cast<Block*>(usable_of(block) + size_of(block));
}
const Block* next_phys(const Block* block)
{
  return reinterpret_cast<const Block*>(reinterpret_cast<const u8*>(block) + header_bytes + size_of(block));
}

struct Class
{
  u32 fl;
  u32 sl;
};

Class class_of(size_t size)
{
  if (size < small_limit)
    return {0, static_cast<u32>(size >> granule_log2)};
  const u32 top = static_cast<u32>(std::bit_width(size)) - 1;
  return {top - (fl_shift - 1), static_cast<u32>(size >> (top - sl_count_log2)) ^ sl_count};
}

// The first class whose every block is at least `size` bytes.
Class class_at_least(size_t size)
{
  if (size >= small_limit)
  {
    const u32 top = static_cast<u32>(std::bit_width(size)) - 1;
    size += (size_t(1) << (top - sl_count_log2)) - 1;
  }
  return class_of(size);
}

void insert_free(Control* control, Block* block)
{
  const Class c = class_of(size_of(block));
  Block* head = control->heads[c.fl][c.sl];
  block->next_free = head;
  block->prev_free = nullptr;
  if (head)
    head->prev_free = block;
  control->heads[c.fl][c.sl] = block;
  control->fl_bitmap |= 1u << c.fl;
  control->sl_bitmap[c.fl] |= 1u << c.sl;
}

void remove_free(Control* control, Block* block)
{
  Block* next = block->next_free;
  Block* prev = block->prev_free;
  if (next)
    next->prev_free = prev;
  if (prev)
  {
    prev->next_free = next;
    return;
  }
  const Class c = class_of(size_of(block));
  control->heads[c.fl][c.sl] = next;
  if (!next)
  {
    control->sl_bitmap[c.fl] &= ~(1u << c.sl);
    if (!control->sl_bitmap[c.fl])
      control->fl_bitmap &= ~(1u << c.fl);
  }
}

Block* first_in_class_or_above(const Control* control, Class c)
{
  if (c.fl >= fl_count)
    return nullptr;
  u32 sl_map = control->sl_bitmap[c.fl] & (~0u << c.sl);
  if (!sl_map)
  {
    const u32 fl_map = control->fl_bitmap & (~0u << (c.fl + 1));
    if (!fl_map)
      return nullptr;
    c.fl = static_cast<u32>(std::countr_zero(fl_map));
    sl_map = control->sl_bitmap[c.fl];
  }
  return control->heads[c.fl][std::countr_zero(sl_map)];
}

// Finds a free block of at least `size` bytes; it stays on its free list.
Block* find_free(const Control* control, size_t size)
{
  Block* block = first_in_class_or_above(control, class_at_least(size));
  if (!block) [[unlikely]]
  {
    // Good fit skips the request's own class, whose smaller members might not fit. Its larger
    // members still do, and a freshly added pool usually lands there: look before giving up.
    const Class own = class_of(size);
    Block* candidate = own.fl < fl_count ? control->heads[own.fl][own.sl] : nullptr;
    for (u32 looked = 0; candidate && looked < own_class_scan; ++looked, candidate = candidate->next_free)
    {
      if (size_of(candidate) >= size)
      {
        block = candidate;
        break;
      }
    }
  }
  return block;
}

// Cuts the free block at `gap` bytes past its usable start; the lower part goes back to the free
// lists and the upper part, whose usable memory now starts at the aligned address, is returned.
Block* split_leading(Control* control, Block* block, size_t gap)
{
  Block* rest = reinterpret_cast<Block*>(usable_of(block) + gap - header_bytes);
  rest->prev_phys = block;
  rest->size_flags = (size_of(block) - gap) | free_bit | prev_free_bit;
  next_phys(rest)->prev_phys = rest;
  block->size_flags = (gap - header_bytes) | (block->size_flags & flag_mask);
  insert_free(control, block);
  return rest;
}

// Gives the tail of the block beyond `size` back to the free lists when it is worth a block.
// The tail cannot need merging: the block it came from was free, so its upper neighbour is not.
void trim_trailing(Control* control, Block* block, size_t size)
{
  const size_t available = size_of(block);
  if (available < size + min_split)
    return;
  Block* tail = reinterpret_cast<Block*>(usable_of(block) + size);
  tail->prev_phys = block;
  tail->size_flags = (available - size - header_bytes) | free_bit;
  next_phys(tail)->prev_phys = tail;
  block->size_flags = size | (block->size_flags & flag_mask);
  insert_free(control, tail);
}

// Cuts `size` bytes off the top of a free block that is still on its free list. Carving from the
// top leaves the free part's header where it is, and its free list too unless it shrank into a
// lower class; the new block's header and its upper neighbour sit next to the lines the heap
// writes anyway (its own header below the user bytes and the marker after them). Cutting from
// the bottom instead touches a fresh header in the middle of the free block and the free lists
// of both parts.
Block* carve_top(Control* control, Block* block, size_t size)
{
  const size_t available = size_of(block);
  const size_t rest = available - size - header_bytes;
  const Class before = class_of(available);
  const Class after = class_of(rest);
  if (before.fl != after.fl || before.sl != after.sl)
  {
    remove_free(control, block);
    block->size_flags = rest | (block->size_flags & flag_mask);
    insert_free(control, block);
  }
  else
  {
    block->size_flags = rest | (block->size_flags & flag_mask);
  }
  Block* carved = reinterpret_cast<Block*>(usable_of(block) + rest);
  carved->prev_phys = block;
  carved->size_flags = size | prev_free_bit;
  Block* next = next_phys(carved);
  next->prev_phys = carved;
  next->size_flags &= ~prev_free_bit;
  return carved;
}

uintptr_t align_up(uintptr_t value, size_t alignment)
{
  return (value + alignment - 1) & ~(alignment - 1);
}

void merge_free(Control* control, Block* block)
{
  // Marked before merging: when the block disappears into its lower neighbour, the header left
  // behind still reads as free, and the checked heap can call a second free a double free.
  block->size_flags |= free_bit;
  Block* next = next_phys(block);
  if (block->size_flags & prev_free_bit)
  {
    Block* prev = block->prev_phys;
    remove_free(control, prev);
    prev->size_flags += header_bytes + size_of(block);
    next->prev_phys = prev;
    block = prev;
  }
  if (is_free(next))
  {
    remove_free(control, next);
    block->size_flags += header_bytes + size_of(next);
    next_phys(block)->prev_phys = block;
  }
  else
  {
    next->size_flags |= prev_free_bit;
  }
  insert_free(control, block);
}

void release_parked(Control* control)
{
  for (u32 list = 0; list < park_lists; ++list)
  {
    Block* block = control->parked[list];
    control->parked[list] = nullptr;
    control->parked_count[list] = 0;
    while (block)
    {
      Block* next = block->next_free;
      block->size_flags &= ~parked_bit;
      merge_free(control, block);
      block = next;
    }
  }
  control->parked_total = 0;
}
} // namespace

size_t control_size()
{
  return sizeof(Control);
}
size_t pool_overhead()
{
  return 2 * header_bytes;
}
size_t block_overhead()
{
  return header_bytes;
}
size_t max_allocation()
{
  return largest_request;
}

Control* create(void* memory)
{
  std::memset(memory, 0, sizeof(Control));
  return static_cast<Control*>(memory);
}

bool add_pool(Control* control, void* memory, size_t bytes)
{
  if (reinterpret_cast<uintptr_t>(memory) % granule != 0 || bytes % granule != 0 ||
      bytes < pool_overhead() + min_size || bytes - pool_overhead() >= block_size_limit)
    return false;
  Block* first = static_cast<Block*>(memory);
  first->prev_phys = nullptr;
  first->size_flags = (bytes - pool_overhead()) | free_bit;
  Block* sentinel = next_phys(first);
  sentinel->prev_phys = first;
  sentinel->size_flags = prev_free_bit; // size 0 and never free: nothing merges past it
  sentinel->next_free = control->last_sentinel;
  sentinel->prev_free = nullptr;
  control->last_sentinel = sentinel;
  insert_free(control, first);
  return true;
}

void* memalign(Control* control, size_t alignment, size_t bytes)
{
  const bool pad = alignment > granule;
  if (bytes > largest_request || (pad && alignment > largest_request - bytes)) [[unlikely]]
    return nullptr;
  const size_t size = bytes <= min_size ? min_size : (bytes + granule - 1) & ~(granule - 1);
  if (!pad && size <= park_limit)
  {
    const size_t list = size >> granule_log2;
    Block* parked = control->parked[list];
    if (parked)
    {
      control->parked[list] = parked->next_free;
      --control->parked_count[list];
      --control->parked_total;
      parked->size_flags &= ~parked_bit;
      return usable_of(parked);
    }
  }
  // Any block this large has an aligned address inside it that leaves room for a free block
  // below, whatever its own address.
  const size_t search = pad ? size + alignment + min_split : size;
  Block* block = find_free(control, search);
  if (!block && control->parked_total) [[unlikely]]
  {
    release_parked(control);
    block = find_free(control, search);
  }
  if (!block)
    return nullptr;
  if (!pad && size_of(block) >= size + min_split)
    return usable_of(carve_top(control, block, size));
  remove_free(control, block);
  if (pad)
  {
    const uintptr_t start = reinterpret_cast<uintptr_t>(usable_of(block));
    if (start % alignment != 0)
      block = split_leading(control, block, align_up(start + min_split, alignment) - start);
  }
  trim_trailing(control, block, size);
  block->size_flags &= ~free_bit;
  next_phys(block)->size_flags &= ~prev_free_bit;
  return usable_of(block);
}

void free(Control* control, void* pointer)
{
  Block* block = block_of(pointer);
  const size_t size = size_of(block);
  if (size <= park_limit)
  {
    const size_t list = size >> granule_log2;
    if (control->parked_count[list] < park_depth)
    {
      block->size_flags |= parked_bit;
      block->next_free = control->parked[list];
      control->parked[list] = block;
      ++control->parked_count[list];
      ++control->parked_total;
      return;
    }
  }
  merge_free(control, block);
}

BlockState block_state(const void* pool, size_t pool_bytes, const void* pointer, size_t* usable)
{
  const uintptr_t low = reinterpret_cast<uintptr_t>(pool);
  const uintptr_t high = low + pool_bytes;
  const uintptr_t at = reinterpret_cast<uintptr_t>(pointer);
  // A real block's usable memory starts behind its header and ends before the sentinel's.
  if (at % granule != 0 || at < low + header_bytes || at + min_size + header_bytes > high)
    return BlockState::NotABlock;
  const Block* block = reinterpret_cast<const Block*>(at - header_bytes);
  const uintptr_t self = at - header_bytes;
  const size_t size = size_of(block);
  if (size < min_size || size > high - header_bytes - at)
    return BlockState::NotABlock;

  const uintptr_t prev = reinterpret_cast<uintptr_t>(block->prev_phys);
  const bool prev_plausible =
      prev == 0 ? self == low : prev % granule == 0 && prev >= low && prev + min_split <= self;
  if (!prev_plausible)
    return BlockState::NotABlock;
  // A left-over header inside a merged block keeps its free bit and its old lower neighbour, but
  // nothing links to it any more, so it is judged on the free bit alone.
  if (is_free(block) || is_parked(block))
    return BlockState::Free;
  if (prev != 0 && reinterpret_cast<uintptr_t>(next_phys(block->prev_phys)) != self)
    return BlockState::NotABlock;
  if (next_phys(block)->prev_phys != block)
    return BlockState::NotABlock;
  if (usable)
    *usable = size;
  return BlockState::Allocated;
}

bool check(const Control* control)
{
  size_t free_in_pools = 0;
  size_t parked_in_pools = 0;
  for (const Block* sentinel = control->last_sentinel; sentinel; sentinel = sentinel->next_free)
  {
    if (size_of(sentinel) != 0 || is_free(sentinel))
      return false;
    const Block* first = sentinel;
    while (first->prev_phys)
      first = first->prev_phys;
    const Block* prev = nullptr;
    const Block* block = first;
    for (; block != sentinel; block = next_phys(block))
    {
      if (block->prev_phys != prev || size_of(block) < min_size)
        return false;
      if (reinterpret_cast<uintptr_t>(block) > reinterpret_cast<uintptr_t>(sentinel))
        return false;
      const bool prev_free = prev && is_free(prev);
      if (((block->size_flags & prev_free_bit) != 0) != prev_free)
        return false;
      if (prev_free && is_free(block)) // two free neighbours should have been merged
        return false;
      if (is_free(block) && is_parked(block))
        return false;
      free_in_pools += is_free(block) ? 1 : 0;
      parked_in_pools += is_parked(block) ? 1 : 0;
      prev = block;
    }
    if (sentinel->prev_phys != prev || ((sentinel->size_flags & prev_free_bit) != 0) != is_free(prev))
      return false;
  }

  size_t free_in_lists = 0;
  for (u32 fl = 0; fl < fl_count; ++fl)
  {
    if (((control->fl_bitmap >> fl) & 1u) != (control->sl_bitmap[fl] != 0 ? 1u : 0u))
      return false;
    for (u32 sl = 0; sl < sl_count; ++sl)
    {
      const Block* head = control->heads[fl][sl];
      if (((control->sl_bitmap[fl] >> sl) & 1u) != (head ? 1u : 0u))
        return false;
      const Block* prev = nullptr;
      for (const Block* block = head; block; block = block->next_free)
      {
        const Class c = class_of(size_of(block));
        if (!is_free(block) || block->prev_free != prev || c.fl != fl || c.sl != sl)
          return false;
        ++free_in_lists;
        prev = block;
      }
    }
  }
  size_t parked_in_lists = 0;
  for (u32 list = 0; list < park_lists; ++list)
  {
    u32 count = 0;
    for (const Block* block = control->parked[list]; block; block = block->next_free, ++count)
    {
      if (!is_parked(block) || is_free(block) || size_of(block) >> granule_log2 != list ||
          count >= park_depth)
        return false;
    }
    if (count != control->parked_count[list])
      return false;
    parked_in_lists += count;
  }
  return free_in_pools == free_in_lists && parked_in_pools == parked_in_lists &&
         parked_in_lists == control->parked_total;
}
} // namespace Lumbra::Core::Tlsf
