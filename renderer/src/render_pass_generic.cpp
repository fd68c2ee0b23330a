// The generic passes: outputs to render passes and framebuffers, fullscreen pipelines with their
// set-0 inputs, and recording.
#include "renderer/src/render_pass_generic.h"

#include "core/log.h"
#include "renderer/src/bindless.h"
#include "renderer/src/formats.h"
#include "renderer/src/render_system.h"
#include "renderer/src/resources_buffer.h"
#include "renderer/src/resources_framebuffer.h"
#include "renderer/src/resources_gpu_program.h"
#include "renderer/src/resources_image.h"
#include "renderer/src/resources_pipeline.h"
#include "renderer/src/resources_pipeline_layout.h"
#include "renderer/src/resources_render_pass.h"
#include "renderer/src/samplers.h"

#include <algorithm>
#include <cstdio>

namespace Lumbra::Renderer::RenderPass
{
namespace
{
using Core::Array;
using Core::Name;
using Core::Ref;

const Name backbuffer_name("Backbuffer");

glm::uvec2 image_extent(Ref image)
{
  const glm::uvec3 extent = ResourcesImage::get_extent(image);
  return {extent.x, extent.y};
}
} // namespace

Base::~Base()
{
  for (Ref framebuffer : framebuffers)
    ResourcesFramebuffer::destroy_framebuffer(framebuffer);
  ResourcesRenderPass::destroy_render_pass(render_pass);
}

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
    if (outputs[i].image == backbuffer_name)
    {
      draws_to_backbuffer = true;
      attachments[i].format = RenderSystem::get_surface_format().format;
      continue;
    }
    images[i] = ResourcesImage::find(outputs[i].image);
    if (!ResourcesImage::get_view(images[i]))
    {
      LB_WARNING("Render pass '%s' writes image '%s', which does not exist.", name.text(), outputs[i].image.text());
      return false;
    }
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
        views[i] = ResourcesImage::get_view(images[i]);
        size = image_extent(images[i]);
        if (ResourcesImage::get_mip_levels(images[i]) > 1 || ResourcesImage::get_layers(images[i]) > 1)
          views[i] = ResourcesImage::get_subresource_view(images[i], 0, 0);
      }
      if (i > 0 && size != common)
      {
        LB_WARNING("Render pass '%s' has outputs of different sizes (%ux%u and %ux%u).", name.text(), common.x,
                   common.y, size.x, size.y);
        return false;
      }
      common = size;
    }
    char framebuffer_name[96];
    std::snprintf(framebuffer_name, sizeof(framebuffer_name), "%s%u", name.text(), f);
    const Ref framebuffer =
        ResourcesFramebuffer::create_framebuffer(Name(framebuffer_name), render_pass, views, u32(outputs.size()), common);
    if (!framebuffer.valid())
      return false;
    framebuffers.push_back(framebuffer);
    extent = common;
  }
  return true;
}

bool Base::begin(VkCommandBuffer command_buffer)
{
  if (!render_pass.valid() || framebuffers.empty())
    return false;
  const u32 index = draws_to_backbuffer ? RenderSystem::get_acquired_image_index() : 0;
  const Ref framebuffer = framebuffers[std::min<u32>(index, u32(framebuffers.size()) - 1)];

  VkClearValue clear_values[ResourcesRenderPass::max_attachments]{};
  for (u32 i = 0; i < outputs.size(); ++i)
  {
    // A depth attachment reads its clear value as depth and stencil, not as a colour.
    if (is_depth(ResourcesRenderPass::get_attachment(render_pass, i).format))
      clear_values[i].depthStencil = {outputs[i].clear_value[0], 0};
    else
      for (u32 c = 0; c < 4; ++c)
        clear_values[i].color.float32[c] = outputs[i].clear_value[c];
  }
  VkRenderPassBeginInfo info{};
  info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
  info.renderPass = ResourcesRenderPass::get_render_pass(render_pass);
  info.framebuffer = ResourcesFramebuffer::get_framebuffer(framebuffer);
  info.renderArea.extent = {extent.x, extent.y};
  info.clearValueCount = u32(outputs.size());
  info.pClearValues = clear_values;
  vkCmdBeginRenderPass(command_buffer, &info, VK_SUBPASS_CONTENTS_INLINE);

  glm::uvec2 size = glm::min(RenderSystem::get_render_size(viewport_size), extent);
  if (size.x == 0 || size.y == 0)
    size = extent;
  const VkViewport viewport{0.0f, 0.0f, float(size.x), float(size.y), 0.0f, 1.0f};
  const VkRect2D scissor{{0, 0}, {size.x, size.y}};
  vkCmdSetViewport(command_buffer, 0, 1, &viewport);
  vkCmdSetScissor(command_buffer, 0, 1, &scissor);
  return true;
}

