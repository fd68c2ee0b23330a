// Buffer records, their GPU objects, uploads, storage-buffer slots and frame use marks.
#include "renderer/src/resources_buffer.h"

#include "core/component_storage.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/resource_registry.h"
#include "renderer/src/bindless.h"
#include "renderer/src/gpu_memory.h"
#include "renderer/src/helper.h"
#include "renderer/src/render_system.h"

#include <algorithm>
#include <cstring>

namespace Lumbra::Renderer::ResourcesBuffer
{
namespace
{
using Core::Array;
using Core::Name;
using Core::Ref;

// A buffer-to-buffer copy waiting for `record_queued_copies`; both records are checked live when
// queued, but their VkBuffers are looked up only when the copy is recorded.
struct Copy
{
  Ref destination;
  Ref source;
};

// The module's single record store. The `*_field` members hold the column indices that `init` gets
// from `add_field`, so no field may be read before `init`; `live` checks `initialized` for that
// reason.
struct State
{
  bool initialized = false;
  Core::ComponentStorage storage;
  u32 name_field = 0;
  u32 flags_field = 0;
  u32 frame_marks_field = 0; // bit f: in frame f's use list
  u32 type_field = 0;
  // Passed unchanged to `GpuMemoryManager::create_buffer` in `create_resources`.
  u32 memory_kind_field = 0;
  u32 size_field = 0;
  // The caller's pointer itself is stored, not the bytes, so the data must still exist when
  // `create_resources` first builds this buffer and copies it through a staging buffer.
  u32 initial_data_field = 0;
  u32 buffer_field = 0;
  u32 allocation_field = 0;
  // Non-null only when the memory manager returned a mapping for the buffer's memory;
  // `create_mapped_buffer` relies on it.
  u32 mapped_field = 0;
  u32 bindless_field = 0;

  // Free slots of the bindless storage-buffer array, filled with `max_resources` entries in
  // `init`. A slot is popped when a storage buffer is created and pushed back in
  // `destroy_resources`.
  Bindless::IndexStack indices;
  // One list per frame in flight, because each frame has its own descriptor set; a buffer is
  // queued in all of them, and each list is drained by that frame's `write_pending_descriptors`.
  Array<Ref> pending_writes[RenderSystem::frames_in_flight];
  // Buffers marked in frame f; the bit in `frame_marks_field` keeps each buffer to one entry per
  // list.
  Array<Ref> frame_uses[RenderSystem::frames_in_flight];
  Array<Copy> queued_copies;
} state;

// Typed access without a liveness check; every caller checks `live` first.
template <typename T> T& field(u32 index, Ref buffer)
{
  return Core::field_at<T>(state.storage, index, buffer);
}

bool live(Ref buffer)
{
  return state.initialized && Core::is_live(state.storage, buffer);
}

u32 count_active()
{
  return Core::active_count(state.storage);
}
u8 flags_of(Ref buffer)
{
  return live(buffer) ? field<u8>(state.flags_field, buffer) : 0;
}

// Every type gets transfer source and destination, so any buffer can take an upload or be either
// end of a queued copy. Types not named here fall back to vertex usage.
VkBufferUsageFlags usage_of(BufferType type)
{
  VkBufferUsageFlags usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  switch (type)
  {
  case BufferType::Index16:
  case BufferType::Index32:
    return usage | VK_BUFFER_USAGE_INDEX_BUFFER_BIT;
  case BufferType::Uniform:
    return usage | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
  case BufferType::Storage:
    return usage | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  default:
    return usage | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
  }
}

struct Staging
{
  VkBuffer buffer = VK_NULL_HANDLE;
  GpuAllocation allocation;
};

// A kind-2 buffer holding `size` bytes of `data`, ready to be copied from.
bool create_staging(const void* data, u32 size, const char* name, Staging& staging)
{
  VkBufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  info.size = size;
  info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  GpuAllocationResult result;
  // The data is copied in with `memcpy`, so a buffer without a mapping is as useless as a failed
  // one; it is destroyed, and its allocation freed, before returning false.
  if (!GpuMemoryManager::create_buffer(MemoryKind::upload, info, staging.buffer, result, name) ||
      !result.mapped)
  {
    if (staging.buffer)
    {
      vkDestroyBuffer(RenderSystem::get_device(), staging.buffer, nullptr);
      GpuMemoryManager::free(result.allocation, true);
    }
    // Reset so the caller holds no stale handle after a failure.
    staging = Staging{};
    return false;
  }
  staging.allocation = result.allocation;
  std::memcpy(result.mapped, data, size);
  // Flushed after the bytes are written and before any command copies from the buffer.
  GpuMemoryManager::flush(staging.allocation);
  return true;
}

// Accepts a partly filled staging and resets it to empty, so a second call does nothing.
void destroy_staging(Staging& staging)
{
  if (staging.buffer)
    vkDestroyBuffer(RenderSystem::get_device(), staging.buffer, nullptr);
  if (staging.allocation.valid())
    GpuMemoryManager::free(staging.allocation, true);
  staging = Staging{};
}

// Makes transfer writes visible to every later reader of buffers.
void transfer_to_readers_barrier(VkCommandBuffer command_buffer)
{
  VkMemoryBarrier barrier{};
  barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
  barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  // Readers include shader writes and transfer writes, so later writes to the same buffer are
  // ordered after the copy as well as later reads.
  barrier.dstAccessMask = VK_ACCESS_VERTEX_ATTRIBUTE_READ_BIT | VK_ACCESS_INDEX_READ_BIT |
                          VK_ACCESS_UNIFORM_READ_BIT | VK_ACCESS_SHADER_READ_BIT |
                          VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_READ_BIT |
                          VK_ACCESS_TRANSFER_WRITE_BIT;
  // From the transfer stage to vertex input, vertex, fragment and compute shaders and later
  // transfers; without it a draw or dispatch could read the buffer before the copy has finished.
  vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_TRANSFER_BIT,
                       VK_PIPELINE_STAGE_VERTEX_INPUT_BIT | VK_PIPELINE_STAGE_VERTEX_SHADER_BIT |
                           VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT |
                           VK_PIPELINE_STAGE_TRANSFER_BIT,
                       0, 1, &barrier, 0, nullptr, 0, nullptr);
}

// The same buffer is queued in every frame's list, so its slot gets written into every frame's
// descriptor set.
void queue_descriptor_write(Ref buffer)
{
  for (Array<Ref>& pending : state.pending_writes)
    pending.push_back(buffer);
}
} // namespace

