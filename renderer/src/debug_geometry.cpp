// Debug geometry: the per-frame line and triangle lists in the "Debug" buffer, lock-free
// reservation of whole primitives, the shape helpers and the "RenderPassDebug" step.
#include "renderer/src/debug_geometry.h"

#include "core/log.h"
#include "core/name.h"
#include "renderer/src/bindless.h"
#include "renderer/src/camera_view.h"
#include "renderer/src/formats.h"
#include "renderer/src/gpu_memory.h"
#include "renderer/src/helper.h"
#include "renderer/src/renderer.h"
#include "renderer/src/resources_buffer.h"
#include "renderer/src/resources_framebuffer.h"
#include "renderer/src/resources_gpu_program.h"
#include "renderer/src/resources_image.h"
#include "renderer/src/resources_pipeline.h"
#include "renderer/src/resources_pipeline_layout.h"
#include "renderer/src/resources_render_pass.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace Lumbra::Renderer::DebugGeometry
{
namespace
{
using Core::Name;
using Core::Ref;
// Each frame in flight has its own slot of vertex lists, counters, view block and descriptor set,
// so the CPU can fill one slot while the GPU may still read another.
constexpr u32 frames = RenderSystem::frames_in_flight;
// Room per frame slot in the view buffer; minUniformBufferOffsetAlignment never exceeds 256.
constexpr u32 view_stride = 256;

// The single file-scope instance that every function here reads and writes; the pass objects are
// rebuilt by configure_pass, while the buffers live from init to shutdown.
struct State
{
  bool initialized = false;
  bool hooked = false; // the frame-start hook stays registered across shutdown and init
  Ref buffer;          // "Debug"
  Ref view_buffer;     // the view-projection, one block per frame in flight
  // Mapped pointer to the start of the "Debug" buffer; null before init, after shutdown or when
  // buffer creation failed, which the add_ functions check before reserving anything.
  DebugVertex* vertices = nullptr;
  // Mapped view buffer of frames * view_stride bytes; execute_pass writes the view-projection of
  // frame f at f * view_stride.
  u8* view_memory = nullptr;
  // [frame][list]: vertices reserved so far. Only whole primitives are ever reserved, so the
  // count never covers a partly written line or triangle.
  std::atomic<u32> counts[frames][list_count];
  // Atomic because set_culling may run on another thread than add_triangles, which reads it once
  // per call.
  std::atomic<bool> culling{true};
  // Read by culling_position; not atomic, so the override is only consistent when set from the
  // thread that adds triangles.
  bool has_culling_override = false;
  glm::vec3 culling_override{0.0f};

  // The pass objects, rebuilt whenever a configuration with the step loads.
  NamedRef output{Name("Output"), {}};
  NamedRef depth{Name("GBufferDepth"), {}};
  Ref render_pass;
  Ref framebuffer;
  Ref layout;
  Ref line_pipeline;
  Ref triangle_pipeline;
  // One descriptor set per frame slot, each bound to that slot's block of the view buffer;
  // VK_NULL_HANDLE when not built.
  VkDescriptorSet sets[frames] = {};
} state;

// The buffer is laid out frame-major, then list, each list holding max_vertices_per_list vertices;
// frame 1 and list index 1 start at (list_count + 1) * max_vertices_per_list.
u32 first_vertex(u32 frame, List list)
{
  return (frame * list_count + u32(list)) * max_vertices_per_list;
}

// Reserves up to `wanted` vertices in steps of `primitive` (2 or 3) so the list only ever holds
// whole primitives; returns the first reserved index and the reserved amount.
u32 reserve(u32 frame, List list, u32 wanted, u32 primitive, u32& first)
{
  // The counter for this frame and list; all threads reserving in the same list race on it through
  // the loop below.
  std::atomic<u32>& count = state.counts[frame][u32(list)];
  u32 current = count.load(std::memory_order_relaxed);
  for (;;)
  {
    // Free room rounded down to whole primitives; the min keeps the subtraction from wrapping.
    // With 1000 vertices of room in all, a count of 995 and primitive 3 gives 5 / 3 * 3 = 3.
    const u32 room =
        (max_vertices_per_list - std::min(current, max_vertices_per_list)) / primitive * primitive;
    const u32 taken = std::min(wanted, room);
    // A full list returns 0 and leaves `first` unset, so callers must test the returned amount
    // before writing.
    if (taken == 0)
      return 0;
    // On failure, including a spurious one, compare_exchange_weak reloads `current`, and the loop
    // computes the room again from the new value.
    if (count.compare_exchange_weak(current, current + taken, std::memory_order_relaxed))
    {
      first = current;
      return taken;
    }
  }
}

// The override wins over the camera, so culling can be tested from a fixed point while the camera
// moves.
glm::vec3 culling_position()
{
  if (state.has_culling_override)
    return state.culling_override;
  return get_current_camera_view().position;
}

// The next frame slot is written from the end of this frame on; its last frame has finished by
// then (end_frame waits for it), so its lists start again empty.
void on_frame_start(VkCommandBuffer, u32 frame)
{
  // With two frames in flight, frame 1 clears slot 0 and frame 0 clears slot 1.
  const u32 next = (frame + 1) % frames;
  for (u32 list = 0; list < list_count; ++list)
    state.counts[next][list].store(0, std::memory_order_relaxed);
}

void release_pass_objects()
{
  // Sets are freed while state.layout is still valid, since free_set0 takes the layout; the layout
  // is reset only after.
  for (VkDescriptorSet& set : state.sets)
  {
    if (set)
      ResourcesPipelineLayout::free_set0(state.layout, set);
    set = VK_NULL_HANDLE;
  }
  if (state.line_pipeline.valid())
    ResourcesPipeline::destroy_pipeline(state.line_pipeline);
  if (state.triangle_pipeline.valid())
    ResourcesPipeline::destroy_pipeline(state.triangle_pipeline);
  if (state.framebuffer.valid())
    ResourcesFramebuffer::destroy_framebuffer(state.framebuffer);
  if (state.render_pass.valid())
    ResourcesRenderPass::destroy_render_pass(state.render_pass);
  // Resetting to invalid_ref makes a second release do nothing, which configure_pass relies on
  // when a build fails.
  state.line_pipeline = state.triangle_pipeline = state.framebuffer = state.render_pass = Core::invalid_ref;
  state.layout = Core::invalid_ref;
}

bool build_pass_objects()
{
  // Names are resolved on each build, so images swapped by a new configuration are picked up.
  const Ref output = ResourcesImage::resolve(state.output);
  const Ref depth = ResourcesImage::resolve(state.depth);
  if (!ResourcesImage::get_view(output) || !ResourcesImage::get_view(depth))
  {
    LB_WARNING("The debug pass needs the images 'Output' and 'GBufferDepth'; debug geometry is not drawn.");
    return false;
  }
  const glm::uvec3 output_extent = ResourcesImage::get_extent(output);
  const glm::uvec3 depth_extent = ResourcesImage::get_extent(depth);
  // Only width and height must agree; the framebuffer takes the output's extent.
  if (output_extent.x != depth_extent.x || output_extent.y != depth_extent.y)
  {
    LB_WARNING("The debug pass needs 'Output' and 'GBufferDepth' of one size (%ux%u and %ux%u).",
               output_extent.x, output_extent.y, depth_extent.x, depth_extent.y);
    return false;
  }
  const Ref programs[2] = {ResourcesGpuProgram::find(Name("debug_geometry.vert")),
                           ResourcesGpuProgram::find(Name("debug_geometry.frag"))};
  if (!ResourcesGpuProgram::get_module(programs[0]) || !ResourcesGpuProgram::get_module(programs[1]))
  {
    LB_WARNING("The debug pass needs the GPU programs 'debug_geometry.vert' and 'debug_geometry.frag'.");
    return false;
  }

  // Both attachments load and store: the lit image and the G-buffer depth stay as they were.
  const RenderPassAttachment attachments[2] = {{ResourcesImage::get_format(output), 0},
                                               {ResourcesImage::get_format(depth), 0}};
  state.render_pass = ResourcesRenderPass::create_render_pass(Name("RenderPassDebug"), attachments, 2);
  if (!state.render_pass.valid())
    return false;
  const VkImageView views[2] = {ResourcesImage::get_attachment_view(output),
                                ResourcesImage::get_attachment_view(depth)};
  state.framebuffer = ResourcesFramebuffer::create_framebuffer(Name("RenderPassDebug"), state.render_pass,
                                                               views, 2, glm::uvec2(output_extent));
  if (!state.framebuffer.valid())
    return false;

  Core::Array<ReflectedResource> resources;
  ResourcesGpuProgram::reflect_set0(programs, 2, resources);
  // The pipeline layout and the uniform sets are made from this one reflected binding, so any
  // other set-0 resource is refused.
  if (resources.size() != 1 || resources[0].descriptor_type != VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER)
  {
    LB_WARNING("The debug programs must declare exactly their view block in set 0.");
    return false;
  }
  state.layout =
      ResourcesPipelineLayout::create_pipeline_layout(Name("RenderPassDebug"), resources.data(), 1);
  if (!state.layout.valid())
    return false;

  PipelineDescription description;
  description.vertex_program = programs[0];
  description.fragment_program = programs[1];
  description.layout = state.layout;
  description.render_pass = state.render_pass;
  description.vertex_layout = Name("DebugVertex");
  description.depth = DepthState::DefaultNoWrite;
  description.blend = BlendState::AlphaBlend;
  description.name = Name("DebugLines");
  description.topology = Topology::LineList;
  // Both pipelines share the description; only name, topology and rasterizer differ for triangles,
  // and both are checked together below.
  state.line_pipeline = ResourcesPipeline::create_pipeline(description);
  // Culling of debug triangles happens on the CPU against the camera, so the switch also works
  // for shapes seen from inside; the rasteriser draws what is left from both sides.
  description.name = Name("DebugTriangles");
  description.topology = Topology::TriangleList;
  description.rasterizer = RasterizerState::DoubleSided;
  state.triangle_pipeline = ResourcesPipeline::create_pipeline(description);
  if (!state.line_pipeline.valid() || !state.triangle_pipeline.valid())
    return false;

  // The view buffer's stride is passed here, matching the f * view_stride offset that execute_pass
  // writes for frame f.
  return ResourcesPipelineLayout::allocate_uniform_sets(state.layout, resources[0].binding,
                                                        ResourcesBuffer::get_buffer(state.view_buffer),
                                                        view_stride, sizeof(glm::mat4), state.sets, frames);
}

void draw_list(VkCommandBuffer command_buffer, Ref pipeline, u32 frame, List list)
{
  // The acquire load pairs with nothing stronger than relaxed reservations; the clamp keeps the
  // draw inside this list's region.
  const u32 count =
      std::min(state.counts[frame][u32(list)].load(std::memory_order_acquire), max_vertices_per_list);
  const VkPipeline handle = ResourcesPipeline::get_pipeline(pipeline);
  // An empty list or a missing pipeline records nothing, not even the flush.
  if (count == 0 || !handle)
    return;
  const u32 first = first_vertex(frame, list);
  // Host-visible memory that is not coherent needs the written range made visible.
  GpuMemoryManager::flush(ResourcesBuffer::get_allocation(state.buffer), u64(first) * sizeof(DebugVertex),
                          u64(count) * sizeof(DebugVertex));
  vkCmdBindPipeline(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, handle);
  // One vertex buffer is bound at offset 0 for all slots, so firstVertex alone selects this
  // frame's list region.
  vkCmdDraw(command_buffer, count, 1, first, 0);
}

void add_quad(const glm::vec3& a, const glm::vec3& b, const glm::vec3& c, const glm::vec3& d,
              const glm::vec4& color, u32 mode)
{
  // Split along a-c into a,b,c and a,c,d, both keeping the winding of the quad's corner order,
  // which the CPU culling depends on.
  const glm::vec3 vertices[6] = {a, b, c, a, c, d};
  add_triangles(vertices, 6, color, mode);
}
} // namespace

void init()
{
  // Without a running render system there is nothing to allocate, and init returns with
  // state.initialized still false.
  if (!RenderSystem::is_initialized())
    return;
  if (state.initialized)
  {
    // A cleared built-in table (tools, tests) gets the step back.
    register_builtin_pass(Name("RenderPassDebug"), &execute_pass, &configure_pass);
    return;
  }
  BufferDescription description;
  description.name = Name("Debug");
  description.type = BufferType::Vertex;
  description.memory_kind = MemoryKind::readback;
  description.size = u32(buffer_size);
  state.buffer = ResourcesBuffer::create_buffer(description);
  // The description alone allocates nothing; the mapped pointer is only available after
  // create_resources.
  ResourcesBuffer::create_resources(&state.buffer, 1);
  state.vertices = static_cast<DebugVertex*>(ResourcesBuffer::get_mapped(state.buffer));

  state.view_memory = ResourcesBuffer::create_mapped_buffer(Name("DebugView"), BufferType::Uniform,
                                                            frames * view_stride, state.view_buffer);
  // Either buffer may have failed; both are destroyed and both pointers cleared, so add_ functions
  // see no buffer and return early.
  if (!state.vertices || !state.view_memory)
  {
    LB_WARNING("Failed to create the debug geometry buffers; debug geometry is not drawn.");
    ResourcesBuffer::destroy_buffer(state.buffer);
    ResourcesBuffer::destroy_buffer(state.view_buffer);
    state.vertices = nullptr;
    state.view_memory = nullptr;
    return;
  }
  LB_INFO("Allocated %.2f MB of debug line/vertex memory...", double(buffer_size) / (1024.0 * 1024.0));
  // A repeated init after shutdown starts from empty counters for every slot.
  for (auto& frame : state.counts)
    for (std::atomic<u32>& count : frame)
      count.store(0);
  // Registered at most once for the program's lifetime, because the render system has no way to
  // remove the callback.
  if (!state.hooked)
    RenderSystem::add_frame_start_callback(&on_frame_start);
  state.hooked = true;
  register_builtin_pass(Name("RenderPassDebug"), &execute_pass, &configure_pass);
  state.initialized = true;
}

void shutdown()
{
  if (!state.initialized)
    return;
  // Pass objects go first because the descriptor sets refer to the view buffer destroyed next.
  release_pass_objects();
  ResourcesBuffer::destroy_buffer(state.buffer);
  ResourcesBuffer::destroy_buffer(state.view_buffer);
  state.vertices = nullptr;
  state.view_memory = nullptr;
  // The frame-start hook stays registered (the render system keeps no removal); with no buffer it
  // only zeroes counters.
  register_builtin_pass(Name("RenderPassDebug"), nullptr, nullptr);
  state.initialized = false;
}

bool is_initialized()
{
  return state.initialized;
}

bool add_line(const glm::vec3& start, const glm::vec3& end, const glm::vec4& color, u32 mode)
{
  // Returns false both without a buffer and when the line list of this frame is full.
  if (!state.vertices)
    return false;
  const u32 frame = get_write_frame();
  u32 first = 0;
  // With primitive 2 and wanted 2 the reservation is all or nothing.
  if (reserve(frame, List::Lines, 2, 2, first) == 0)
    return false;
  DebugVertex* out = state.vertices + first_vertex(frame, List::Lines) + first;
  const u32 packed = pack_color(color);
  out[0] = {start, packed, mode};
  out[1] = {end, packed, mode};
  return true;
}

u32 add_triangles(const glm::vec3* vertices, u32 count, const glm::vec4& color, u32 mode)
{
  if (!state.vertices || !vertices)
    return 0;
  // A trailing partial triangle is dropped: 8 vertices become 6.
  count -= count % 3;
  const u32 frame = get_write_frame();
  const u32 packed = pack_color(color);
  // Read once so every triangle in this call is treated the same even if culling is switched
  // meanwhile.
  const bool cull = state.culling.load(std::memory_order_relaxed);
  const glm::vec3 eye = cull ? culling_position() : glm::vec3(0.0f);
  u32 stored = 0;
  // Visible triangles go in runs, so a batch of front faces costs one reservation.
  u32 run_start = 0;
  // Copies vertices [run_start, run_end), always whole triangles because both ends are multiples
  // of 3; returns false when the list could not take the whole run.
  auto flush_run = [&](u32 run_end)
  {
    const u32 wanted = run_end - run_start;
    if (wanted == 0)
      return true;
    u32 first = 0;
    const u32 taken = reserve(frame, List::Triangles, wanted, 3, first);
    DebugVertex* out = state.vertices + first_vertex(frame, List::Triangles) + first;
    for (u32 i = 0; i < taken; ++i)
      out[i] = {vertices[run_start + i], packed, mode};
    stored += taken;
    return taken == wanted;
  };
  // With culling off the loop only skips ahead, and the single final flush stores everything as
  // one run.
  for (u32 t = 0; t < count; t += 3)
  {
    if (!cull)
      continue;
    const glm::vec3& a = vertices[t];
    // The normal (b - a) x (c - a) faces the eye for a counter-clockwise triangle seen from its
    // front; a dot of 0, as for a degenerate triangle, still counts as visible.
    const glm::vec3 normal = glm::cross(vertices[t + 1] - a, vertices[t + 2] - a);
    if (glm::dot(normal, eye - a) >= 0.0f)
      continue;
    // A back face ends the current run: the visible triangles before it are stored, and a full
    // list stops the call with what was stored so far.
    if (!flush_run(t))
      return stored;
    // The next run starts after the skipped triangle.
    run_start = t + 3;
  }
  // Its result is not needed, since `stored` already counts what this last run managed to add.
  flush_run(count);
  return stored;
}

void add_box(const glm::vec3& center, const glm::vec3& half_extents, const glm::quat& rotation,
             const glm::vec4& color, bool solid, u32 mode)
{
  glm::vec3 corners[8];
  for (u32 i = 0; i < 8; ++i)
  {
    // The index bits pick the signs: i = 5 (binary 101) gives (+x, -y, +z).
    const glm::vec3 sign((i & 1) ? 1.0f : -1.0f, (i & 2) ? 1.0f : -1.0f, (i & 4) ? 1.0f : -1.0f);
    corners[i] = center + rotation * (sign * half_extents);
  }
  // Each corner joins the neighbour across each clear bit, giving exactly the box's 12 edges once
  // each.
  if (!solid)
  {
    // Corner bits are x, y, z: an edge joins corners that differ in one bit.
    for (u32 i = 0; i < 8; ++i)
      for (u32 bit = 1; bit < 8; bit <<= 1)
        if (!(i & bit))
          add_line(corners[i], corners[i | bit], color, mode);
    return;
  }
  // Faces counter-clockwise seen from outside.
  add_quad(corners[0], corners[4], corners[6], corners[2], color, mode); // -X
  add_quad(corners[1], corners[3], corners[7], corners[5], color, mode); // +X
  add_quad(corners[0], corners[1], corners[5], corners[4], color, mode); // -Y
  add_quad(corners[2], corners[6], corners[7], corners[3], color, mode); // +Y
  add_quad(corners[0], corners[2], corners[3], corners[1], color, mode); // -Z
  add_quad(corners[4], corners[5], corners[7], corners[6], color, mode); // +Z
}

void add_sphere(const glm::vec3& center, float radius, const glm::vec4& color, u32 segments, u32 mode)
{
  // Fewer than three segments cannot enclose an area, so 0, 1 and 2 all draw triangles.
  segments = std::max(segments, 3u);
  // One full turn split evenly; 8 segments give steps of about 0.785 radians.
  const float step = 6.28318530718f / float(segments);
  for (u32 axis = 0; axis < 3; ++axis)
  {
    // Draws the circle in the plane of the two other axes: axis 0 gives u = y and v = z, so three
    // circles and 3 * segments lines in all.
    const u32 u = (axis + 1) % 3;
    const u32 v = (axis + 2) % 3;
    glm::vec3 previous = center;
    previous[u] += radius;
    // The last point, at angle 2 pi, returns to the start and closes the circle.
    for (u32 s = 1; s <= segments; ++s)
    {
      glm::vec3 point = center;
      point[u] += radius * std::cos(step * float(s));
      point[v] += radius * std::sin(step * float(s));
      add_line(previous, point, color, mode);
      previous = point;
    }
  }
}

void add_axis_cross(const glm::vec3& origin, const glm::quat& rotation, float size, u32 mode)
{
  // X is drawn red, Y green and Z blue, each of length `size` after rotation.
  add_line(origin, origin + rotation * glm::vec3(size, 0.0f, 0.0f), {1.0f, 0.0f, 0.0f, 1.0f}, mode);
  add_line(origin, origin + rotation * glm::vec3(0.0f, size, 0.0f), {0.0f, 1.0f, 0.0f, 1.0f}, mode);
  add_line(origin, origin + rotation * glm::vec3(0.0f, 0.0f, size), {0.0f, 0.0f, 1.0f, 1.0f}, mode);
}

void set_culling(bool enabled)
{
  // Takes effect at the next add_triangles call; triangles already stored stay.
  state.culling.store(enabled);
}

bool get_culling()
{
  return state.culling.load();
}

void set_culling_position_override(const glm::vec3* position)
{
  // The position is copied, so the caller's pointer need not outlive this call; null turns the
  // override off.
  state.has_culling_override = position != nullptr;
  if (position)
    state.culling_override = *position;
}

u32 pack_color(const glm::vec4& color)
{
  // Clamped, scaled and offset by 0.5 so the truncation below rounds: 0.5 gives 128.0 and so 128.
  // Red lands in the low byte, alpha in the high byte.
  const glm::vec4 scaled = glm::clamp(color, 0.0f, 1.0f) * 255.0f + 0.5f;
  return u32(scaled.r) | (u32(scaled.g) << 8) | (u32(scaled.b) << 16) | (u32(scaled.a) << 24);
}

const DebugVertex* get_vertices(List list)
{
  // Only the current write frame's list is returned, valid for get_vertex_count vertices.
  return state.vertices ? state.vertices + first_vertex(get_write_frame(), list) : nullptr;
}

u32 get_vertex_count(List list)
{
  // Works without a buffer too, returning the counter, which stays 0 when nothing was added.
  return state.counts[get_write_frame()][u32(list)].load();
}

u32 get_write_frame()
{
  // The same slot execute_pass draws from this frame, and the one on_frame_start does not clear.
  return RenderSystem::get_frame_index() % frames;
}

void configure_pass()
{
  // Old objects are released even when not initialized, so the step never keeps pointing at images
  // of an earlier configuration.
  release_pass_objects();
  // A failed build leaves no partial objects, so execute_pass finds no framebuffer and returns.
  if (state.initialized && !build_pass_objects())
    release_pass_objects();
}

void execute_pass(float, Ref)
{
  // Not built, or torn down by a failed build, so there is nothing to record.
  if (!state.framebuffer.valid() || !state.line_pipeline.valid())
    return;
  const u32 frame = RenderSystem::get_frame_index() % frames;
  const glm::mat4 view_projection = get_current_camera_view().view_projection;
  // The view-projection is written into this frame's block and flushed before any command using it
  // is recorded.
  std::memcpy(state.view_memory + frame * view_stride, &view_projection, sizeof(view_projection));
  GpuMemoryManager::flush(ResourcesBuffer::get_allocation(state.view_buffer), frame * view_stride,
                          view_stride);

  const VkCommandBuffer command_buffer = RenderSystem::get_command_buffer();
  ResourcesFramebuffer::begin_render_pass(command_buffer, state.framebuffer);

  const VkPipelineLayout layout = ResourcesPipelineLayout::get_pipeline_layout(state.layout);
  const Bindless::FrameSets bindless = Bindless::get_frame_sets(frame);
  // Set 0 holds the view block; the bindless sets for this frame are bound after it on the same
  // layout.
  vkCmdBindDescriptorSets(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &state.sets[frame],
                          0, nullptr);
  Bindless::bind_frame_sets(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, bindless);
  const VkBuffer vertex_buffer = ResourcesBuffer::get_buffer(state.buffer);
  const VkDeviceSize offset = 0;
  vkCmdBindVertexBuffers(command_buffer, 0, 1, &vertex_buffer, &offset);
  // Triangles are recorded before lines, both from this frame's slot and inside the one render
  // pass.
  draw_list(command_buffer, state.triangle_pipeline, frame, List::Triangles);
  draw_list(command_buffer, state.line_pipeline, frame, List::Lines);
  vkCmdEndRenderPass(command_buffer);
}
} // namespace Lumbra::Renderer::DebugGeometry
