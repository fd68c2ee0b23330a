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
// Each frame in flight gets its own 256-byte slot of the constant buffer, so with frame 1 the
// constants start at byte 256, and a frame's write never touches a slot the GPU may still be
// reading.
constexpr u32 frames = RenderSystem::frames_in_flight;
constexpr u32 constants_size = 256;

// The "GIConstants" block of include/gi_common.glsl (std140, 256 bytes).
struct GiConstants
{
  glm::mat4 inverse_view_projection;  // 0
  glm::mat4 previous_view_projection; // 64: the previous frame's camera
  glm::vec4 camera_position;          // 128: xyz, w tan of half the vertical field of view
  glm::vec4 sun_direction;            // 144: xyz towards the sun, w intensity
  glm::vec4 sun_color;                // 160: rgb linear, w exposure
  glm::vec4 sky_color;                // 176: rgb linear, w ambient intensity
  glm::vec4 distances;                // 192: diffuse, shadow, specular distance, base ambient factor
  glm::uvec4 counts;                  // 208: nodes, chunk records, listed lights, frame counter
  glm::vec4 frame;                    // 224: full width, height, max specular roughness, 0
  glm::vec4 sampling;                 // 240: sample offset xy, path tracer sample count, 1 / (1 + it)
};
// The programs read this block by fixed offsets, so any field added or moved must keep the total
// at 256 bytes and match the block the programs declare.
static_assert(sizeof(GiConstants) == constants_size);

// Per-dispatch parameters ("GIDispatch"), one 256-byte slot per dispatch, written at configure.
constexpr u32 dispatch_parameters_stride = 256;

// The images the pass creates with every configuration that uses it, in this order.
enum Image : u32
{
  // The values index both image_table and state.images, so the enum order and the table order must
  // stay the same.
  Accum = 0,
  Output,
  Irrad,
  IrradBlurred1,
  IrradBlurred2,
  IrradTempAccum,
  ReflectionsRadiance,
  ReflectionsHit,
  Reflections1,
  Reflections2,
  Reflections3,
  ReflectionsTempAccum,
  Shadows,
  ShadowsBlurred1,
  ShadowsBlurred2,
  ShadowsTempAccum,
  DiffuseAtlas,
  SpecularAtlas,
  image_count
};
// create_images uses this 16 x 16 extent for the diffuse atlas, not the render size the table
// gives it, which matches the one 8 x 8-group-sized dispatch of Groups::One being enough to cover
// it... the table's size entry for that image is not read.
constexpr u32 diffuse_atlas_size = 16;

struct ImageInfo
{
  const char* name;
  Format format;
  RenderSize size; // Cubemap is 256 x 256; the diffuse atlas has its own size
};
// create_images refuses to run when any image of one of these names already exists, so these names
// must not be used by a configuration's own images.
const ImageInfo image_table[image_count] = {
    {"PathTracerAccum", Format::R32G32B32A32SFloat, RenderSize::Quarter},
    {"PathTracerOutput", Format::R32G32B32A32SFloat, RenderSize::Quarter},
    {"PathTracerIrrad", Format::B10G11R11UFloat, RenderSize::Half},
    {"PathTracerIrradBlurred1", Format::R16G16B16A16Float, RenderSize::Full},
    {"PathTracerIrradBlurred2", Format::R16G16B16A16Float, RenderSize::Full},
    {"PathTracerIrradTempAccum", Format::R32SFloat, RenderSize::Full},
    {"PathTracerReflectionsRadianceBuffer", Format::R16G16B16A16Float, RenderSize::Half},
    {"PathTracerReflectionsHitBuffer", Format::R16G16B16A16Float, RenderSize::Half},
    {"PathTracerReflections1", Format::R16G16B16A16Float, RenderSize::Full},
    {"PathTracerReflections2", Format::R16G16B16A16Float, RenderSize::Full},
    {"PathTracerReflections3", Format::R16G16B16A16Float, RenderSize::Full},
    {"PathTracerReflectionsTempAccum", Format::R32SFloat, RenderSize::Full},
    {"Shadows", Format::R8G8B8A8Unorm, RenderSize::Half},
    {"ShadowsBlurred1", Format::R8G8B8A8Unorm, RenderSize::Full},
    {"ShadowsBlurred2", Format::R8G8B8A8Unorm, RenderSize::Full},
    {"PathTracerShadowsTempAccum", Format::R32SFloat, RenderSize::Full},
    {"DiffuseAtlas", Format::R16G16B16A16Float, RenderSize::Eigth},
    {"SpecularAtlas", Format::R16G16B16A16Float, RenderSize::Cubemap},
};

