// The bloom and luminance pass: its images and buffers, its parameter buffer, its pipelines and
// set-0 sets (one per dispatch; "PerFrame" and "PerInstance" are dynamic, so the frame in flight
// is an offset, not a set), and the frame's fills, dispatches and barriers.
#include "renderer/src/render_pass_bloom.h"

#include "core/log.h"
#include "core/memory.h"
#include "core/name.h"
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
#include <bit>
#include <cstring>

namespace Lumbra::Renderer::RenderPassBloom
{
namespace
{
using Core::Name;
using Core::Ref;

// One 256-byte "PerInstance" slot per dispatch (std140, shaders/include/post_bloom.glsl).
constexpr u32 parameters_stride = 256;
// Render sizes up to 65536 give 17 levels, so 2 x 17 + 1 dispatches.
constexpr u32 max_dispatches = 40;
// The "Histogram" storage buffer holds this many u32 bins, 1024 bytes, and execute_pass zeroes all
// of them at the start of every frame.
constexpr u32 histogram_bins = 256;
// Size in bytes of "AvgLum": four floats, the same 16 bytes that execute_pass writes when it
// restarts the average.
constexpr u32 avg_lum_size = 16;
// How fast the exposure follows its target, per second: exp(-frame time x rate) of the distance
// is left after a frame.
constexpr float adaptation_rate = 1.5f;

// The uniform block of one dispatch, copied into that dispatch's 256-byte slot of the parameter
// buffer once per configuration rather than every frame, since it depends only on the render size.
struct Parameters
{
  // Only the average-luminance dispatch sets z and only the composite sets x and y; the bright,
  // downsample and add dispatches leave values at zero.
  glm::vec4 values;  // x 1 / level count, y 1 when writing "ScenePingPong", z adaptation rate, w 0
  glm::uvec4 levels; // x the level written, y the level count, zw 0
};
// Keeps each dispatch's copy inside its slot, so the memcpy at d x 256 never reaches the next
// dispatch's parameters.
static_assert(sizeof(Parameters) <= parameters_stride);

// Indexes both program_names and state.pipelines; program_count doubles as "no pipeline bound yet"
// in execute_pass.
enum Program : u32
{
  BrightLum = 0,
  AvgLum,
  Downsample,
  Add,
  program_count
};
// Used both to find the loaded GPU programs and as the names of the pipelines built from them.
const char* const program_names[program_count] = {
    "post_bloom_bright_lum.comp",
    "post_bloom_avg_lum.comp",
    "post_bloom_downsample.comp",
    "post_bloom_add.comp",
};

// The images a dispatch binds: SceneColor, a level of one of the chains, or ScenePingPong.
enum class Source : u8
{
  // Unnamed inputs keep this value, and image_info then binds level 0 of "BloomBright" for them.
  None,
  SceneColor,
  Bright,
  Summed,
  PingPong,
};
// The level is a mip level of the chain images; it is ignored for SceneColor and PingPong, which
// bind their whole view.
struct View
{
  Source source = Source::None;
  u32 level = 0;
};

// One compute dispatch; groups come from level_group_count or composite_group_count for the image
// it writes.
struct Dispatch
{
  Program program = BrightLum;
  View input0;
  View input1;
  View output;
  glm::uvec3 groups{1};
  Parameters parameters{};
};

struct State
{
  // Set by a successful init and cleared by shutdown; configure_pass builds nothing while it is
  // false.
  bool initialized = false;
  Ref parameter_buffer;
  // Host-mapped memory of parameter_buffer, 40 slots of 256 bytes, written by build_pass_objects.
  u8* parameter_memory = nullptr;

