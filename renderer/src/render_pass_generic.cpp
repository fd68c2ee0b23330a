// The generic passes: outputs to render passes and framebuffers, fullscreen pipelines with their
// set-0 inputs, and recording.
#include "renderer/src/render_pass_generic.h"

#include "core/jobs.h"
#include "core/log.h"
#include "renderer/src/bindless.h"
#include "renderer/src/draw_calls.h"
#include "renderer/src/formats.h"
#include "renderer/src/helper.h"
#include "renderer/src/post_effects.h"
#include "renderer/src/render_system.h"
#include "renderer/src/renderer.h"
#include "renderer/src/resources_buffer.h"
#include "renderer/src/resources_framebuffer.h"
#include "renderer/src/resources_gpu_program.h"
#include "renderer/src/resources_image.h"
#include "renderer/src/resources_pipeline.h"
#include "renderer/src/resources_pipeline_layout.h"
#include "renderer/src/resources_render_pass.h"
#include "renderer/src/samplers.h"
#include "renderer/src/uniforms.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace Lumbra::Renderer::RenderPass
{
namespace
{
using Core::Array;
using Core::Name;
using Core::Ref;

// An output named "Backbuffer" stands for the swapchain image rather than a registered image. The
// other two names are the uniform manager's blocks that write_inputs binds with dynamic offsets.
const Name backbuffer_name("Backbuffer");
const Name per_frame_name("PerFrame");
const Name per_instance_name("PerInstance");

// The occlusion queries a writing step left in a frame slot and the owner of each query.
struct OcclusionSlot
{
  // Created by create_occlusion_pool with one occlusion query per draw of a writing step. It goes
  // to deferred destruction once read_occlusion has read it, or when a newer pool replaces it.
  VkQueryPool pool = VK_NULL_HANDLE;
  // owners[i] belongs to the draw at sorted position i, which is also query i, because
  // record_draws receives each chunk's first index as its query base.
  Array<Ref> owners;
};
// One slot per frame index. read_occlusion consumes whatever the slot holds for the current frame
// index, and create_occlusion_pool refills it.
OcclusionSlot occlusion_slots[RenderSystem::frames_in_flight];

glm::uvec2 image_extent(Ref image)
{
  // Drops the depth component; every image used here is treated as 2D.
  const glm::uvec3 extent = ResourcesImage::get_extent(image);
  return {extent.x, extent.y};
}
} // namespace

Base::~Base()
{
  // The framebuffers were created against the render pass, so they are destroyed before it.
  for (Ref framebuffer : framebuffers)
    ResourcesFramebuffer::destroy_framebuffer(framebuffer);
  ResourcesRenderPass::destroy_render_pass(render_pass);
}

// Builds one render pass over all outputs, then its framebuffers, and sets extent. With no outputs
// it returns true and builds nothing, so begin later returns false and nothing is recorded.
bool Base::init(const GenericPassDescription& description)
{
  name = description.name;
  enabled = description.active;
  viewport_size = description.viewport;
  outputs = description.outputs;
  if (outputs.empty())
    return true;

  // The attachments: the swapchain format for "Backbuffer", the image's format otherwise.
  RenderPassAttachment attachments[ResourcesRenderPass::max_attachments];
  Ref images[ResourcesRenderPass::max_attachments];
  for (u32 i = 0; i < outputs.size(); ++i)
  {
    attachments[i].operation = outputs[i].operation;
    // The swapchain has no image record to take a format from, so the attachment uses the surface
    // format.
    if (outputs[i].image == backbuffer_name)
    {
      draws_to_backbuffer = true;
      attachments[i].format = RenderSystem::get_surface_format().format;
      continue;
    }
    images[i] = ResourcesImage::find(outputs[i].image);
    // A null view means no image record exists under that name.
    if (!ResourcesImage::get_view(images[i]))
    {
      LB_WARNING("Render pass '%s' writes image '%s', which does not exist.", name.text(),
                 outputs[i].image.text());
      return false;
    }
    // Only images created with attachment usage can be framebuffer attachments.
    if (!(ResourcesImage::get_usage(images[i]) & ImageUsage::attachment))
    {
      LB_WARNING("Render pass '%s' writes image '%s', which is no render target.", name.text(),
                 outputs[i].image.text());
      return false;
    }
    attachments[i].format = ResourcesImage::get_format(images[i]);
  }
  render_pass = ResourcesRenderPass::create_render_pass(name, attachments, u32(outputs.size()));
  if (!render_pass.valid())
    return false;

  // A pass touching the backbuffer needs one framebuffer per swapchain image, because the view
  // differs per image. With three swapchain images it builds framebuffers 0 to 2; any other pass
  // builds one.
  const u32 framebuffer_count = draws_to_backbuffer ? RenderSystem::get_swapchain_image_count() : 1;
  for (u32 f = 0; f < framebuffer_count; ++f)
  {
    VkImageView views[ResourcesRenderPass::max_attachments];
    glm::uvec2 common{0, 0};
    for (u32 i = 0; i < outputs.size(); ++i)
    {
      glm::uvec2 size;
      if (outputs[i].image == backbuffer_name)
      {
        // For f = 2 this looks up the record "Backbuffer2". If that record has zero width, the
        // Backbuffer render size is used instead.
        char record[32];
        std::snprintf(record, sizeof(record), "Backbuffer%u", f);
        const Ref swapchain_image = ResourcesImage::find(Name(record));
        views[i] = RenderSystem::get_swapchain_image_view(f);
        size = image_extent(swapchain_image);
        if (size.x == 0)
          size = RenderSystem::get_render_size(RenderSize::Backbuffer);
      }
      else
      {
        views[i] = ResourcesImage::get_attachment_view(images[i]);
        size = image_extent(images[i]);
      }
      // All outputs of one framebuffer must share one size. common holds the previous output's
      // size, and the first output only sets it.
      if (i > 0 && size != common)
      {
        LB_WARNING("Render pass '%s' has outputs of different sizes (%ux%u and %ux%u).", name.text(),
                   common.x, common.y, size.x, size.y);
        return false;
      }
      common = size;
    }
    char framebuffer_name[96];
    // The framebuffer name is the pass name plus the index, for example "Lighting0". snprintf
    // truncates names beyond 95 characters.
    std::snprintf(framebuffer_name, sizeof(framebuffer_name), "%s%u", name.text(), f);
    const Ref framebuffer = ResourcesFramebuffer::create_framebuffer(Name(framebuffer_name), render_pass,
                                                                     views, u32(outputs.size()), common);
    if (!framebuffer.valid())
      return false;
    framebuffers.push_back(framebuffer);
    // extent ends up as the size of the last framebuffer built; begin uses it as the render area.
    extent = common;
  }
  return true;
}

Ref Base::current_framebuffer() const
{
  if (framebuffers.empty())
    return Core::invalid_ref;
  // Only backbuffer passes follow the acquired image. The index is clamped to the last
  // framebuffer, so index 5 with three framebuffers picks framebuffer 2.
  const u32 index = draws_to_backbuffer ? RenderSystem::get_acquired_image_index() : 0;
  return framebuffers[std::min<u32>(index, u32(framebuffers.size()) - 1)];
}

VkViewport Base::viewport() const
{
  // The render size of the pass's size class is clipped per component to the framebuffer. A Full
  // size of 1280x720 in a 1920x1080 framebuffer gives 1280x720, and 2560x720 gives 1920x720. A
  // zero component falls back to the whole extent.
  glm::uvec2 size = glm::min(RenderSystem::get_render_size(viewport_size), extent);
  if (size.x == 0 || size.y == 0)
    size = extent;
  return VkViewport{0.0f, 0.0f, float(size.x), float(size.y), 0.0f, 1.0f};
}

namespace
{
// Selects which member of the VkClearColorValue union a clear value is written to.
enum class ClearKind : u8
{
  Float,
  Unsigned,
  Signed,
};

// Only the listed UINT and SINT formats are integer kinds. Every other format, including UNORM,
// SRGB and float, is filled as float; depth formats are handled in begin before this is reached.
ClearKind clear_kind(VkFormat format)
{
  switch (format)
  {
  case VK_FORMAT_R8_UINT:
  case VK_FORMAT_R8G8_UINT:
  case VK_FORMAT_R8G8B8A8_UINT:
  case VK_FORMAT_R16_UINT:
  case VK_FORMAT_R16G16_UINT:
  case VK_FORMAT_R16G16B16A16_UINT:
  case VK_FORMAT_R32_UINT:
  case VK_FORMAT_R32G32_UINT:
  case VK_FORMAT_R32G32B32A32_UINT:
    return ClearKind::Unsigned;
  case VK_FORMAT_R8_SINT:
  case VK_FORMAT_R8G8_SINT:
  case VK_FORMAT_R8G8B8A8_SINT:
  case VK_FORMAT_R16_SINT:
  case VK_FORMAT_R16G16_SINT:
  case VK_FORMAT_R16G16B16A16_SINT:
  case VK_FORMAT_R32_SINT:
  case VK_FORMAT_R32G32_SINT:
  case VK_FORMAT_R32G32B32A32_SINT:
    return ClearKind::Signed;
  default:
    return ClearKind::Float;
  }
}
} // namespace

// Integer images read their clear value as integers: the configuration's numbers are clamped to
// the integer range (4294967295 clears an unsigned image to all bits set, although the number
// arrives as the float 2^32).
VkClearColorValue clear_color_value(VkFormat format, const float (&values)[4])
{
  VkClearColorValue color{};
  const ClearKind kind = clear_kind(format);
  for (u32 c = 0; c < 4; ++c)
  {
    // The finite check only matters for the integer kinds; float formats take values[c] unchanged.
    // For an unsigned image, -5 clears to 0 and 3.7 to 3, since the conversion truncates.
    const double value = std::isfinite(values[c]) ? double(values[c]) : 0.0;
    if (kind == ClearKind::Unsigned)
      color.uint32[c] = u32(std::clamp(value, 0.0, 4294967295.0));
    else if (kind == ClearKind::Signed)
      color.int32[c] = i32(std::clamp(value, -2147483648.0, 2147483647.0));
    else
      color.float32[c] = values[c];
  }
  return color;
}

// Returns false without a render pass or framebuffer; callers then skip end, so no unmatched
// vkCmdEndRenderPass is recorded.
bool Base::begin(VkCommandBuffer command_buffer, VkSubpassContents contents)
{
  if (!render_pass.valid() || framebuffers.empty())
    return false;
  const Ref framebuffer = current_framebuffer();

  VkClearValue clear_values[ResourcesRenderPass::max_attachments]{};
  for (u32 i = 0; i < outputs.size(); ++i)
  {
    // A depth attachment reads its clear value as depth and stencil, not as a colour.
    const VkFormat format = ResourcesRenderPass::get_attachment(render_pass, i).format;
    // Depth uses the first configured value; stencil always clears to 0.
    if (is_depth(format))
      clear_values[i].depthStencil = {outputs[i].clear_value[0], 0};
    else if (outputs[i].clear_from_post_effect && PostEffects::is_initialized())
    {
      const glm::vec4 background = PostEffects::get_clear_color();
      const float values[4] = {background.r, background.g, background.b, background.a};
      clear_values[i].color = clear_color_value(format, values);
    }
    else
      clear_values[i].color = clear_color_value(format, outputs[i].clear_value);
  }
  VkRenderPassBeginInfo info{};
  info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
  info.renderPass = ResourcesRenderPass::get_render_pass(render_pass);
  info.framebuffer = ResourcesFramebuffer::get_framebuffer(framebuffer);
  // The render area is the whole framebuffer, so load-operation clears cover the full image even
  // when the viewport is smaller.
  info.renderArea.extent = {extent.x, extent.y};
  info.clearValueCount = u32(outputs.size());
  info.pClearValues = clear_values;
  vkCmdBeginRenderPass(command_buffer, &info, contents);
  // With secondary contents the primary may record nothing inside the pass.
  if (contents == VK_SUBPASS_CONTENTS_INLINE)
  {
    const VkViewport area = viewport();
    // The scissor matches the viewport, so drawing is confined to the render size while the clear
    // still covers everything.
    const VkRect2D scissor{{0, 0}, {u32(area.width), u32(area.height)}};
    vkCmdSetViewport(command_buffer, 0, 1, &area);
    vkCmdSetScissor(command_buffer, 0, 1, &scissor);
  }
  return true;
}

void Base::end(VkCommandBuffer command_buffer)
{
  vkCmdEndRenderPass(command_buffer);
}

// Begins and ends the pass with no draws, so only the attachments' load operations take effect.
void GenericClear::execute(float, Ref)
{
  const VkCommandBuffer command_buffer = RenderSystem::get_command_buffer();
  if (begin(command_buffer))
    end(command_buffer);
}

GenericFullscreen::~GenericFullscreen()
{
  // Returns each per-frame set to the layout's pool. Sets that were never allocated are null here.
  for (VkDescriptorSet set : sets)
    ResourcesPipelineLayout::free_set0(layout, set);
  ResourcesPipeline::destroy_pipeline(pipeline);
}

// Order: render pass and framebuffers, then programs, reflected set 0, layout, pipeline, per-frame
// sets, and finally the descriptor writes. Any failure returns false.
bool GenericFullscreen::init(const GenericPassDescription& description)
{
  if (!Base::init(description))
    return false;
  const Ref programs[2] = {ResourcesGpuProgram::find(description.vertex_program),
                           ResourcesGpuProgram::find(description.fragment_program)};
  for (u32 i = 0; i < 2; ++i)
  {
    if (!ResourcesGpuProgram::is_live(programs[i]))
    {
      LB_WARNING("Render pass '%s' uses GPU program '%s', which does not exist.", name.text(),
                 (i == 0 ? description.vertex_program : description.fragment_program).text());
      return false;
    }
  }
  Array<ReflectedResource> resources;
  // Collects the set-0 resources of both programs into one list, which becomes the layout and the
  // list of bindings to fill.
  ResourcesGpuProgram::reflect_set0(programs, 2, resources);
  // ["Buffer", "PerFrame", binding, stage] feeds the named block from the uniform manager with a
  // dynamic offset, whatever the program calls the block.
  for (ReflectedResource& resource : resources)
  {
    for (const PassInput& input : description.inputs)
    {
      if (input.kind == PassInputKind::Buffer && input.resource == per_frame_name &&
          input.binding == resource.name && resource.descriptor_type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER)
      {
        resource.kind = ReflectedKind::managed_uniform_buffer;
        resource.descriptor_type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
      }
    }
  }
  // The layout is built after the rewrite, so the PerFrame blocks are declared as dynamic uniform
  // buffers.
  layout = ResourcesPipelineLayout::create_pipeline_layout(name, resources.data(), u32(resources.size()));
  if (!layout.valid())
    return false;

  PipelineDescription pipeline_description;
  pipeline_description.name = name;
  pipeline_description.vertex_program = programs[0];
  pipeline_description.fragment_program = programs[1];
  pipeline_description.layout = layout;
  pipeline_description.render_pass = render_pass;
  // A fullscreen triangle needs no depth and must not be culled whatever its winding.
  pipeline_description.depth = DepthState::DefaultNoDepthTestAndWrite;
  pipeline_description.rasterizer = RasterizerState::DoubleSided;
  pipeline_description.blend = description.alpha_blend ? BlendState::AlphaBlend : BlendState::Default;
  pipeline = ResourcesPipeline::create_pipeline(pipeline_description);
  if (!pipeline.valid())
    return false;

  // Sets exist only when the programs declare set-0 resources. execute checks sets[frame] for null
  // before binding.
  if (!resources.empty())
  {
    for (VkDescriptorSet& set : sets)
    {
      set = ResourcesPipelineLayout::allocate_set0(layout);
      if (!set)
        return false;
    }
  }
  return write_inputs(description, resources);
}

bool GenericFullscreen::write_inputs(const GenericPassDescription& description,
                                     Array<ReflectedResource>& resources)
{
  Array<VkDescriptorImageInfo> image_infos;
  Array<VkDescriptorBufferInfo> buffer_infos;
  // The write structs keep pointers into these arrays. Each resource pushes at most one entry into
  // one of them, so reserving resources.size() rules out reallocation and dangling pointers.
  image_infos.reserve(resources.size());
  buffer_infos.reserve(resources.size());
  Array<VkWriteDescriptorSet> writes;
  for (const ReflectedResource& resource : resources)
  {
    const PassInput* input = nullptr;
    // If several inputs name the same binding, the last one wins.
    for (const PassInput& candidate : description.inputs)
      if (candidate.binding == resource.name)
        input = &candidate;
    if (resource.descriptor_type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC)
    {
      // The uniform manager's blocks: "PerFrame" at the frame's fixed offsets, "PerInstance"
      // with the packed bytes of the configuration's uniform buffer definitions.
      const bool fragment = input ? input->stage == 1 : resource.stage_flags == VK_SHADER_STAGE_FRAGMENT_BIT;
      const Name block = input ? input->resource : resource.name;
      DynamicBinding binding;
      Ref buffer;
      if (block == per_frame_name)
      {
        // Types 5 and 6 are what fill_dynamic_offsets recognises as PerFrame fragment and vertex;
        // 0 and 1 mark PerInstance.
        binding.type = fragment ? 5 : 6;
        binding.range = fragment ? Uniforms::per_frame_fragment_size : Uniforms::per_frame_vertex_size;
        buffer = Uniforms::get_per_frame_buffer();
      }
      else if (block == per_instance_name)
      {
        binding.type = fragment ? 0 : 1;
        binding.definition =
            fragment ? description.per_instance_buffer : description.per_instance_vertex_buffer;
        u32 size = 0;
        if (!binding.definition.valid() || !Uniforms::get_uniform_buffer(binding.definition, &size))
          LB_WARNING(
              "Render pass '%s' reads \"PerInstance\" in the %s stage without a uniform buffer definition.",
              name.text(), fragment ? "fragment" : "vertex");
        // At least 16 bytes are bound, so a 4-byte definition still gets 16. A missing definition
        // only warns, and fill_dynamic_offsets then binds zeroed memory.
        binding.range = std::max(size, 16u);
        buffer = Uniforms::get_per_instance_buffer();
      }
      else
      {
        LB_WARNING("Render pass '%s' has no input for the uniform block '%s'.", name.text(),
                   resource.name.text());
        return false;
      }
      if (!ResourcesBuffer::get_buffer(buffer))
      {
        LB_WARNING("Render pass '%s' reads '%s', but the uniform manager is not running.", name.text(),
                   block.text());
        return false;
      }
      // The binding's position in dynamic_bindings is the position of its offset in
      // dynamic_offsets at bind time.
      dynamic_bindings.push_back(binding);
      VkWriteDescriptorSet write{};
      write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
      write.dstBinding = resource.binding;
      write.descriptorCount = 1;
      write.descriptorType = resource.descriptor_type;
      // The offset is 0 here; the real position comes each frame as a dynamic offset.
      buffer_infos.push_back({ResourcesBuffer::get_buffer(buffer), 0, binding.range});
      write.pBufferInfo = &buffer_infos.back();
      writes.push_back(write);
      continue;
    }
    if (!input)
    {
      // An unbound descriptor would be read by the shader, so the pass refuses to run.
      LB_WARNING("Render pass '%s' has no input for the set-0 binding '%s' (%u).", name.text(),
                 resource.name.text(), resource.binding);
      return false;
    }
    VkWriteDescriptorSet write{};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstBinding = resource.binding;
    write.descriptorCount = 1;
    write.descriptorType = resource.descriptor_type;
    const bool wants_image = resource.descriptor_type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER ||
                             resource.descriptor_type == VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE ||
                             resource.descriptor_type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    // The descriptor kind the program declares must match the configured input kind, or the pass
    // refuses to build.
    if (wants_image != (input->kind == PassInputKind::Image))
    {
      LB_WARNING("Render pass '%s' binds a %s to '%s', which the program declares otherwise.", name.text(),
                 input->kind == PassInputKind::Image ? "image" : "buffer", resource.name.text());
      return false;
    }
    if (wants_image)
    {
      // A missing image is replaced by the fallback image instead of failing, so an image created
      // later does not block the pass.
      Ref image = ResourcesImage::find(input->resource);
      if (!ResourcesImage::get_view(image))
        image = ResourcesImage::get_fallback();
      VkDescriptorImageInfo info{};
      info.sampler = Samplers::get_sampler(Samplers::SamplerIndex(input->sampler));
      info.imageView = ResourcesImage::get_view(image);
      // Storage images are expected in General and sampled images in ShaderReadOnly when the pass
      // runs.
      info.imageLayout = resource.descriptor_type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE
                             ? VK_IMAGE_LAYOUT_GENERAL
                             : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
      image_infos.push_back(info);
      write.pImageInfo = &image_infos.back();
    }
    else
    {
      const Ref buffer = ResourcesBuffer::find(input->resource);
      if (!ResourcesBuffer::get_buffer(buffer))
      {
        LB_WARNING("Render pass '%s' reads buffer '%s', which does not exist.", name.text(),
                   input->resource.text());
        return false;
      }
      buffer_infos.push_back({ResourcesBuffer::get_buffer(buffer), 0, VK_WHOLE_SIZE});
      write.pBufferInfo = &buffer_infos.back();
    }
    writes.push_back(write);
  }
  if (writes.empty())
    return true;
  Array<VkWriteDescriptorSet> all;
  // Every per-frame set receives the same descriptors; only dstSet differs between copies.
  for (VkDescriptorSet set : sets)
  {
    for (VkWriteDescriptorSet write : writes)
    {
      write.dstSet = set;
      all.push_back(write);
    }
  }
  vkUpdateDescriptorSets(RenderSystem::get_device(), u32(all.size()), all.data(), 0, nullptr);
  return true;
}

// begin runs even when disabled or without a pipeline, so the pass still clears its outputs. The
// draw is one 3-vertex triangle with no vertex buffers.
void GenericFullscreen::execute(float, Ref)
{
  const VkCommandBuffer command_buffer = RenderSystem::get_command_buffer();
  if (!begin(command_buffer))
    return;
  const VkPipeline handle = ResourcesPipeline::get_pipeline(pipeline);
  if (enabled && handle)
  {
    const u32 frame = RenderSystem::get_frame_index();
    const VkPipelineLayout pipeline_layout = ResourcesPipelineLayout::get_pipeline_layout(layout);
    vkCmdBindPipeline(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, handle);
    const Bindless::FrameSets bindless = Bindless::get_frame_sets(frame);
    // If per-instance memory runs out, the draw is skipped but the pass is still ended.
    if (fill_dynamic_offsets(frame))
    {
      if (sets[frame])
        vkCmdBindDescriptorSets(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout, 0, 1,
                                &sets[frame], u32(dynamic_offsets.size()), dynamic_offsets.data());
      // The bindless frame sets are bound as well, alongside set 0.
      Bindless::bind_frame_sets(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout, bindless);
      vkCmdDraw(command_buffer, 3, 1, 0, 0);
    }
  }
  end(command_buffer);
}

// PerFrame offsets select the frame's region; for example, with a region size of 4096 and a
// fragment offset of 256, frame 1's fragment block sits at 4352. PerInstance blocks get fresh
// memory on every call.
bool GenericFullscreen::fill_dynamic_offsets(u32 frame)
{
  dynamic_offsets.resize(dynamic_bindings.size());
  for (u32 i = 0; i < dynamic_bindings.size(); ++i)
  {
    const DynamicBinding& binding = dynamic_bindings[i];
    if (binding.type == 5 || binding.type == 6)
    {
      dynamic_offsets[i] = frame * Uniforms::per_frame_region_size +
                           (binding.type == 5 ? Uniforms::per_frame_fragment_offset : 0);
      continue;
    }
    // Allocates range bytes, zeroes them and copies at most range bytes of the definition. With a
    // 12-byte definition and range 16, the last 4 bytes stay zero; a definition that has since
    // grown is cut to range.
    const u32 offset = Uniforms::allocate_instance_uniforms(0, binding.range);
    if (offset == Uniforms::no_offset)
      return false;
    u32 size = 0;
    const u8* bytes = Uniforms::get_uniform_buffer(binding.definition, &size);
    u8* target = Uniforms::instance_memory(offset);
    std::memset(target, 0, binding.range);
    if (bytes)
      std::memcpy(target, bytes, std::min(size, binding.range));
    dynamic_offsets[i] = offset;
  }
  // One flush covers all the blocks written above.
  if (!dynamic_bindings.empty())
    Uniforms::flush_instance_uniforms();
  return true;
}

bool GenericMesh::init(const GenericPassDescription& description)
{
  material_passes = description.material_passes;
  render_order = description.render_order;
  writes_occlusion = description.writes_occlusion;
  reads_occlusion = description.reads_occlusion;
  collects_voxels = false;
  // Any material pass named GBufferVoxel or OcclusionVoxel makes execute also collect draws from
  // the voxel draw collector.
  for (Name pass : material_passes)
    if (pass == LB_NAME("GBufferVoxel") || pass == LB_NAME("OcclusionVoxel"))
      collects_voxels = true;
  return Base::init(description);
}

void GenericMesh::read_occlusion(u32 frame)
{
  OcclusionSlot& slot = occlusion_slots[frame];
  if (!slot.pool)
    return;
  // owners holds one entry per query, since create_occlusion_pool only pushes owners after the
  // pool was created with that count.
  const u32 count = u32(slot.owners.size());
  // Two words per query: the sample count and the availability word. Only results the device
  // says are available are used; the rest leave their owner's flag as it was.
  Array<u32> results(count * 2, 0);
  const VkResult result =
      vkGetQueryPoolResults(RenderSystem::get_device(), slot.pool, 0, count, results.size() * sizeof(u32),
                            results.data(), 2 * sizeof(u32), VK_QUERY_RESULT_WITH_AVAILABILITY_BIT);
  // VK_NOT_READY still fills the available entries, so partial results are used. Any other failure
  // is logged and no flags change.
  if (result == VK_SUCCESS || result == VK_NOT_READY)
  {
    for (u32 i = 0; i < count; ++i)
      if (results[2 * i + 1] != 0 && slot.owners[i].valid())
        DrawCalls::set_occluded(slot.owners[i], results[2 * i] == 0);
  }
  else
    LB_VK_CHECK(result);
  // Each pool is read once: after reading, it goes to deferred destruction and the slot is
  // emptied.
  RenderSystem::enqueue_deferred_destroy(LB_NAME("VkQueryPool"), slot.pool);
  slot.pool = VK_NULL_HANDLE;
  slot.owners.clear();
}

void GenericMesh::create_occlusion_pool(u32 frame, const Array<Ref>& draws)
{
  OcclusionSlot& slot = occlusion_slots[frame];
  if (slot.pool) // nobody read the previous one
    RenderSystem::enqueue_deferred_destroy(LB_NAME("VkQueryPool"), slot.pool);
  slot.pool = VK_NULL_HANDLE;
  slot.owners.clear();
  VkQueryPoolCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
  info.queryType = VK_QUERY_TYPE_OCCLUSION;
  // execute only calls this with at least one draw, so the query count is never zero.
  info.queryCount = u32(draws.size());
  if (!LB_VK_CHECK(vkCreateQueryPool(RenderSystem::get_device(), &info, nullptr, &slot.pool)))
  {
    // On failure the slot stays empty, so execute passes a null pool and the draws are recorded
    // without queries.
    slot.pool = VK_NULL_HANDLE;
    return;
  }
  for (Ref draw : draws)
    slot.owners.push_back(DrawCalls::get_owner(draw));
  // Reset in the frame's command buffer before the pass, so no device feature is needed.
  vkCmdResetQueryPool(RenderSystem::get_command_buffer(), slot.pool, 0, info.queryCount);
}

void GenericMesh::execute(float, Ref)
{
  const VkCommandBuffer primary = RenderSystem::get_command_buffer();
  const u32 frame = RenderSystem::get_frame_index();
  // A disabled pass, or one without a render pass, still begins and ends so its clears happen.
  if (!enabled || !render_pass.valid())
  {
    if (begin(primary))
      end(primary);
    return;
  }
  if (reads_occlusion)
    read_occlusion(frame);

  // Collect this camera's visible draws of the step's material passes and fill their
  // per-instance blocks.
  const CameraView& view = get_current_camera_view();
  const u32 camera_slot = get_current_camera_slot();
  Array<Ref> draws;
  Array<u64> keys;
  for (Name pass : material_passes)
    DrawCalls::append_visible(camera_slot, pass, draws, keys);
  // The thread count feeds both draw preparation and chunk sizing.
  const u32 threads = DrawCalls::recording_thread_count();
  DrawCalls::prepare_draws(draws, threads);
  if (collects_voxels)
  {
    if (DrawCalls::VoxelDrawCollector collector = DrawCalls::get_voxel_draw_collector())
    {
      Array<Ref> voxel_draws;
      collector(voxel_draws, view, writes_occlusion);
      DrawCalls::prepare_draws(voxel_draws, threads);
      for (Ref draw : voxel_draws)
      {
        // Voxel draws are appended with their own sort keys before sorting, so they interleave
        // with the mesh draws.
        draws.push_back(draw);
        keys.push_back(DrawCalls::get_sort_key(draw));
      }
    }
  }
  // Sorting happens before the occlusion pool is made, so query i and owners[i] refer to the draw
  // at sorted position i.
  DrawCalls::sort_draws(draws, keys, render_order == 1);
  const u32 count = u32(draws.size());
  if (writes_occlusion && count > 0)
    create_occlusion_pool(frame, draws);
  const VkQueryPool pool = writes_occlusion && count > 0 ? occlusion_slots[frame].pool : VK_NULL_HANDLE;

  // With nothing to draw the pass records inline, with only its clears; no query pool is created.
  if (count == 0)
  {
    if (begin(primary))
      end(primary);
    return;
  }
  if (!begin(primary, VK_SUBPASS_CONTENTS_SECONDARY_COMMAND_BUFFERS))
    return;

  // Consecutive chunks, one secondary buffer each, recorded in parallel and executed in chunk
  // order, so the device sees the sorted order.
  const u32 per_chunk = DrawCalls::chunk_size(count, threads);
  const u32 chunk_count = count / per_chunk;
  Array<VkCommandBuffer> buffers(chunk_count, VK_NULL_HANDLE);
  for (u32 c = 0; c < chunk_count; ++c)
    buffers[c] = RenderSystem::next_secondary_command_buffer(); // null (logged) when the frame's are used up

  // Secondary buffers continuing a render pass must name the render pass, subpass and framebuffer
  // they run in.
  VkCommandBufferInheritanceInfo inheritance{};
  inheritance.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO;
  inheritance.renderPass = ResourcesRenderPass::get_render_pass(render_pass);
  inheritance.subpass = 0;
  inheritance.framebuffer = ResourcesFramebuffer::get_framebuffer(current_framebuffer());
  const VkViewport area = viewport();
  // Secondary command buffers inherit no dynamic state, so each chunk sets its own viewport and
  // scissor.
  auto record_chunk = [&](u32 c)
  {
    const VkCommandBuffer buffer = buffers[c];
    if (!buffer)
      return;
    VkCommandBufferBeginInfo begin_info{};
    begin_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin_info.flags =
        VK_COMMAND_BUFFER_USAGE_RENDER_PASS_CONTINUE_BIT | VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    begin_info.pInheritanceInfo = &inheritance;
    LB_VK_CHECK(vkBeginCommandBuffer(buffer, &begin_info));
    const VkRect2D scissor{{0, 0}, {u32(area.width), u32(area.height)}};
    vkCmdSetViewport(buffer, 0, 1, &area);
    vkCmdSetScissor(buffer, 0, 1, &scissor);
    const u32 first = c * per_chunk;
    const u32 end_index = c + 1 == chunk_count ? count : first + per_chunk;
    DrawCalls::add_frame_statistics(
        DrawCalls::record_draws(buffer, draws.data() + first, end_index - first, pool, first));
    LB_VK_CHECK(vkEndCommandBuffer(buffer));
  };
  // A single chunk or a single thread records on the calling thread without dispatching jobs.
  if (chunk_count == 1 || threads <= 1)
  {
    for (u32 c = 0; c < chunk_count; ++c)
      record_chunk(c);
  }
  else
  {
    Core::Jobs::JobGroup group;
    group.item_count = chunk_count;
    group.minimum_items_per_batch = 1;
    group.batches_per_thread = chunk_count; // one chunk per batch
    group.function = [&record_chunk](glm::uvec2 range, u32, u32)
    {
      for (u32 c = range.x; c < range.y; ++c)
        record_chunk(c);
    };
    Core::Jobs::dispatch(Core::Jobs::main_pool(), group);
    // Every chunk must be finished before the secondary buffers are executed.
    Core::Jobs::wait(Core::Jobs::main_pool(), group);
  }
  Array<VkCommandBuffer> recorded;
  // Chunks without a secondary buffer are left out, so their draws are missing from this frame.
  for (VkCommandBuffer buffer : buffers)
    if (buffer)
      recorded.push_back(buffer);
  if (!recorded.empty())
    vkCmdExecuteCommands(primary, u32(recorded.size()), recorded.data());
  end(primary);
}

VkQueryPool get_occlusion_pool(u32 frame)
{
  // An out-of-range frame gives a null pool, whereas get_occlusion_owners wraps the frame modulo
  // frames_in_flight.
  return frame < RenderSystem::frames_in_flight ? occlusion_slots[frame].pool : VK_NULL_HANDLE;
}

const Array<Ref>& get_occlusion_owners(u32 frame)
{
  return occlusion_slots[frame % RenderSystem::frames_in_flight].owners;
}

void release_occlusion_pools()
{
  // Empties every slot; any remaining pools go through deferred destruction, since the device may
  // still be using them.
  for (OcclusionSlot& slot : occlusion_slots)
  {
    if (slot.pool)
      RenderSystem::enqueue_deferred_destroy(LB_NAME("VkQueryPool"), slot.pool);
    slot.pool = VK_NULL_HANDLE;
    slot.owners.clear();
  }
}
} // namespace Lumbra::Renderer::RenderPass
