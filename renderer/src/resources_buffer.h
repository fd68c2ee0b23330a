// The buffer manager: buffer records (resource type "Buffer") with their VkBuffer and memory,
// batched creation with staged initial data, uploads, the "Global Storage Buffers" slots of
// storage buffers and their deferred descriptor writes, queued buffer-to-buffer copies, and the
// marks that tell writers whether a frame in flight may still read a buffer. Main thread only.
#pragma once
#include "core/name.h"
#include "core/ref.h"
#include "core/types.h"
#include "renderer/src/gpu_memory.h"
#include "renderer/src/named_ref.h"

#include <vulkan/vulkan.h>

namespace Lumbra::Renderer
{
enum class BufferType : u8
{
  Vertex = 0,
  Index16 = 1, // bound with 16-bit indices
  Index32 = 2, // bound with 32-bit indices
  Uniform = 3,
  Storage = 4, // also takes a slot in "Global Storage Buffers"
};

// What a new record starts with.
struct BufferDescription
{
  Core::Name name;
  BufferType type = BufferType::Vertex;
  u32 memory_kind = 1;                // see MemoryKind in gpu_memory.h
  u32 size = 0;                       // bytes
  const void* initial_data = nullptr; // not owned; must stay alive until the GPU objects are created
};
} // namespace Lumbra::Renderer

namespace Lumbra::Renderer::ResourcesBuffer
{
namespace Flags
{
constexpr u8 used_by_frame = 0x01; // a frame in flight may read the buffer
}

// Logs "Initializing Buffer Manager...", registers the resource type "Buffer", creates the
// "Global Storage Buffers" layout, pool and sets, and fills the index stack. Needs the device.
void init();
bool is_initialized();

// Allocates a record (fresh uuid) with the description's values. Creates no GPU objects.
Core::Ref create_buffer(const BufferDescription& description);
// A persistently mapped host-visible buffer (memory kind upload) of `size` bytes with its GPU
// objects, as passes and managers keep what they write every frame: returns the mapped bytes and
// sets `buffer`, or returns nullptr with the buffer destroyed and `buffer` invalid when it could
// not be mapped (the caller warns with what it goes without).
u8* create_mapped_buffer(Core::Name name, BufferType type, u32 size, Core::Ref& buffer);
// Destroys the GPU objects (deferred) and the record.
void destroy_buffer(Core::Ref buffer);

// Creates buffer and memory for every record of the list; initial data goes through staging
// buffers copied in one immediate submission for the whole list. Records that already have a
// buffer are skipped. Storage buffers take a bindless index and are published to both frames'
// sets at their next frame starts.
void create_resources(const Core::Ref* buffers, u32 count);
// Hands buffer and memory to deferred destruction and returns the bindless index. The records stay.
void destroy_resources(const Core::Ref* buffers, u32 count);

// Copies `size` bytes into the buffer at `offset` through a staging buffer and an immediate
// submission, waiting for it. False (warned) when the range does not fit the buffer.
bool upload(Core::Ref buffer, const void* data, u32 size, u32 offset = 0);
// Marks the buffer as read by the frame being recorded; cleared when that frame has finished.
void mark_used(Core::Ref buffer);
// Copies the whole source (as much as fits) into the destination at the next frame start.
void queue_copy(Core::Ref destination, Core::Ref source);

// The first live record with that name, or the invalid handle.
Core::Ref find(Core::Name name);
// The cached handle when it is still live and still carries the name; otherwise looks the name
// up again and caches the result.
Core::Ref resolve(NamedRef& reference);
bool is_live(Core::Ref buffer);

// Accessors (null, 0 or Bindless::no_index for dead handles).
VkBuffer get_buffer(Core::Ref buffer);
void* get_mapped(Core::Ref buffer);
u32 get_size(Core::Ref buffer);
u32 get_bindless_index(Core::Ref buffer);
GpuAllocation get_allocation(Core::Ref buffer);
BufferType get_type(Core::Ref buffer);
u32 get_memory_kind(Core::Ref buffer);
Core::Name get_name(Core::Ref buffer);
u8 get_flags(Core::Ref buffer);
u64 get_uuid(Core::Ref buffer);
u32 active_count();
u32 free_bindless_index_count();

// Frame protocol (called by the render system).
void record_queued_copies(VkCommandBuffer command_buffer);
void write_pending_descriptors(u32 frame);
void clear_frame_use_marks(u32 frame);
} // namespace Lumbra::Renderer::ResourcesBuffer