  // The pass objects, rebuilt whenever a configuration with the step loads.
  bool ready = false;
  // Cleared again by the first execute_pass after it has rewritten "AvgLum".
  bool reset_avg_lum = false; // the first frame after configure starts "AvgLum" afresh
  // Found by name, not created, so release_pass_objects only forgets it.
  Ref scene_color;
  Ref bright;
  Ref summed;
  Ref ping_pong;
  Ref histogram;
  Ref avg_lum;
  Ref layout;
  Ref pipelines[program_count];
  // Parallel to sets: sets[d] was written for dispatches[d], and execute_pass pairs them by index.
  Core::Array<Dispatch> dispatches;
  Core::Array<VkDescriptorSet> sets;
  // Dynamic uniform bindings in binding order: true for "PerFrame", false for "PerInstance".
  Core::Array<bool> dynamic_per_frame;
} state;

// Matched against reflected binding names, together with the dynamic uniform type, in write_set.
const Name per_frame_name("PerFrame");
const Name per_instance_name("PerInstance");

// Each handle is checked before it is destroyed, so this also clears a half-built pass after
// build_pass_objects fails part way; the parameter buffer is kept until shutdown.
void release_pass_objects()
{
  for (VkDescriptorSet set : state.sets)
    if (set)
      ResourcesPipelineLayout::free_set0(state.layout, set);
  state.sets.clear();
  for (Ref& pipeline : state.pipelines)
  {
    if (pipeline.valid())
      ResourcesPipeline::destroy_pipeline(pipeline);
    pipeline = Core::invalid_ref;
  }
  for (Ref* image : {&state.bright, &state.summed, &state.ping_pong})
  {
    if (ResourcesImage::is_live(*image))
      ResourcesImage::destroy_image(*image);
    *image = Core::invalid_ref;
  }
  for (Ref* buffer : {&state.histogram, &state.avg_lum})
  {
    if (ResourcesBuffer::is_live(*buffer))
      ResourcesBuffer::destroy_buffer(*buffer);
    *buffer = Core::invalid_ref;
  }
  state.dispatches.clear();
  state.dynamic_per_frame.clear();
  state.scene_color = Core::invalid_ref;
  state.layout = Core::invalid_ref;
  state.ready = false;
  state.reset_avg_lum = false;
}

// Fails when any image of that name exists, so the pass never takes over an image owned elsewhere;
// a 0 extent becomes 1.
Ref make_image(const char* name, glm::uvec2 extent, u32 levels)
{
  // A name clash is a warning and invalid handle, and the caller then gives up the whole pass.
  if (ResourcesImage::find(Name(name)).valid())
  {
    LB_WARNING("The bloom pass creates the image '%s', but one of that name exists; no bloom.", name);
    return Core::invalid_ref;
  }
  ImageDescription description;
  description.name = Name(name);
  description.source = ImageSource::Described;
  description.format = Format::R16G16B16A16Float;
  description.usage = ImageUsage::sampled | ImageUsage::storage | ImageUsage::keep_2d;
  description.extent = glm::uvec3(glm::max(extent, glm::uvec2(1)), 1);
  description.mip_levels = levels;
  // The layout the image rests in between frames; transition_images moves it to General and back.
  description.layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  Ref image = ResourcesImage::create_image(description);
  if (!image.valid())
    return image;
  ResourcesImage::create_resources(&image, 1);
  // Requires both the full view and the view of the smallest mip level, the ones image_info and
  // the chain dispatches bind.
  if (!ResourcesImage::get_view(image) || !ResourcesImage::get_subresource_view(image, 0, levels - 1))
  {
    LB_WARNING("Failed to create the bloom image '%s'; no bloom.", name);
    ResourcesImage::destroy_image(image);
    return Core::invalid_ref;
  }
  return image;
}

// Same rules as make_image: an existing name or a missing VkBuffer gives an invalid handle and no
// bloom.
Ref make_storage_buffer(const char* name, u32 size)
{
  if (ResourcesBuffer::find(Name(name)).valid())
  {
    LB_WARNING("The bloom pass creates the buffer '%s', but one of that name exists; no bloom.", name);
    return Core::invalid_ref;
  }
  BufferDescription description;
  description.name = Name(name);
  description.type = BufferType::Storage;
  description.memory_kind = MemoryKind::device;
  description.size = size;
  Ref buffer = ResourcesBuffer::create_buffer(description);
  if (!buffer.valid())
    return buffer;
  ResourcesBuffer::create_resources(&buffer, 1);
  if (!ResourcesBuffer::get_buffer(buffer))
  {
    LB_WARNING("Failed to create the bloom buffer '%s'; no bloom.", name);
    ResourcesBuffer::destroy_buffer(buffer);
    return Core::invalid_ref;
  }
  return buffer;
}

// The frame's dispatches for the render size: bright pass, average luminance, the downsamples
// level by level, the upward sums from the second-smallest level to level 0 (the smallest level's
// sum is its bright level), and the composite into "ScenePingPong".
void plan_dispatches(glm::uvec2 size)
{
  // For 1920 x 1080 the chain base is 960 x 1080 and levels is 11, so the plan has 1 + 1 + 10 + 10
  // + 1 = 23 dispatches, 2 x levels + 1.
  const u32 levels = level_count(size);
  const float inverse_levels = 1.0f / float(levels);
  state.dispatches.clear();
  Dispatch bright;
  bright.program = BrightLum;
  bright.input0 = {Source::SceneColor, 0};
  bright.output = {Source::Bright, 0};
  bright.groups = level_group_count(size, 0);
  state.dispatches.push_back(bright);

  Dispatch average;
  average.program = AvgLum;
  average.groups = glm::uvec3(1);
  average.parameters.values = glm::vec4(0.0f, 0.0f, adaptation_rate, 0.0f);
  state.dispatches.push_back(average);

  for (u32 level = 1; level < levels; ++level)
  {
    Dispatch down;
    down.program = Downsample;
    down.input0 = {Source::Bright, level - 1};
    down.output = {Source::Bright, level};
    down.groups = level_group_count(size, level);
    down.parameters.levels = glm::uvec4(level, levels, 0, 0);
    state.dispatches.push_back(down);
  }
  // The post-decrement visits levels - 2 down to 0; with a single level the loop body never runs.
  for (u32 level = levels - 1; level-- > 0;)
  {
    Dispatch add;
    add.program = Add;
    add.input0 = {Source::Bright, level};
    // With 11 levels, level 9 adds the bright level 10 directly, and levels 8 down to 0 add the
    // sum one level below.
    add.input1 = {level + 1 == levels - 1 ? Source::Bright : Source::Summed, level + 1};
    add.output = {Source::Summed, level};
    add.groups = level_group_count(size, level);
    add.parameters.levels = glm::uvec4(level, levels, 0, 0);
    state.dispatches.push_back(add);
  }
  Dispatch composite;
  composite.program = Add;
  composite.input0 = {Source::SceneColor, 0};
  // With one level nothing was summed, so the composite reads the bright image instead.
  composite.input1 = {levels > 1 ? Source::Summed : Source::Bright, 0};
  composite.output = {Source::PingPong, 0};
  composite.groups = composite_group_count(size);
  // x = 1 / levels scales the summed chain; with 11 levels it is about 0.0909.
  composite.parameters.values = glm::vec4(inverse_levels, 1.0f, 0.0f, 0.0f);
  composite.parameters.levels = glm::uvec4(0, levels, 0, 0);
  state.dispatches.push_back(composite);
}

// The single-level view of a dispatch's image and the layout it is in while the step runs.
// Bindings a dispatch does not name get a stand-in its program never reads.
VkDescriptorImageInfo image_info(View view, VkSampler sampler)
{
  // SceneColor is read in the read-only layout because transition_images never moves it; the three
  // pass images are in General while the dispatches run.
  switch (view.source)
  {
  case Source::SceneColor:
    return {sampler, ResourcesImage::get_view(state.scene_color), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  case Source::Summed:
    return {sampler, ResourcesImage::get_subresource_view(state.summed, 0, view.level),
            VK_IMAGE_LAYOUT_GENERAL};
  case Source::PingPong:
    return {sampler, ResourcesImage::get_view(state.ping_pong), VK_IMAGE_LAYOUT_GENERAL};
  case Source::Bright:
  case Source::None:
    break;
  }
  return {sampler, ResourcesImage::get_subresource_view(state.bright, 0, view.level),
          VK_IMAGE_LAYOUT_GENERAL};
}

// Fails when a binding is unknown, the table would exceed 16 writes, or a resource has no buffer
// or view; build_pass_objects then drops the pass.
bool write_set(VkDescriptorSet set, const Dispatch& dispatch)
{
  const Core::Array<ReflectedResource>* bindings = ResourcesPipelineLayout::get_bindings(state.layout);
  if (!bindings)
    return false;
  constexpr u32 max_writes = 16;
  VkWriteDescriptorSet writes[max_writes]{};
  VkDescriptorBufferInfo buffer_infos[max_writes]{};
  VkDescriptorImageInfo image_infos[max_writes]{};
  u32 count = 0;
  const VkSampler linear = Samplers::get_sampler(Samplers::SamplerIndex::LinearClamp);
  // Rebuilt on every call; all sets share one layout, so each call records the same order and the
  // last one stands for all dispatches.
  state.dynamic_per_frame.clear();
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
    // Both info pointers are set; Vulkan reads only the one that matches the descriptor type.
    write.pBufferInfo = &buffer_infos[count];
    write.pImageInfo = &image_infos[count];
    if (resource.name == per_frame_name &&
        resource.descriptor_type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC)
    {
      // Offset 0 and one fragment's size; the dynamic offset in execute_pass selects the frame in
      // flight's region.
      buffer_infos[count] = {ResourcesBuffer::get_buffer(Uniforms::get_per_frame_buffer()), 0,
                             Uniforms::per_frame_fragment_size};
      state.dynamic_per_frame.push_back(true);
    }
    else if (resource.name == per_instance_name &&
             resource.descriptor_type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC)
    {
      // Offset 0 and one slot; the dynamic offset d x 256 selects the dispatch's parameters.
      buffer_infos[count] = {ResourcesBuffer::get_buffer(state.parameter_buffer), 0, parameters_stride};
      state.dynamic_per_frame.push_back(false);
    }
    else if (resource.name == LB_NAME("Histogram"))
      buffer_infos[count] = {ResourcesBuffer::get_buffer(state.histogram), 0, VK_WHOLE_SIZE};
    else if (resource.name == LB_NAME("AvgLum"))
      buffer_infos[count] = {ResourcesBuffer::get_buffer(state.avg_lum), 0, VK_WHOLE_SIZE};
    else if (resource.name == LB_NAME("input0Tex") &&
             resource.descriptor_type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER)
      image_infos[count] = image_info(dispatch.input0, linear);
    else if (resource.name == LB_NAME("input1Tex") &&
             resource.descriptor_type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER)
      image_infos[count] = image_info(dispatch.input1, linear);
    else if (resource.name == LB_NAME("output0Tex") &&
             resource.descriptor_type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE)
    {
      // Output views are always the pass's own images in General, so the layout is forced even for
      // the SceneColor case.
      image_infos[count] = image_info(dispatch.output, VK_NULL_HANDLE);
      // A storage image is never read in the ShaderReadOnly layout: SceneColor cannot stand in.
      image_infos[count].imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    }
    else
    {
      LB_WARNING("A bloom program declares the set-0 binding %u ('%s'), which the bloom pass does not fill.",
                 resource.binding, resource.name.text());
      return false;
    }
    const bool image = resource.descriptor_type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER ||
                       resource.descriptor_type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    // An empty view or buffer fails the build rather than leaving a set with an unwritten
    // descriptor.
    if (image ? !image_infos[count].imageView : !buffer_infos[count].buffer)
      return false;
    ++count;
  }
  // Only the writes counted so far are issued; a failure above returns before any update.
  vkUpdateDescriptorSets(RenderSystem::get_device(), count, writes, 0, nullptr);
  return true;
}

bool build_pass_objects()
{
  state.scene_color = ResourcesImage::find(Name("SceneColor"));
  // SceneColor must already exist with a view when the pass configures, so the step has to load
  // after the image.
  if (!ResourcesImage::get_view(state.scene_color))
  {
    LB_WARNING("The bloom pass needs the image 'SceneColor'; no bloom.");
    return false;
  }
  // A configuration image one texel high is one-dimensional; the programs sample 2D images.
  if (ResourcesImage::get_view_type(state.scene_color) != VK_IMAGE_VIEW_TYPE_2D)
  {
    LB_WARNING("The bloom pass reads 'SceneColor' as a 2D image, but it is not one (a render size one "
               "pixel high?); no bloom.");
    return false;
  }
  if (!ResourcesBuffer::get_buffer(Uniforms::get_per_frame_buffer()))
  {
    LB_WARNING("The bloom pass needs the uniform manager's 'PerFrame' buffer; no bloom.");
    return false;
  }
  Ref programs[program_count];
  for (u32 i = 0; i < program_count; ++i)
  {
    programs[i] = ResourcesGpuProgram::find(Name(program_names[i]));
    if (!ResourcesGpuProgram::get_module(programs[i]))
    {
      LB_WARNING("The bloom pass needs the GPU program '%s'; no bloom.", program_names[i]);
      return false;
    }
  }

  // Clamped to at least 1 x 1 so level_count never sees a zero size.
  const glm::uvec2 size = glm::max(RenderSystem::get_render_size(RenderSize::Full), glm::uvec2(1));
  const u32 levels = level_count(size);
  // Both chains are half the render width and the full height, with one mip per level;
  // "ScenePingPong" is full size with one level.
  state.bright = make_image("BloomBright", level_size(size, 0), levels);
  state.summed = make_image("BloomSummed", level_size(size, 0), levels);
  state.ping_pong = make_image("ScenePingPong", size, 1);
  state.histogram = make_storage_buffer("Histogram", histogram_bins * sizeof(u32));
  state.avg_lum = make_storage_buffer("AvgLum", avg_lum_size);
  // Partial objects are left for configure_pass to release.
  if (!state.bright.valid() || !state.summed.valid() || !state.ping_pong.valid() ||
      !state.histogram.valid() || !state.avg_lum.valid())
    return false;

  // One layout over every program's bindings, so any set fits any of the pipelines.
  Core::Array<ReflectedResource> resources;
  // Merges set 0 of all four programs, so a binding used by only one program still appears in
  // every set and must be filled by write_set.
  ResourcesGpuProgram::reflect_set0(programs, program_count, resources);
  state.layout = ResourcesPipelineLayout::create_pipeline_layout(Name("RenderPassBloom"), resources.data(),
                                                                 u32(resources.size()));
  if (!state.layout.valid())
    return false;
  for (u32 i = 0; i < program_count; ++i)
  {
    PipelineDescription description;
    description.name = Name(program_names[i]);
    description.compute_program = programs[i];
    description.layout = state.layout;
    state.pipelines[i] = ResourcesPipeline::create_pipeline(description);
    if (!ResourcesPipeline::get_pipeline(state.pipelines[i]))
      return false;
  }

  plan_dispatches(size);
  // The parameter buffer has room for 40 slots, so a larger plan is refused before anything is
  // copied into it.
  if (state.dispatches.size() > max_dispatches)
  {
    LB_WARNING("The bloom pass has %u dispatches for a %u x %u render size, more than %u; no bloom.",
               u32(state.dispatches.size()), size.x, size.y, max_dispatches);
    return false;
  }
  for (u32 d = 0; d < u32(state.dispatches.size()); ++d)
  {
    std::memcpy(state.parameter_memory + d * parameters_stride, &state.dispatches[d].parameters,
                sizeof(Parameters));
    const VkDescriptorSet set = ResourcesPipelineLayout::allocate_set0(state.layout);
    if (!set)
      return false;
    state.sets.push_back(set);
    if (!write_set(set, state.dispatches[d]))
      return false;
  }
  // Flushes the written slots of the mapped memory so the GPU reads the new parameters.
  GpuMemoryManager::flush(ResourcesBuffer::get_allocation(state.parameter_buffer), 0,
                          u32(state.dispatches.size()) * parameters_stride);
  // A rebuilt pass starts its exposure history afresh on the next frame.
  state.reset_avg_lum = true;
  return true;
}

// Registered with the built-in pass table; each configuration tears the pass down first, so a
// failed rebuild leaves ready false and nothing allocated.
void configure_pass()
{
  release_pass_objects();
  if (!state.initialized)
    return;
  state.ready = build_pass_objects();
  if (!state.ready)
    release_pass_objects();
}

// A global memory barrier, covering every buffer and image the pass touches at once.
void memory_barrier(VkCommandBuffer command_buffer, VkAccessFlags source_access,
                    VkAccessFlags destination_access, VkPipelineStageFlags source_stages,
                    VkPipelineStageFlags destination_stages)
{
  VkMemoryBarrier barrier{};
  barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
  barrier.srcAccessMask = source_access;
  barrier.dstAccessMask = destination_access;
  vkCmdPipelineBarrier(command_buffer, source_stages, destination_stages, 0, 1, &barrier, 0, nullptr, 0,
                       nullptr);
}

constexpr VkPipelineStageFlags shader_stages =
    VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;

// Covers every mip level; going to General also waits for reads from the fragment and compute
// stages, going back makes the writes visible to both.
void transition_images(VkCommandBuffer command_buffer, bool to_general)
{
  for (const Ref image : {state.bright, state.summed, state.ping_pong})
  {
    const u32 levels = ResourcesImage::get_mip_levels(image);
    if (to_general)
      Helper::image_barrier(command_buffer, ResourcesImage::get_image(image), VK_IMAGE_ASPECT_COLOR_BIT,
                            VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL,
                            VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT,
                            shader_stages, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, levels);
    else
      Helper::image_barrier(command_buffer, ResourcesImage::get_image(image), VK_IMAGE_ASPECT_COLOR_BIT,
                            VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                            VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
                            VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, shader_stages, levels);
  }
}

// Does nothing until configure_pass has built the pass; the frame time and second argument are not
// used.
void execute_pass(float, Ref)
{
  if (!state.ready)
    return;
  const VkCommandBuffer command_buffer = RenderSystem::get_command_buffer();
  // Picks which per-frame uniform region this frame's "PerFrame" offset points into.
  const u32 frame = RenderSystem::get_frame_index() % RenderSystem::frames_in_flight;
  const VkBuffer histogram = ResourcesBuffer::get_buffer(state.histogram);
  const VkBuffer avg_lum = ResourcesBuffer::get_buffer(state.avg_lum);

  // The previous frame's programs may still read or write the buffers.
  memory_barrier(command_buffer, VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT,
                 VK_ACCESS_TRANSFER_WRITE_BIT, shader_stages, VK_PIPELINE_STAGE_TRANSFER_BIT);
  // The histogram is rebuilt from zero every frame, while "AvgLum" keeps its value across frames.
  vkCmdFillBuffer(command_buffer, histogram, 0, VK_WHOLE_SIZE, 0);
  if (state.reset_avg_lum)
  {
    // No history: exposure 1 until the first average, which then takes its target at once.
    const float fresh[4] = {0.0f, 1.0f, 0.0f, 0.0f};
    // Writes exactly avg_lum_size bytes.
    vkCmdUpdateBuffer(command_buffer, avg_lum, 0, sizeof(fresh), fresh);
    state.reset_avg_lum = false;
  }
  memory_barrier(command_buffer, VK_ACCESS_TRANSFER_WRITE_BIT,
                 VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                 VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
  transition_images(command_buffer, true);

  const VkPipelineLayout layout = ResourcesPipelineLayout::get_pipeline_layout(state.layout);
  u32 offsets[8] = {};
  // At most eight dynamic offsets are passed, one per dynamic binding in the recorded order.
  const u32 offset_count = std::min(u32(state.dynamic_per_frame.size()), 8u);
  // Consecutive dispatches of one program, such as the ten downsamples at 1920 x 1080, bind their
  // pipeline once.
  Program bound = program_count;
  for (u32 d = 0; d < u32(state.dispatches.size()); ++d)
  {
    const Dispatch& dispatch = state.dispatches[d];
    // Each dispatch may read what the one before wrote, for example downsample level n reads level
    // n - 1; the first is covered by the transfer barrier and the layout transitions.
    if (d > 0)
      memory_barrier(command_buffer, VK_ACCESS_SHADER_WRITE_BIT,
                     VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT,
                     VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
    if (bound != dispatch.program)
    {
      vkCmdBindPipeline(command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE,
                        ResourcesPipeline::get_pipeline(state.pipelines[dispatch.program]));
      bound = dispatch.program;
    }
    // "PerFrame" bindings get the frame's region plus the fragment offset, and "PerInstance"
    // bindings get the dispatch's slot; dispatch 3 reads bytes 768 to 1023.
    for (u32 i = 0; i < offset_count; ++i)
      offsets[i] = state.dynamic_per_frame[i]
                       ? frame * Uniforms::per_frame_region_size + Uniforms::per_frame_fragment_offset
                       : d * parameters_stride;
    vkCmdBindDescriptorSets(command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &state.sets[d],
                            offset_count, offsets);
    vkCmdDispatch(command_buffer, dispatch.groups.x, dispatch.groups.y, dispatch.groups.z);
  }

  // Returns the images to the read-only layout that later fragment programs and the next frame's
  // transition expect.
  transition_images(command_buffer, false);
  // "AvgLum" for the fragment programs after the step (and this pass's next frame).
  memory_barrier(command_buffer, VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
                 VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, shader_stages);
}
} // namespace

// The bit width of the chain base's larger side, so halving runs until both sides reach 1; 960 x
// 1080 gives bit_width(1080) = 11, and a 1 x 1 base gives 1, so the result is never 0.
u32 level_count(glm::uvec2 render_size)
{
  const glm::uvec2 base = level_size(render_size, 0);
  return u32(std::bit_width(std::max(base.x, base.y)));
}

// Half the render width and the full height, halved per level and floored at 1; 1920 x 1080 at
// level 3 gives 120 x 135.
glm::uvec2 level_size(glm::uvec2 render_size, u32 level)
{
  const glm::uvec2 base(render_size.x / 2, render_size.y);
  // A shift of 32 or more is undefined for u32, so such levels return 1 x 1 directly.
  if (level >= 32)
    return glm::uvec2(1);
  return glm::max(glm::uvec2(base.x >> level, base.y >> level), glm::uvec2(1));
}

// One group per 32 x 2 texels, rounded up: a 960 x 1080 level needs 30 x 540 groups.
glm::uvec3 level_group_count(glm::uvec2 render_size, u32 level)
{
  const glm::uvec2 size = level_size(render_size, level);
  return glm::uvec3((size.x + 31) / 32, (size.y + 1) / 2, 1);
}

// The same tiling over the full render size, which is what "ScenePingPong" holds.
glm::uvec3 composite_group_count(glm::uvec2 render_size)
{
  const glm::uvec2 size = glm::max(render_size, glm::uvec2(1));
  return glm::uvec3((size.x + 31) / 32, (size.y + 1) / 2, 1);
}

// Needs the render system; the parameter buffer is 40 x 256 = 10240 bytes, created once, while
// images and pipelines wait for configure_pass.
void init()
{
  if (!RenderSystem::is_initialized())
    return;
  if (state.initialized)
  {
    // A cleared built-in table (tools, tests) gets the step back.
    register_builtin_pass(LB_NAME("RenderPassBloom"), &execute_pass, &configure_pass);
    return;
  }
  state.parameter_memory =
      ResourcesBuffer::create_mapped_buffer(Name("BloomParameters"), BufferType::Uniform,
                                            max_dispatches * parameters_stride, state.parameter_buffer);
  // Without the buffer the pass is never registered and initialized stays false, so a later init
  // tries again.
  if (!state.parameter_memory)
  {
    LB_WARNING("Failed to create the bloom parameter buffer; no bloom.");
    return;
  }
  register_builtin_pass(LB_NAME("RenderPassBloom"), &execute_pass, &configure_pass);
  state.initialized = true;
}

// Destroys everything init and configure_pass made, then unregisters the step by passing null
// callbacks.
void shutdown()
{
  if (!state.initialized)
    return;
  release_pass_objects();
  ResourcesBuffer::destroy_buffer(state.parameter_buffer);
  state.parameter_memory = nullptr;
  register_builtin_pass(LB_NAME("RenderPassBloom"), nullptr, nullptr);
  state.initialized = false;
}

bool is_initialized()
{
  return state.initialized;
}

bool is_ready()
{
  return state.ready;
}
} // namespace Lumbra::Renderer::RenderPassBloom
