// The GPU memory manager: every VkDeviceMemory of buffers and images. Small resources are
// sub-allocated from large blocks per memory type (GpuBlockAllocator, pure bookkeeping without
// Vulkan so it can be tested alone); large resources and colour attachments get dedicated
// memory. Host-visible blocks are mapped once for their whole life. Frees are immediate or
// deferred by the frame rule of the render system (released at the third frame start).
#pragma once
#include "core/memory.h"
#include "core/types.h"

#include <vulkan/vulkan.h>

// Sub-allocation bookkeeping over abstract blocks of one memory type. Free ranges sit in
// segregated size classes (two-level bitmaps, TLSF style) so placement is near constant time;
// ranges are coalesced with their free neighbours on release. Resources of linear layout
// (buffers, linear images) and optimal-tiling images never share a page of the device's
// bufferImageGranularity.
namespace Lumbra::Renderer::GpuBlockAllocator
{
// How a resource lays out its memory, for the granularity rule.
enum class Tiling : u8
{
  Linear = 1,  // buffers and linear-tiling images
  Optimal = 2, // optimal-tiling images
};

constexpr u32 invalid_index = 0xFFFFFFFFu;
constexpr u32 first_level_count = 64;
constexpr u32 second_level_count = 8;

// One range of a block, free or used; chained in address order with its block's other ranges.
struct Range
{
  u64 offset = 0;
  u64 size = 0;
  u32 block = invalid_index;
  u32 previous = invalid_index;      // neighbour at a lower address in the same block
  u32 next = invalid_index;          // neighbour at a higher address in the same block
  u32 previous_free = invalid_index; // free-list links (free ranges only)
  u32 next_free = invalid_index;
  u8 tiling = 0;     // 0 while free, else a Tiling value
  bool live = false; // false: the record is on the spare list
};

struct Block
{
  u64 size = 0;
  u64 used_bytes = 0;
  u32 allocation_count = 0;
  u32 first_range = invalid_index;
  bool live = false;
};

// One memory type's blocks. Create it with `create`; the manager owns one per memory type.
struct State
{
  u64 block_size = 0;  // size of new blocks (the caller may add smaller ones)
  u64 granularity = 1; // bufferImageGranularity, a power of two
  Core::Array<Block> blocks;
  Core::Array<Range> ranges;
  Core::Array<u32> spare_blocks; // indices of dead Block records
  Core::Array<u32> spare_ranges; // indices of dead Range records
  u64 first_level_bits = 0;
  u8 second_level_bits[first_level_count] = {};
  u32 free_heads[first_level_count * second_level_count];
  u32 empty_block_count = 0;
};

// Where an allocation landed; `range` is its handle for `release`.
struct Placement
{
  u32 block = invalid_index;
  u32 range = invalid_index;
  u64 offset = 0;
  u64 size = 0;
};

struct Statistics
{
  u32 block_count = 0;
  u32 empty_block_count = 0;
  u32 allocation_count = 0;
  u32 free_range_count = 0;
  u64 block_bytes = 0; // sum of block sizes
  u64 used_bytes = 0;  // sum of allocation sizes
  u64 largest_free_range = 0;
};

// `granularity` 0 is taken as 1; a value that is not a power of two is rounded up to one.
void create(State& state, u64 block_size, u64 granularity);
// Forgets every block and allocation (the caller has freed the memory behind them).
void clear(State& state);

// Adds an empty block of `size` bytes and returns its index (indices of released blocks are
// reused). Call after the memory behind it exists.
u32 add_block(State& state, u64 size);
// Removes an empty block; false (and nothing changes) when it still holds allocations.
bool remove_block(State& state, u32 block);

// Places `size` bytes at a multiple of `alignment` (a power of two; 0 is taken as 1) in the
// best-fitting free range of any block. False when no block has room: add a block and try again.
bool allocate(State& state, u64 size, u64 alignment, Tiling tiling, Placement& placement);
// Returns an allocation's range to its block and merges it with free neighbours. Returns true
// when this emptied the block and another empty block already exists: the caller then releases
// the memory and calls remove_block(placement.block), so at most one empty block stays.
bool release(State& state, u32 range);

bool is_block_empty(const State& state, u32 block);
Statistics get_statistics(const State& state);
// Checks the ranges of every block (address chain, sizes, coalescing, free lists). For tests.
bool validate(const State& state);
} // namespace Lumbra::Renderer::GpuBlockAllocator

