// The voxel lighting pass: its constant buffer, its pipelines and set-0 sets, and the frame's
// sequence of copies, dispatches and barriers.
#include "renderer/src/render_pass_gi.h"

#include "core/log.h"
#include "core/name.h"
#include "core/settings.h"
#include "renderer/src/draw_calls.h"
#include "renderer/src/gi_tasks.h"
#include "renderer/src/gpu_memory.h"
#include "renderer/src/helper.h"
#include "renderer/src/named_ref.h"
#include "renderer/src/render_system.h"
#include "renderer/src/renderer.h"
#include "renderer/src/resources_buffer.h"
#include "renderer/src/resources_gpu_program.h"
#include "renderer/src/resources_image.h"
#include "renderer/src/resources_pipeline.h"
#include "renderer/src/resources_pipeline_layout.h"
#include "renderer/src/samplers.h"
#include "renderer/src/uniforms.h"

#include <glm/glm.hpp>

#include <cstring>

namespace Lumbra::Renderer::RenderPassGI
{
namespace
{
using Core::Name;
using Core::Ref;
using GiTasks::GiBuffer;
constexpr u32 frames = RenderSystem::frames_in_flight;
constexpr u32 constants_size = 256;

// The "GIConstants" block of include/gi_common.glsl (std140, 256 bytes).
struct GiConstants
{
  glm::mat4 inverse_view_projection;  // 0
  glm::mat4 previous_view_projection; // 64: the previous frame's camera
  glm::vec4 camera_position;          // 128: xyz
  glm::vec4 sun_direction;            // 144: xyz towards the sun, w intensity
  glm::vec4 sky_color;                // 160: rgb linear, w ambient intensity
  glm::vec4 distances;                // 176: diffuse, shadow, specular distance, base ambient factor
  glm::uvec4 counts;                  // 192: nodes, chunk records, listed lights, frame counter
  glm::uvec4 sizes;                   // 208: full width, height, half width, height
  glm::vec4 filter_params;            // 224: temporal blend, depth sigma, normal power, 0
  glm::vec4 reserved;                 // 240
};
static_assert(sizeof(GiConstants) == constants_size);

// The configuration's images the pass works on, in this order.
enum Image : u32
{
  Irrad = 0,
  IrradBlurred1,
  IrradBlurred2,
  Shadows,
  ShadowsBlurred1,
  ShadowsBlurred2,
  IrradTempAccum,
  ShadowsTempAccum,
  image_count
};
const char* const image_names[image_count] = {
    "PathTracerIrrad", "PathTracerIrradBlurred1", "PathTracerIrradBlurred2",  "Shadows",
    "ShadowsBlurred1", "ShadowsBlurred2",         "PathTracerIrradTempAccum", "PathTracerShadowsTempAccum"};

enum Program : u32
{
  TraceShadows = 0,
  TraceIrradiance,
  TemporalIrradiance,
  DenoiseIrradiance,
  TemporalShadows,
  DenoiseShadows,
  TraceIrradianceBounce, // stands in for TraceIrradiance while gi_num_diffuse_bounces > 0
  program_count
};
const char* const program_names[program_count] = {
    "path_tracer_shadows.comp", "path_tracer_irrad_low.comp",    "path_tracer_temp.comp",
    "path_tracer_denoise.comp", "path_tracer_temp_shadows.comp", "path_tracer_denoise_shadows.comp",
    "path_tracer_irrad.comp"};

// The frame's dispatches in order: trace both, then for each the temporal blend into
// "...Blurred1" (the history is the last frame's "...Blurred2", the sample counts "...TempAccum")
// and the blur iterations, ping-ponging so the last one lands in "...Blurred2" (5 iterations for
// irradiance, 3 for shadows).
struct Dispatch
{
  Program program;
  Image input;                         // binding 5 (read by the temporal and blur programs only)
  Image output;                        // binding 6
  Image history = IrradBlurred2;       // binding 7 (temporal programs)
  Image accumulation = IrradTempAccum; // binding 8 (temporal programs)
};
constexpr Dispatch dispatches[] = {
    {TraceShadows, Irrad, Shadows},
    {TraceIrradiance, Shadows, Irrad},
    {TemporalIrradiance, Irrad, IrradBlurred1, IrradBlurred2, IrradTempAccum},
    {DenoiseIrradiance, IrradBlurred1, IrradBlurred2},
    {DenoiseIrradiance, IrradBlurred2, IrradBlurred1},
    {DenoiseIrradiance, IrradBlurred1, IrradBlurred2},
    {DenoiseIrradiance, IrradBlurred2, IrradBlurred1},
    {DenoiseIrradiance, IrradBlurred1, IrradBlurred2},
    {TemporalShadows, Shadows, ShadowsBlurred1, ShadowsBlurred2, ShadowsTempAccum},
    {DenoiseShadows, ShadowsBlurred1, ShadowsBlurred2},
    {DenoiseShadows, ShadowsBlurred2, ShadowsBlurred1},
    {DenoiseShadows, ShadowsBlurred1, ShadowsBlurred2},
};
constexpr u32 dispatch_count = sizeof(dispatches) / sizeof(dispatches[0]);

struct State
{
  bool initialized = false;
  Ref constant_buffer;
  u8* constant_memory = nullptr;