// The values index program_names and state.pipelines; build_pass_objects needs every one of these
// programs to be loaded, or the whole pass is left unbuilt.
enum Program : u32
{
  SpecularGi = 0,
  DiffuseGi,
  SpecularGiWithDiffuse,
  PathTracer,
  IrradianceLow,
  Irradiance,
  ReflectionsLow,
  ReflectionsFull,
  TraceShadows,
  TemporalIrradiance,
  DenoiseIrradiance,
  TemporalShadows,
  DenoiseShadows,
  TemporalReflections,
  DenoiseReflections,
  Combined,
  program_count
};
const char* const program_names[program_count] = {
    "specular_gi.comp",
    "diffuse_gi.comp",
    "specular_gi_with_diffuse.comp",
    "path_tracer.comp",
    "path_tracer_irrad_low.comp",
    "path_tracer_irrad.comp",
    "path_tracer_spec_low.comp",
    "path_tracer_spec.comp",
    "path_tracer_shadows.comp",
    "path_tracer_temp.comp",
    "path_tracer_denoise.comp",
    "path_tracer_temp_shadows.comp",
    "path_tracer_denoise_shadows.comp",
    "path_tracer_temp_specular.comp",
    "path_tracer_denoise_reflections.comp",
    "path_tracer_gi_combined.comp",
};

// How many 8 x 8 groups a dispatch runs: over the atlas (32 x 32), once (the 16 x 16 diffuse
// atlas is one group), or over a render size.
enum class Groups : u8
{
  // group_count turns each value into a dispatch size: the atlas and the render sizes are divided
  // into 8 x 8 tiles, rounding up, while One dispatches a single group.
  Atlas,
  One,
  Quarter,
  Half,
  Full
};

// Set-0 image bindings of include/gi_common.glsl.
enum Binding : u32
{
  // Bindings 0 to 4, 9, 10 and 16 to 18 are filled directly by number in write_set; only these
  // listed bindings are resolved per dispatch through its images table.
  InputTex = 5,
  OutputTex = 6,
  HistoryTex = 7,
  AccumulationTex = 8,
  OutputDiffuseTex = 11,
  OutputSpecularTex = 12,
  OutputShadowsTex = 13,
  SecondOutputTex = 14,
  SecondInputTex = 15,
};

struct ImageBinding
{
  u32 binding = 0; // 0 ends the list
  Image image = Accum;
};

// One dispatch of the frame: its program (and the one standing in for it while the setting
// `bounce_setting` is above 0), its group count, its images and its parameters.
struct Dispatch
{
  // The parameters go into this dispatch's slot of the dispatch buffer when the pass is built; a
  // bounce_program of program_count means the dispatch has no alternative program and no bounce
  // call is created.
  Program program;
  Groups groups;
  ImageBinding images[4];
  glm::vec4 parameters{0.0f};
  Program bounce_program = program_count;
  const char* bounce_setting = nullptr;
};

