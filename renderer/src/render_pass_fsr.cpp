// The temporal upscaler and the sharpening step: their constant buffer, their contexts (own
// images), pipelines and set-0 sets, and the frame's copies, dispatches and barriers.
#include "renderer/src/render_pass_fsr.h"

#include "core/log.h"
#include "core/name.h"
#include "core/settings.h"
#include "renderer/src/draw_calls.h"
#include "renderer/src/gpu_memory.h"
#include "renderer/src/helper.h"
#include "renderer/src/render_system.h"
#include "renderer/src/renderer.h"
#include "renderer/src/resources_buffer.h"
#include "renderer/src/resources_gpu_program.h"
#include "renderer/src/resources_image.h"
#include "renderer/src/resources_pipeline.h"
#include "renderer/src/resources_pipeline_layout.h"
#include "renderer/src/samplers.h"
#include "renderer/src/uniforms.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

namespace Lumbra::Renderer::RenderPassFsr
{
namespace
{
using Core::Name;
using Core::Ref;
// One constant slice and one group of descriptor sets exist per frame in flight.
constexpr u32 frames = RenderSystem::frames_in_flight;
// Each frame's slice sits at frame x 256 bytes, e.g. frame 2 starts at byte 512.
constexpr u32 constants_size = 256;

// The "FsrConstants" block of the fsr_*.comp and cas.comp programs (std140, 256 bytes).
struct FsrConstants
{
  glm::mat4 inverse_view_projection;  // 0: this frame's, jittered (what the depth was drawn with)
  glm::mat4 previous_view_projection; // 64: the previous frame's, unjittered
  glm::vec4 render_size;              // 128: width, height, 1 / width, 1 / height
  glm::vec4 display_size;             // 144: the same for the output
  glm::vec4 jitter;                   // 160: xy render pixels, z 1 drops the history, w 0
  glm::vec4 sharpening;               // 176: x strength (0 none), yzw 0
  // Two mat4 (128 bytes) and four vec4 (64 bytes) make 192; these four vec4 bring the block to
  // 256.
  glm::vec4 pad[4];
};
// write_set and write_constants offset slices by constants_size, so the struct must stay exactly
// that long.
static_assert(sizeof(FsrConstants) == constants_size);

// A camera whose unjittered view-projection moved by more than this (largest element change,
// relative to the largest element) between two frames cut: its history is dropped.
constexpr float camera_cut_threshold = 0.25f;

// The context's images, owned by the context record (not by the image manager, so that two
// contexts can live side by side while the old one waits in the deferred-destruction queue).
enum ContextImage : u32
{
  // The two history and the two depth images alternate by parity: one is written this frame while
  // the other holds the previous frame's result.
  History0 = 0,
  History1,
  Depth0,
  Depth1,
  Sharpened,
  context_image_count
};

// Raw Vulkan objects of one context; destroy_context_now frees them and deletes the record.
struct Context
{
  VkImage images[context_image_count] = {};
  VkDeviceMemory memory[context_image_count] = {};
  VkImageView views[context_image_count] = {};
  // One past the highest index create_context_image touched, so handles of a partly failed
  // creation are still freed; null handles are skipped.
  u32 count = 0;
};

enum Program : u32
{
  Upscale = 0,
  Sharpen,
  Cas,
  program_count
};
// Indexed by Program, so the order must match the enum.
const char* const program_names[program_count] = {"fsr_upscale.comp", "fsr_sharpen.comp", "cas.comp"};

// Set-0 bindings of the programs (one layout over all of them).
enum Binding : u32
{
  ConstantsBinding = 0,
  ColorBinding = 1,
  DepthBinding = 2,
  MotionBinding = 3,
  HistoryInBinding = 4,
  HistoryOutBinding = 5,
  PreviousDepthBinding = 6,
  DepthOutBinding = 7,
  SharpenInBinding = 8,
  SharpenOutBinding = 9,
};

// What one step (the upscaler or the sharpening) keeps between configuration loads.
struct Pass
{
  bool ready = false;
  Context* context = nullptr;
  // The display size for the upscaler and the render size for the sharpening step; it sizes the
  // Sharpened image and the copy source.
  glm::uvec2 context_extent{0};
  bool context_fresh = true; // its images are still in the undefined layout
  Ref layout;
  Ref pipelines[program_count];
  // [frame in flight][history parity][0 upscale, 1 sharpen]; the sharpening step uses [f][0][0].
  VkDescriptorSet sets[frames][2][2] = {};
  // calls[0] dispatches the upscale (or cas for the sharpening step) and calls[1] the sharpen; the
  // sharpening step uses calls[0] only.
  Ref calls[2];
  Ref output;   // "Output"
  Ref resolved; // "OutputResolved"
  Ref depth;
  Ref motion;
};

struct State
{
  bool initialized = false;
  Ref constant_buffer;
  // Mapped memory of frames x 256 bytes backing constant_buffer; null until init succeeds and
  // after shutdown.
  u8* constant_memory = nullptr;
  Pass fsr;
  Pass cas;
  // Rebuilt on each successful upscaler configure; get_context_flags returns it.
  u32 flags = 0;
  // builds counts successful upscaler configures; resets counts upscaled frames whose constants
  // told the shaders to drop the history.
  u32 builds = 0;
  u32 resets = 0;
  // Contexts handed to the deferred-destruction queue and not destroyed yet, by the id the queue
  // holds (ids are never reused, so an entry whose context shutdown already destroyed is ignored).
  std::vector<std::pair<u64, Context*>> pending;
  // Starts at 1 and only grows, so each handed-off context gets a distinct id.
  u64 next_context_id = 1;
  u32 parity = 0; // which history image the next frame writes
  bool reset_requested = true;
  // Whether previous_view_projection holds a real earlier upscaled frame; cleared by each
  // configure and by each frame that only copies.
  bool has_previous = false;
  glm::mat4 previous_view_projection{1.0f};
} state;

// Views go before images and images before memory, then the record itself is deleted.
void destroy_context_now(Context* context)
{
  const VkDevice device = RenderSystem::get_device();
  for (u32 i = 0; i < context->count; ++i)
  {
    if (context->views[i])
      vkDestroyImageView(device, context->views[i], nullptr);
    if (context->images[i])
      vkDestroyImage(device, context->images[i], nullptr);
    if (context->memory[i])
      vkFreeMemory(device, context->memory[i], nullptr);
  }
  delete context;
}

// Called by the render system when the "FsrContext" entry's age expires.
void destroy_context(u64 id)
{
  for (size_t i = 0; i < state.pending.size(); ++i)
    if (state.pending[i].first == id)
    {
      destroy_context_now(state.pending[i].second);
      state.pending[i] = state.pending.back();
      state.pending.pop_back();
      return;
    }
}

// count is raised before creating anything, so even a failure here leaves the handle reachable by
// destroy_context_now. Each side is clamped to at least 1, and the usage allows sampling, shader
// writes and the transfer into "OutputResolved".
bool create_context_image(Context& context, u32 index, VkFormat format, glm::uvec2 extent)
{
  const VkDevice device = RenderSystem::get_device();
  context.count = std::max(context.count, index + 1);
  VkImageCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  info.imageType = VK_IMAGE_TYPE_2D;
  info.format = format;
  info.extent = {std::max(extent.x, 1u), std::max(extent.y, 1u), 1};
  info.mipLevels = 1;
  info.arrayLayers = 1;
  info.samples = VK_SAMPLE_COUNT_1_BIT;
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  if (!LB_VK_CHECK(vkCreateImage(device, &info, nullptr, &context.images[index])))
    return false;
  VkMemoryRequirements requirements{};
  vkGetImageMemoryRequirements(device, context.images[index], &requirements);
  VkMemoryAllocateInfo allocation{};
  allocation.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  allocation.allocationSize = requirements.size;
  allocation.memoryTypeIndex =
      GpuMemoryManager::find_memory_type(MemoryKind::device, requirements.memoryTypeBits);
  // On any failure the image already created stays in the context and is freed with it.
  if (allocation.memoryTypeIndex == GpuMemoryManager::no_memory_type ||
      !LB_VK_CHECK(vkAllocateMemory(device, &allocation, nullptr, &context.memory[index])) ||
      !LB_VK_CHECK(vkBindImageMemory(device, context.images[index], context.memory[index], 0)))
    return false;
  VkImageViewCreateInfo view{};
  view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  view.image = context.images[index];
  view.viewType = VK_IMAGE_VIEW_TYPE_2D;
  view.format = format;
  view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  return LB_VK_CHECK(vkCreateImageView(device, &view, nullptr, &context.views[index]));
}

// Calls, sets and pipelines go at once; the context goes through the deferred queue because frames
// in flight may still read its images.
void release_pass(Pass& pass)
{
  for (Ref& call : pass.calls)
  {
    if (ComputeCalls::is_live(call))
      ComputeCalls::destroy_compute_call(call);
    call = Core::invalid_ref;
  }
  for (auto& frame_sets : pass.sets)
    for (auto& parity_sets : frame_sets)
      for (VkDescriptorSet& set : parity_sets)
      {
        if (set)
          ResourcesPipelineLayout::free_set0(pass.layout, set);
        set = VK_NULL_HANDLE;
      }
  for (Ref& pipeline : pass.pipelines)
  {
    if (pipeline.valid())
      ResourcesPipeline::destroy_pipeline(pipeline);
    pipeline = Core::invalid_ref;
  }
  if (pass.context)
  {
    // The record owns the images the frames in flight may still read: the render system calls
    // destroy_context with its id once they are done.
    const u64 id = state.next_context_id++;
    state.pending.push_back({id, pass.context});
    RenderSystem::enqueue_deferred_destroy(LB_NAME("FsrContext"), id,
                                           reinterpret_cast<u64>(&destroy_context));
  }
  pass.context = nullptr;
  pass.layout = Core::invalid_ref;
  pass.ready = false;
}

// Every binding the layout declares, by its number; bindings a program does not read get a
// stand-in of the right kind.
bool write_set(const Pass& pass, VkDescriptorSet set, u32 frame, u32 parity)
{
  const Core::Array<ReflectedResource>* bindings = ResourcesPipelineLayout::get_bindings(pass.layout);
  if (!bindings)
    return false;
  constexpr u32 max_writes = 16;
  VkWriteDescriptorSet writes[max_writes]{};
  VkDescriptorBufferInfo buffer_infos[max_writes]{};
  VkDescriptorImageInfo image_infos[max_writes]{};
  u32 count = 0;
  const VkSampler nearest = Samplers::get_sampler(Samplers::SamplerIndex::NearestClamp);
  const VkSampler linear = Samplers::get_sampler(Samplers::SamplerIndex::LinearClamp);
  const Context& context = *pass.context;
  // The sharpening step is recognised by address, so only state.cas counts as it.
  const bool is_cas = &pass == &state.cas;
  // The depth copies are R32 float, whose linear filtering is optional: they are read unfiltered.
  const auto own = [&](u32 image)
  {
    const VkSampler sampler = image == Depth0 || image == Depth1 ? nearest : linear;
    return VkDescriptorImageInfo{sampler, context.views[image], VK_IMAGE_LAYOUT_GENERAL};
  };
  const auto input = [&](Ref image, VkSampler sampler)
  {
    return VkDescriptorImageInfo{sampler, ResourcesImage::get_view(image),
                                 VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  };
  for (const ReflectedResource& resource : *bindings)
  {
    if (count == max_writes)
      return false;
    VkWriteDescriptorSet& write = writes[count];
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = set;
    write.dstBinding = resource.binding;
    write.descriptorCount = 1;
    write.descriptorType = resource.descriptor_type;
    write.pBufferInfo = &buffer_infos[count];
    write.pImageInfo = &image_infos[count];
    // Parity 0 writes History0 and reads History1, and parity 1 the reverse; the depth pair
    // follows the same rule.
    const u32 write_history = History0 + parity;
    const u32 read_history = History0 + (parity ^ 1);
    switch (resource.binding)
    {
    case ConstantsBinding:
      // Each frame's sets point at that frame's own 256-byte slice of the constant buffer.
      buffer_infos[count] = {ResourcesBuffer::get_buffer(state.constant_buffer), frame * constants_size,
                             constants_size};
      break;
    case ColorBinding:
      image_infos[count] = input(pass.output, linear);
      break;
    case DepthBinding:
      // Without depth or motion, or for the sharpening step, "Output" fills the binding so every
      // binding the layout declares is written.
      image_infos[count] = input(is_cas || !pass.depth.valid() ? pass.output : pass.depth, nearest);
      break;
    case MotionBinding:
      image_infos[count] = input(is_cas || !pass.motion.valid() ? pass.output : pass.motion, nearest);
      break;
    case HistoryInBinding:
      // The sharpening step has only Sharpened, so every own-image binding of its sets points
      // there.
      image_infos[count] = own(is_cas ? Sharpened : read_history);
      break;
    case HistoryOutBinding:
      image_infos[count] = own(is_cas ? Sharpened : write_history);
      break;
    case PreviousDepthBinding:
      image_infos[count] = own(is_cas ? Sharpened : Depth0 + (parity ^ 1));
      break;
    case DepthOutBinding:
      image_infos[count] = own(is_cas ? Sharpened : Depth0 + parity);
      break;
    case SharpenInBinding:
      // The sharpening step sharpens "Output" itself; the upscaler its new history.
      image_infos[count] = is_cas ? input(pass.output, linear) : own(write_history);
      break;
    case SharpenOutBinding:
      image_infos[count] = own(Sharpened);
      break;
    default:
      LB_WARNING("An upscaler program declares set-0 binding %u, which the upscaler does not fill.",
                 resource.binding);
      return false;
    }
    ++count;
  }
  vkUpdateDescriptorSets(RenderSystem::get_device(), count, writes, 0, nullptr);
  return true;
}

// 8 x 8 groups rounded up, e.g. 1920 x 1080 gives 240 x 135 x 1.
glm::uvec3 groups_over(glm::uvec2 size)
{
  return glm::uvec3((size.x + 7) / 8, (size.y + 7) / 8, 1);
}

// Images are looked up again at every configuration. Missing "Output" or "OutputResolved" fails.
// Missing depth or motion only clears those refs, and execute_fsr then copies instead of
// upscaling. All three programs are required by both steps because the shared layout is reflected
// from all of them.
bool build_pass(Pass& pass, bool upscaler)
{
  const char* step = upscaler ? "RenderPassFsr" : "RenderPassCas";
  pass.output = ResourcesImage::find(LB_NAME("Output"));
  pass.resolved = ResourcesImage::find(LB_NAME("OutputResolved"));
  pass.depth = ResourcesImage::find(LB_NAME("GBufferDepth"));
  pass.motion = ResourcesImage::find(LB_NAME("MotionVectors"));
  if (!ResourcesImage::get_view(pass.output) || !ResourcesImage::get_image(pass.resolved))
  {
    LB_WARNING("The step '%s' needs the images 'Output' and 'OutputResolved'; it does nothing.", step);
    return false;
  }
  if (upscaler && (!ResourcesImage::get_view(pass.depth) || !ResourcesImage::get_view(pass.motion)))
  {
    LB_WARNING("The step '%s' needs the images 'GBufferDepth' and 'MotionVectors'; it only copies.", step);
    pass.depth = pass.motion = Core::invalid_ref;
  }
  Ref programs[program_count];
  for (u32 i = 0; i < program_count; ++i)
  {
    programs[i] = ResourcesGpuProgram::find(Name(program_names[i]));
    if (!ResourcesGpuProgram::get_module(programs[i]))
    {
      LB_WARNING("The step '%s' needs the GPU program '%s'; it does nothing.", step, program_names[i]);
      return false;
    }
  }

  // The display size is the extent of "OutputResolved" and the render size that of "Output".
  const glm::uvec2 display = glm::uvec2(ResourcesImage::get_extent(pass.resolved));
  const glm::uvec2 render = glm::uvec2(ResourcesImage::get_extent(pass.output));
  // Allocated before its images, so a failure later in the build still hands the context to the
  // deferred queue through release_pass.
  pass.context = new Context();
  pass.context_fresh = true;
  pass.context_extent = upscaler ? display : render;
  bool made = true;
  if (upscaler)
  {
    made = create_context_image(*pass.context, History0, VK_FORMAT_R16G16B16A16_SFLOAT, display) &&
           create_context_image(*pass.context, History1, VK_FORMAT_R16G16B16A16_SFLOAT, display) &&
           create_context_image(*pass.context, Depth0, VK_FORMAT_R32_SFLOAT, render) &&
           create_context_image(*pass.context, Depth1, VK_FORMAT_R32_SFLOAT, render);
  }
  // Sharpened is made for both steps, at the context extent.
  made = made &&
         create_context_image(*pass.context, Sharpened, VK_FORMAT_R16G16B16A16_SFLOAT, pass.context_extent);
  if (!made)
  {
    LB_WARNING("Failed to create the images of the step '%s'; it does nothing.", step);
    return false;
  }
  Core::Array<ReflectedResource> resources;
  // Reflecting set 0 over every program gives one layout holding the union of their bindings.
  ResourcesGpuProgram::reflect_set0(programs, program_count, resources);
  pass.layout = ResourcesPipelineLayout::create_pipeline_layout(LB_NAME("RenderPassFsr"), resources.data(),
                                                                u32(resources.size()));
  if (!pass.layout.valid())
    return false;
  for (u32 i = 0; i < program_count; ++i)
  {
    // Each step creates pipelines only for its own programs: the upscaler for Upscale and Sharpen,
    // the sharpening step for Cas.
    if ((upscaler && i == Cas) || (!upscaler && i != Cas))
      continue;
    PipelineDescription description;
    description.name = Name(program_names[i]);
    description.compute_program = programs[i];
    description.layout = pass.layout;
    pass.pipelines[i] = ResourcesPipeline::create_pipeline(description);
    if (!ResourcesPipeline::get_pipeline(pass.pipelines[i]))
      return false;
  }
  // The upscaler allocates frames x 2 parities x 2 kinds of sets and the sharpening step frames x
  // 1 x 1, matching the indices the execute functions use.
  for (u32 frame = 0; frame < frames; ++frame)
    for (u32 parity = 0; parity < (upscaler ? 2u : 1u); ++parity)
      for (u32 kind = 0; kind < (upscaler ? 2u : 1u); ++kind)
      {
        VkDescriptorSet& set = pass.sets[frame][parity][kind];
        set = ResourcesPipelineLayout::allocate_set0(pass.layout);
        if (!set || !write_set(pass, set, frame, parity))
          return false;
      }
  if (upscaler)
  {
    // The calls start with the frame-0, parity-0 sets; each execute swaps in the set for its frame
    // and parity before recording.
    pass.calls[0] =
        ComputeCalls::create_compute_call(pass.pipelines[Upscale], pass.sets[0][0][0], groups_over(display));
    pass.calls[1] =
        ComputeCalls::create_compute_call(pass.pipelines[Sharpen], pass.sets[0][0][1], groups_over(display));
  }
  else
    pass.calls[0] =
        ComputeCalls::create_compute_call(pass.pipelines[Cas], pass.sets[0][0][0], groups_over(render));
  return pass.calls[0].valid() && (!upscaler || pass.calls[1].valid());
}

// Releasing first hands the old context to the deferred queue before the new one is built. A
// successful upscaler build resets the flags, counts a build and forces the next upscaled frame to
// drop its history.
void configure(Pass& pass, bool upscaler)
{
  release_pass(pass);
  if (!state.initialized)
    return;
  pass.ready = build_pass(pass, upscaler);
  if (!pass.ready)
  {
    release_pass(pass);
    return;
  }
  if (upscaler)
  {
    state.flags = ContextFlags::depth_inverted;
    // The HDR flags are added only while the render system reports HDR in use.
    if (RenderSystem::get_hdr_mode() == HdrMode::InUse)
      state.flags |= ContextFlags::high_dynamic_range | ContextFlags::auto_exposure;
    ++state.builds;
    state.reset_requested = true;
    state.has_previous = false;
  }
}

void configure_fsr()
{
  configure(state.fsr, true);
}

void configure_cas()
{
  configure(state.cas, false);
}

// "Output" into "OutputResolved": a copy when extents and formats agree, else a linear blit.
// "from" is left in ShaderReadOnly (or General for the pass's own image), "OutputResolved" in
// ColorAttachment.
void copy_to_resolved(VkCommandBuffer command_buffer, VkImage from, VkImageLayout from_layout,
                      glm::uvec2 from_extent, VkFormat from_format, const Pass& pass)
{
  const VkImage to = ResourcesImage::get_image(pass.resolved);
  const glm::uvec2 to_extent = glm::uvec2(ResourcesImage::get_extent(pass.resolved));
  const VkImageLayout source_layout =
      from_layout == VK_IMAGE_LAYOUT_GENERAL ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
  if (from_layout != VK_IMAGE_LAYOUT_GENERAL)
    Helper::image_barrier(command_buffer, from, VK_IMAGE_ASPECT_COLOR_BIT, from_layout,
                          VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_SHADER_READ_BIT,
                          VK_ACCESS_TRANSFER_READ_BIT,
                          VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                          VK_PIPELINE_STAGE_TRANSFER_BIT);
  else
    Helper::image_barrier(command_buffer, from, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_GENERAL,
                          VK_IMAGE_LAYOUT_GENERAL, VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                          VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
  Helper::image_barrier(command_buffer, to, VK_IMAGE_ASPECT_COLOR_BIT,
                        VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                        VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_SHADER_READ_BIT,
                        VK_ACCESS_TRANSFER_WRITE_BIT,
                        VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                        VK_PIPELINE_STAGE_TRANSFER_BIT);
  const VkImageSubresourceLayers layers{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  // A plain copy needs equal extents and the same format as "OutputResolved"; anything else falls
  // to the blit.
  if (from_extent == to_extent && from_format == ResourcesImage::get_format(pass.resolved))
  {
    VkImageCopy region{};
    region.srcSubresource = layers;
    region.dstSubresource = layers;
    region.extent = {to_extent.x, to_extent.y, 1};
    vkCmdCopyImage(command_buffer, from, source_layout, to, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  }
  else
  {
    VkImageBlit region{};
    region.srcSubresource = layers;
    region.dstSubresource = layers;
    region.srcOffsets[1] = {i32(from_extent.x), i32(from_extent.y), 1};
    region.dstOffsets[1] = {i32(to_extent.x), i32(to_extent.y), 1};
    vkCmdBlitImage(command_buffer, from, source_layout, to, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region,
                   VK_FILTER_LINEAR);
  }
  if (from_layout != VK_IMAGE_LAYOUT_GENERAL)
    Helper::image_barrier(command_buffer, from, VK_IMAGE_ASPECT_COLOR_BIT,
                          VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, from_layout, VK_ACCESS_TRANSFER_READ_BIT,
                          VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                          VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
  else
    Helper::image_barrier(command_buffer, from, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_GENERAL,
                          VK_IMAGE_LAYOUT_GENERAL, VK_ACCESS_TRANSFER_READ_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                          VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
  Helper::image_barrier(
      command_buffer, to, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
      VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
      VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
      VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
}

// Used when nothing is upscaled; "Output" is expected in SHADER_READ_ONLY_OPTIMAL and is returned
// there.
void copy_output(VkCommandBuffer command_buffer, const Pass& pass)
{
  copy_to_resolved(
      command_buffer, ResourcesImage::get_image(pass.output), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
      glm::uvec2(ResourcesImage::get_extent(pass.output)), ResourcesImage::get_format(pass.output), pass);
}

// The first use of a context moves its images out of the undefined layout into General, where
// they stay.
void prepare_context(VkCommandBuffer command_buffer, Pass& pass)
{
  if (!pass.context_fresh)
    return;
  for (u32 i = 0; i < pass.context->count; ++i)
    if (pass.context->images[i])
      Helper::image_barrier(command_buffer, pass.context->images[i], VK_IMAGE_ASPECT_COLOR_BIT,
                            VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, 0,
                            VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT,
                            VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
  pass.context_fresh = false;
}

// A global compute-to-compute memory barrier. It orders the upscale's writes before the sharpen
// reads them, and the previous frame's accesses before this frame's writes.
void compute_barrier(VkCommandBuffer command_buffer)
{
  VkMemoryBarrier barrier{};
  barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
  barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
  vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                       VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &barrier, 0, nullptr, 0, nullptr);
}

// The "fsr_sharpening" setting, 1 when unset; negative values become 0.
float sharpening_setting()
{
  return std::max(Core::get_setting_or(LB_NAME("fsr_sharpening"), 1.0f), 0.0f);
}

// Compares the largest element change against a quarter of the largest element, e.g. largest 2
// allows changes up to 0.5 and 0.6 cuts. The 1e-6 floor keeps an all-zero matrix from giving a
// zero limit.
bool camera_cut(const glm::mat4& previous, const glm::mat4& current)
{
  float largest = 0.0f;
  float change = 0.0f;
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r)
    {
      largest = std::max(largest, std::abs(current[c][r]));
      change = std::max(change, std::abs(current[c][r] - previous[c][r]));
    }
  return change > camera_cut_threshold * std::max(largest, 1e-6f);
}

// Fills this frame's slice and flushes just that range of the mapped allocation. For the
// sharpening step context_extent is the render size, so its display_size equals render_size.
void write_constants(u32 frame, const Pass& pass, bool reset)
{
  const Uniforms::PerFrameBlock& per_frame = Uniforms::get_per_frame_block();
  const glm::vec2 render = glm::vec2(glm::uvec2(ResourcesImage::get_extent(pass.output)));
  const glm::vec2 display = glm::vec2(pass.context_extent);
  FsrConstants constants{};
  constants.inverse_view_projection = per_frame.inverse_view_projection;
  constants.previous_view_projection = state.previous_view_projection;
  constants.render_size = glm::vec4(render, 1.0f / render);
  constants.display_size = glm::vec4(display, 1.0f / display);
  constants.jitter = glm::vec4(glm::vec2(per_frame.jitter), reset ? 1.0f : 0.0f, 0.0f);
  constants.sharpening = glm::vec4(sharpening_setting(), 0.0f, 0.0f, 0.0f);
  std::memcpy(state.constant_memory + frame * constants_size, &constants, sizeof(constants));
  GpuMemoryManager::flush(ResourcesBuffer::get_allocation(state.constant_buffer), frame * constants_size,
                          constants_size);
}

// With the "fsr" setting at 0, or without depth and motion, the step only copies "Output" into
// "OutputResolved".
void execute_fsr(float, Ref)
{
  Pass& pass = state.fsr;
  if (!pass.ready)
    return;
  const VkCommandBuffer command_buffer = RenderSystem::get_command_buffer();
  if (Core::get_setting_or(LB_NAME("fsr"), u32(0)) == 0 || !pass.depth.valid())
  {
    copy_output(command_buffer, pass);
    state.has_previous = false; // the history is stale when upscaling starts again
    return;
  }
  const Uniforms::PerFrameBlock& per_frame = Uniforms::get_per_frame_block();
  // Shifting the clip by the negated jitter zw gives the unjittered view-projection used for the
  // cut test and as the next frame's previous.
  const glm::mat4 current =
      Uniforms::shift_clip(per_frame.view_projection, -glm::vec2(per_frame.jitter.z, per_frame.jitter.w));
  // The history is dropped on a requested reset, on the first upscaled frame, or on a camera cut.
  const bool reset =
      state.reset_requested || !state.has_previous || camera_cut(state.previous_view_projection, current);
  // On a first frame the previous matrix becomes the current one, so the constants carry no stale
  // or identity matrix.
  if (!state.has_previous)
    state.previous_view_projection = current;
  if (reset)
    ++state.resets;
  state.reset_requested = false;

  // The frame index modulo frames picks both the constant slice and the descriptor sets.
  const u32 frame = RenderSystem::get_frame_index() % frames;
  write_constants(frame, pass, reset);
  // Set only after write_constants, so this frame's constants still hold the previous frame's
  // matrix.
  state.previous_view_projection = current;
  state.has_previous = true;

  prepare_context(command_buffer, pass);
  // The previous frame's readers of the history and the sharpened image are done before writes.
  compute_barrier(command_buffer);
  // Sets follow the frame in flight and the current parity, which decides which history image is
  // written.
  ComputeCalls::set_descriptor_set(pass.calls[0], pass.sets[frame][state.parity][0]);
  ComputeCalls::record(command_buffer, pass.calls[0]);
  compute_barrier(command_buffer);
  ComputeCalls::set_descriptor_set(pass.calls[1], pass.sets[frame][state.parity][1]);
  ComputeCalls::record(command_buffer, pass.calls[1]);
  copy_to_resolved(command_buffer, pass.context->images[Sharpened], VK_IMAGE_LAYOUT_GENERAL,
                   pass.context_extent, VK_FORMAT_R16G16B16A16_SFLOAT, pass);
  // Flipped after recording, so the next frame reads the history written here.
  state.parity ^= 1;
}

// Its constants always carry the reset flag, and it uses parity 0 only.
void execute_cas(float, Ref)
{
  Pass& pass = state.cas;
  if (!pass.ready)
    return;
  const VkCommandBuffer command_buffer = RenderSystem::get_command_buffer();
  const u32 frame = RenderSystem::get_frame_index() % frames;
  write_constants(frame, pass, true);
  prepare_context(command_buffer, pass);
  compute_barrier(command_buffer);
  ComputeCalls::set_descriptor_set(pass.calls[0], pass.sets[frame][0][0]);
  ComputeCalls::record(command_buffer, pass.calls[0]);
  copy_to_resolved(command_buffer, pass.context->images[Sharpened], VK_IMAGE_LAYOUT_GENERAL,
                   pass.context_extent, VK_FORMAT_R16G16B16A16_SFLOAT, pass);
}

void register_steps()
{
  register_builtin_pass(LB_NAME("RenderPassFsr"), &execute_fsr, &configure_fsr);
  register_builtin_pass(LB_NAME("RenderPassCas"), &execute_cas, &configure_cas);
}
} // namespace

// A second call only registers the steps again. If the constant buffer cannot be made, neither
// steps nor initialized are set, and a later init tries again.
void init()
{
  if (!RenderSystem::is_initialized())
    return;
  if (state.initialized)
  {
    // A cleared built-in table (tools, tests) gets the steps back.
    register_steps();
    return;
  }
  state.constant_memory = ResourcesBuffer::create_mapped_buffer(
      Name("FsrConstants"), BufferType::Uniform, frames * constants_size, state.constant_buffer);
  if (!state.constant_memory)
  {
    LB_WARNING("Failed to create the upscaler's constant buffer; the upscaler is off.");
    return;
  }
  register_steps();
  state.initialized = true;
}

// release_pass queues the contexts first; after wait_idle every pending one is destroyed directly,
// so later queue callbacks find no entry.
void shutdown()
{
  if (!state.initialized)
    return;
  release_pass(state.fsr);
  release_pass(state.cas);
  // Nothing renders after shutdown: the contexts go now rather than with a queue that may never
  // be processed again.
  RenderSystem::wait_idle();
  for (const auto& [id, context] : state.pending)
    destroy_context_now(context);
  state.pending.clear();
  ResourcesBuffer::destroy_buffer(state.constant_buffer);
  state.constant_memory = nullptr;
  register_builtin_pass(LB_NAME("RenderPassFsr"), nullptr, nullptr);
  register_builtin_pass(LB_NAME("RenderPassCas"), nullptr, nullptr);
  state.initialized = false;
}

bool is_initialized()
{
  return state.initialized;
}

// Reports the upscaler only; the sharpening step's readiness is not included.
bool is_ready()
{
  return state.fsr.ready;
}

// Rounds up 8 x ratio squared, e.g. 1280 to 1920 gives ratio 1.5 and 18 phases. The 1e-4 keeps an
// exact product from rounding up one phase too many. Zero render width gives 1.
u32 jitter_phase_count(u32 render_width, u32 display_width)
{
  if (render_width == 0)
    return 1;
  const float ratio = float(display_width) / float(render_width);
  return std::max(u32(std::ceil(8.0f * ratio * ratio - 1e-4f)), 1u);
}

// index runs from 1 to phase_count, e.g. 18 phases and frame 20 give index 3. The offsets are the
// base-2 and base-3 radical inverses of index minus 0.5.
glm::vec2 jitter_offset(u32 frame_counter, u32 phase_count)
{
  const u32 index = frame_counter % std::max(phase_count, 1u) + 1;
  return glm::vec2(Uniforms::radical_inverse(index, 2), Uniforms::radical_inverse(index, 3)) - 0.5f;
}

// Converts the pixel jitter to clip units by 2 / size, e.g. 0.25 px at width 1920 is about
// 0.00026. It then recomputes the derived matrices so all four agree. Zero jitter or a zero side
// leaves the view unchanged.
void apply_jitter(CameraView& view, glm::vec2 jitter, glm::uvec2 render_size)
{
  if (render_size.x == 0 || render_size.y == 0 || jitter == glm::vec2(0.0f))
    return;
  view.projection = Uniforms::shift_clip(view.projection, 2.0f * jitter / glm::vec2(render_size));
  view.inverse_projection = glm::inverse(view.projection);
  view.view_projection = view.projection * view.view;
  view.inverse_view_projection = view.inverse_view * view.inverse_projection;
}

// Zero while the "fsr" setting is 0; otherwise the phase count comes from the Full render width
// against the backbuffer width.
glm::vec2 current_jitter(u32 frame_counter)
{
  if (Core::get_setting_or(LB_NAME("fsr"), u32(0)) == 0)
    return glm::vec2(0.0f);
  const u32 render = RenderSystem::get_render_size(RenderSize::Full).x;
  const u32 display = RenderSystem::get_render_size(RenderSize::Backbuffer).x;
  return jitter_offset(frame_counter, jitter_phase_count(render, display));
}

// Consumed by the next frame that upscales, which then drops the history.
void request_reset()
{
  state.reset_requested = true;
}

u32 get_context_flags()
{
  return state.flags;
}

u32 get_context_build_count()
{
  return state.builds;
}

u32 get_history_reset_count()
{
  return state.resets;
}

// Contexts handed to the deferred queue and not yet destroyed.
u32 get_pending_context_count()
{
  return u32(state.pending.size());
}
} // namespace Lumbra::Renderer::RenderPassFsr