void Base::end(VkCommandBuffer command_buffer)
{
  vkCmdEndRenderPass(command_buffer);
}

void GenericClear::execute(float, Ref)
{
  const VkCommandBuffer command_buffer = RenderSystem::get_command_buffer();
  if (begin(command_buffer))
    end(command_buffer);
}

GenericFullscreen::~GenericFullscreen()
{
  for (VkDescriptorSet set : sets)
    ResourcesPipelineLayout::free_set0(layout, set);
  ResourcesPipeline::destroy_pipeline(pipeline);
}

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
  ResourcesGpuProgram::reflect_set0(programs, 2, resources);
  layout = ResourcesPipelineLayout::create_pipeline_layout(name, resources.data(), u32(resources.size()));
  if (!layout.valid())
    return false;

  PipelineDescription pipeline_description;
  pipeline_description.name = name;
  pipeline_description.vertex_program = programs[0];
  pipeline_description.fragment_program = programs[1];
  pipeline_description.layout = layout;
  pipeline_description.render_pass = render_pass;
  pipeline_description.depth = DepthState::DefaultNoDepthTestAndWrite;
  pipeline_description.rasterizer = RasterizerState::DoubleSided;
  pipeline_description.blend = description.alpha_blend ? BlendState::AlphaBlend : BlendState::Default;
  pipeline = ResourcesPipeline::create_pipeline(pipeline_description);
  if (!pipeline.valid())
    return false;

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

bool GenericFullscreen::write_inputs(const GenericPassDescription& description, const Array<ReflectedResource>& resources)
{
  Array<VkDescriptorImageInfo> image_infos;
  Array<VkDescriptorBufferInfo> buffer_infos;
  image_infos.reserve(resources.size());
  buffer_infos.reserve(resources.size());
  Array<VkWriteDescriptorSet> writes;
  for (const ReflectedResource& resource : resources)
  {
    const PassInput* input = nullptr;
    for (const PassInput& candidate : description.inputs)
      if (candidate.binding == resource.name)
        input = &candidate;
    if (!input)
    {
      // The uniform manager's buffers ("PerFrame", "PerInstance") come with the material system;
      // an unbound descriptor would be read by the shader, so the pass refuses to run.
      LB_WARNING("Render pass '%s' has no input for the set-0 binding '%s' (%u).", name.text(), resource.name.text(),
                 resource.binding);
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
    if (wants_image != (input->kind == PassInputKind::Image))
    {
      LB_WARNING("Render pass '%s' binds a %s to '%s', which the program declares otherwise.", name.text(),
                 input->kind == PassInputKind::Image ? "image" : "buffer", resource.name.text());
      return false;
    }
    if (wants_image)
    {
      Ref image = ResourcesImage::find(input->resource);
      if (!ResourcesImage::get_view(image))
        image = ResourcesImage::get_fallback();
      VkDescriptorImageInfo info{};
      info.sampler = Samplers::get_sampler(Samplers::SamplerIndex(input->sampler));
      info.imageView = ResourcesImage::get_view(image);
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
        LB_WARNING("Render pass '%s' reads buffer '%s', which does not exist.", name.text(), input->resource.text());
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
    const VkDescriptorSet bindless[4] = {
        Bindless::get_set(Bindless::SetKind::Images, frame),
        Bindless::get_set(Bindless::SetKind::StorageImages, frame),
        Bindless::get_set(Bindless::SetKind::StorageBuffers, frame),
        Bindless::get_set(Bindless::SetKind::Samplers, frame),
    };
    if (sets[frame])
      vkCmdBindDescriptorSets(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout, 0, 1, &sets[frame],
                              0, nullptr);
    vkCmdBindDescriptorSets(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout, 1, 4, bindless, 0,
                            nullptr);
    vkCmdDraw(command_buffer, 3, 1, 0, 0);
  }
  end(command_buffer);
}

bool GenericMesh::init(const GenericPassDescription& description)
{
  material_passes = description.material_passes;
  render_order = description.render_order;
  writes_occlusion = description.writes_occlusion;
  reads_occlusion = description.reads_occlusion;
  return Base::init(description);
}

void GenericMesh::execute(float, Ref)
{
  // Material draw calls are recorded here once materials exist; until then the pass clears or
  // keeps its outputs like a clear pass, so the frame stays well-formed.
  const VkCommandBuffer command_buffer = RenderSystem::get_command_buffer();
  if (begin(command_buffer))
    end(command_buffer);
}
} // namespace Lumbra::Renderer::RenderPass