// Atlas updates, the reference path tracer, the traces at half size, then for each result the
// temporal blend into "...1" (the history is the last frame's final image, the sample counts
// "...TempAccum") and the blur iterations, ping-ponging so the last lands in the final image,
// and last the combination the lighting reads.
constexpr Dispatch dispatches[] = {
    {SpecularGi, Groups::Atlas, {{OutputTex, SpecularAtlas}}},
    {DiffuseGi, Groups::One, {{OutputTex, DiffuseAtlas}}},
    {SpecularGiWithDiffuse, Groups::Atlas, {{OutputTex, SpecularAtlas}}},
    {PathTracer, Groups::Quarter, {{OutputTex, Accum}, {SecondOutputTex, Output}}},
    {IrradianceLow, Groups::Half, {{OutputTex, Irrad}}, {}, Irradiance, "gi_num_diffuse_bounces"},
    {ReflectionsLow,
     Groups::Half,
     {{OutputTex, ReflectionsRadiance}, {SecondOutputTex, ReflectionsHit}},
     {},
     ReflectionsFull,
     "gi_num_specular_bounces"},
    {TraceShadows, Groups::Half, {{OutputShadowsTex, Shadows}}},
    {TemporalIrradiance,
     Groups::Full,
     {{InputTex, Irrad},
      {OutputTex, IrradBlurred1},
      {HistoryTex, IrradBlurred2},
      {AccumulationTex, IrradTempAccum}}},
    {DenoiseIrradiance, Groups::Full, {{InputTex, IrradBlurred1}, {OutputTex, IrradBlurred2}}, {1, 0, 0, 0}},
    {DenoiseIrradiance, Groups::Full, {{InputTex, IrradBlurred2}, {OutputTex, IrradBlurred1}}, {2, 0, 1, 0}},
    {DenoiseIrradiance, Groups::Full, {{InputTex, IrradBlurred1}, {OutputTex, IrradBlurred2}}, {4, 0, 2, 0}},
    {DenoiseIrradiance, Groups::Full, {{InputTex, IrradBlurred2}, {OutputTex, IrradBlurred1}}, {8, 0, 3, 0}},
    {DenoiseIrradiance, Groups::Full, {{InputTex, IrradBlurred1}, {OutputTex, IrradBlurred2}}, {16, 0, 4, 0}},
    {TemporalShadows,
     Groups::Full,
     {{InputTex, Shadows},
      {OutputTex, ShadowsBlurred1},
      {HistoryTex, ShadowsBlurred2},
      {AccumulationTex, ShadowsTempAccum}}},
    {DenoiseShadows, Groups::Full, {{InputTex, ShadowsBlurred1}, {OutputTex, ShadowsBlurred2}}, {1, 0, 0, 0}},
    {DenoiseShadows, Groups::Full, {{InputTex, ShadowsBlurred2}, {OutputTex, ShadowsBlurred1}}, {2, 0, 1, 0}},
    {DenoiseShadows, Groups::Full, {{InputTex, ShadowsBlurred1}, {OutputTex, ShadowsBlurred2}}, {4, 0, 2, 0}},
    {TemporalReflections,
     Groups::Full,
     {{InputTex, ReflectionsRadiance},
      {OutputTex, Reflections1},
      {HistoryTex, Reflections3},
      {AccumulationTex, ReflectionsTempAccum}}},
    {DenoiseReflections,
     Groups::Full,
     {{InputTex, Reflections1}, {OutputTex, Reflections2}},
     {1, 0.04f, 0, 0}},
    {DenoiseReflections,
     Groups::Full,
     {{InputTex, Reflections2}, {OutputTex, Reflections3}},
     {1, 1.0f, 1, 0}},
    {Combined,
     Groups::Full,
     {{OutputDiffuseTex, IrradBlurred2},
      {OutputSpecularTex, Reflections3},
      {OutputShadowsTex, ShadowsBlurred2}}},
};
// Twenty-one dispatches, so the dispatch buffer holds 21 slots of 256 bytes and each frame in
// flight needs 21 set-0 sets.
constexpr u32 dispatch_count = sizeof(dispatches) / sizeof(dispatches[0]);
// These indices pick the entries whose chosen program is reported by get_last_irradiance_program
// and get_last_reflection_program; the static_assert breaks the build if the table is reordered
// without updating them.
constexpr u32 irradiance_dispatch = 4;
constexpr u32 reflection_dispatch = 5;
static_assert(dispatches[irradiance_dispatch].program == IrradianceLow &&
              dispatches[reflection_dispatch].program == ReflectionsLow);
// The atlas updates are the first three dispatches: compute and fragment programs read after them.
constexpr u32 atlas_dispatch_count = 3;

// The frame's sample offsets: the Halton (2, 3) points, centred on the pixel.
constexpr u32 sample_offset_count = 64;

// Radical inverse of index in the given base: the digits of index are mirrored behind the point.
// For index 3 in base 2 the loop adds 0.5 * 1, then 0.25 * 1, giving 0.75; index 0 gives 0.
float halton(u32 index, u32 base)
{
  float result = 0.0f;
  float fraction = 1.0f / float(base);
  for (u32 i = index; i > 0; i /= base)
  {
    result += fraction * float(i % base);
    fraction /= float(base);
  }
  return result;
}

