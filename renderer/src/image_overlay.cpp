// The image overlay: the request of the frame, its parameter block per frame in flight and the
// "RenderPassImageOverlay" step, one fullscreen triangle over "Output".
#include "renderer/src/image_overlay.h"

#include "core/log.h"
#include "renderer/src/bindless.h"
#include "renderer/src/gpu_memory.h"
#include "renderer/src/named_ref.h"
#include "renderer/src/render_system.h"
#include "renderer/src/renderer.h"
#include "renderer/src/renderer_config.h"
#include "renderer/src/resources_buffer.h"
#include "renderer/src/resources_framebuffer.h"
#include "renderer/src/resources_gpu_program.h"
#include "renderer/src/resources_image.h"
#include "renderer/src/resources_pipeline.h"
#include "renderer/src/resources_pipeline_layout.h"
#include "renderer/src/resources_render_pass.h"
#include "renderer/src/samplers.h"

#include <glm/glm.hpp>

#include <algorithm>
#include <cstring>

namespace Lumbra::Renderer::ImageOverlay
{
namespace
{
using Core::Name;
using Core::Ref;
// One parameter slot and one descriptor set per frame in flight; indexing by frame index modulo
// this count means writing this frame's slot leaves the slots of earlier frames still in flight
// untouched.
constexpr u32 frames = RenderSystem::frames_in_flight;
// Room per frame slot in the parameter buffer; minUniformBufferOffsetAlignment never exceeds 256.
constexpr u32 parameter_stride = 256;

// The block "image_overlay.frag" reads (std140).
struct Parameters
{
  glm::vec4 rect; // minimum x, y and maximum x, y in output coordinates (0 to 1)
  u32 image;      // bindless image index
  u32 sampler;    // bindless sampler index
  float opacity;
  // Rounds the block to 32 bytes: one vec4 (16 bytes) plus four 4-byte scalars, as std140 lays it
  // out.
  u32 padding;
};

struct State
{
  // Set only after the mapped buffer exists and the step is registered; configure_pass builds
  // nothing while it is false.
  bool initialized = false;
  Ref parameter_buffer;
  // Host pointer to the start of the mapped buffer; the slot of frame i starts at i *
  // parameter_stride.
  u8* parameter_memory = nullptr;
  // The request for the next rendered frame.
  bool requested = false;
  NamedRef image;
  float opacity = 0.0f;
  // Compared with the requested name so that a missing image is warned about once, not once per
  // frame.
  Name warned; // the last unknown name warned about

