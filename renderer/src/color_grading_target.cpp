// The blended grading LUT "TargetColorGradingLut": cached per-post-effect LUT builds, the frame's
// blend queue and its compute recording.
#include "renderer/src/color_grading_target.h"

#include "core/log.h"
#include "core/memory.h"
#include "renderer/src/color_grading.h"
#include "renderer/src/gpu_memory.h"
#include "renderer/src/helper.h"
#include "renderer/src/post_effects.h"
#include "renderer/src/render_system.h"
#include "renderer/src/renderer.h"
#include "renderer/src/resources_buffer.h"
#include "renderer/src/resources_gpu_program.h"
#include "renderer/src/resources_image.h"
#include "renderer/src/resources_pipeline.h"
#include "renderer/src/resources_pipeline_layout.h"
#include "renderer/src/samplers.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace Lumbra::Renderer::ColorGradingTarget
{
namespace
{
using Core::Array;
using Core::Name;
using Core::Ref;

// Each frame in flight gets its own descriptor sets and its own parameter slices, chosen by the
// frame index modulo this count. Host writes for one frame therefore never land in the slices of
// another frame.
constexpr u32 frames = RenderSystem::frames_in_flight;
// Every blend's parameters sit in their own slice; 256 bytes meets any uniform offset alignment.
constexpr u32 parameter_stride = 256;
// This is the edge of a workgroup that the dispatch count is computed with. (33 + 3) / 4 = 9
// groups per axis, and 9 × 4 = 36 invocations per axis cover the 33 texels.
constexpr u32 local_size = 4;

// What a post effect's LUT was last built from.
struct CachedLut
{
  // This is the cache key. lut_image_for finds an entry by this name and overwrites it in place,
  // so each post effect name has at most one entry.
  Name post_effect;
  // This is the cube file name. It is "neutral" when the post effect names no grading LUT.
  Name cube;
  ColorGrading::GradingParameters grading;
  ColorGrading::DisplayParameters display;
  // The cached image is reused only while ResourcesImage::is_live still reports it live. Otherwise
  // the LUT is rebuilt and uploaded again.
  Ref image;
};

// One queued dispatch. blend_lut clamps the weight into (0, 1] before queuing it.
struct Blend
{
  Ref image;
  float weight = 0.0f;
};

// The module's single state. It is reached only from the main thread.
struct State
{
  // This is set only after the target image exists and both callbacks are installed. Every public
  // entry point that touches the GPU checks it first.
  bool initialized = false;
  Ref target;
  Array<CachedLut> luts;
  Array<Blend> queue;
  // Counts the CPU builds since init. shutdown resets it to zero.
  u32 builds = 0;
  // Pass objects, built with the first recorded blend.
  bool pass_tried = false;
  // This is true only when build_pass finished every step. When it is false, record_blends drops
  // the queue without recording anything.
  bool pass_ready = false;
  Ref layout;
  Ref pipeline;
  Ref parameters; // frames x max_blends_per_frame slices of vec4 weight
  // The mapped pointer of `parameters`. Slice s starts s × 256 bytes in.
  u8* parameter_memory = nullptr;
  // Slot i of frame f is written with parameter slice f × max_blends_per_frame + i. This lets up
  // to 12 blends per frame use distinct sets.
  VkDescriptorSet sets[frames][max_blends_per_frame] = {};
} state;

// Floats are compared exactly, so any change to any field, however small, makes lut_image_for
// rebuild the LUT.
bool same_grading(const ColorGrading::GradingParameters& a, const ColorGrading::GradingParameters& b)
{
  return a.lift == b.lift && a.gamma == b.gamma && a.gain == b.gain && a.lift_master == b.lift_master &&
         a.gamma_master == b.gamma_master && a.gain_master == b.gain_master && a.saturation == b.saturation &&
         a.style == b.style && a.tonemapper == b.tonemapper;
}

// Brightness, the HDR mode and the peak are all baked into the LUT, so a change to any of them
// forces a rebuild.
bool same_display(const ColorGrading::DisplayParameters& a, const ColorGrading::DisplayParameters& b)
{
  return a.brightness == b.brightness && a.hdr_pq == b.hdr_pq && a.peak_nits == b.peak_nits;
}

// The post effect's tonemapper is copied in as well. A tonemapper change alone therefore fails
// same_grading and rebuilds.
ColorGrading::GradingParameters grading_of(const PostEffects::PostEffectValues& v)
{
  ColorGrading::GradingParameters p;
  p.lift = v.grading_lift;
  p.gamma = v.grading_gamma;
  p.gain = v.grading_gain;
  p.lift_master = v.grading_lift_master;
  p.gamma_master = v.grading_gamma_master;
  p.gain_master = v.grading_gain_master;
  p.saturation = v.grading_saturation;
  p.style = v.grading_style;
  p.tonemapper = v.tonemapper;
  return p;
}

// The post effect's LUT image, built and uploaded again only when what it is built from changed.
Ref lut_image_for(Ref post_effect)
{
  const Name name = PostEffects::get_name(post_effect);
  const PostEffects::PostEffectValues values = PostEffects::get_description(post_effect).values;
  // A post effect without a grading LUT still gets its grading and tonemapper baked, into the
  // identity cube.
  const Name cube = values.grading_lut.valid() ? values.grading_lut : Name("neutral");
  const ColorGrading::GradingParameters grading = grading_of(values);
  const ColorGrading::DisplayParameters display = ColorGrading::current_display_parameters();
  CachedLut* cached = nullptr;
  for (CachedLut& lut : state.luts)
    if (lut.post_effect == name)
      cached = &lut;
  // The cache is hit only if the cube name, the grading, the display parameters and the image's
  // liveness all match. Any mismatch falls through to a full CPU build and upload.
  if (cached && cached->cube == cube && same_grading(cached->grading, grading) &&
      same_display(cached->display, display) && ResourcesImage::is_live(cached->image))
    return cached->image;

  ColorGrading::CubeLut source;
  // The result is not checked. A missing or bad file gives the identity cube, which is then built
  // and cached under the file's name.
  ColorGrading::load_cube(cube.text(), source);
  Array<u16> texels;
  ColorGrading::build_grading_lut(source, grading, display, texels);
  // The counter goes up before the upload, so a build whose upload fails is still counted.
  ++state.builds;
  // For cube "neutral" and post effect "Night", this makes "neutral_Night". upload_grading_lut
  // then prefixes "ColorGradingLut_" to it.
  const std::string image_name = std::string(cube.text()) + "_" + name.text();
  const Ref image = ColorGrading::upload_grading_lut(Name(image_name.c_str()), texels);
  // On failure the cache entry is left untouched, so the next blend of this post effect builds
  // again.
  if (!image.valid())
    return {};
  if (!cached)
  {
    // `cached` is taken after push_back, so a reallocation of `luts` cannot leave it dangling.
    state.luts.push_back({});
    cached = &state.luts.back();
  }
  *cached = {name, cube, grading, display, image};
  return image;
}

// The sets are freed through the layout before the layout reference is dropped. Slots that a
// failed build_pass never filled stay null and are skipped. pass_tried is cleared here, but
// record_blends sets it again right after a failed build.
void release_pass()
{
  for (auto& frame_sets : state.sets)
    for (VkDescriptorSet& set : frame_sets)
    {
      if (set)
        ResourcesPipelineLayout::free_set0(state.layout, set);
      set = VK_NULL_HANDLE;
    }
  if (state.pipeline.valid())
    ResourcesPipeline::destroy_pipeline(state.pipeline);
  if (state.parameters.valid())
    ResourcesBuffer::destroy_buffer(state.parameters);
  state.pipeline = {};
  state.parameters = {};
  state.layout = {};
  state.parameter_memory = nullptr;
  state.pass_ready = false;
  state.pass_tried = false;
}

// The pass is built in dependency order: program, then a layout reflected from set 0, then the
// compute pipeline, then the mapped uniform buffer, then all descriptor sets. The first failure
// returns false and leaves the objects made so far for release_pass to free.
bool build_pass()
{
  const Ref program = ResourcesGpuProgram::find(Name(program_name));
  if (!ResourcesGpuProgram::get_module(program))
  {
    LB_WARNING("The GPU program '%s' is missing; '%s' is not blended.", program_name, target_image_name);
    return false;
  }
  Array<ReflectedResource> resources;
  ResourcesGpuProgram::reflect_set0(&program, 1, resources);
  state.layout = ResourcesPipelineLayout::create_pipeline_layout(Name("BlendColorGradingLut"),
                                                                 resources.data(), u32(resources.size()));
  if (!state.layout.valid())
    return false;
  PipelineDescription description;
  description.name = Name(program_name);
  description.compute_program = program;
  description.layout = state.layout;
  state.pipeline = ResourcesPipeline::create_pipeline(description);
  if (!ResourcesPipeline::get_pipeline(state.pipeline))
    return false;
  // The buffer holds frames × 12 × 256 bytes, that is 3072 bytes per frame in flight, one 256-byte
  // slice per blend slot.
  state.parameter_memory = ResourcesBuffer::create_mapped_buffer(
      Name("BlendColorGradingLutParameters"), BufferType::Uniform,
      frames * max_blends_per_frame * parameter_stride, state.parameters);
  if (!state.parameter_memory)
    return false;
  for (u32 frame = 0; frame < frames; ++frame)
    for (u32 i = 0; i < max_blends_per_frame; ++i)
    {
      state.sets[frame][i] = ResourcesPipelineLayout::allocate_set0(state.layout);
      if (!state.sets[frame][i])
        return false;
    }
  return true;
}

// Points a set at the blend's parameter slice, its source image and the target.
bool write_set(VkDescriptorSet set, u32 slice, Ref source)
{
  // The layout must reflect exactly three bindings, numbered 0 (uniform slice), 1 (sampled source)
  // and 2 (storage target). The descriptor types come from reflection, and any other binding
  // number aborts the write.
  const Array<ReflectedResource>* bindings = ResourcesPipelineLayout::get_bindings(state.layout);
  if (!bindings || bindings->size() != 3)
    return false;
  VkWriteDescriptorSet writes[3]{};
  // The range is 16 bytes, one vec4 whose x is the weight. It is read from the slice's 256-aligned
  // offset.
  const VkDescriptorBufferInfo buffer_info{ResourcesBuffer::get_buffer(state.parameters),
                                           VkDeviceSize(slice) * parameter_stride, sizeof(float) * 4};
  const VkDescriptorImageInfo source_info{Samplers::get_sampler(Samplers::SamplerIndex::NearestClamp),
                                          ResourcesImage::get_view(source),
                                          VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  // A storage image takes no sampler. GENERAL is the layout the first barrier in record_blends
  // moves the target into.
  const VkDescriptorImageInfo target_info{VK_NULL_HANDLE, ResourcesImage::get_view(state.target),
                                          VK_IMAGE_LAYOUT_GENERAL};
  for (u32 i = 0; i < 3; ++i)
  {
    const ReflectedResource& resource = (*bindings)[i];
    VkWriteDescriptorSet& write = writes[i];
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = set;
    write.dstBinding = resource.binding;
    write.descriptorCount = 1;
    write.descriptorType = resource.descriptor_type;
    switch (resource.binding)
    {
    case 0:
      write.pBufferInfo = &buffer_info;
      break;
    case 1:
      write.pImageInfo = &source_info;
      break;
    case 2:
      write.pImageInfo = &target_info;
      break;
    default:
      LB_WARNING("'%s' declares set-0 binding %u, which the LUT blend does not fill.", program_name,
                 resource.binding);
      return false;
    }
  }
  vkUpdateDescriptorSets(RenderSystem::get_device(), 3, writes, 0, nullptr);
  return true;
}

// This adapter lets record_blends run at the start of each frame's steps through the before-steps
// callback list.
void on_before_steps(VkCommandBuffer command_buffer)
{
  record_blends(command_buffer);
}
} // namespace

void init()
{
  // A second init, or an init before the render system is up, does nothing.
  if (state.initialized || !RenderSystem::is_initialized())
    return;
  ImageDescription description;
  description.name = Name(target_image_name);
  description.format = Format::R16G16B16A16UNorm;
  description.usage = ImageUsage::sampled | ImageUsage::storage | ImageUsage::volume;
  description.extent = glm::uvec3(ColorGrading::cube_size);
  description.layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  // create_resources is what makes the view. A missing view below therefore covers both a failed
  // create and a failed resource creation.
  state.target = ResourcesImage::create_image(description);
  if (state.target.valid())
    ResourcesImage::create_resources(&state.target, 1);
  if (!ResourcesImage::get_view(state.target))
  {
    LB_WARNING("Failed to create the image '%s'; colour grading is not blended.", target_image_name);
    if (state.target.valid())
      ResourcesImage::destroy_image(state.target);
    state.target = {};
    return;
  }
  // The callbacks are installed only once the target exists, so no blend is ever queued without an
  // image to blend into.
  PostEffects::set_lut_blend_callback(&blend_lut);
  add_before_steps_callback(&on_before_steps);
  state.initialized = true;
}

void shutdown()
{
  if (!state.initialized)
    return;
  // The callbacks are removed first, so nothing queues into or records from state that is being
  // torn down.
  PostEffects::set_lut_blend_callback(nullptr);
  remove_before_steps_callback(&on_before_steps);
  release_pass();
  ResourcesImage::destroy_image(state.target);
  state.target = {};
  state.luts.clear();
  state.queue.clear();
  state.builds = 0;
  state.initialized = false;
}

bool is_initialized()
{
  return state.initialized;
}

void blend_lut(Ref target, Ref source, float weight)
{
  // Only the post effects' current blend target has an image. Blends aimed at any other target,
  // and blends from a source that is no longer live, are ignored.
  if (!state.initialized || target != PostEffects::get_blend_target() || !PostEffects::is_live(source))
    return;
  // Written this way, the test rejects a NaN weight as well as zero and negative weights.
  if (!(weight > 0.0f))
    return;
  const Ref image = lut_image_for(source);
  if (!image.valid())
    return;
  // A full-weight blend overwrites the target completely, so the earlier blends it would hide are
  // dropped. Because this clear runs before the capacity check, a full-weight blend always fits.
  if (weight >= 1.0f)
    state.queue.clear();
  if (state.queue.size() == max_blends_per_frame)
  {
    LB_WARNING("More than %u grading LUT blends in one frame; '%s' is not blended.", max_blends_per_frame,
               PostEffects::get_name(source).text());
    return;
  }
  // The weight is clamped, so a weight of 2.5 is queued as 1.
  state.queue.push_back({image, std::min(weight, 1.0f)});
}

void record_blends(VkCommandBuffer command_buffer)
{
  if (!state.initialized || state.queue.empty())
    return;
  // The pass is built lazily, on the first frame that has something to blend.
  if (!state.pass_tried)
  {
    state.pass_ready = build_pass();
    if (!state.pass_ready)
      release_pass();
    // Tried once per init: a missing program is warned about once, not every frame.
    state.pass_tried = true;
  }
  if (!state.pass_ready)
  {
    state.queue.clear();
    return;
  }
  // Selects this frame's row of sets and parameter slices.
  const u32 frame = RenderSystem::get_frame_index() % frames;
  const VkImage target = ResourcesImage::get_image(state.target);
  const VkPipeline pipeline = ResourcesPipeline::get_pipeline(state.pipeline);
  const VkPipelineLayout layout = ResourcesPipelineLayout::get_pipeline_layout(state.layout);
  const u32 groups = (ColorGrading::cube_size + local_size - 1) / local_size;
  // Earlier frames' fragment and compute programs read the target; the first blend may read it.
  Helper::image_barrier(command_buffer, target, VK_IMAGE_ASPECT_COLOR_BIT,
                        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL,
                        VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT,
                        VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                        VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
  vkCmdBindPipeline(command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
  u32 recorded = 0;
  // A blend whose image lost its view is skipped without using a slot, so the recorded slots stay
  // contiguous from 0.
  for (const Blend& blend : state.queue)
  {
    if (!ResourcesImage::get_view(blend.image))
      continue;
    // For example, the second recorded blend (recorded = 1) of frame 1 uses slice 1 × 12 + 1 = 13,
    // which is byte offset 3328.
    const u32 slice = frame * max_blends_per_frame + recorded;
    const VkDescriptorSet set = state.sets[frame][recorded];
    const float parameters[4] = {blend.weight, 0.0f, 0.0f, 0.0f};
    std::memcpy(state.parameter_memory + slice * parameter_stride, parameters, sizeof(parameters));
    // On failure the loop stops. The dispatches already recorded stay, and the closing barrier and
    // the flush still run.
    if (!write_set(set, slice, blend.image))
      break;
    if (recorded > 0)
    {
      // Each blend reads what the one before it wrote.
      VkMemoryBarrier barrier{};
      barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
      barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
      barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
      vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                           VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &barrier, 0, nullptr, 0, nullptr);
    }
    vkCmdBindDescriptorSets(command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, nullptr);
    vkCmdDispatch(command_buffer, groups, groups, groups);
    ++recorded;
  }
  // The flush covers this frame's whole range (3072 bytes at frame × 3072), so the host writes
  // reach the device even if the memory is not coherent.
  GpuMemoryManager::flush(ResourcesBuffer::get_allocation(state.parameters),
                          VkDeviceSize(frame) * max_blends_per_frame * parameter_stride,
                          VkDeviceSize(max_blends_per_frame) * parameter_stride);
  Helper::image_barrier(command_buffer, target, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_GENERAL,
                        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_SHADER_WRITE_BIT,
                        VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                        VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
  // The queue is emptied even when a write_set failure cut the loop short.
  state.queue.clear();
}

Ref get_target_image()
{
  return state.target;
}

Ref get_source_image(Ref post_effect)
{
  // The lookup is by name and the image's liveness is not checked, so a stale image can be
  // returned.
  const Name name = PostEffects::get_name(post_effect);
  for (const CachedLut& lut : state.luts)
    if (lut.post_effect == name)
      return lut.image;
  return {};
}

u32 get_build_count()
{
  return state.builds;
}

u32 get_queued_blend_count()
{
  return u32(state.queue.size());
}
} // namespace Lumbra::Renderer::ColorGradingTarget