namespace Lumbra::Renderer
{
// What memory a buffer or image asks for (the integer on buffer and image records).
namespace MemoryKind
{
constexpr u32 device = 1; // device memory preferred, no host access, never mapped
constexpr u32 upload =
    2; // host memory preferred, mapped, sequential writes (coherent, not cached if possible)
constexpr u32 readback = 3; // host memory preferred, mapped, random access (cached if possible)
// Any other value: host memory preferred, mapped.
} // namespace MemoryKind

// The handle of one allocation; slot 0 is no allocation. The generation catches stale handles.
struct GpuAllocation
{
  u32 slot = 0;
  u32 generation = 0;
  constexpr bool valid() const { return slot != 0; }
  constexpr bool operator==(const GpuAllocation&) const = default;
};

// What create_buffer and create_image hand back.
struct GpuAllocationResult
{
  u32 memory_kind = 0;
  void* mapped = nullptr; // the resource's first byte in host memory; null for kind 1 and on failure
  GpuAllocation allocation;
};

// Where an allocation lives, for callers that bind or flush by hand.
struct GpuAllocationInfo
{
  VkDeviceMemory memory = VK_NULL_HANDLE;
  u64 offset = 0;
  u64 size = 0;
  void* mapped = nullptr; // null for kind 1 and for memory that is not host-visible
  u32 memory_type = 0;
  u32 memory_kind = 0;
  bool dedicated = false;
  bool host_coherent = false;
};

// Bytes per heap class: heaps flagged device-local, and all other (host) heaps.
struct GpuHeapStatistics
{
  u64 used_bytes = 0;   // bytes of live allocations (dedicated included)
  u64 unused_bytes = 0; // bytes of blocks not handed out
};

struct GpuMemoryStatistics
{
  u32 block_count = 0;
  u32 dedicated_count = 0;
  u32 allocation_count = 0;    // every live allocation, dedicated included
  u32 deferred_free_count = 0; // frees waiting for their frame
  u64 block_bytes = 0;
  u64 dedicated_bytes = 0;
  u64 used_bytes = 0; // live allocation bytes, dedicated included
  GpuHeapStatistics device_local;
  GpuHeapStatistics host;
};
} // namespace Lumbra::Renderer

// All calls on the main thread. Jobs may write through mapped pointers, never allocate or free.
namespace Lumbra::Renderer::GpuMemoryManager
{
// Logs "Initializing GPU Memory Manager..." and reads the device's memory types, heaps and
// limits. The render system calls it after creating the device. Calling it again without
// shutdown forgets (does not free) what the previous device had.
void init(VkPhysicalDevice physical_device, VkDevice device);
// Frees every block and dedicated allocation (deferred frees included) and forgets the device.
// Live allocations left at that point are reported by a warning. The manager can be init again.
void shutdown();
bool is_initialized();

// Creates the buffer, allocates memory of `memory_kind` and binds it. On failure logs an ERROR
// naming `debug_name`, destroys what it made, leaves `buffer` VK_NULL_HANDLE and `result` empty
// (memory_kind is still set) and returns false.
bool create_buffer(u32 memory_kind, const VkBufferCreateInfo& info, VkBuffer& buffer,
                   GpuAllocationResult& result, const char* debug_name = nullptr);
// The same for an image. Colour-attachment images always get dedicated memory; kinds 2, 3 and
// other host kinds expect linear tiling (the caller chooses it).
bool create_image(u32 memory_kind, const VkImageCreateInfo& info, VkImage& image, GpuAllocationResult& result,
                  const char* debug_name = nullptr);

// Memory for a resource the caller created itself (memory requirements already queried);
// `dedicated` asks for its own VkDeviceMemory. Does not bind.
bool allocate_memory(u32 memory_kind, const VkMemoryRequirements& requirements,
                     GpuBlockAllocator::Tiling tiling, bool dedicated, GpuAllocationResult& result,
                     const char* debug_name = nullptr);

// Frees an allocation's memory. The caller destroys (or queues for destruction) the buffer or
// image itself. `force` frees at once; otherwise the memory stays until the third frame start
// after this call, when no frame in flight can use it. Invalid or stale handles are ignored
// with a warning.
void free(GpuAllocation allocation, bool force);
// Called by the render system at each frame start: frees deferred entries older than two frame
// starts and ages the rest; `force` frees every deferred entry now (skipped frames, shutdown).
void on_frame_start(bool force = false);
// The same as on_frame_start(true).
void flush_deferred_frees();

GpuAllocationInfo get_allocation_info(GpuAllocation allocation); // empty for invalid handles
bool is_valid(GpuAllocation allocation);
// Makes host writes visible to the device / device writes visible to the host for memory that
// is not host-coherent (no-ops on coherent memory). `size` VK_WHOLE_SIZE: to the allocation's end.
void flush(GpuAllocation allocation, u64 offset = 0, u64 size = VK_WHOLE_SIZE);
void invalidate(GpuAllocation allocation, u64 offset = 0, u64 size = VK_WHOLE_SIZE);

constexpr u32 no_memory_type = 0xFFFFFFFFu;
// The memory type index chosen for a kind among `memory_type_bits`; no_memory_type when none.
// Exposed so callers and tests can see the choice without allocating.
u32 find_memory_type(u32 memory_kind, u32 memory_type_bits);
// The same choice over any device's memory layout (no device or init needed).
u32 find_memory_type(const VkPhysicalDeviceMemoryProperties& properties, u32 memory_kind,
                     u32 memory_type_bits);
// Size of new blocks of a memory type (64 MiB; an eighth of the heap for heaps up to 1 GiB).
u64 get_block_size(u32 memory_type);

GpuMemoryStatistics get_statistics();
// Logs a summary at INFO: blocks, dedicated allocations, bytes used and unused per heap class.
void log_statistics();
} // namespace Lumbra::Renderer::GpuMemoryManager