  // The pass objects, rebuilt whenever a configuration with the step loads.
  NamedRef output{Name("Output"), {}};
  Ref render_pass;
  Ref framebuffer;
  Ref layout;
  Ref pipeline;
  // Set i refers to the slot of frame i; a null entry has not been allocated.
  VkDescriptorSet sets[frames] = {};
} state;

// Runs after the frame's steps, so a request lasts one frame; callers keep the overlay visible by
// calling draw_image_overlay every frame.
void forget_request(VkCommandBuffer)
{
  state.requested = false;
}

// Centred at its own size with corners on whole pixels, so every output pixel shows one texel;
// an image larger than the output shrinks to fit, keeping its aspect. In output coordinates.
glm::vec4 placement(glm::uvec2 output_size, glm::uvec2 image_size)
{
  const glm::vec2 output(output_size);
  // Clamping each side to at least 1 keeps the divisions below finite for a zero-sized image.
  const glm::vec2 image(glm::max(image_size, glm::uvec2(1)));
  // The scale never exceeds 1, so images are only ever shrunk. For example, output 1920x1080 and
  // image 3840x1080 give scale min(1, 0.5, 1) = 0.5 and a size of 1920x540.
  const float scale = std::min({1.0f, output.x / image.x, output.y / image.y});
  const glm::vec2 size = image * scale;
  // Flooring puts the lower corner on a whole pixel; in the example it is floor((0, 540) * 0.5) =
  // (0, 270), so the rect is (0, 0.25, 1, 0.75).
  const glm::vec2 minimum = glm::floor((output - size) * 0.5f);
  return glm::vec4(minimum, minimum + size) / glm::vec4(output, output);
}

// The sets are freed first because free_set0 needs the layout, which is forgotten last.
void release_pass_objects()
{
  for (VkDescriptorSet& set : state.sets)
  {
    if (set)
      ResourcesPipelineLayout::free_set0(state.layout, set);
    set = VK_NULL_HANDLE;
  }
  if (state.pipeline.valid())
    ResourcesPipeline::destroy_pipeline(state.pipeline);
  if (state.framebuffer.valid())
    ResourcesFramebuffer::destroy_framebuffer(state.framebuffer);
  if (state.render_pass.valid())
    ResourcesRenderPass::destroy_render_pass(state.render_pass);
  // Resetting to invalid_ref makes a second release a no-op and makes execute_pass skip drawing.
  state.pipeline = state.framebuffer = state.render_pass = Core::invalid_ref;
  state.layout = Core::invalid_ref;
}

// Builds in dependency order: check the output and programs, then render pass, framebuffer,
// layout, pipeline and the per-frame sets. It stops at the first failure and leaves what it
// already made for configure_pass to release.
bool build_pass_objects()
{
  const Ref output = ResourcesImage::resolve(state.output);
  if (!ResourcesImage::get_view(output))
  {
    LB_WARNING("The image overlay pass needs the image 'Output'; overlays are not drawn.");
    return false;
  }
  const Ref programs[2] = {ResourcesGpuProgram::find(Name("fullscreen_triangle.vert")),
                           ResourcesGpuProgram::find(Name("image_overlay.frag"))};
  if (!ResourcesGpuProgram::get_module(programs[0]) || !ResourcesGpuProgram::get_module(programs[1]))
  {
    LB_WARNING(
        "The image overlay pass needs the GPU programs 'fullscreen_triangle.vert' and 'image_overlay.frag'.");
    return false;
  }

  // Every pixel is written, so the old contents need not be loaded.
  const RenderPassAttachment attachment{ResourcesImage::get_format(output), OutputOperation::load_dont_care};
  state.render_pass = ResourcesRenderPass::create_render_pass(Name("RenderPassImageOverlay"), &attachment, 1);
  if (!state.render_pass.valid())
    return false;
  const VkImageView view = ResourcesImage::get_attachment_view(output);
  state.framebuffer =
      ResourcesFramebuffer::create_framebuffer(Name("RenderPassImageOverlay"), state.render_pass, &view, 1,
                                               glm::uvec2(ResourcesImage::get_extent(output)));
  if (!state.framebuffer.valid())
    return false;

  Core::Array<ReflectedResource> resources;
  ResourcesGpuProgram::reflect_set0(programs, 2, resources);
  // Anything but a single uniform-buffer resource in set 0 is refused, since the sets below bind
  // only the parameter buffer.
  if (resources.size() != 1 || resources[0].descriptor_type != VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER)
  {
    LB_WARNING("The image overlay programs must declare exactly their parameter block in set 0.");
    return false;
  }
  state.layout =
      ResourcesPipelineLayout::create_pipeline_layout(Name("RenderPassImageOverlay"), resources.data(), 1);
  if (!state.layout.valid())
    return false;

  PipelineDescription description;
  description.name = Name("ImageOverlay");
  description.vertex_program = programs[0];
  description.fragment_program = programs[1];
  description.layout = state.layout;
  description.render_pass = state.render_pass;
  description.depth = DepthState::DefaultNoDepthTestAndWrite;
  description.rasterizer = RasterizerState::DoubleSided;
  state.pipeline = ResourcesPipeline::create_pipeline(description);
  if (!state.pipeline.valid())
    return false;

  // The stride and size match how execute_pass writes: frame i's block of sizeof(Parameters) bytes
  // at i * parameter_stride.
  return ResourcesPipelineLayout::allocate_uniform_sets(
      state.layout, resources[0].binding, ResourcesBuffer::get_buffer(state.parameter_buffer),
      parameter_stride, sizeof(Parameters), state.sets, frames);
}

// The parameters of the requested image; an unknown one leaves only black (the fallback image
// is bound so the shader never reads an unwritten descriptor).
Parameters make_parameters()
{
  Parameters parameters{};
  parameters.sampler = u32(Samplers::SamplerIndex::LinearClamp);
  Ref image = ResourcesImage::resolve(state.image);
  parameters.opacity = state.opacity;
  // An image without a bindless index cannot be sampled through the bindless table, so it counts
  // as missing.
  if (ResourcesImage::get_bindless_index(image) == Bindless::no_index)
  {
    if (state.warned != state.image.name)
      LB_WARNING("Overlay image '%s' not found! Drawing black...", state.image.name.text());
    state.warned = state.image.name;
    image = ResourcesImage::get_fallback();
    parameters.opacity = 0.0f;
  }
  const glm::uvec3 extent = ResourcesImage::get_extent(image);
  // The image's own size against the framebuffer's, so the rect follows the output's current
  // extent.
  parameters.rect = placement(ResourcesFramebuffer::get_extent(state.framebuffer), {extent.x, extent.y});
  parameters.image = ResourcesImage::get_bindless_index(image);
  return parameters;
}

// Always tears down first, so a reloaded configuration rebuilds from scratch; a partial build is
// torn down again, leaving every Ref invalid rather than half-built.
void configure_pass()
{
  release_pass_objects();
  if (state.initialized && !build_pass_objects())
    release_pass_objects();
}

void execute_pass(float, Ref)
{
  const VkPipeline pipeline = ResourcesPipeline::get_pipeline(state.pipeline);
  // Nothing is recorded unless a request came this frame and the pass objects were built.
  if (!state.requested || !state.framebuffer.valid() || !pipeline)
    return;
  const u32 frame = RenderSystem::get_frame_index() % frames;
  const Parameters parameters = make_parameters();
  std::memcpy(state.parameter_memory + frame * parameter_stride, &parameters, sizeof(parameters));
  // Only the slot written this frame is flushed; on host-coherent memory this is a no-op.
  GpuMemoryManager::flush(ResourcesBuffer::get_allocation(state.parameter_buffer), frame * parameter_stride,
                          parameter_stride);

  const VkCommandBuffer command_buffer = RenderSystem::get_command_buffer();
  ResourcesFramebuffer::begin_render_pass(command_buffer, state.framebuffer);
  vkCmdBindPipeline(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  const VkPipelineLayout layout = ResourcesPipelineLayout::get_pipeline_layout(state.layout);
  const Bindless::FrameSets bindless = Bindless::get_frame_sets(frame);
  // Set 0 is the parameter block; Bindless::bind_frame_sets then adds that frame's bindless sets
  // to the same layout.
  vkCmdBindDescriptorSets(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &state.sets[frame],
                          0, nullptr);
  Bindless::bind_frame_sets(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, bindless);
  // Three vertices and no vertex buffer: the vertex program generates the fullscreen triangle
  // itself.
  vkCmdDraw(command_buffer, 3, 1, 0, 0);
  vkCmdEndRenderPass(command_buffer);
}
} // namespace

// Does nothing before the render system exists. If the buffer cannot be made, the step stays
// unregistered and `initialized` stays false, so a later call can try again.
void init()
{
  if (!RenderSystem::is_initialized())
    return;
  if (state.initialized)
  {
    // A cleared built-in table (tools, tests) gets the step back.
    register_builtin_pass(Name("RenderPassImageOverlay"), &execute_pass, &configure_pass);
    return;
  }
  state.parameter_memory = ResourcesBuffer::create_mapped_buffer(
      Name("ImageOverlay"), BufferType::Uniform, frames * parameter_stride, state.parameter_buffer);
  if (!state.parameter_memory)
  {
    LB_WARNING("Failed to create the image overlay buffer; overlays are not drawn.");
    return;
  }
  // The callback is added before the step is registered, so every frame that can draw also clears
  // its request afterwards.
  add_after_steps_callback(&forget_request);
  register_builtin_pass(Name("RenderPassImageOverlay"), &execute_pass, &configure_pass);
  state.initialized = true;
}

void shutdown()
{
  if (!state.initialized)
    return;
  release_pass_objects();
  ResourcesBuffer::destroy_buffer(state.parameter_buffer);
  state.parameter_memory = nullptr;
  remove_after_steps_callback(&forget_request);
  // Registering the name with null callbacks takes the step away, so later frames no longer call
  // into this unit.
  register_builtin_pass(Name("RenderPassImageOverlay"), nullptr, nullptr);
  state.requested = false;
  state.initialized = false;
}

bool is_initialized()
{
  return state.initialized;
}

void draw_image_overlay(Name image, float opacity)
{
  state.requested = true;
  if (state.image.name != image)
    state.image = NamedRef{image, {}};
  state.opacity = std::clamp(opacity, 0.0f, 1.0f);
}
} // namespace Lumbra::Renderer::ImageOverlay
