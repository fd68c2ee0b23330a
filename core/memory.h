// Engine heaps: TLSF block management over pools of virtual memory, one recursive spin lock
// per heap, the process-wide heaps, per-thread heaps, and the allocator adapters that put the
// engine's std containers on them.
#pragma once
#include "core/spin_lock.h"
#include "core/types.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace Lumbra::Core::Tlsf
{
struct Control;
}

namespace Lumbra::Core::Memory
{
struct Pool
{
  void* base;
  u32 size;
};

struct Heap
{
  Tlsf::Control* control = nullptr; // nullptr until create
  std::vector<Pool> pools;          // in the order they were added; plain malloc, never a heap
  RecursiveSpinLock lock;
  u32 allocated = 0; // user bytes handed out (headers, padding and markers not counted)
};

constexpr u8 end_marker = 0x2A; // written after every allocation's user bytes

void create(Heap& heap, u32 initial_pools = 0);
void* allocate(Heap& heap, size_t bytes); // alignment 8
// Requests of 4 GiB or more (or whose pool would not fit 32 bits) get nullptr and a warning.
void* allocate_aligned(Heap& heap, size_t bytes, size_t alignment); // alignment: a power of two
// With LUMBRA_HEAP_CHECKS a double free or a pointer that is not an allocation of this heap is
// logged as an error and left alone; without, the free path checks nothing.
void free(Heap& heap, void* pointer); // nullptr is ignored
void destroy(Heap& heap);             // releases every pool at once

struct HeapStatistics
{
  u64 allocated_bytes;
  u64 pool_bytes;
};
HeapStatistics statistics(Heap& heap);

// The size a new pool gets when a request of `bytes` (header and marker included) does not fit:
// the request plus 5 % rounded up to whole MiB, plus one page.
u32 pool_size_for(size_t bytes);

// Process-wide heaps, created on first use and never destroyed.
Heap& main_heap();
Heap& names_heap();
Heap& physics_heap();
Heap& plugins_heap();
// The calling thread's private heap, created on first use and destroyed with the thread.
Heap& thread_heap();

// Logs "(Memory) Main: ...", "(Memory) PhysX: ..." and "(Memory) Plugins: ..." at INFO.
void log_memory_report();

// The allocator of all engine containers: stateless, on the main heap.
template <typename T> struct EASTLAllocator
{
  using value_type = T;
  EASTLAllocator() noexcept = default;
  template <typename U> EASTLAllocator(const EASTLAllocator<U>&) noexcept {}
  T* allocate(size_t count)
  {
    return static_cast<T*>(allocate_aligned(main_heap(), count * sizeof(T), alignof(T) < 8 ? 8 : alignof(T)));
  }
  void deallocate(T* pointer, size_t) { free(main_heap(), pointer); }
  template <typename U> bool operator==(const EASTLAllocator<U>&) const noexcept { return true; }
};

// An allocator on one heap. Without a heap it binds to the heap of the thread that constructs it:
// such containers belong to the thread that made them.
template <typename T> struct HeapAllocator
{
  using value_type = T;
  Heap* heap;

  // Binds at construction: a container could otherwise allocate through a temporary copy of its
  // allocator (std::vector::assign does) while its own copy stays unbound and later frees on
  // another thread's heap.
  HeapAllocator() noexcept : heap(&thread_heap()) {}
  explicit HeapAllocator(Heap* bound) noexcept : heap(bound ? bound : &thread_heap()) {}
  template <typename U> HeapAllocator(const HeapAllocator<U>& other) noexcept : heap(other.heap) {}
  T* allocate(size_t count)
  {
    return static_cast<T*>(allocate_aligned(*heap, count * sizeof(T), alignof(T) < 8 ? 8 : alignof(T)));
  }
  void deallocate(T* pointer, size_t) { free(*heap, pointer); }
  template <typename U> bool operator==(const HeapAllocator<U>& other) const noexcept
  {
    return heap == other.heap;
  }
};
} // namespace Lumbra::Core::Memory

namespace Lumbra::Core
{
// The engine's containers.
template <typename T> using Array = std::vector<T, Memory::EASTLAllocator<T>>;
using String = std::basic_string<char, std::char_traits<char>, Memory::EASTLAllocator<char>>;
template <typename Key, typename Value, typename Hash = std::hash<Key>>
using HashMap = std::unordered_map<Key, Value, Hash, std::equal_to<Key>,
                                   Memory::EASTLAllocator<std::pair<const Key, Value>>>;
// Temporary containers of loaders and jobs, on the calling thread's heap.
template <typename T> using TempArray = std::vector<T, Memory::HeapAllocator<T>>;
} // namespace Lumbra::Core