// The one instance below holds everything: initialized covers the two mapped buffers made by init,
// ready covers the objects build_pass_objects makes for the current configuration.
struct State
{
  bool initialized = false;
  Ref constant_buffer;
  u8* constant_memory = nullptr;
  Ref dispatch_buffer;
  u8* dispatch_memory = nullptr;
  glm::vec2 sample_offsets[sample_offset_count];

  // The pass objects, rebuilt whenever a configuration with the step loads.
  bool ready = false;
  Ref images[image_count];
  Ref depth;
  Ref normal;
  Ref layout;
  Ref pipelines[program_count];
  // One set per frame and dispatch, because binding 0 of each set points at that frame's constant
  // slot and binding 16 at that dispatch's parameter slot.
  VkDescriptorSet sets[frames][dispatch_count] = {};
  // Created with frame 0's set; execute_pass swaps in the current frame's set before recording.
  Ref calls[dispatch_count];
  Ref bounce_calls[dispatch_count]; // for dispatches with a bounce program
  // Filled by execute_pass with the program each dispatch actually ran, so it shows whether a
  // bounce program was chosen.
  Name last_programs[dispatch_count];
  // Together with has_previous this lets fill_constants detect camera movement between frames.
  glm::mat4 previous_view_projection{1.0f};
  bool has_previous = false;
  u32 path_samples = 0; // paths the reference tracer summed since the camera last moved
} state;

// Each handle is checked before it is destroyed, so this runs on an empty or partly built state;
// configure_pass calls it before building and again after a failed build. Calls go first, and sets
// are freed through the layout before the layout handle is cleared.
void release_pass_objects()
{
  for (u32 d = 0; d < dispatch_count; ++d)
  {
    for (Ref* call : {&state.calls[d], &state.bounce_calls[d]})
    {
      if (ComputeCalls::is_live(*call))
        ComputeCalls::destroy_compute_call(*call);
      *call = Core::invalid_ref;
    }
  }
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
  for (Ref& image : state.images)
  {
    if (ResourcesImage::is_live(image))
      ResourcesImage::destroy_image(image);
    image = Core::invalid_ref;
  }
  state.layout = Core::invalid_ref;
  state.ready = false;
  // Clearing the history makes the next frame reproject onto itself and restart the path tracer's
  // sample sum.
  state.has_previous = false;
  state.path_samples = 0;
}

// The image a dispatch binds at an image binding; bindings it does not name get a stand-in of the
// same kind (its programs never read them).
Ref image_for(const Dispatch& dispatch, u32 binding)
{
  // The first entry with a matching binding wins; the shared layout declares every program's
  // bindings, so every set must give every image binding some view, which the fallback below
  // provides.
  for (const ImageBinding& entry : dispatch.images)
    if (entry.binding == binding)
      return state.images[entry.image];
  return state.images[IrradBlurred1];
}