void init()
{
  // Repeated calls do nothing, so the fields and the bindless set are only created once.
  if (state.initialized)
    return;
  LB_INFO("Initializing Buffer Manager...");
  const u8 id = Core::register_resource_storage(LB_NAME("Buffer"), state.storage, &state.flags_field);

  using Core::FieldFlags::not_serialized;
  Core::ComponentStorage& storage = state.storage;
  Core::init_storage(storage, LB_NAME("Buffer"), id, false);
  state.name_field = Core::add_field(storage, "Name", "name", Name(), not_serialized);
  state.flags_field = Core::add_field(storage, "undefined", nullptr, u8(0), not_serialized);
  state.frame_marks_field = Core::add_field(storage, "undefined", nullptr, u8(0), not_serialized);
  state.type_field = Core::add_field(storage, "undefined", nullptr, BufferType::Vertex, not_serialized);
  state.memory_kind_field = Core::add_field(storage, "undefined", nullptr, u32(1), not_serialized);
  state.size_field = Core::add_field(storage, "undefined", nullptr, u32(0), not_serialized);
  state.initial_data_field =
      Core::add_field(storage, "undefined", nullptr, static_cast<const void*>(nullptr), not_serialized);
  state.buffer_field =
      Core::add_field(storage, "undefined", nullptr, VkBuffer(VK_NULL_HANDLE), not_serialized);
  state.allocation_field = Core::add_field(storage, "undefined", nullptr, GpuAllocation{}, not_serialized);
  state.mapped_field =
      Core::add_field(storage, "undefined", nullptr, static_cast<void*>(nullptr), not_serialized);
  state.bindless_field = Core::add_field(storage, "undefined", nullptr, Bindless::no_index, not_serialized);

  // The storage-buffer set has `max_resources` slots for each frame in flight, matching the index
  // stack filled next.
  Bindless::create_set(Bindless::SetKind::StorageBuffers, Bindless::max_resources,
                       RenderSystem::frames_in_flight);
  Bindless::fill_index_stack(state.indices, Bindless::max_resources);
  state.initialized = true;
}

bool is_initialized()
{
  return state.initialized;
}

// Only fills a record; no GPU object exists until `create_resources` is called for it. Returns
// `invalid_ref` before `init` or when the storage has no record left.
Ref create_buffer(const BufferDescription& description)
{
  if (!state.initialized)
    return Core::invalid_ref;
  const Ref buffer = Core::create_object(state.storage, Core::invalid_ref);
  if (!buffer.valid())
  {
    LB_ERROR("No buffer record left for '%s'!", description.name.text());
    return buffer;
  }
  field<Name>(state.name_field, buffer) = description.name;
  field<BufferType>(state.type_field, buffer) = description.type;
  field<u32>(state.memory_kind_field, buffer) = description.memory_kind;
  field<u32>(state.size_field, buffer) = description.size;
  field<const void*>(state.initial_data_field, buffer) = description.initial_data;
  return buffer;
}