  // The pass objects, rebuilt whenever a configuration with the step loads.
  bool ready = false;
  Ref images[image_count];
  Ref depth;
  Ref normal;
  Ref layout;
  Ref pipelines[program_count];
  VkDescriptorSet sets[frames][dispatch_count] = {};
  Ref calls[dispatch_count];
  // The irradiance dispatch with one bounce (its sets are the irradiance dispatch's), and the
  // irradiance program the last recorded frame used.
  Ref bounce_call;
  Name last_irradiance_program;
  glm::mat4 previous_view_projection{1.0f};
  bool has_previous = false;
} state;

void release_pass_objects()
{
  for (Ref& call : state.calls)
  {
    if (ComputeCalls::is_live(call))
      ComputeCalls::destroy_compute_call(call);
    call = Core::invalid_ref;
  }
  if (ComputeCalls::is_live(state.bounce_call))
    ComputeCalls::destroy_compute_call(state.bounce_call);
  state.bounce_call = Core::invalid_ref;
  for (auto& frame_sets : state.sets)
    for (VkDescriptorSet& set : frame_sets)
    {
      if (set)
        ResourcesPipelineLayout::free_set0(state.layout, set);
      set = VK_NULL_HANDLE;
    }
  for (Ref& pipeline : state.pipelines)
  {
    if (pipeline.valid())
      ResourcesPipeline::destroy_pipeline(pipeline);
    pipeline = Core::invalid_ref;
  }
  state.layout = Core::invalid_ref;
  state.ready = false;
  state.has_previous = false;
}

// One set-0 set for a dispatch of a frame: every binding the GI programs declare, by its number.
bool write_set(VkDescriptorSet set, u32 frame, const Dispatch& dispatch)
{
  const Core::Array<ReflectedResource>* bindings = ResourcesPipelineLayout::get_bindings(state.layout);
  if (!bindings)
    return false;
  constexpr u32 max_writes = 10;
  VkWriteDescriptorSet writes[max_writes]{};
  VkDescriptorBufferInfo buffer_infos[max_writes]{};
  VkDescriptorImageInfo image_infos[max_writes]{};
  u32 count = 0;
  const VkSampler nearest = Samplers::get_sampler(Samplers::SamplerIndex::NearestClamp);
  const VkSampler linear = Samplers::get_sampler(Samplers::SamplerIndex::LinearClamp);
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
    switch (resource.binding)
    {
    case 0:
      buffer_infos[count] = {ResourcesBuffer::get_buffer(state.constant_buffer), frame * constants_size,
                             constants_size};
      break;
    case 1:
    case 2:
    {
      const Ref buffer =
          GiTasks::get_buffer(resource.binding == 1 ? GiBuffer::NodesGpu : GiBuffer::PayloadsGpu);
      buffer_infos[count] = {ResourcesBuffer::get_buffer(buffer), 0, VK_WHOLE_SIZE};
      break;
    }
    case 3:
      image_infos[count] = {nearest, ResourcesImage::get_view(state.depth),
                            VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
      break;
    case 4:
      image_infos[count] = {nearest, ResourcesImage::get_view(state.normal),
                            VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
      break;
    case 5:
      image_infos[count] = {linear, ResourcesImage::get_view(state.images[dispatch.input]),
                            VK_IMAGE_LAYOUT_GENERAL};
      break;
    case 6:
      image_infos[count] = {VK_NULL_HANDLE, ResourcesImage::get_view(state.images[dispatch.output]),
                            VK_IMAGE_LAYOUT_GENERAL};
      break;
    case 7:
      image_infos[count] = {linear, ResourcesImage::get_view(state.images[dispatch.history]),
                            VK_IMAGE_LAYOUT_GENERAL};
      break;
    case 8:
      image_infos[count] = {VK_NULL_HANDLE, ResourcesImage::get_view(state.images[dispatch.accumulation]),
                            VK_IMAGE_LAYOUT_GENERAL};
      break;
    default:
      LB_WARNING("A GI program declares set-0 binding %u, which the GI pass does not fill.",
                 resource.binding);
      return false;
    }
    ++count;
  }
  vkUpdateDescriptorSets(RenderSystem::get_device(), count, writes, 0, nullptr);
  return true;
}

bool build_pass_objects()
{
  for (u32 i = 0; i < image_count; ++i)
  {
    state.images[i] = ResourcesImage::find(Name(image_names[i]));
    if (!ResourcesImage::get_view(state.images[i]) ||
        !(ResourcesImage::get_usage(state.images[i]) & ImageUsage::storage))
    {
      LB_WARNING("The GI pass needs the storage image '%s' in the configuration; GI is not traced.",
                 image_names[i]);
      return false;
    }
  }
  state.depth = ResourcesImage::find(Name("GBufferDepth"));
  state.normal = ResourcesImage::find(Name("GBufferNormal"));
  if (!ResourcesImage::get_view(state.depth) || !ResourcesImage::get_view(state.normal))
  {
    LB_WARNING("The GI pass needs the images 'GBufferDepth' and 'GBufferNormal'; GI is not traced.");
    return false;
  }
  if (!ResourcesBuffer::get_buffer(GiTasks::get_buffer(GiBuffer::NodesGpu)) ||
      !ResourcesBuffer::get_buffer(GiTasks::get_buffer(GiBuffer::PayloadsGpu)))
  {
    LB_WARNING("The GI pass needs the GI buffers (GiTasks::init with the render system); GI is not traced.");
    return false;
  }

  Ref programs[program_count];
  for (u32 i = 0; i < program_count; ++i)
  {
    programs[i] = ResourcesGpuProgram::find(Name(program_names[i]));
    if (!ResourcesGpuProgram::get_module(programs[i]))
    {
      LB_WARNING("The GI pass needs the GPU program '%s'; GI is not traced.", program_names[i]);
      return false;
    }
  }
  // One layout over every program's bindings, so any set fits any of the pipelines.
  Core::Array<ReflectedResource> resources;
  ResourcesGpuProgram::reflect_set0(programs, program_count, resources);
  state.layout = ResourcesPipelineLayout::create_pipeline_layout(Name("RenderPassGI"), resources.data(),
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

  const glm::uvec3 full = ResourcesImage::get_extent(state.images[Shadows]);
  const glm::uvec3 half = ResourcesImage::get_extent(state.images[Irrad]);
  for (u32 d = 0; d < dispatch_count; ++d)
  {
    for (u32 frame = 0; frame < frames; ++frame)
    {
      state.sets[frame][d] = ResourcesPipelineLayout::allocate_set0(state.layout);
      if (!state.sets[frame][d] || !write_set(state.sets[frame][d], frame, dispatches[d]))
        return false;
    }
    const glm::uvec3 size = dispatches[d].program == TraceIrradiance ? half : full;
    state.calls[d] =
        ComputeCalls::create_compute_call(state.pipelines[dispatches[d].program], state.sets[0][d],
                                          glm::uvec3((size.x + 7) / 8, (size.y + 7) / 8, 1));
    if (!state.calls[d].valid())
      return false;
    if (dispatches[d].program == TraceIrradiance)
    {
      state.bounce_call =
          ComputeCalls::create_compute_call(state.pipelines[TraceIrradianceBounce], state.sets[0][d],
                                            glm::uvec3((size.x + 7) / 8, (size.y + 7) / 8, 1));
      if (!state.bounce_call.valid())
        return false;
    }
  }
  return true;
}

void configure_pass()
{
  release_pass_objects();
  if (!state.initialized)
    return;
  state.ready = build_pass_objects();
  if (!state.ready)
    release_pass_objects();
}

void fill_constants(u32 frame, const GiTasks::WrittenCounts& written)
{
  const Uniforms::PerFrameBlock& per_frame = Uniforms::get_per_frame_block();
  const glm::uvec3 full = ResourcesImage::get_extent(state.images[Shadows]);
  const glm::uvec3 half = ResourcesImage::get_extent(state.images[Irrad]);
  GiConstants constants{};
  constants.inverse_view_projection = per_frame.inverse_view_projection;
  // The first frame after a (re)configuration has no history of its own: it reprojects onto itself.
  constants.previous_view_projection =
      state.has_previous ? state.previous_view_projection : per_frame.view_projection;
  state.previous_view_projection = per_frame.view_projection;
  state.has_previous = true;
  constants.camera_position = per_frame.camera_position;
  constants.sun_direction = per_frame.sun_direction;
  constants.sky_color = per_frame.sky_color;
  constants.distances = glm::vec4(Core::get_setting_or(LB_NAME("gi_max_diffuse_distance"), 20.0f),
                                  Core::get_setting_or(LB_NAME("gi_max_shadow_distance"), 20.0f),
                                  Core::get_setting_or(LB_NAME("gi_max_specular_distance"), 20.0f),
                                  Core::get_setting_or(LB_NAME("gi_base_ambient_factor"), 0.05f));
  constants.counts = glm::uvec4(written.nodes, written.payloads, written.listed_lights, get_frame_counter());
  constants.sizes = glm::uvec4(full.x, full.y, half.x, half.y);
  // Depth differences are relative to the centre's depth; normals weigh in as cos^8.
  constants.filter_params = glm::vec4(0.0f, 0.02f, 8.0f, 0.0f);
  std::memcpy(state.constant_memory + frame * constants_size, &constants, sizeof(constants));
  GpuMemoryManager::flush(ResourcesBuffer::get_allocation(state.constant_buffer), frame * constants_size,
                          constants_size);
}

void global_barrier(VkCommandBuffer command_buffer, VkAccessFlags source_access,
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

// The frame's host-visible regions into the device copies the programs read.
void copy_build_results(VkCommandBuffer command_buffer, const GiTasks::WrittenCounts& written)
{
  const u32 sizes[4] = {u32(written.nodes * sizeof(BvhNode)), u32(written.payloads * sizeof(ChunkRecord)),
                        u32(written.lights * 96), u32(4 + 2 * written.listed_lights)};
  // The previous frame's dispatches may still read the device copies.
  global_barrier(command_buffer, VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                 VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
  for (u32 i = 0; i < 4; ++i)
  {
    const GiBuffer source = GiBuffer(i);
    const GiBuffer destination = GiBuffer(i + 4);
    const VkBuffer from = ResourcesBuffer::get_buffer(GiTasks::get_buffer(source));
    const VkBuffer to = ResourcesBuffer::get_buffer(GiTasks::get_buffer(destination));
    const u32 size = std::min(sizes[i], GiTasks::get_region_size(destination));
    if (!from || !to || size == 0)
      continue;
    const VkBufferCopy region{GiTasks::get_region_offset(source), 0, size};
    vkCmdCopyBuffer(command_buffer, from, to, 1, &region);
  }
  global_barrier(command_buffer, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
                 VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
}

void transition_images(VkCommandBuffer command_buffer, bool to_general)
{
  for (const Ref image : state.images)
  {
    if (to_general)
      Helper::image_barrier(command_buffer, ResourcesImage::get_image(image), VK_IMAGE_ASPECT_COLOR_BIT,
                            VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL,
                            VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT,
                            VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                            VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
    else
      Helper::image_barrier(command_buffer, ResourcesImage::get_image(image), VK_IMAGE_ASPECT_COLOR_BIT,
                            VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                            VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
                            VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                            VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
  }
}

void execute_pass(float, Ref)
{
  if (!state.ready)
    return;
  GiTasks::sync_build();
  const GiTasks::WrittenCounts written = GiTasks::get_written_counts();
  const u32 frame = RenderSystem::get_frame_index() % frames;
  fill_constants(frame, written);

  const VkCommandBuffer command_buffer = RenderSystem::get_command_buffer();
  copy_build_results(command_buffer, written);
  transition_images(command_buffer, true);
  const bool bounce = Core::get_setting_or(LB_NAME("gi_num_diffuse_bounces"), u32(0)) > 0;
  for (u32 d = 0; d < dispatch_count; ++d)
  {
    Ref call = state.calls[d];
    if (dispatches[d].program == TraceIrradiance)
    {
      const Program program = bounce ? TraceIrradianceBounce : TraceIrradiance;
      call = bounce ? state.bounce_call : call;
      state.last_irradiance_program = Name(program_names[program]);
    }
    if (d > 0)
      global_barrier(command_buffer, VK_ACCESS_SHADER_WRITE_BIT,
                     VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT,
                     VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
    ComputeCalls::set_descriptor_set(call, state.sets[frame][d]);
    ComputeCalls::record(command_buffer, call);
  }
  transition_images(command_buffer, false);
}
} // namespace

void init()
{
  if (!RenderSystem::is_initialized())
    return;
  if (state.initialized)
  {
    // A cleared built-in table (tools, tests) gets the step back.
    register_builtin_pass(LB_NAME("RenderPassGI"), &execute_pass, &configure_pass);
    return;
  }
  BufferDescription description;
  description.name = Name("GIConstants");
  description.type = BufferType::Uniform;
  description.memory_kind = MemoryKind::upload;
  description.size = frames * constants_size;
  state.constant_buffer = ResourcesBuffer::create_buffer(description);
  ResourcesBuffer::create_resources(&state.constant_buffer, 1);
  state.constant_memory = static_cast<u8*>(ResourcesBuffer::get_mapped(state.constant_buffer));
  if (!state.constant_memory)
  {
    LB_WARNING("Failed to create the GI constant buffer; GI is not traced.");
    ResourcesBuffer::destroy_buffer(state.constant_buffer);
    return;
  }
  register_builtin_pass(LB_NAME("RenderPassGI"), &execute_pass, &configure_pass);
  state.initialized = true;
}

void shutdown()
{
  if (!state.initialized)
    return;
  release_pass_objects();
  ResourcesBuffer::destroy_buffer(state.constant_buffer);
  state.constant_memory = nullptr;
  register_builtin_pass(LB_NAME("RenderPassGI"), nullptr, nullptr);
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

Core::Name get_last_irradiance_program()
{
  return state.last_irradiance_program;
}
} // namespace Lumbra::Renderer::RenderPassGI