// One set-0 set for a dispatch of a frame: every binding the GI programs declare, by its number.
bool write_set(VkDescriptorSet set, u32 frame, u32 dispatch_index)
{
  // The bindings come from the shared layout, so each set is written for the union of all
  // programs' set-0 resources, not just those of this dispatch's program.
  const Dispatch& dispatch = dispatches[dispatch_index];
  const Core::Array<ReflectedResource>* bindings = ResourcesPipelineLayout::get_bindings(state.layout);
  if (!bindings)
    return false;
  // A layout with more than 24 bindings makes this return false, which fails the whole build.
  constexpr u32 max_writes = 24;
  VkWriteDescriptorSet writes[max_writes]{};
  VkDescriptorBufferInfo buffer_infos[max_writes]{};
  VkDescriptorImageInfo image_infos[max_writes]{};
  u32 count = 0;
  const VkSampler nearest = Samplers::get_sampler(Samplers::SamplerIndex::NearestClamp);
  const VkSampler linear = Samplers::get_sampler(Samplers::SamplerIndex::LinearClamp);
  const auto gi_buffer = [](GiBuffer buffer)
  { return ResourcesBuffer::get_buffer(GiTasks::get_buffer(buffer)); };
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
    // Both info pointers are set on every write; Vulkan reads only the one that fits the
    // descriptor type.
    write.pBufferInfo = &buffer_infos[count];
    write.pImageInfo = &image_infos[count];
    // Storage image bindings get no sampler; only combined image sampler bindings get the linear
    // one.
    const bool sampled = resource.descriptor_type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    switch (resource.binding)
    {
    case 0:
      // The range covers exactly one 256-byte slot, at frame * 256.
      buffer_infos[count] = {ResourcesBuffer::get_buffer(state.constant_buffer), frame * constants_size,
                             constants_size};
      break;
    case 1:
      buffer_infos[count] = {gi_buffer(GiBuffer::NodesGpu), 0, VK_WHOLE_SIZE};
      break;
    case 2:
      buffer_infos[count] = {gi_buffer(GiBuffer::PayloadsGpu), 0, VK_WHOLE_SIZE};
      break;
    case 3:
    case 4:
      // The G-buffer images are not transitioned by this pass, so they are bound in the read-only
      // layout; the pass's own images are bound in GENERAL because transition_images keeps them
      // there for the dispatches.
      image_infos[count] = {nearest,
                            ResourcesImage::get_view(resource.binding == 3 ? state.depth : state.normal),
                            VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
      break;
    case 9:
    case 10:
      image_infos[count] = {
          linear,
          ResourcesImage::get_view(state.images[resource.binding == 9 ? DiffuseAtlas : SpecularAtlas]),
          VK_IMAGE_LAYOUT_GENERAL};
      break;
    case 16:
      // Dispatch d reads the 16 bytes at d * 256, which is where build_pass_objects copied its
      // parameters.
      buffer_infos[count] = {ResourcesBuffer::get_buffer(state.dispatch_buffer),
                             dispatch_index * dispatch_parameters_stride, sizeof(glm::vec4)};
      break;
    case 17:
      buffer_infos[count] = {gi_buffer(GiBuffer::LightsGpu), 0, VK_WHOLE_SIZE};
      break;
    case 18:
      buffer_infos[count] = {gi_buffer(GiBuffer::LightIndicesGpu), 0, VK_WHOLE_SIZE};
      break;
    case InputTex:
    case OutputTex:
    case HistoryTex:
    case AccumulationTex:
    case OutputDiffuseTex:
    case OutputSpecularTex:
    case OutputShadowsTex:
    case SecondOutputTex:
    case SecondInputTex:
      image_infos[count] = {sampled ? linear : VK_NULL_HANDLE,
                            ResourcesImage::get_view(image_for(dispatch, resource.binding)),
                            VK_IMAGE_LAYOUT_GENERAL};
      break;
    // An unknown binding number fails the build instead of leaving that binding unwritten.
    default:
      LB_WARNING("A GI program declares set-0 binding %u, which the GI pass does not fill.",
                 resource.binding);
      return false;
    }
    ++count;
  }
  // Writes go out in one call, only after every binding has been resolved.
  vkUpdateDescriptorSets(RenderSystem::get_device(), count, writes, 0, nullptr);
  return true;
}

// Returns false on a name clash or a failed creation; images made before the failure stay in
// state.images and are destroyed when configure_pass calls release_pass_objects.
bool create_images()
{
  for (u32 i = 0; i < image_count; ++i)
  {
    const Name name(image_table[i].name);
    if (ResourcesImage::find(name).valid())
    {
      LB_WARNING("The GI pass creates the image '%s', but one of that name exists; GI is not traced.",
                 image_table[i].name);
      return false;
    }
    ImageDescription description;
    description.name = name;
    description.source = ImageSource::Described;
    description.format = image_table[i].format;
    description.usage = ImageUsage::sampled | ImageUsage::storage;
    // A render size that rounds down to 0 on some axis is raised to 1 by the next line, so the
    // image can still be created.
    description.extent = i == DiffuseAtlas
                             ? glm::uvec3(diffuse_atlas_size, diffuse_atlas_size, 1)
                             : glm::uvec3(RenderSystem::get_render_size(image_table[i].size), 1);
    description.extent = glm::max(description.extent, glm::uvec3(1));
    // Starting in the read-only layout matches what transition_images expects at the beginning of
    // every frame.
    description.layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    state.images[i] = ResourcesImage::create_image(description);
    if (!state.images[i].valid())
      return false;
    ResourcesImage::create_resources(&state.images[i], 1);
    // A missing view is checked here because the sets written later need a view for every image.
    if (!ResourcesImage::get_view(state.images[i]))
    {
      LB_WARNING("Failed to create the GI image '%s'; GI is not traced.", image_table[i].name);
      return false;
    }
  }
  return true;
}