// GPU objects are released before the record is freed, so its handles and slot can still be read
// while they are released.
void destroy_buffer(Ref buffer)
{
  if (!live(buffer))
    return;
  destroy_resources(&buffer, 1);
  Core::destroy_object(state.storage, buffer);
}

// Records whose VkBuffer already exists, and dead records, are skipped, so calling this again only
// builds what is missing. All initial-data copies of one call share a single immediate submission,
// begun on the first copy and ended with one barrier.
void create_resources(const Ref* buffers, u32 count)
{
  if (!state.initialized)
    return;
  Array<Staging> stagings;
  VkCommandBuffer command_buffer = VK_NULL_HANDLE;
  for (u32 i = 0; i < count; ++i)
  {
    const Ref ref = buffers[i];
    if (!live(ref) || field<VkBuffer>(state.buffer_field, ref) != VK_NULL_HANDLE)
      continue;
    const char* name = field<Name>(state.name_field, ref).text();
    // The flags are cleared each time the GPU objects are made again.
    field<u8>(state.flags_field, ref) = 0;
    const u32 size = field<u32>(state.size_field, ref);
    // The record stays without a VkBuffer, so a later call tries it again.
    if (size == 0)
    {
      LB_WARNING("Buffer '%s' has a size of 0 bytes and is not created!", name);
      continue;
    }
    const BufferType type = field<BufferType>(state.type_field, ref);
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = usage_of(type);
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkBuffer buffer = VK_NULL_HANDLE;
    GpuAllocationResult result;
    // On failure the record keeps a null VkBuffer and no slot.
    if (!GpuMemoryManager::create_buffer(field<u32>(state.memory_kind_field, ref), info, buffer, result,
                                         name))
      continue; // the memory manager reported it with the buffer's name
    Helper::set_debug_name(VK_OBJECT_TYPE_BUFFER, buffer, name);
    field<VkBuffer>(state.buffer_field, ref) = buffer;
    field<GpuAllocation>(state.allocation_field, ref) = result.allocation;
    field<void*>(state.mapped_field, ref) = result.mapped;

    if (const void* data = field<const void*>(state.initial_data_field, ref))
    {
      Staging staging;
      // If the staging buffer cannot be made, the buffer is kept without its initial contents.
      if (create_staging(data, size, name, staging))
      {
        if (!command_buffer)
          command_buffer = RenderSystem::begin_immediate_submission();
        const VkBufferCopy region{0, 0, size};
        vkCmdCopyBuffer(command_buffer, staging.buffer, buffer, 1, &region);
        // Kept until the submission has ended, since the recorded copy reads from it.
        stagings.push_back(staging);
      }
    }

    if (type == BufferType::Storage)
    {
      // Only storage buffers take a bindless slot. When the stack is empty the field stays
      // `no_index` and no descriptor write is queued.
      const u32 index = Bindless::pop_index(state.indices);
      if (index == Bindless::no_index)
        LB_ERROR("The bindless storage buffer array is full: buffer '%s' gets no index!", name);
      field<u32>(state.bindless_field, ref) = index;
      if (index != Bindless::no_index)
        queue_descriptor_write(ref);
    }
  }
  if (command_buffer)
  {
    transfer_to_readers_barrier(command_buffer);
    RenderSystem::end_immediate_submission();
  }
  for (Staging& staging : stagings)
    destroy_staging(staging);
}

// Creates a buffer in upload memory with no initial data and returns its mapping. When creation or
// mapping fails, the record is destroyed, `buffer` becomes `invalid_ref` and null is returned.
u8* create_mapped_buffer(Core::Name name, BufferType type, u32 size, Ref& buffer)
{
  BufferDescription description;
  description.name = name;
  description.type = type;
  description.memory_kind = MemoryKind::upload;
  description.size = size;
  buffer = create_buffer(description);
  create_resources(&buffer, 1);
  u8* mapped = static_cast<u8*>(get_mapped(buffer));
  if (!mapped)
  {
    destroy_buffer(buffer);
    buffer = Core::invalid_ref;
  }
  return mapped;
}

