// The particles' instance buffer, its per-frame blocks and counts, and their draw.
#include "renderer/src/particle_instances.h"

#include "core/log.h"
#include "renderer/src/camera_view.h"
#include "renderer/src/draw_calls.h"
#include "renderer/src/gpu_memory.h"
#include "renderer/src/materials.h"
#include "renderer/src/render_system.h"
#include "renderer/src/resources_buffer.h"

#include <algorithm>
#include <cstring>

namespace Lumbra::Renderer::ParticleInstances
{
namespace
{
// Each frame index has its own block of max_instances records in the one buffer. Frame f's block
// starts at byte f * block_size.
constexpr u32 frames = RenderSystem::frames_in_flight;
constexpr u32 block_size = max_instances * sizeof(InstanceRecord);
// 6 faces × 2 triangles × 3 vertices.
constexpr u32 cube_vertex_count = 36;

// What the cube program's "PerInstanceVertex" block holds (std140).
struct VertexData
{
  glm::mat4 view_projection;
  // records[1] is a record index, not a byte offset: frame * max_instances.
  u32 records[4]; // bindless index of the buffer, first record of the frame's block, 0, 0
};

struct State
{
  bool initialized = false;
  Core::Ref buffer;
  u8* mapped = nullptr;
  // One count per frame block, set by set_instance_count and read by add_to_view for the same
  // frame index.
  u32 counts[frames] = {};
  Core::Ref draw; // created once the material pass exists
} state;

// The draw follows the material pass: it appears when the pass does (the configuration may load
// after start-up) and comes back after the draw call manager was restarted.
Core::Ref ensure_draw()
{
  // The handle is checked every call, so a draw lost with a draw call manager restart is
  // recreated. While the pass or the manager is missing, invalid is returned and creation is
  // retried on the next call.
  if (DrawCalls::is_live(state.draw))
    return state.draw;
  state.draw = Core::invalid_ref;
  const Core::Name pass = LB_NAME("GBufferVoxelParticle");
  if (!DrawCalls::is_initialized() || Materials::find_material_pass(pass) < 0)
    return state.draw;
  state.draw = DrawCalls::create_draw_call(pass, Core::invalid_ref, Core::invalid_ref, 0, sizeof(VertexData));
  if (state.draw.valid())
    DrawCalls::set_vertex_count(state.draw, cube_vertex_count);
  return state.draw;
}

void add_to_view(const CameraView& view, u32 camera_slot)
{
  const u32 frame = RenderSystem::get_frame_index() % frames;
  // Nothing is drawn for a frame whose block holds no records.
  if (!state.initialized || state.counts[frame] == 0)
    return;
  const Core::Ref draw = ensure_draw();
  if (!draw.valid())
    return;
  VertexData data{};
  data.view_projection = view.view_projection;
  data.records[0] = ResourcesBuffer::get_bindless_index(state.buffer);
  data.records[1] = frame * max_instances;
  // The vertex data was sized as sizeof(VertexData) when the draw was created.
  std::memcpy(DrawCalls::get_vertex_data(draw), &data, sizeof(data));
  DrawCalls::set_instance_count(draw, state.counts[frame]);
  ResourcesBuffer::mark_used(state.buffer);
  DrawCalls::add_visible(camera_slot, draw, 0);
}
} // namespace

void init()
{
  if (state.initialized)
    return;
  if (!RenderSystem::is_initialized() || !DrawCalls::is_initialized())
  {
    LB_WARNING("The particle instance buffer needs the render system and the draw call manager; particles "
               "are not drawn.");
    return;
  }
  state.mapped = ResourcesBuffer::create_mapped_buffer(Core::Name("ParticleInstances"), BufferType::Storage,
                                                       frames * block_size, state.buffer);
  if (!state.mapped)
  {
    LB_WARNING("The particle instance buffer could not be created; particles are not drawn.");
    // Resetting the state leaves init as if never called, so a later init can try again.
    state = State{};
    return;
  }
  // add_to_view then runs once per camera view.
  DrawCalls::add_render_data_updater(&add_to_view);
  state.initialized = true;
}

void shutdown()
{
  if (!state.initialized)
    return;
  // The updater is removed before the draw and buffer it uses are destroyed.
  DrawCalls::remove_render_data_updater(&add_to_view);
  DrawCalls::destroy_draw_call(state.draw);
  ResourcesBuffer::destroy_buffer(state.buffer);
  state = State{};
}

bool is_initialized()
{
  return state.initialized;
}

InstanceRecord* frame_block()
{
  if (!state.initialized)
    return nullptr;
  const u32 frame = RenderSystem::get_frame_index() % frames;
  // The caller writes up to max_instances records here, then calls set_instance_count in the same
  // frame.
  return reinterpret_cast<InstanceRecord*>(state.mapped + size_t(frame) * block_size);
}

void set_instance_count(u32 count)
{
  if (!state.initialized)
    return;
  const u32 frame = RenderSystem::get_frame_index() % frames;
  // Only the written range is flushed. For example, frame 1 with 10 records flushes 10 *
  // sizeof(InstanceRecord) bytes from offset block_size.
  state.counts[frame] = std::min(count, max_instances);
  if (state.counts[frame] > 0)
    GpuMemoryManager::flush(ResourcesBuffer::get_allocation(state.buffer), u64(frame) * block_size,
                            u64(state.counts[frame]) * sizeof(InstanceRecord));
}

u32 get_instance_count()
{
  return state.initialized ? state.counts[RenderSystem::get_frame_index() % frames] : 0;
}

Core::Ref get_buffer()
{
  return state.buffer;
}
} // namespace Lumbra::Renderer::ParticleInstances
