// The frame's light records: the buffer, the per-frame regions and the bounded append.
#include "renderer/src/light_buffer.h"

#include "core/log.h"
#include "renderer/src/gpu_memory.h"
#include "renderer/src/render_system.h"
#include "renderer/src/resources_buffer.h"

#include <cstring>

namespace Lumbra::Renderer::LightBuffer
{
namespace
{
constexpr u32 frames = RenderSystem::frames_in_flight;

struct State
{
  bool initialized = false;
  bool hooked = false; // the frame hook stays registered across shutdown and init
  Core::Ref buffer;
  u8* mapped = nullptr;
  u32 frame = 0; // the region being written
  u32 count = 0;
  // One warning per run of frames that drop lights: set by the first dropped record, cleared by a
  // frame that dropped none.
  bool overflow_reported = false;
  bool dropped = false; // in the frame being recorded
} state;

void start_region(u32 frame)
{
  state.frame = frame % frames;
  state.count = 0;
}

// The region a frame's records go into was last read by the frame in flight before it, which has
// finished by the time that frame starts again.
void on_frame_start(VkCommandBuffer, u32 frame)
{
  if (!state.initialized)
    return;
  if (!state.dropped)
    state.overflow_reported = false;
  state.dropped = false;
  start_region(frame);
}
} // namespace

void init()
{
  if (state.initialized || !RenderSystem::is_initialized())
    return;
  state.mapped = ResourcesBuffer::create_mapped_buffer(Core::Name("LightBuffer"), BufferType::Storage,
                                                       frames * region_size, state.buffer);
  if (!state.mapped)
  {
    LB_WARNING("The light buffer could not be created; lights are not drawn.");
    return;
  }
  if (!state.hooked)
  {
    RenderSystem::add_frame_start_callback(&on_frame_start);
    state.hooked = true;
  }
  start_region(RenderSystem::get_frame_index());
  state.overflow_reported = false;
  state.dropped = false;
  state.initialized = true;
}

void shutdown()
{
  if (!state.initialized)
    return;
  ResourcesBuffer::destroy_buffer(state.buffer);
  const bool hooked = state.hooked;
  state = State{};
  state.hooked = hooked;
}

bool is_initialized()
{
  return state.initialized;
}

Core::Ref get_buffer()
{
  return state.buffer;
}

void begin_frame_records()
{
  if (state.initialized)
    start_region(RenderSystem::get_frame_index());
}

bool append_record(const LightRecord& record)
{
  if (!state.initialized)
    return false;
  if (state.count == max_records)
  {
    if (!state.overflow_reported)
      LB_WARNING("More than %u lights in one frame; the others are not drawn.", max_records);
    state.overflow_reported = true;
    state.dropped = true;
    return false;
  }
  // Whole records in order: the memory is write-combined, so no byte is skipped or read back.
  std::memcpy(state.mapped + size_t(state.frame) * region_size + size_t(state.count) * sizeof(LightRecord),
              &record, sizeof(LightRecord));
  ++state.count;
  return true;
}

void flush_records()
{
  if (state.initialized && state.count > 0)
    GpuMemoryManager::flush(ResourcesBuffer::get_allocation(state.buffer), u64(state.frame) * region_size,
                            u64(state.count) * sizeof(LightRecord));
}

u32 get_record_count()
{
  return state.initialized ? state.count : 0;
}

u32 get_first_record()
{
  return state.initialized ? state.frame * max_records : 0;
}

const LightRecord* get_records()
{
  return state.initialized
             ? reinterpret_cast<const LightRecord*>(state.mapped + size_t(state.frame) * region_size)
             : nullptr;
}
} // namespace Lumbra::Renderer::LightBuffer