// Releases the GPU side but keeps the record, so `create_resources` can build it again. The
// VkBuffer goes to the deferred destroy queue rather than being destroyed here. Queued descriptor
// writes for the buffer are later skipped because its handle is null.
void destroy_resources(const Ref* buffers, u32 count)
{
  if (!state.initialized)
    return;
  for (u32 i = 0; i < count; ++i)
  {
    const Ref ref = buffers[i];
    if (!live(ref))
      continue;
    VkBuffer& buffer = field<VkBuffer>(state.buffer_field, ref);
    if (buffer != VK_NULL_HANDLE)
      RenderSystem::enqueue_deferred_destroy(LB_NAME("VkBuffer"), buffer);
    buffer = VK_NULL_HANDLE;
    GpuAllocation& allocation = field<GpuAllocation>(state.allocation_field, ref);
    if (allocation.valid())
      GpuMemoryManager::free(allocation, false);
    allocation = GpuAllocation{};
    field<void*>(state.mapped_field, ref) = nullptr;
    u32& index = field<u32>(state.bindless_field, ref);
    // The slot goes back to the stack and may be handed to the next storage buffer created.
    if (index != Bindless::no_index)
      Bindless::push_index(state.indices, index);
    index = Bindless::no_index;
  }
}

// A synchronous upload with its own staging buffer and immediate submission on every call.
bool upload(Ref ref, const void* data, u32 size, u32 offset)
{
  if (!live(ref) || !data || size == 0)
    return false;
  const VkBuffer buffer = field<VkBuffer>(state.buffer_field, ref);
  const u32 buffer_size = field<u32>(state.size_field, ref);
  const char* name = field<Name>(state.name_field, ref).text();
  // Tested as `offset > size` and then `size > buffer_size - offset`, so no sum can wrap. Example:
  // for a 256-byte buffer, offset 200 and size 100 give 100 > 56, and the upload is refused.
  if (!buffer || offset > buffer_size || size > buffer_size - offset)
  {
    LB_WARNING("Upload of %u bytes at offset %u does not fit buffer '%s' (%u bytes)!", size, offset, name,
               buffer_size);
    return false;
  }
  Staging staging;
  if (!create_staging(data, size, name, staging))
    return false;
  const VkCommandBuffer command_buffer = RenderSystem::begin_immediate_submission();
  // Copies from the start of the staging buffer to `offset` in the target.
  const VkBufferCopy region{0, offset, size};
  vkCmdCopyBuffer(command_buffer, staging.buffer, buffer, 1, &region);
  transfer_to_readers_barrier(command_buffer);
  RenderSystem::end_immediate_submission();
  destroy_staging(staging);
  return true;
}

// The `used_by_frame` flag is set on every call. The buffer is added to the current frame's list
// only when its bit for that frame is not yet set, so the u8 marks allow at most eight frames in
// flight.
void mark_used(Ref ref)
{
  if (!live(ref))
    return;
  const u32 frame = RenderSystem::get_frame_index();
  u8& marks = field<u8>(state.frame_marks_field, ref);
  field<u8>(state.flags_field, ref) |= Flags::used_by_frame;
  if (marks & (1u << frame))
    return;
  marks |= static_cast<u8>(1u << frame);
  state.frame_uses[frame].push_back(ref);
}

// Recorded later by `record_queued_copies`; whether the buffers have GPU objects is not checked
// until then.
void queue_copy(Ref destination, Ref source)
{
  if (live(destination) && live(source))
    state.queued_copies.push_back({destination, source});
}

Ref find(Name name)
{
  if (!state.initialized || !name.valid())
    return Core::invalid_ref;
  return Core::find_by_name(state.storage, state.name_field, name);
}

// The cached ref is reused only while it is live, not dense and still carries the same name.
// Otherwise it is looked up by name, and the cache is overwritten, with `invalid_ref` when nothing
// matches.
Ref resolve(NamedRef& reference)
{
  if (live(reference.ref) && !reference.ref.is_dense() &&
      field<Name>(state.name_field, reference.ref) == reference.name)
    return reference.ref;
  reference.ref = find(reference.name);
  return reference.ref;
}

bool is_live(Ref buffer)
{
  return live(buffer);
}

