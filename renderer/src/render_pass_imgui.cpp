// The user-interface pass: its buffers, the font atlas image, the per-texture draw blocks, the
// backbuffer framebuffers and the recording of the interface's draw lists.
#include "renderer/src/render_pass_imgui.h"

#include "core/log.h"
#include "core/memory.h"
#include "core/name.h"
#include "renderer/src/bindless.h"
#include "renderer/src/gpu_memory.h"
#include "renderer/src/render_system.h"
#include "renderer/src/renderer.h"
#include "renderer/src/resources_buffer.h"
#include "renderer/src/resources_framebuffer.h"
#include "renderer/src/resources_gpu_program.h"
#include "renderer/src/resources_image.h"
#include "renderer/src/resources_pipeline.h"
#include "renderer/src/resources_pipeline_layout.h"
#include "renderer/src/resources_render_pass.h"

#include <glm/glm.hpp>
#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace Lumbra::Renderer::RenderPassImGui
{
namespace
{
using Core::Name;
using Core::Ref;
// Each of the three mapped buffers is split into one region per frame in flight, so the CPU can
// fill one frame's region while the GPU may still read another's.
constexpr u32 frames = RenderSystem::frames_in_flight;
// Byte distance between draw blocks in the uniform buffer; Vulkan caps
// minUniformBufferOffsetAlignment at 256, so every block offset is aligned on any device.
constexpr u32 draw_block_stride = 256;
// Vertices are copied byte for byte into the vertex buffer, and indices are bound as
// VK_INDEX_TYPE_UINT16, so both layouts must match exactly.
static_assert(sizeof(ImDrawVert) == vertex_size && sizeof(ImDrawIdx) == 2);

// The "ImGuiDraw" block of imgui.vert and imgui.frag.
struct DrawBlock
{
  // xy scale and zw offset that map interface coordinates to clip space, filled in texture_slot.
  glm::vec4 scale_offset;
  // x is the bindless image index and y is 1 when the shader must convert the result for a
  // non-sRGB 8-bit target; z and w are unused.
  glm::uvec4 texture_info;
};

// Single module state, reset to defaults by shutdown.
struct State
{
  bool initialized = false;
  Ref vertex_buffer;
  Ref index_buffer;
  Ref draw_buffer;
  // Host pointers to the mapped buffers, each `frames` regions long; all three stay null until
  // init succeeds.
  u8* vertex_memory = nullptr;
  u8* index_memory = nullptr;
  u8* draw_memory = nullptr;
  Ref atlas;
  Ref atlas_upload; // kept until the next atlas: the copy runs at a later frame start

  // Rebuilt with every configuration that has the step.
  Ref render_pass;
  // Only set to invalid in release_pass_objects; it is also needed there to free the uniform sets.
  Ref layout;
  Ref pipeline;
  Core::Array<Ref> framebuffers; // one per swapchain image
  glm::uvec2 extent{0, 0};
  bool decode_srgb = true;
  // sets[f][s] reads the draw block at byte (f * max_textures_per_frame + s) * draw_block_stride,
  // the same slot texture_slot writes.
  VkDescriptorSet sets[frames][max_textures_per_frame] = {};

  // Bytes of vertices and indices the last recorded frame placed in its region.
  MemoryUse last_use;
  u32 skipped_lists = 0;
  // Makes the texture-overflow warning appear only once per state lifetime.
  bool warned_textures = false;
} state;

// Descriptor sets are freed through the layout before the layout reference is cleared, so this
// order must stay; it is also safe to call on an unbuilt or half-built state.
void release_pass_objects()
{
  for (Ref framebuffer : state.framebuffers)
    ResourcesFramebuffer::destroy_framebuffer(framebuffer);
  state.framebuffers.clear();
  for (auto& frame_sets : state.sets)
    for (VkDescriptorSet& set : frame_sets)
    {
      // Zero-initialised entries were never allocated and are skipped.
      if (set)
        ResourcesPipelineLayout::free_set0(state.layout, set);
      set = VK_NULL_HANDLE;
    }
  if (state.pipeline.valid())
    ResourcesPipeline::destroy_pipeline(state.pipeline);
  if (state.render_pass.valid())
    ResourcesRenderPass::destroy_render_pass(state.render_pass);
  state.pipeline = Core::invalid_ref;
  state.render_pass = Core::invalid_ref;
  state.layout = Core::invalid_ref;
}

// Returns false at the first failure and leaves whatever was already built; configure_pass then
// tears it down, and an invalid pipeline makes execute_pass draw nothing.
bool build_pass_objects()
{
  const Ref programs[2] = {ResourcesGpuProgram::find(Name("imgui.vert")),
                           ResourcesGpuProgram::find(Name("imgui.frag"))};
  if (!ResourcesGpuProgram::get_module(programs[0]) || !ResourcesGpuProgram::get_module(programs[1]))
  {
    LB_WARNING(
        "The ImGui pass needs the GPU programs 'imgui.vert' and 'imgui.frag'; the interface is not drawn.");
    return false;
  }
  const VkFormat format = RenderSystem::get_surface_format().format;
  // 8-bit UNORM targets store what they get; sRGB and floating-point targets take linear values.
  state.decode_srgb = format != VK_FORMAT_B8G8R8A8_UNORM && format != VK_FORMAT_R8G8B8A8_UNORM;
  // A single colour attachment in the swapchain format, matching the single image view each
  // framebuffer gets.
  const RenderPassAttachment attachment{format, 0};
  state.render_pass = ResourcesRenderPass::create_render_pass(Name("RenderPassImGui"), &attachment, 1);
  if (!state.render_pass.valid())
    return false;
  // This extent also clamps the scissor rectangles in execute_pass.
  state.extent = RenderSystem::get_render_size(RenderSize::Backbuffer);
  // One framebuffer per swapchain image, chosen at draw time by the acquired image index.
  for (u32 i = 0; i < RenderSystem::get_swapchain_image_count(); ++i)
  {
    char name[48];
    std::snprintf(name, sizeof(name), "RenderPassImGui%u", i);
    const VkImageView view = RenderSystem::get_swapchain_image_view(i);
    const Ref framebuffer =
        ResourcesFramebuffer::create_framebuffer(Name(name), state.render_pass, &view, 1, state.extent);
    if (!framebuffer.valid())
      return false;
    state.framebuffers.push_back(framebuffer);
  }

  Core::Array<ReflectedResource> resources;
  ResourcesGpuProgram::reflect_set0(programs, 2, resources);
  // The pipeline layout and set allocation below assume exactly one uniform buffer binding in set
  // 0.
  if (resources.size() != 1 || resources[0].descriptor_type != VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER)
  {
    LB_WARNING("The ImGui programs must declare exactly their draw block in set 0.");
    return false;
  }
  state.layout =
      ResourcesPipelineLayout::create_pipeline_layout(Name("RenderPassImGui"), resources.data(), 1);
  if (!state.layout.valid())
    return false;
  PipelineDescription description;
  description.name = Name("ImGui");
  description.vertex_program = programs[0];
  description.fragment_program = programs[1];
  description.layout = state.layout;
  description.render_pass = state.render_pass;
  description.vertex_layout = Name("ImGuiVertex");
  description.depth = DepthState::DefaultNoDepthTestAndWrite;
  description.blend = BlendState::AlphaBlend;
  description.rasterizer = RasterizerState::DoubleSided;
  description.topology = Topology::TriangleList;
  state.pipeline = ResourcesPipeline::create_pipeline(description);
  if (!state.pipeline.valid())
    return false;
  // Allocates frames * max_textures_per_frame sets at consecutive stride offsets; for example, set
  // [1][2] reads offset (max_textures_per_frame + 2) * 256.
  return ResourcesPipelineLayout::allocate_uniform_sets(
      state.layout, resources[0].binding, ResourcesBuffer::get_buffer(state.draw_buffer), draw_block_stride,
      sizeof(DrawBlock), &state.sets[0][0], frames * max_textures_per_frame);
}

void configure_pass()
{
  // Releasing first keeps a reconfiguration from leaking the previous objects; after a failed
  // build the second release leaves the pipeline invalid.
  release_pass_objects();
  if (state.initialized && !build_pass_objects())
    release_pass_objects();
}

// The draw block slot of a texture in this frame: an earlier slot of the same texture, a new
// one, or (all taken) the font atlas' slot 0.
u32 texture_slot(ImTextureID texture, ImTextureID* slots, u32& used, u32 frame, const ImDrawData& data)
{
  // Linear search, so every command using the same texture in a frame shares one slot and one set
  // binding.
  for (u32 i = 0; i < used; ++i)
    if (slots[i] == texture)
      return i;
  // When all slots are taken, slot 0 is returned; it belongs to whichever texture came first in
  // the frame.
  if (used == max_textures_per_frame)
  {
    if (!state.warned_textures)
      LB_WARNING("The interface draws more than %u textures in a frame; the rest show the font atlas.",
                 max_textures_per_frame);
    state.warned_textures = true;
    return 0;
  }
  // Texture ids come from texture_id, which adds 1 to the bindless index, so id 0 falls back to
  // the font atlas and any other id maps to id - 1.
  const u64 id = u64(reinterpret_cast<uintptr_t>(texture));
  DrawBlock block;
  // Worked example: DisplaySize 1280x720 at DisplayPos 0,0 gives scale 2/1280 and 2/720 with
  // offset -1, so pixel x 640 maps to 0. The max with 1 keeps an empty display from dividing by
  // zero.
  block.scale_offset.x = 2.0f / std::max(data.DisplaySize.x, 1.0f);
  block.scale_offset.y = 2.0f / std::max(data.DisplaySize.y, 1.0f);
  block.scale_offset.z = -1.0f - data.DisplayPos.x * block.scale_offset.x;
  block.scale_offset.w = -1.0f - data.DisplayPos.y * block.scale_offset.y;
  const u32 atlas_index = ResourcesImage::get_bindless_index(state.atlas);
  block.texture_info = glm::uvec4(id > 0 ? u32(id - 1) : atlas_index, state.decode_srgb ? 1u : 0u, 0u, 0u);
  // The slot's byte offset inside this frame's region of the draw buffer.
  const u32 offset = (frame * max_textures_per_frame + used) * draw_block_stride;
  std::memcpy(state.draw_memory + offset, &block, sizeof(block));
  slots[used] = texture;
  return used++;
}

// Runs in two loops: the first copies the draw lists into this frame's regions, and the second
// records one indexed draw per visible command.
void execute_pass(float, Ref)
{
  if (!state.pipeline.valid() || !ImGui::GetCurrentContext())
    return;
  const ImDrawData* data = ImGui::GetDrawData();
  if (!data || !data->Valid || data->CmdListsCount == 0)
    return;
  const u32 image_index = RenderSystem::get_acquired_image_index();
  // Ensures the framebuffer array, built at configure time, still has an entry for the acquired
  // image.
  if (image_index >= state.framebuffers.size())
    return;
  const u32 frame = RenderSystem::get_frame_index() % frames;

  // Copy the lists that fit; the start of each list's vertices and indices in the region.
  Core::Array<u32> vertex_starts(u32(data->CmdListsCount));
  Core::Array<u32> index_starts(u32(data->CmdListsCount));
  u32 vertex_cursor = 0;
  u32 index_cursor = 0;
  state.skipped_lists = 0;
  for (int l = 0; l < data->CmdListsCount; ++l)
  {
    const ImDrawList* list = data->CmdLists[l];
    const u32 vertex_bytes = u32(list->VtxBuffer.Size) * vertex_size;
    const u32 index_bytes = u32(list->IdxBuffer.Size) * u32(sizeof(ImDrawIdx));
    // Rounds the cursor up to a whole vertex, so the start divides exactly by vertex_size in the
    // draw call.
    const u32 vertex_start = (vertex_cursor + vertex_size - 1) / vertex_size * vertex_size;
    // ~0u marks the list as skipped; the drawing loop ignores it, and its index start is never
    // read.
    vertex_starts[u32(l)] = ~0u;
    // A list that does not fit is skipped, but the loop goes on, so a smaller list after it can
    // still fit.
    if (vertex_start + vertex_bytes > vertex_region_size)
    {
      LB_WARNING("ImGui vertex buffer out of memory...");
      ++state.skipped_lists;
      continue;
    }
    if (index_cursor + index_bytes > index_region_size)
    {
      LB_WARNING("ImGui index buffer out of memory...");
      ++state.skipped_lists;
      continue;
    }
    std::memcpy(state.vertex_memory + frame * vertex_region_size + vertex_start, list->VtxBuffer.Data,
                vertex_bytes);
    std::memcpy(state.index_memory + frame * index_region_size + index_cursor, list->IdxBuffer.Data,
                index_bytes);
    vertex_starts[u32(l)] = vertex_start;
    index_starts[u32(l)] = index_cursor;
    vertex_cursor = vertex_start + vertex_bytes;
    index_cursor += index_bytes;
  }
  state.last_use = {vertex_cursor, index_cursor};
  // Flushes only the bytes written; the minimum of 1 avoids a zero-sized flush on an empty frame.
  GpuMemoryManager::flush(ResourcesBuffer::get_allocation(state.vertex_buffer), frame * vertex_region_size,
                          std::max(vertex_cursor, 1u));
  GpuMemoryManager::flush(ResourcesBuffer::get_allocation(state.index_buffer), frame * index_region_size,
                          std::max(index_cursor, 1u));

  const VkCommandBuffer command_buffer = RenderSystem::get_command_buffer();
  ResourcesFramebuffer::begin_render_pass(command_buffer, state.framebuffers[image_index]);
  vkCmdBindPipeline(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS,
                    ResourcesPipeline::get_pipeline(state.pipeline));
  const VkPipelineLayout layout = ResourcesPipelineLayout::get_pipeline_layout(state.layout);
  Bindless::bind_frame_sets(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, layout,
                            Bindless::get_frame_sets(frame));
  const VkBuffer vertex_buffer = ResourcesBuffer::get_buffer(state.vertex_buffer);
  // Buffers are bound at this frame's region, so the starts recorded above are relative to the
  // region.
  const VkDeviceSize vertex_offset = VkDeviceSize(frame) * vertex_region_size;
  vkCmdBindVertexBuffers(command_buffer, 0, 1, &vertex_buffer, &vertex_offset);
  vkCmdBindIndexBuffer(command_buffer, ResourcesBuffer::get_buffer(state.index_buffer),
                       VkDeviceSize(frame) * index_region_size, VK_INDEX_TYPE_UINT16);

  ImTextureID slots[max_textures_per_frame] = {};
  u32 used_slots = 0;
  // ~0u matches no slot, so the first drawn command always binds its set.
  u32 bound_slot = ~0u;
  const glm::vec2 scale(data->FramebufferScale.x, data->FramebufferScale.y);
  const glm::vec2 origin(data->DisplayPos.x, data->DisplayPos.y);
  for (int l = 0; l < data->CmdListsCount; ++l)
  {
    if (vertex_starts[u32(l)] == ~0u)
      continue;
    const ImDrawList* list = data->CmdLists[l];
    for (int c = 0; c < list->CmdBuffer.Size; ++c)
    {
      const ImDrawCmd& command = list->CmdBuffer[c];
      // Callbacks run inline between draws. The reset request needs no work and is skipped; other
      // callbacks may change state, and nothing is rebound after them.
      if (command.UserCallback)
      {
        if (command.UserCallback != ImDrawCallback_ResetRenderState)
          command.UserCallback(list, &command);
        continue;
      }
      // The clip rectangle in framebuffer pixels, inside the framebuffer.
      glm::vec2 clip_min = (glm::vec2(command.ClipRect.x, command.ClipRect.y) - origin) * scale;
      glm::vec2 clip_max = (glm::vec2(command.ClipRect.z, command.ClipRect.w) - origin) * scale;
      clip_min = glm::max(clip_min, glm::vec2(0.0f));
      clip_max = glm::min(clip_max, glm::vec2(state.extent));
      // Commands clipped to nothing or with no indices are dropped before a slot is taken.
      if (clip_max.x <= clip_min.x || clip_max.y <= clip_min.y || command.ElemCount == 0)
        continue;
      const VkRect2D scissor{{i32(clip_min.x), i32(clip_min.y)},
                             {u32(clip_max.x - clip_min.x), u32(clip_max.y - clip_min.y)}};
      vkCmdSetScissor(command_buffer, 0, 1, &scissor);
      const u32 slot = texture_slot(command.TextureId, slots, used_slots, frame, *data);
      if (slot != bound_slot)
      {
        vkCmdBindDescriptorSets(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1,
                                &state.sets[frame][slot], 0, nullptr);
        bound_slot = slot;
      }
      // index_starts is in bytes and indices are 2 bytes; vertex_starts is converted to whole
      // vertices for the vertex offset.
      vkCmdDrawIndexed(command_buffer, command.ElemCount, 1, index_starts[u32(l)] / 2 + command.IdxOffset,
                       i32(vertex_starts[u32(l)] / vertex_size + command.VtxOffset), 0);
    }
  }
  vkCmdEndRenderPass(command_buffer);
  // Draw blocks are written by texture_slot while recording, so the whole frame region is flushed
  // after the loop.
  GpuMemoryManager::flush(ResourcesBuffer::get_allocation(state.draw_buffer),
                          frame * max_textures_per_frame * draw_block_stride,
                          max_textures_per_frame * draw_block_stride);
}

// Destroys the atlas and its upload buffer together; the upload must live until the queued copy
// has run.
void release_atlas()
{
  if (ResourcesImage::is_live(state.atlas))
    ResourcesImage::destroy_image(state.atlas);
  if (state.atlas_upload.valid())
    ResourcesBuffer::destroy_buffer(state.atlas_upload);
  state.atlas = Core::invalid_ref;
  state.atlas_upload = Core::invalid_ref;
}
} // namespace

// Calling init again on an initialised state only re-registers the step and creates no buffers.
void init()
{
  if (!RenderSystem::is_initialized())
    return;
  if (state.initialized)
  {
    register_builtin_pass(LB_NAME("RenderPassImGui"), &execute_pass, &configure_pass);
    return;
  }
  state.vertex_memory = ResourcesBuffer::create_mapped_buffer(
      Name("ImGuiVertexBuffer"), BufferType::Vertex, frames * vertex_region_size, state.vertex_buffer);
  state.index_memory = ResourcesBuffer::create_mapped_buffer(Name("ImGuiIndexBuffer"), BufferType::Index16,
                                                             frames * index_region_size, state.index_buffer);
  state.draw_memory = ResourcesBuffer::create_mapped_buffer(
      Name("ImGuiDrawBlocks"), BufferType::Uniform, frames * max_textures_per_frame * draw_block_stride,
      state.draw_buffer);
  // If any buffer fails, the valid ones are destroyed; initialized stays false, so every entry
  // point returns early.
  if (!state.vertex_memory || !state.index_memory || !state.draw_memory)
  {
    LB_WARNING("Failed to create the ImGui buffers; the interface is not drawn.");
    for (Ref buffer : {state.vertex_buffer, state.index_buffer, state.draw_buffer})
      if (buffer.valid())
        ResourcesBuffer::destroy_buffer(buffer);
    return;
  }
  register_builtin_pass(LB_NAME("RenderPassImGui"), &execute_pass, &configure_pass);
  state.initialized = true;
}

void shutdown()
{
  if (!state.initialized)
    return;
  release_pass_objects();
  release_atlas();
  for (Ref buffer : {state.vertex_buffer, state.index_buffer, state.draw_buffer})
    ResourcesBuffer::destroy_buffer(buffer);
  register_builtin_pass(LB_NAME("RenderPassImGui"), nullptr, nullptr);
  // Resetting clears the mapped pointers and handles, so a later init starts fresh.
  state = State{};
}

bool is_initialized()
{
  return state.initialized;
}

// Returns the atlas texture id (bindless index + 1), or 0 when nothing was made; each call
// replaces the previous atlas and its upload buffer.
u64 set_font_atlas(const u8* rgba, u32 width, u32 height)
{
  if (!state.initialized || !rgba || width == 0 || height == 0)
    return 0;
  release_atlas();
  BufferDescription upload;
  upload.name = Name("_ImGuiFontAtlasUpload");
  upload.type = BufferType::Vertex;
  upload.memory_kind = MemoryKind::upload;
  // Four bytes per texel, computed in u32; for example, 512x512 gives 1,048,576 bytes.
  upload.size = width * height * 4;
  upload.initial_data = rgba;
  state.atlas_upload = ResourcesBuffer::create_buffer(upload);
  ResourcesBuffer::create_resources(&state.atlas_upload, 1);

  ImageDescription description;
  description.name = Name("imgui_font_atlas");
  description.format = Format::R8G8B8A8Unorm;
  description.usage = ImageUsage::sampled;
  description.extent = glm::uvec3(width, height, 1);
  state.atlas = ResourcesImage::create_image(description);
  if (!state.atlas.valid())
  {
    release_atlas();
    return 0;
  }
  ResourcesImage::create_resources(&state.atlas, 1);
  if (!ResourcesImage::get_view(state.atlas) || !ResourcesBuffer::get_buffer(state.atlas_upload))
  {
    LB_WARNING("Failed to create the ImGui font atlas (%ux%u); the interface shows no text.", width, height);
    release_atlas();
    return 0;
  }
  // The copy only runs at a later frame start, which is why atlas_upload is kept in state.
  ResourcesImage::queue_copy_from_buffer(state.atlas, state.atlas_upload);
  return texture_id(state.atlas);
}

// Adds 1 so that 0 can mean no image; texture_slot undoes the offset.
u64 texture_id(Ref image)
{
  return ResourcesImage::get_view(image) ? u64(ResourcesImage::get_bindless_index(image)) + 1 : 0;
}

MemoryUse get_memory_use()
{
  return state.last_use;
}

// Lists dropped in the last frame because its vertex or index region was full.
u32 get_skipped_list_count()
{
  return state.skipped_lists;
}
} // namespace Lumbra::Renderer::RenderPassImGui
