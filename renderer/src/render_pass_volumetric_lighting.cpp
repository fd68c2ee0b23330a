// The volumetric lighting pass: its constant buffer, its images, pipelines and set-0 sets, and the
// frame's two dispatches with their barriers and the copy that keeps the grid for the next frame.
#include "renderer/src/render_pass_volumetric_lighting.h"

#include "core/log.h"
#include "core/name.h"
#include "core/settings.h"
#include "renderer/src/draw_calls.h"
#include "renderer/src/gpu_memory.h"
#include "renderer/src/helper.h"
#include "renderer/src/light_buffer.h"
#include "renderer/src/light_clusters.h"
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

namespace Lumbra::Renderer::RenderPassVolumetricLighting
{
namespace
{
using Core::Name;
using Core::Ref;
// Number of frames in flight. The constant buffer and the set-0 sets each have one slot per frame,
// chosen in execute_pass by the render system's frame index modulo this count.
constexpr u32 frames = RenderSystem::frames_in_flight;
// Frame f's constants start at f * 512 bytes, so frame 1's block starts at byte 512. The same
// offset is bound into the constants binding and flushed in fill_constants, and the 304-byte block
// must fit inside one stride.
constexpr u32 constants_stride = 512; // one region per frame in flight, offset-aligned

// The "VolumetricConstants" block of include/volumetrics.glsl (std140).
struct VolumetricConstants
{
  glm::mat4 inverse_view_projection;  // 0
  glm::mat4 previous_view_projection; // 64
  glm::vec4 camera_position;          // 128: xyz, w 1 when the previous grid may be blended in
  glm::vec4 camera_forward;           // 144
  glm::vec4 grid;                     // 160: width, height, slices, pixels per cell
  glm::vec4 fog;                      // 176
  glm::vec4 fog_albedo;               // 192
  glm::vec4 fog_shape;                // 208: noise scale, height falloff, seconds, depth jitter
  glm::vec4 sun_direction;            // 224: xyz towards the sun, w intensity
  glm::vec4 sun_color;                // 240
  glm::vec4 sky_color;                // 256: rgb, w ambient intensity
  glm::uvec4 lights;                  // 272: light records, first light record, first cluster record, 0
  glm::vec4 blend;                    // 288: history weight, Henyey-Greenstein g, 0, 0
};
// Two 64-byte matrices and eleven 16-byte vectors make 128 + 176 = 304 bytes, the size of the
// std140 block the programs declare. Any member added here must keep that offset column in step
// with the shader.
static_assert(sizeof(VolumetricConstants) == 304 && sizeof(VolumetricConstants) <= constants_stride);

// How fast the height fog thins above heightFogYOffset (per unit), the weight of the previous
// grid, and the forward scattering of the fog's phase function.
constexpr float height_falloff = 0.2f;
constexpr float history_weight = 0.9f;
constexpr float phase_g = 0.6f;

// Indexes state.images and image_names together; image_count sizes both arrays and bounds the loop
// in create_images.
enum Image : u32
{
  Current = 0,
  Previous,
  Scattering,
  image_count
};
const char* const image_names[image_count] = {
    "VolumetricLightingBuffer",
    "VolumetricLightingBufferPrevFrame",
    "VolumetricLightingScatteringBuffer",
};

// Indexes state.pipelines, state.calls and program_names. execute_pass records Lighting before
// Integration, because integration reads the grid that lighting writes.
enum Program : u32
{
  Lighting = 0,
  Integration,
  program_count
};
const char* const program_names[program_count] = {
    "volumetric_lighting.comp",
    "volumetric_lighting_scattering.comp",
};

// Set-0 bindings of the two programs (one layout serves both).
enum Binding : u32
{
  // write_set picks what to bind by these numbers, not by the order reflection lists the bindings.
  // Any other set-0 number declared by either program makes write_set fail, and with it the whole
  // configure.
  ConstantsBinding = 0,
  LightsBinding = 1,
  ClustersBinding = 2,
  PreviousTex = 3,
  // CurrentOutput and CurrentTex both view "VolumetricLightingBuffer". It is written through
  // storage in the General layout and sampled in ShaderReadOnly, and execute_pass switches the
  // layout between the two dispatches.
  CurrentOutput = 4,
  CurrentTex = 5,
  ScatteringOutput = 6,
};

// Module-wide state. The constant buffer lives from init to shutdown. Everything from ready down
// is rebuilt by configure_pass and dropped by release_pass_objects.
struct State
{
  bool initialized = false;
  Ref constant_buffer;
  // Persistently mapped base of the constant buffer, returned by create_mapped_buffer. Null means
  // init failed, and init then leaves initialized false.
  u8* constant_memory = nullptr;

