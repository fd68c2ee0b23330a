// Picking: owner tables and read-back buffers per frame in flight, the one-texel copy out of
// "GBufferId" and the result read once the frame slot comes round again.
#include "renderer/src/picking.h"

#include "core/log.h"
#include "core/memory.h"
#include "renderer/src/gpu_memory.h"
#include "renderer/src/helper.h"
#include "renderer/src/named_ref.h"
#include "renderer/src/render_system.h"
#include "renderer/src/renderer.h"
#include "renderer/src/resources_buffer.h"
#include "renderer/src/resources_image.h"

#include <algorithm>
#include <cstring>

namespace Lumbra::Renderer::Picking
{
namespace
{
using Core::Name;
using Core::Ref;
constexpr u32 frames = RenderSystem::frames_in_flight;

struct State
{
  bool initialized = false;
  bool hooked = false; // the frame hooks stay registered across shutdown and init
  // One of each per frame in flight: a frame's table must stay as it was until the id that
  // frame wrote has been read back, while the next frame already fills its own.
  Core::Array<Ref> owners[frames];
  Core::HashMap<u32, u32> owner_index[frames]; // Ref value -> id
  Ref buffers[frames];                         // "PerPixelPickingBuffer"
  bool pending[frames] = {};
  bool requested = false;
  glm::vec2 position{0.0f};
  Ref picked;
  NamedRef id_image{Name("GBufferId"), {}};
} state;

// The slot's fence has passed when its frame starts again: its copy is complete.
void on_frame_start(VkCommandBuffer, u32 frame)
{
  frame %= frames;
  if (state.pending[frame])
  {
    const GpuAllocation allocation = ResourcesBuffer::get_allocation(state.buffers[frame]);
    GpuMemoryManager::invalidate(allocation);
    u32 id = no_id;
    if (const void* mapped = ResourcesBuffer::get_mapped(state.buffers[frame]))
      std::memcpy(&id, mapped, sizeof(id));
    state.picked = resolve_id(id, state.owners[frame].data(), u32(state.owners[frame].size()));
    state.pending[frame] = false;
  }
  state.owners[frame].clear();
  state.owner_index[frame].clear();
}
} // namespace

void init()
{
  if (state.initialized || !RenderSystem::is_initialized())
    return;
  for (u32 f = 0; f < frames; ++f)
  {
    BufferDescription description;
    description.name = Name("PerPixelPickingBuffer");
    description.type = BufferType::Storage;
    description.memory_kind = MemoryKind::readback;
    description.size = sizeof(u32);
    state.buffers[f] = ResourcesBuffer::create_buffer(description);
    ResourcesBuffer::create_resources(&state.buffers[f], 1);
    state.pending[f] = false;
  }
  if (!state.hooked)
  {
    RenderSystem::add_frame_start_callback(&on_frame_start);
    add_after_steps_callback(&record_pick);
    state.hooked = true;
  }
  state.initialized = true;
}

void shutdown()
{
  if (!state.initialized)
    return;
  for (u32 f = 0; f < frames; ++f)
  {
    ResourcesBuffer::destroy_buffer(state.buffers[f]);
    state.buffers[f] = Core::invalid_ref;
    state.pending[f] = false;
    state.owners[f].clear();
    state.owner_index[f].clear();
  }
  state.requested = false;
  state.picked = Core::invalid_ref;
  state.initialized = false;
}

bool is_initialized()
{
  return state.initialized;
}

u32 owner_id(Ref owner)
{
  const u32 frame = RenderSystem::get_frame_index() % frames;
  auto [entry, added] = state.owner_index[frame].try_emplace(owner.value, u32(state.owners[frame].size()));
  if (added)
    state.owners[frame].push_back(owner);
  return entry->second;
}

void request_pick(const glm::vec2& normalized_position)
{
  state.requested = true;
  state.position = normalized_position;
}

void clear_pick_request()
{
  state.requested = false;
}

Ref get_picked()
{
  return state.picked;
}

void record_pick(VkCommandBuffer command_buffer)
{
  if (!state.initialized || !state.requested || !command_buffer)
    return;
  const Ref image = ResourcesImage::resolve(state.id_image);
  const VkImage handle = ResourcesImage::get_image(image);
  if (!handle || ResourcesImage::get_format(image) != VK_FORMAT_R32_UINT)
    return;
  const u32 frame = RenderSystem::get_frame_index() % frames;
  const VkBuffer buffer = ResourcesBuffer::get_buffer(state.buffers[frame]);
  if (!buffer)
    return;
  const glm::uvec3 extent = ResourcesImage::get_extent(image);
  const glm::uvec2 texel = pick_texel(state.position, {extent.x, extent.y});

  Helper::image_barrier(command_buffer, handle, VK_IMAGE_ASPECT_COLOR_BIT,
                        VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                        VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                        VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
  VkBufferImageCopy region{};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageOffset = {i32(texel.x), i32(texel.y), 0};
  region.imageExtent = {1, 1, 1};
  vkCmdCopyImageToBuffer(command_buffer, handle, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
  Helper::image_barrier(command_buffer, handle, VK_IMAGE_ASPECT_COLOR_BIT,
                        VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                        VK_ACCESS_TRANSFER_READ_BIT,
                        VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                        VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
  // The host reads the value after the frame's fence.
  Helper::transfer_to_host_barrier(command_buffer, buffer);
  ResourcesBuffer::mark_used(state.buffers[frame]);
  state.pending[frame] = true;
}

glm::uvec2 pick_texel(const glm::vec2& normalized_position, glm::uvec2 size)
{
  // NaN (a cursor over a zero-sized window) counts as the first texel.
  glm::vec2 clamped = glm::clamp(normalized_position, 0.0f, 1.0f);
  for (u32 axis = 0; axis < 2; ++axis)
    if (!(clamped[axis] >= 0.0f))
      clamped[axis] = 0.0f;
  const glm::uvec2 last = glm::max(size, glm::uvec2(1)) - 1u;
  return glm::min(glm::uvec2(clamped * glm::vec2(size)), last);
}

Ref resolve_id(u32 id, const Ref* table, u32 table_size)
{
  if (id == no_id || id >= table_size || !table)
    return Core::invalid_ref;
  return table[id];
}
} // namespace Lumbra::Renderer::Picking