// Like the getters below, returns a neutral value for a dead ref: a null handle, 0, `no_index`,
// `Vertex` or an empty name.
VkBuffer get_buffer(Ref buffer)
{
  return live(buffer) ? field<VkBuffer>(state.buffer_field, buffer) : VK_NULL_HANDLE;
}
void* get_mapped(Ref buffer)
{
  return live(buffer) ? field<void*>(state.mapped_field, buffer) : nullptr;
}
u32 get_size(Ref buffer)
{
  return live(buffer) ? field<u32>(state.size_field, buffer) : 0;
}
u32 get_bindless_index(Ref buffer)
{
  return live(buffer) ? field<u32>(state.bindless_field, buffer) : Bindless::no_index;
}
GpuAllocation get_allocation(Ref buffer)
{
  return live(buffer) ? field<GpuAllocation>(state.allocation_field, buffer) : GpuAllocation{};
}
BufferType get_type(Ref buffer)
{
  return live(buffer) ? field<BufferType>(state.type_field, buffer) : BufferType::Vertex;
}
u32 get_memory_kind(Ref buffer)
{
  return live(buffer) ? field<u32>(state.memory_kind_field, buffer) : 0;
}
Name get_name(Ref buffer)
{
  return live(buffer) ? field<Name>(state.name_field, buffer) : Name();
}
u8 get_flags(Ref buffer)
{
  return flags_of(buffer);
}
u64 get_uuid(Ref buffer)
{
  return live(buffer) ? field<u64>(Core::uuid_field, buffer) : 0;
}
u32 active_count()
{
  return state.initialized ? count_active() : 0;
}
u32 free_bindless_index_count()
{
  return Bindless::free_index_count(state.indices);
}

// Copies run in queue order, each from offset 0, with the smaller of the two sizes: a 1024-byte
// source into a 512-byte destination copies 512 bytes. Pairs where either side has no VkBuffer are
// dropped. The queue is always emptied, and one barrier follows when anything was recorded.
void record_queued_copies(VkCommandBuffer command_buffer)
{
  bool recorded = false;
  for (const Copy& copy : state.queued_copies)
  {
    const VkBuffer destination = get_buffer(copy.destination);
    const VkBuffer source = get_buffer(copy.source);
    if (!destination || !source)
      continue;
    const VkBufferCopy region{0, 0, std::min(get_size(copy.source), get_size(copy.destination))};
    vkCmdCopyBuffer(command_buffer, source, destination, 1, &region);
    recorded = true;
  }
  state.queued_copies.clear();
  if (recorded)
    transfer_to_readers_barrier(command_buffer);
}

void write_pending_descriptors(u32 frame)
{
  Array<Ref>& pending = state.pending_writes[frame];
  const VkDescriptorSet set = Bindless::get_set(Bindless::SetKind::StorageBuffers, frame);
  // Without a set for this frame, the pending writes are discarded rather than kept.
  if (pending.empty() || !set)
  {
    pending.clear();
    return;
  }
  Array<VkDescriptorBufferInfo> infos;
  Array<VkWriteDescriptorSet> writes;
  // Reserved up front because `pBufferInfo` points into `infos`; growing it later in the loop
  // would leave the earlier writes pointing at freed memory.
  infos.reserve(pending.size());
  writes.reserve(pending.size());
  for (Ref ref : pending)
  {
    // A buffer destroyed (or recreated with another slot) since it was queued is skipped or
    // written with what it has now.
    const VkBuffer buffer = get_buffer(ref);
    const u32 index = get_bindless_index(ref);
    if (!buffer || index == Bindless::no_index)
      continue;
    infos.push_back({buffer, 0, VK_WHOLE_SIZE});
    VkWriteDescriptorSet write{};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = set;
    write.dstBinding = 0;
    // The array element is the buffer's bindless slot in binding 0 of the set.
    write.dstArrayElement = index;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    write.pBufferInfo = &infos.back();
    writes.push_back(write);
  }
  if (!writes.empty())
    vkUpdateDescriptorSets(RenderSystem::get_device(), static_cast<u32>(writes.size()), writes.data(), 0,
                           nullptr);
  pending.clear();
}

// Clears this frame's bit on each buffer it marked. `used_by_frame` is dropped only when no other
// frame still has a mark: with marks 0b011, clearing frame 0 leaves 0b010 and the flag stays;
// clearing frame 1 then leaves 0 and the flag is cleared.
void clear_frame_use_marks(u32 frame)
{
  const u8 bit = static_cast<u8>(1u << frame);
  for (Ref ref : state.frame_uses[frame])
  {
    if (!live(ref))
      continue;
    u8& marks = field<u8>(state.frame_marks_field, ref);
    marks &= static_cast<u8>(~bit);
    if (marks == 0)
      field<u8>(state.flags_field, ref) &= static_cast<u8>(~Flags::used_by_frame);
  }
  state.frame_uses[frame].clear();
}
} // namespace Lumbra::Renderer::ResourcesBuffer