  // The pass objects, rebuilt whenever a configuration with the step loads.
  bool ready = false;
  glm::uvec3 grid{0};
  Ref images[image_count];
  Ref layout;
  Ref pipelines[program_count];
  // One set per frame in flight. Each is written once in build_pass_objects with its own constants
  // slice, and the frame's set is swapped into both compute calls every frame.
  VkDescriptorSet sets[frames] = {};
  Ref calls[program_count];
  // View-projection of the frame last filled. It becomes the next frame's previous_view_projection
  // so the programs can reproject into last frame's grid.
  glm::mat4 previous_view_projection{1.0f};
  // False after every (re)configure until fill_constants runs once. That first frame sees
  // camera_position.w = 0 and no depth jitter.
  bool has_previous = false;
} state;

// Calls go first, then the sets, which are freed through state.layout and so must go before the
// layout ref is cleared. Then pipelines, then images. Each ref is reset, so a second call finds
// nothing live and does nothing. grid and has_previous are zeroed so get_grid_size reports 0 x 0 x
// 0 and the next build starts without history.
void release_pass_objects()
{
  for (Ref& call : state.calls)
  {
    if (ComputeCalls::is_live(call))
      ComputeCalls::destroy_compute_call(call);
    call = Core::invalid_ref;
  }
  for (VkDescriptorSet& set : state.sets)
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
  for (Ref& image : state.images)
  {
    if (ResourcesImage::is_live(image))
      ResourcesImage::destroy_image(image);
    image = Core::invalid_ref;
  }
  state.layout = Core::invalid_ref;
  state.ready = false;
  state.grid = glm::uvec3(0);
  state.has_previous = false;
}

// The set-0 set of a frame: every binding the two programs declare, by its number.
bool write_set(VkDescriptorSet set, u32 frame)
{
  // Bindings reflected from both programs when the layout was made. Without a layout there is
  // nothing to write, and the set counts as failed.
  const Core::Array<ReflectedResource>* bindings = ResourcesPipelineLayout::get_bindings(state.layout);
  if (!bindings)
    return false;
  // Room for up to 8 bindings, more than the seven the pass knows. The check at the top of the
  // loop returns false as soon as a ninth binding appears, before any write reaches the device.
  constexpr u32 max_writes = 8;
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
    // Both info pointers are set on every write. Vulkan reads only the one that matches
    // descriptorType, so each case fills just its own array slot.
    write.pBufferInfo = &buffer_infos[count];
    write.pImageInfo = &image_infos[count];
    switch (resource.binding)
    {
    case ConstantsBinding:
      // The uniform binding covers only this frame's 304 bytes at frame * 512. Frame 1's set
      // therefore never reads the block frame 0 is filling.
      buffer_infos[count] = {ResourcesBuffer::get_buffer(state.constant_buffer), frame * constants_stride,
                             sizeof(VolumetricConstants)};
      break;
    case LightsBinding:
      buffer_infos[count] = {ResourcesBuffer::get_buffer(LightBuffer::get_buffer()), 0, VK_WHOLE_SIZE};
      break;
    case ClustersBinding:
      buffer_infos[count] = {ResourcesBuffer::get_buffer(LightClusters::get_buffer()), 0, VK_WHOLE_SIZE};
      break;
    // Last frame's grid is sampled with linear filtering; this frame's grid (CurrentTex) is
    // sampled nearest.
    case PreviousTex:
      image_infos[count] = {linear, ResourcesImage::get_view(state.images[Previous]),
                            VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
      break;
    case CurrentOutput:
      image_infos[count] = {VK_NULL_HANDLE, ResourcesImage::get_view(state.images[Current]),
                            VK_IMAGE_LAYOUT_GENERAL};
      break;
    case CurrentTex:
      image_infos[count] = {nearest, ResourcesImage::get_view(state.images[Current]),
                            VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
      break;
    case ScatteringOutput:
      image_infos[count] = {VK_NULL_HANDLE, ResourcesImage::get_view(state.images[Scattering]),
                            VK_IMAGE_LAYOUT_GENERAL};
      break;
    default:
      LB_WARNING("A volumetric lighting program declares set-0 binding %u, which the pass does not fill.",
                 resource.binding);
      return false;
    }
    ++count;
  }
  // Reached only when every reflected binding was recognised, so a set is either written
  // completely or left untouched.
  vkUpdateDescriptorSets(RenderSystem::get_device(), count, writes, 0, nullptr);
  return true;
}

// Makes the three 3D images in image_names order at state.grid's size. On any failure it returns
// false and keeps the images already made in state.images; configure_pass then releases them.
bool create_images()
{
  for (u32 i = 0; i < image_count; ++i)
  {
    const Name name(image_names[i]);
    // The pass refuses to share a name with an existing image and fails the build instead.
    if (ResourcesImage::find(name).valid())
    {
      LB_WARNING("The volumetric lighting pass creates the image '%s', but one of that name exists; "
                 "no volumetric lighting.",
                 image_names[i]);
      return false;
    }
    ImageDescription description;
    description.name = name;
    description.source = ImageSource::Described;
    description.format = Format::R16G16B16A16Float;
    description.usage = ImageUsage::sampled | ImageUsage::storage | ImageUsage::volume;
    // The grid from build_pass_objects; for example 120 x 67 x 64 at 1920 x 1080 with 16 pixels
    // per cell.
    description.extent = state.grid;
    // Cleared to 0 on creation: no history yet, and every slice until the first frame ran.
    description.layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    state.images[i] = ResourcesImage::create_image(description);
    if (!state.images[i].valid())
      return false;
    // Creates the GPU objects for the described image. A missing view afterwards is taken as the
    // failure signal.
    ResourcesImage::create_resources(&state.images[i], 1);
    if (!ResourcesImage::get_view(state.images[i]))
    {
      LB_WARNING("Failed to create the volumetric lighting image '%s'; no volumetric lighting.",
                 image_names[i]);
      return false;
    }
  }
  return true;
}

// Runs every check before creating anything: both light buffers exist and both programs have
// modules. It then makes grid, images, layout, pipelines, sets and calls in that order. A false
// return leaves a partial build, which configure_pass releases.
bool build_pass_objects()
{
  if (!ResourcesBuffer::get_buffer(LightBuffer::get_buffer()) ||
      !ResourcesBuffer::get_buffer(LightClusters::get_buffer()))
  {
    LB_WARNING("The volumetric lighting pass needs 'LightBuffer' and 'LightIndexBuffer' (the renderer "
               "managers); no volumetric lighting.");
    return false;
  }
  Ref programs[program_count];
  for (u32 i = 0; i < program_count; ++i)
  {
    programs[i] = ResourcesGpuProgram::find(Name(program_names[i]));
    if (!ResourcesGpuProgram::get_module(programs[i]))
    {
      LB_WARNING("The volumetric lighting pass needs the GPU program '%s'; no volumetric lighting.",
                 program_names[i]);
      return false;
    }
  }
  // The grid follows the full render size and the current pixels-per-cell setting, read once per
  // configure.
  state.grid =
      grid_size(RenderSystem::get_render_size(RenderSize::Full),
                Core::get_setting_or(LB_NAME("volumetrics_pixels_per_cell"), default_pixels_per_cell));
  if (!create_images())
    return false;
  Core::Array<ReflectedResource> resources;
  // One layout is reflected from both programs' set-0 declarations, so a single set per frame
  // serves both dispatches.
  ResourcesGpuProgram::reflect_set0(programs, program_count, resources);
  state.layout = ResourcesPipelineLayout::create_pipeline_layout(Name("RenderPassVolumetricLighting"),
                                                                 resources.data(), u32(resources.size()));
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
  for (u32 frame = 0; frame < frames; ++frame)
  {
    // Allocated and written per frame. A null set or an unknown binding stops the build.
    state.sets[frame] = ResourcesPipelineLayout::allocate_set0(state.layout);
    if (!state.sets[frame] || !write_set(state.sets[frame], frame))
      return false;
  }
  // Lighting covers the grid in 4 x 4 x 4 groups; integration covers the columns in 8 x 8 groups
  // with one group in depth. For 120 x 67 x 64 that is (30, 17, 16) and (15, 9, 1); the rounding
  // up covers partial edge groups.
  const glm::uvec3 groups[program_count] = {
      glm::uvec3((state.grid.x + 3) / 4, (state.grid.y + 3) / 4, (state.grid.z + 3) / 4),
      glm::uvec3((state.grid.x + 7) / 8, (state.grid.y + 7) / 8, 1),
  };
  for (u32 i = 0; i < program_count; ++i)
  {
    // Made with frame 0's set; execute_pass calls set_descriptor_set with the current frame's set
    // before every record.
    state.calls[i] = ComputeCalls::create_compute_call(state.pipelines[i], state.sets[0], groups[i]);
    if (!state.calls[i].valid())
      return false;
  }
  return true;
}

// Always tears down first, so a reload rebuilds from nothing and resets history. Before init, or
// after shutdown, it stops there and the pass stays not ready.
void configure_pass()
{
  release_pass_objects();
  if (!state.initialized)
    return;
  state.ready = build_pass_objects();
  if (!state.ready)
    release_pass_objects();
}

// Builds this frame's constants from the per-frame uniforms and copies them into the frame's slot.
// It advances the history state, so it must run exactly once per recorded frame and before the
// dispatches read the slot.
void fill_constants(u32 frame)
{
  const Uniforms::PerFrameBlock& per_frame = Uniforms::get_per_frame_block();
  VolumetricConstants constants{};
  constants.inverse_view_projection = per_frame.inverse_view_projection;
  const bool history = state.has_previous;
  // On the first frame there is no earlier matrix, so the current view-projection stands in and
  // camera_position.w = 0 tells the programs not to blend.
  constants.previous_view_projection = history ? state.previous_view_projection : per_frame.view_projection;
  state.previous_view_projection = per_frame.view_projection;
  state.has_previous = true;
  constants.camera_position = glm::vec4(glm::vec3(per_frame.camera_position), history ? 1.0f : 0.0f);
  const glm::mat4& view = per_frame.view;
  // With glm's column-major view[column][row], these three values are the view matrix's third row.
  // Negated, they give the world direction the camera looks along. A degenerate zero-length row
  // falls back to -z.
  const glm::vec3 forward = -glm::vec3(view[0][2], view[1][2], view[2][2]);
  const float forward_length = glm::length(forward);
  constants.camera_forward =
      glm::vec4(forward_length > 0.0f ? forward / forward_length : glm::vec3(0.0f, 0.0f, -1.0f), 0.0f);
  // Clamped to at least 1, as in grid_size, so grid.w never reads 0.
  const u32 pixels_per_cell =
      std::max(Core::get_setting_or(LB_NAME("volumetrics_pixels_per_cell"), default_pixels_per_cell), 1u);
  constants.grid = glm::vec4(glm::vec3(state.grid), float(pixels_per_cell));
  constants.fog = per_frame.post.fog;
  constants.fog_albedo = per_frame.post.fog_albedo;
  // Cells sample a different depth inside their slice every frame (the golden ratio sequence);
  // the history blend averages them. Without history the slice centre.
  const float frame_counter = per_frame.time.z;
  // Frame counter 3 gives fmod(1.854102, 1) - 0.5 = 0.354. Values stay in [-0.5, 0.5), as offsets
  // within a slice.
  const float jitter = history ? std::fmod(frame_counter * 0.618034f, 1.0f) - 0.5f : 0.0f;
  constants.fog_shape = glm::vec4(per_frame.post.sky.x, height_falloff, per_frame.time.x, jitter);
  // The post effects' sun when they set one, else the world's.
  if (per_frame.post.sun.w > 0.0f)
  {
    constants.sun_direction = per_frame.post.sun;
    constants.sun_color = glm::vec4(glm::vec3(per_frame.post.sun_color), 0.0f);
  }
  else
  {
    constants.sun_direction = per_frame.sun_direction;
    constants.sun_color = glm::vec4(glm::vec3(per_frame.sun_color), 0.0f);
  }
  constants.sky_color = per_frame.sky_color;
  // The light and record counts come from the per-frame block; the first cluster record comes from
  // LightClusters at fill time.
  constants.lights = glm::uvec4(per_frame.lights.x, per_frame.lights.y, LightClusters::get_first_record(), 0);
  constants.blend = glm::vec4(history_weight, phase_g, 0.0f, 0.0f);
  std::memcpy(state.constant_memory + frame * constants_stride, &constants, sizeof(constants));
  // The whole 512-byte slot of this frame is flushed, so the host writes become visible to the
  // device even when the memory is not coherent.
  GpuMemoryManager::flush(ResourcesBuffer::get_allocation(state.constant_buffer), frame * constants_stride,
                          constants_stride);
}

// Color-aspect layout transition and memory dependency on one of the pass's images, looked up by
// its Image index.
void barrier(VkCommandBuffer command_buffer, Image image, VkImageLayout from, VkImageLayout to,
             VkAccessFlags source_access, VkAccessFlags destination_access,
             VkPipelineStageFlags source_stages, VkPipelineStageFlags destination_stages)
{
  Helper::image_barrier(command_buffer, ResourcesImage::get_image(state.images[image]),
                        VK_IMAGE_ASPECT_COLOR_BIT, from, to, source_access, destination_access, source_stages,
                        destination_stages);
}

// Both parameters are unused. A pass that is not ready records nothing, and the images keep their
// last contents.
void execute_pass(float, Ref)
{
  if (!state.ready)
    return;
  // Same frame slot rule as the sets and the constant regions.
  const u32 frame = RenderSystem::get_frame_index() % frames;
  fill_constants(frame);
  const VkCommandBuffer command_buffer = RenderSystem::get_command_buffer();
  constexpr VkImageLayout read_only = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  constexpr VkImageLayout general = VK_IMAGE_LAYOUT_GENERAL;
  constexpr VkPipelineStageFlags compute = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
  constexpr VkPipelineStageFlags readers =
      VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
  constexpr VkPipelineStageFlags transfer = VK_PIPELINE_STAGE_TRANSFER_BIT;

  // The medium and its light into "VolumetricLightingBuffer", reading last frame's grid.
  barrier(command_buffer, Current, read_only, general, VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_SHADER_WRITE_BIT,
          compute | transfer, compute);
  ComputeCalls::set_descriptor_set(state.calls[Lighting], state.sets[frame]);
  ComputeCalls::record(command_buffer, state.calls[Lighting]);

  // Integrated along the columns into "VolumetricLightingScatteringBuffer".
  barrier(command_buffer, Current, general, read_only, VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
          compute, compute | transfer);
  // The scattering grid was last read by compute and fragment shaders in the previous frame. Those
  // reads must finish before integration overwrites it.
  barrier(command_buffer, Scattering, read_only, general, VK_ACCESS_SHADER_READ_BIT,
          VK_ACCESS_SHADER_WRITE_BIT, readers, compute);
  ComputeCalls::set_descriptor_set(state.calls[Integration], state.sets[frame]);
  ComputeCalls::record(command_buffer, state.calls[Integration]);
  // Back to ShaderReadOnly and visible to both compute and fragment readers, which meets the rule
  // that all three images rest read-only between frames.
  barrier(command_buffer, Scattering, general, read_only, VK_ACCESS_SHADER_WRITE_BIT,
          VK_ACCESS_SHADER_READ_BIT, compute, readers);

  // This frame's grid becomes the next frame's previous one.
  barrier(command_buffer, Current, read_only, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_SHADER_READ_BIT,
          VK_ACCESS_TRANSFER_READ_BIT, compute, transfer);
  // Last frame's grid was sampled by this frame's lighting dispatch, so the copy must wait for
  // those compute reads before writing over it.
  barrier(command_buffer, Previous, read_only, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
          VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, compute, transfer);
  // Copies all of mip 0, layer 0 across the whole grid. Current and Previous share format and
  // extent because both come from create_images.
  VkImageCopy region{};
  region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.extent = {state.grid.x, state.grid.y, state.grid.z};
  vkCmdCopyImage(command_buffer, ResourcesImage::get_image(state.images[Current]),
                 VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, ResourcesImage::get_image(state.images[Previous]),
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  barrier(command_buffer, Current, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, read_only,
          VK_ACCESS_TRANSFER_READ_BIT, VK_ACCESS_SHADER_READ_BIT, transfer, readers);
  // Previous becomes readable by compute only, which is next frame's lighting dispatch.
  barrier(command_buffer, Previous, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, read_only,
          VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT, transfer, compute);
}
} // namespace

// With 1920 x 1080 and 16 pixels per cell, integer division gives 120 x 67 x 64. A value of 0
// counts as 1, and a render size smaller than one cell still gives 1 cell across.
glm::uvec3 grid_size(glm::uvec2 full_size, u32 pixels_per_cell)
{
  const u32 p = std::max(pixels_per_cell, 1u);
  return glm::uvec3(std::max(full_size.x / p, 1u), std::max(full_size.y / p, 1u), slice_count);
}

// Without the render system there is no device to create the buffer on, so nothing is registered.
void init()
{
  if (!RenderSystem::is_initialized())
    return;
  // A repeated call only registers the step again and keeps the existing buffer.
  if (state.initialized)
  {
    // A cleared built-in table (tools, tests) gets the step back.
    register_builtin_pass(LB_NAME("RenderPassVolumetricLighting"), &execute_pass, &configure_pass);
    return;
  }
  // One mapped uniform buffer of frames * 512 bytes holds every frame's constants. If it fails,
  // the step is never registered and initialized stays false.
  state.constant_memory = ResourcesBuffer::create_mapped_buffer(
      Name("VolumetricConstants"), BufferType::Uniform, frames * constants_stride, state.constant_buffer);
  if (!state.constant_memory)
  {
    LB_WARNING("Failed to create the volumetric lighting constant buffer; no volumetric lighting.");
    return;
  }
  register_builtin_pass(LB_NAME("RenderPassVolumetricLighting"), &execute_pass, &configure_pass);
  state.initialized = true;
}

// Releases the pass objects, then the buffer, and registers null callbacks under the same name so
// the step stops running.
void shutdown()
{
  if (!state.initialized)
    return;
  release_pass_objects();
  ResourcesBuffer::destroy_buffer(state.constant_buffer);
  state.constant_memory = nullptr;
  register_builtin_pass(LB_NAME("RenderPassVolumetricLighting"), nullptr, nullptr);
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

glm::uvec3 get_grid_size()
{
  return state.grid;
}
} // namespace Lumbra::Renderer::RenderPassVolumetricLighting