// Rounds up to whole 8 x 8 groups: a full size of 1918 x 1080 gives (1918 + 7) / 8 = 240 by (1080
// + 7) / 8 = 135, and the atlas gives 32 x 32.
glm::uvec3 group_count(Groups groups)
{
  glm::uvec2 size{8 * 32, 8 * 32};
  switch (groups)
  {
  case Groups::Atlas:
    break;
  case Groups::One:
    return glm::uvec3(1);
  case Groups::Quarter:
    size = RenderSystem::get_render_size(RenderSize::Quarter);
    break;
  case Groups::Half:
    size = RenderSystem::get_render_size(RenderSize::Half);
    break;
  case Groups::Full:
    size = RenderSystem::get_render_size(RenderSize::Full);
    break;
  }
  return glm::uvec3((size.x + 7) / 8, (size.y + 7) / 8, 1);
}

// Inputs are checked before anything is created: the G-buffer views, the GI buffers, then the
// programs. Any later failure returns false with whatever was made left in state for
// configure_pass to release.
bool build_pass_objects()
{
  state.depth = ResourcesImage::find(Name("GBufferDepth"));
  state.normal = ResourcesImage::find(Name("GBufferNormal"));
  if (!ResourcesImage::get_view(state.depth) || !ResourcesImage::get_view(state.normal))
  {
    LB_WARNING("The GI pass needs the images 'GBufferDepth' and 'GBufferNormal'; GI is not traced.");
    return false;
  }
  for (u32 i = 0; i < GiTasks::buffer_count; ++i)
    if (!ResourcesBuffer::get_buffer(GiTasks::get_buffer(GiBuffer(i))))
    {
      LB_WARNING(
          "The GI pass needs the GI buffers (GiTasks::init with the render system); GI is not traced.");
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
  if (!create_images())
    return false;
  // One layout over every program's bindings, so any set fits any of the pipelines.
  Core::Array<ReflectedResource> resources;
  // Reflecting all programs into one list gives one layout whose sets fit every pipeline.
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

  for (u32 d = 0; d < dispatch_count; ++d)
  {
    const Dispatch& dispatch = dispatches[d];
    // The parameters are constant per dispatch, so they are written once here and flushed once
    // after the loop rather than every frame.
    std::memcpy(state.dispatch_memory + d * dispatch_parameters_stride, &dispatch.parameters,
                sizeof(dispatch.parameters));
    for (u32 frame = 0; frame < frames; ++frame)
    {
      state.sets[frame][d] = ResourcesPipelineLayout::allocate_set0(state.layout);
      if (!state.sets[frame][d] || !write_set(state.sets[frame][d], frame, d))
        return false;
    }
    const glm::uvec3 groups = group_count(dispatch.groups);
    // Every call uses its dispatch's own pipeline and group count; only the descriptor set changes
    // from frame to frame.
    state.calls[d] =
        ComputeCalls::create_compute_call(state.pipelines[dispatch.program], state.sets[0][d], groups);
    if (!state.calls[d].valid())
      return false;
    if (dispatch.bounce_program != program_count)
    {
      // The bounce call shares the dispatch's sets and group count, so switching between the two
      // needs no rebuild.
      state.bounce_calls[d] = ComputeCalls::create_compute_call(state.pipelines[dispatch.bounce_program],
                                                                state.sets[0][d], groups);
      if (!state.bounce_calls[d].valid())
        return false;
    }
  }
  GpuMemoryManager::flush(ResourcesBuffer::get_allocation(state.dispatch_buffer), 0,
                          dispatch_count * dispatch_parameters_stride);
  return true;
}

// Registered as the step's configure callback: it always tears down first, and without init having
// succeeded it leaves the pass unready so execute_pass does nothing.
void configure_pass()
{
  release_pass_objects();
  if (!state.initialized)
    return;
  state.ready = build_pass_objects();
  if (!state.ready)
    release_pass_objects();
}

// Must run exactly once per executed frame, because it advances the camera history and the sample
// count as it writes the frame's slot.
void fill_constants(u32 frame, const GiTasks::WrittenCounts& written)
{
  const Uniforms::PerFrameBlock& per_frame = Uniforms::get_per_frame_block();
  const glm::uvec2 full = RenderSystem::get_render_size(RenderSize::Full);
  GiConstants constants{};
  constants.inverse_view_projection = per_frame.inverse_view_projection;
  // The first frame after a (re)configuration has no history of its own: it reprojects onto itself.
  const bool moved = !state.has_previous || state.previous_view_projection != per_frame.view_projection;
  constants.previous_view_projection =
      state.has_previous ? state.previous_view_projection : per_frame.view_projection;
  state.previous_view_projection = per_frame.view_projection;
  state.has_previous = true;
  // The reference tracer starts its sum again whenever the camera moves.
  state.path_samples = moved ? 0 : state.path_samples + 1;
  // Taking the reciprocal of the projection's [1][1] element gives the tangent; a 90-degree
  // vertical view has 1 there and yields 1, and a zero element falls back to 1 rather than
  // dividing by zero.
  const float projection_y = std::abs(per_frame.projection[1][1]);
  constants.camera_position =
      glm::vec4(glm::vec3(per_frame.camera_position), projection_y > 0.0f ? 1.0f / projection_y : 1.0f);
  constants.sun_direction = per_frame.sun_direction;
  // The exposure in w is always 1 here, whatever the per-frame block holds there.
  constants.sun_color = glm::vec4(glm::vec3(per_frame.sun_color), 1.0f);
  constants.sky_color = per_frame.sky_color;
  constants.distances = glm::vec4(Core::get_setting_or(LB_NAME("gi_max_diffuse_distance"), 20.0f),
                                  Core::get_setting_or(LB_NAME("gi_max_shadow_distance"), 20.0f),
                                  Core::get_setting_or(LB_NAME("gi_max_specular_distance"), 20.0f),
                                  Core::get_setting_or(LB_NAME("gi_base_ambient_factor"), 0.05f));
  // The counter picks one of the 64 offsets in turn, so frame 70 uses offset 70 % 64 = 6.
  const u32 frame_counter = get_frame_counter();
  constants.counts = glm::uvec4(written.nodes, written.payloads, written.listed_lights, frame_counter);
  constants.frame = glm::vec4(float(full.x), float(full.y),
                              Core::get_setting_or(LB_NAME("gi_max_specular_roughness"), 0.3f), 0.0f);
  constants.sampling = glm::vec4(state.sample_offsets[frame_counter % sample_offset_count],
                                 float(state.path_samples), 1.0f / (1.0f + float(state.path_samples)));
  // Only this frame's 256-byte range is flushed, leaving the other frames' slots untouched.
  std::memcpy(state.constant_memory + frame * constants_size, &constants, sizeof(constants));
  GpuMemoryManager::flush(ResourcesBuffer::get_allocation(state.constant_buffer), frame * constants_size,
                          constants_size);
}

// A global memory barrier, covering every buffer and image, between the given stages and accesses.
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
  // The byte counts written this frame for the four source regions, each capped in the loop by its
  // destination's region size.
  const u32 sizes[4] = {u32(written.nodes * sizeof(BvhNode)), u32(written.payloads * sizeof(ChunkRecord)),
                        u32(written.lights * 96), u32(4 + 2 * written.listed_lights)};
  // The previous frame's dispatches may still read the device copies.
  global_barrier(command_buffer, VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                 VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
  // Source region i is copied to buffer i + 4, into the start of that buffer; a missing buffer or
  // an empty count skips the copy.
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

// Moves every image of the pass into GENERAL before the dispatches and back to read-only after
// them, which is the layout write_set expects during dispatches and the one create_images gave
// them.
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

// Per frame: wait for the GI build, fill the constants, copy the build results, move the images to
// GENERAL, record the dispatches with a barrier between each pair, and move the images back.
void execute_pass(float, Ref)
{
  if (!state.ready)
    return;
  // Waiting for the build first means the counts read next and the regions copied later belong to
  // one finished build.
  GiTasks::sync_build();
  const GiTasks::WrittenCounts written = GiTasks::get_written_counts();
  // The same frame slot selects both the constant slot and the set per dispatch.
  const u32 frame = RenderSystem::get_frame_index() % frames;
  fill_constants(frame, written);

  const VkCommandBuffer command_buffer = RenderSystem::get_command_buffer();
  copy_build_results(command_buffer, written);
  transition_images(command_buffer, true);
  for (u32 d = 0; d < dispatch_count; ++d)
  {
    const Dispatch& dispatch = dispatches[d];
    Ref call = state.calls[d];
    Program program = dispatch.program;
    // The setting is read every frame, so changing it switches programs on the next frame; the
    // program name is built from the static table.
    if (dispatch.bounce_setting && Core::get_setting_or(Name(dispatch.bounce_setting), u32(0)) > 0)
    {
      call = state.bounce_calls[d];
      program = dispatch.bounce_program;
    }
    state.last_programs[d] = Name(program_names[program]);
    // The first dispatch needs no barrier of its own: the layout transition just before it orders
    // it.
    if (d > 0)
    {
      // After the atlas updates fragment programs read too (the lighting samples the atlases).
      const VkPipelineStageFlags readers =
          d <= atlas_dispatch_count
              ? VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT
              : VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
      global_barrier(command_buffer, VK_ACCESS_SHADER_WRITE_BIT,
                     VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT,
                     VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, readers);
    }
    // The call was built with frame 0's set, so the set for this frame must be set before every
    // record.
    ComputeCalls::set_descriptor_set(call, state.sets[frame][d]);
    ComputeCalls::record(command_buffer, call);
  }
  transition_images(command_buffer, false);
}
} // namespace

// Does nothing before the render system is up. A second call only registers the step again;
// otherwise it makes both mapped buffers, undoing the first if the second fails, fills the sample
// offsets and only then registers the step.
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
  state.constant_memory = ResourcesBuffer::create_mapped_buffer(
      Name("GIConstants"), BufferType::Uniform, frames * constants_size, state.constant_buffer);
  if (!state.constant_memory)
  {
    LB_WARNING("Failed to create the GI constant buffer; GI is not traced.");
    return;
  }
  state.dispatch_memory = ResourcesBuffer::create_mapped_buffer(
      Name("GIDispatchParameters"), BufferType::Uniform, dispatch_count * dispatch_parameters_stride,
      state.dispatch_buffer);
  if (!state.dispatch_memory)
  {
    LB_WARNING("Failed to create the GI dispatch parameter buffer; GI is not traced.");
    ResourcesBuffer::destroy_buffer(state.constant_buffer);
    state.constant_memory = nullptr;
    return;
  }
  for (u32 i = 0; i < sample_offset_count; ++i)
    state.sample_offsets[i] = glm::vec2(halton(i + 1, 2), halton(i + 1, 3)) - 0.5f;
  register_builtin_pass(LB_NAME("RenderPassGI"), &execute_pass, &configure_pass);
  state.initialized = true;
}

// Releases the pass objects before the buffers they bind, and registers null callbacks so the step
// no longer runs; init can then run again from scratch.
void shutdown()
{
  if (!state.initialized)
    return;
  release_pass_objects();
  ResourcesBuffer::destroy_buffer(state.constant_buffer);
  ResourcesBuffer::destroy_buffer(state.dispatch_buffer);
  state.constant_memory = nullptr;
  state.dispatch_memory = nullptr;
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

// A default Name until the pass has executed at least once after startup.
Core::Name get_last_irradiance_program()
{
  return state.last_programs[irradiance_dispatch];
}

Core::Name get_last_reflection_program()
{
  return state.last_programs[reflection_dispatch];
}

// Reset to 0 by any camera movement, by the first frame after a configuration, and by
// release_pass_objects.
u32 get_path_tracer_sample_count()
{
  return state.path_samples;
}
} // namespace Lumbra::Renderer::RenderPassGI
