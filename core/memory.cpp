// The engine's heaps: the header and end marker around every allocation, growth by whole pools
// of virtual memory, the checked free path, the process-wide and per-thread heaps, and the
// memory report.
#include "core/memory.h"

#include "core/log.h"
#include "core/platform/platform.h"
#include "core/tlsf.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

namespace Lumbra::Core::Memory
{
namespace
{
constexpr u64 mebibyte = 1024 * 1024;
constexpr u64 pool_size_limit = 0xFFFFFFFFu; // pool records keep 32-bit sizes
constexpr u64 request_size_limit = u64(1) << 32;
constexpr size_t header_field_bytes = 8; // u16 header size, two spare bytes, u32 user size
// The header size has to fit its u16.
constexpr size_t largest_alignment = 32768;

size_t header_for(size_t alignment)
{
  return (7 / alignment + 1) * alignment;
}

// The 5 % keeps a grown heap from growing again at the next slightly larger request; the extra
// page holds TLSF's pool overhead so the whole MiB stay usable. Wider than 32 bits for requests
// no pool record could hold.
u64 pool_bytes_for(size_t bytes)
{
  // Through float on purpose: that rounding has always decided the size of multi-GiB pools.
  const double scaled = static_cast<double>(static_cast<float>(bytes)) * 1.05;
  const double whole = static_cast<double>(mebibyte);
  u64 mebibytes = static_cast<u64>((scaled + whole - 1) / whole);
  if (mebibytes == 0)
    mebibytes = 1;
  const u64 page = Platform::page_size();
  return page * ((mebibytes * mebibyte + Tlsf::pool_overhead() - 1) / page + 1);
}

// Everything up to this size with up to page alignment fits a pool; only larger requests pay for
// the exact tests below.
constexpr size_t surely_within_limits = size_t(3) << 30;

// Why a request cannot be served at all, or nullptr when it can.
const char* refusal(size_t bytes, size_t alignment)
{
  const bool power_of_two = alignment != 0 && (alignment & (alignment - 1)) == 0;
  if (bytes <= surely_within_limits && alignment <= 4096 && power_of_two) [[likely]]
    return nullptr;
  if (!power_of_two)
    return "the alignment is not a power of two";
  if (alignment > largest_alignment)
    return "alignments above 32 KiB are not supported";
  if (bytes >= request_size_limit)
    return "it is beyond what one heap pool can hold";
  const size_t total = header_for(alignment) + bytes + 1;
  if (total > Tlsf::max_allocation() || alignment > Tlsf::max_allocation() - total ||
      pool_bytes_for(total) > pool_size_limit)
    return "it is beyond what one heap pool can hold";
  return nullptr;
}

void make_control(Heap& heap)
{
  const size_t bytes = (Tlsf::control_size() + 7) & ~size_t(7);
  heap.control = Tlsf::create(std::aligned_alloc(8, bytes));
}

// Maps one pool sized for a request of `bytes` (header and marker included). Returns the pool
// size, or 0 when the system refused the memory.
u64 grow(Heap& heap, size_t bytes)
{
  const u64 pool_bytes = pool_bytes_for(bytes);
  void* base = Platform::reserve_and_commit(pool_bytes);
  if (!base)
    return 0;
  if (!Tlsf::add_pool(heap.control, base, pool_bytes))
  {
    Platform::release(base, pool_bytes);
    return 0;
  }
  heap.pools.push_back({base, static_cast<u32>(pool_bytes)});
  return pool_bytes;
}

#ifdef LUMBRA_HEAP_CHECKS
// Why `user` cannot be freed into `heap`, or nullptr when it can. Reads only memory inside the
// heap's own pools, so a wild pointer is reported instead of followed.
const char* free_problem(const Heap& heap, const u8* user)
{
  const Pool* pool = nullptr;
  for (const Pool& candidate : heap.pools)
  {
    const u8* base = static_cast<const u8*>(candidate.base);
    if (user >= base + Tlsf::block_overhead() + header_field_bytes && user < base + candidate.size)
    {
      pool = &candidate;
      break;
    }
  }
  if (!pool)
    return "the pointer is not inside any pool of this heap";
  u16 header = 0;
  std::memcpy(&header, user - header_field_bytes, sizeof(header));
  if (header < header_field_bytes || header > largest_alignment || (header & (header - 1)) != 0)
    return "the header size below it is invalid (not the start of an allocation, or overwritten)";
  const u8* block = user - header;
  size_t usable = 0;
  switch (Tlsf::block_state(pool->base, pool->size, block, &usable))
  {
  case Tlsf::BlockState::NotABlock:
    return "it is not the start of an allocation from this heap";
  case Tlsf::BlockState::Free:
    return "the allocation was already freed (double free)";
  case Tlsf::BlockState::Allocated:
    break;
  }
  u32 bytes = 0;
  std::memcpy(&bytes, user - sizeof(bytes), sizeof(bytes));
  if (u64(header) + bytes + 1 > usable)
    return "the size field below it was overwritten";
  if (user[bytes] != end_marker)
    return "the marker byte after its last byte was overwritten (a buffer overrun)";
  return nullptr;
}
#endif

Heap* make_process_heap()
{
  // Never deleted: engine objects destroyed at exit may still free into these heaps, in
  // whatever order static destruction runs.
  Heap* heap = new Heap;
  create(*heap);
  return heap;
}

// Destroyed when its thread exits, which releases all of the thread's temporary memory at once.
struct ThreadHeap
{
  Heap heap;
  ThreadHeap() = default;
  ThreadHeap(const ThreadHeap&) = delete;
  ThreadHeap& operator=(const ThreadHeap&) = delete;
  ~ThreadHeap() { destroy(heap); }
};
thread_local ThreadHeap thread_heap_record;
} // namespace

u32 pool_size_for(size_t bytes)
{
  const u64 size = pool_bytes_for(bytes);
  assert(size <= pool_size_limit);
  return static_cast<u32>(size);
}

void create(Heap& heap, u32 initial_pools)
{
  ScopedSpinLock hold(heap.lock);
  if (!heap.control)
    make_control(heap);
  for (u32 i = 0; i < initial_pools; ++i)
    grow(heap, 1);
}

void* allocate(Heap& heap, size_t bytes)
{
  return allocate_aligned(heap, bytes, 8);
}

void* allocate_aligned(Heap& heap, size_t bytes, size_t alignment)
{
  if (const char* reason = refusal(bytes, alignment)) [[unlikely]]
  {
    LB_WARNING("A heap request of %zu bytes aligned to %zu gets no memory: %s.", bytes, alignment, reason);
    return nullptr;
  }
  const size_t header = header_for(alignment);
  const size_t total = header + bytes + 1;
  u8* user = nullptr;
  u64 refused_pool = 0;
  {
    ScopedSpinLock hold(heap.lock);
    if (!heap.control) [[unlikely]]
      make_control(heap);
    u8* block = static_cast<u8*>(Tlsf::memalign(heap.control, alignment, total));
    if (!block) [[unlikely]]
    {
      if (grow(heap, total))
        block = static_cast<u8*>(Tlsf::memalign(heap.control, alignment, total));
      else
        refused_pool = pool_bytes_for(total);
    }
    if (block) [[likely]]
    {
      user = block + header;
      const u16 header_field = static_cast<u16>(header);
      const u32 size_field = static_cast<u32>(bytes);
      std::memcpy(user - header_field_bytes, &header_field, sizeof(header_field));
      std::memcpy(user - sizeof(size_field), &size_field, sizeof(size_field));
      user[bytes] = end_marker;
      heap.allocated += size_field;
    }
  }
  // Logged outside the lock: the log itself may need this heap.
  if (!user) [[unlikely]]
  {
    if (refused_pool)
      LB_ERROR("The system refused a heap pool of %llu bytes; a request of %zu bytes gets no memory!",
               static_cast<unsigned long long>(refused_pool), bytes);
    else
      LB_ERROR("A new heap pool could not serve a request of %zu bytes aligned to %zu; it gets no memory!",
               bytes, alignment);
  }
  return user;
}

void free(Heap& heap, void* pointer)
{
  if (!pointer)
    return;
  u8* user = static_cast<u8*>(pointer);
#ifdef LUMBRA_HEAP_CHECKS
  const char* problem = nullptr;
#endif
  {
    ScopedSpinLock hold(heap.lock);
    // A destroyed heap took every block with it; containers destroyed after their thread's heap
    // (thread and static destruction order) land here and have nothing left to give back.
    if (!heap.control) [[unlikely]]
      return;
#ifdef LUMBRA_HEAP_CHECKS
    problem = free_problem(heap, user);
    if (!problem)
#endif
    {
      u16 header = 0;
      u32 bytes = 0;
      std::memcpy(&header, user - header_field_bytes, sizeof(header));
      std::memcpy(&bytes, user - sizeof(bytes), sizeof(bytes));
      heap.allocated -= bytes;
      Tlsf::free(heap.control, user - header);
    }
  }
#ifdef LUMBRA_HEAP_CHECKS
  if (problem)
    LB_ERROR("Refused to free %p into a heap, which stays untouched: %s!", pointer, problem);
#endif
}

void destroy(Heap& heap)
{
  ScopedSpinLock hold(heap.lock);
  for (const Pool& pool : heap.pools)
    Platform::release(pool.base, pool.size);
  heap.pools.clear();
  heap.pools.shrink_to_fit();
  std::free(heap.control);
  heap.control = nullptr;
  heap.allocated = 0;
}

HeapStatistics statistics(Heap& heap)
{
  ScopedSpinLock hold(heap.lock);
  HeapStatistics result{heap.allocated, 0};
  for (const Pool& pool : heap.pools)
    result.pool_bytes += pool.size;
  return result;
}

Heap& main_heap()
{
  static Heap* const heap = make_process_heap();
  return *heap;
}

Heap& names_heap()
{
  static Heap* const heap = make_process_heap();
  return *heap;
}

Heap& physics_heap()
{
  static Heap* const heap = make_process_heap();
  return *heap;
}

Heap& plugins_heap()
{
  static Heap* const heap = make_process_heap();
  return *heap;
}

Heap& thread_heap()
{
  Heap& heap = thread_heap_record.heap;
  if (!heap.control) [[unlikely]]
    create(heap);
  return heap;
}

void log_memory_report()
{
  const double mib = static_cast<double>(mebibyte);
  const HeapStatistics main = statistics(main_heap());
  const HeapStatistics physics = statistics(physics_heap());
  const HeapStatistics plugins = statistics(plugins_heap());
  LB_INFO("(Memory) Main: %.2f / %.2f MiB", static_cast<double>(main.allocated_bytes) / mib,
          static_cast<double>(main.pool_bytes) / mib);
  LB_INFO("(Memory) PhysX: %.2f / %.2f MiB", static_cast<double>(physics.allocated_bytes) / mib,
          static_cast<double>(physics.pool_bytes) / mib);
  LB_INFO("(Memory) Plugins: %.2f / %.2f MiB", static_cast<double>(plugins.allocated_bytes) / mib,
          static_cast<double>(plugins.pool_bytes) / mib);
}
} // namespace Lumbra::Core::Memory
