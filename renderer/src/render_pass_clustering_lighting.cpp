// The deferred lighting pass: its lit image, the choice of its program and the fullscreen pass
// that draws it, with the layout changes around the draw.
#include "renderer/src/render_pass_clustering_lighting.h"

#include "core/log.h"
#include "renderer/src/helper.h"
#include "renderer/src/render_pass_generic.h"
#include "renderer/src/render_pass_gi.h"
#include "renderer/src/render_system.h"
#include "renderer/src/renderer.h"
#include "renderer/src/resources_gpu_program.h"
#include "renderer/src/resources_image.h"
#include "renderer/src/samplers.h"

namespace Lumbra::Renderer::RenderPassClusteringLighting
{
namespace
{
using Core::Name;
using Core::Ref;

// Module state shared by configure_pass and execute_pass. The image, pass and program are set
// together by build_pass_objects and cleared together by release_pass_objects, and ready gates
// whether execute_pass records anything.
struct State
{
  // Set by init only once the render system is up; while false, configure_pass releases and builds
  // nothing.
  bool initialized = false;
  // Rebuilt with every configuration that has the step.
  bool ready = false;
  // The "LightingBuffer" image this pass created itself, or Core::invalid_ref when it owns none.
  Ref image;
  GenericPassEntry pass;
  // Recorded only after a successful build, so get_program returns an empty Name whenever the step
  // is not ready.
  Name program;
} state;

// Each handle is checked before it is destroyed, so running this again on already released state
// only resets the fields. Both configure paths call it: first to drop the previous configuration's
// objects, then again after a failed build to drop a partial one.
void release_pass_objects()
{
  if (state.pass.pass)
    state.pass.destroy(state.pass.pass);
  // Resetting the entry keeps a later destroy or execute from reaching the old pass object.
  state.pass = {};
  if (ResourcesImage::is_live(state.image))
    ResourcesImage::destroy_image(state.image);
  state.image = Core::invalid_ref;
  state.program = Name();
  state.ready = false;
}

// A sampled-image input that reads the named image under the shader binding name, with the given
// sampler index; every input of this pass uses stage 1.
PassInput image_input(const char* image, const char* binding, Samplers::SamplerIndex sampler)
{
  PassInput input;
  input.kind = PassInputKind::Image;
  input.resource = Name(image);
  input.binding = Name(binding);
  input.stage = 1;
  input.sampler = u32(sampler);
  return input;
}

// The binding name is the buffer's own resource name, so the program must declare the buffer under
// that same name.
PassInput buffer_input(const char* buffer)
{
  PassInput input;
  input.kind = PassInputKind::Buffer;
  input.resource = Name(buffer);
  input.binding = Name(buffer);
  input.stage = 1;
  return input;
}

// Refuses when any image named "LightingBuffer" already exists, so the pass never renders into an
// image it does not own. The extent is the Full render size with each side at least 1, e.g. 0 x
// 720 becomes 1 x 720.
bool create_image()
{
  const Name name("LightingBuffer");
  if (ResourcesImage::find(name).valid())
  {
    LB_WARNING("The lighting pass creates the image 'LightingBuffer', but one of that name exists; "
               "nothing is lit.");
    return false;
  }
  ImageDescription description;
  description.name = name;
  description.format = Format::R16G16B16A16Float;
  description.usage = ImageUsage::attachment | ImageUsage::sampled;
  description.extent =
      glm::max(glm::uvec3(RenderSystem::get_render_size(RenderSize::Full), 1), glm::uvec3(1));
  // Starts in the layout that execute_pass leaves the image in after each frame.
  description.layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  state.image = ResourcesImage::create_image(description);
  if (!state.image.valid())
    return false;
  // Views are made here; a missing view afterwards is how a failure shows.
  ResourcesImage::create_resources(&state.image, 1);
  if (!ResourcesImage::get_view(state.image))
  {
    LB_WARNING("Failed to create the image 'LightingBuffer'; nothing is lit.");
    return false;
  }
  return true;
}

// The program for what the configuration provides: the GI results and the volumetric grid.
Name choose_program()
{
  // Another configuration's GI or fog may have left its images behind: only this one's count.
  const bool gi = RenderPassGI::is_ready() && config_has_builtin_step(LB_NAME("RenderPassGI"));
  // Both are required: the step in this configuration and a usable view of its scattering image.
  const bool volumetrics =
      config_has_builtin_step(LB_NAME("RenderPassVolumetricLighting")) &&
      ResourcesImage::get_view(ResourcesImage::find(Name("VolumetricLightingScatteringBuffer")));
  // Four outcomes, e.g. GI ready without a volumetric grid gives "lighting_gi.frag", and neither
  // gives "lighting.frag".
  if (gi)
    return Name(volumetrics ? "lighting_gi_vol.frag" : "lighting_gi.frag");
  return Name(volumetrics ? "lighting_vol.frag" : "lighting.frag");
}

// Steps in order: G-buffer views, then the chosen program, then the image, then the pass. Any
// failure returns false and configure_pass releases what was made. The shadow, voxel lighting and
// fog inputs are listed whichever program was chosen; their existence is not checked here.
bool build_pass_objects()
{
  for (const char* needed : {"GBufferAlbedo", "GBufferNormal", "GBufferDepth"})
    if (!ResourcesImage::get_view(ResourcesImage::find(Name(needed))))
    {
      LB_WARNING("The lighting pass needs the image '%s'; nothing is lit.", needed);
      return false;
    }
  // The program is checked before create_image, so a missing program leaves no image behind.
  const Name program = choose_program();
  if (!ResourcesGpuProgram::get_module(ResourcesGpuProgram::find(program)))
  {
    LB_WARNING("The lighting pass needs the GPU program '%s'; nothing is lit.", program.text());
    return false;
  }
  if (!create_image())
    return false;

  using Samplers::SamplerIndex;
  GenericPassDescription description;
  description.type = GenericPassType::Fullscreen;
  description.type_name = Name("RenderPassGenericFullscreen");
  description.name = Name("ClusteringLighting");
  description.vertex_program = Name("fullscreen_triangle.vert");
  description.fragment_program = program;
  PassOutput output;
  output.image = Name("LightingBuffer");
  output.operation = OutputOperation::load_dont_care;
  description.outputs.push_back(output);
  description.inputs.push_back(image_input("GBufferAlbedo", "albedoImage", SamplerIndex::NearestClamp));
  description.inputs.push_back(image_input("GBufferNormal", "normalImage", SamplerIndex::NearestClamp));
  description.inputs.push_back(image_input("GBufferDepth", "depthImage", SamplerIndex::NearestClamp));
  description.inputs.push_back(image_input("ShadowsBlurred2", "shadowImage", SamplerIndex::NearestClamp));
  description.inputs.push_back(
      image_input("PathTracerIrradBlurred2", "irradianceImage", SamplerIndex::NearestClamp));
  description.inputs.push_back(
      image_input("PathTracerReflections3", "reflectionImage", SamplerIndex::NearestClamp));
  description.inputs.push_back(image_input("VolumetricLightingScatteringBuffer", "volLightScatterBufferTex",
                                           SamplerIndex::LinearClamp));
  description.inputs.push_back(buffer_input("LightBuffer"));
  description.inputs.push_back(buffer_input("LightIndexBuffer"));

  // The entry comes from the generic fullscreen type; its name must be set before init builds the
  // pass from the description.
  state.pass = init_generic_render_pass_entry<RenderPass::GenericFullscreen>(description.type_name);
  state.pass.name = description.name;
  if (!state.pass.init(state.pass.pass, description))
  {
    LB_WARNING("The lighting pass could not be created; nothing is lit.");
    return false;
  }
  state.program = program;
  return true;
}

// Releasing first means nothing from an earlier configuration survives, even when this one fails
// or the module is not initialized.
void configure_pass()
{
  release_pass_objects();
  if (!state.initialized)
    return;
  state.ready = build_pass_objects();
  if (!state.ready)
    release_pass_objects();
}

// Does nothing until a configure succeeded; elapsed and camera go straight to the generic pass.
void execute_pass(float elapsed, Ref camera)
{
  if (!state.ready)
    return;
  const VkCommandBuffer command_buffer = RenderSystem::get_command_buffer();
  const VkImage image = ResourcesImage::get_image(state.image);
  // Every pixel is written: what the image held before does not matter.
  Helper::image_barrier(command_buffer, image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                        VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_ACCESS_SHADER_READ_BIT,
                        VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                        VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                        VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
  state.pass.execute(state.pass.pass, elapsed, camera);
  // Returns the image to ShaderReadOnly so later fragment and compute steps can sample it; the
  // next frame's first barrier discards it from UNDEFINED again.
  Helper::image_barrier(command_buffer, image, VK_IMAGE_ASPECT_COLOR_BIT,
                        VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                        VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
                        VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                        VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
}
} // namespace

// Registers the execute and configure callbacks; a second call registers them again and leaves
// state unchanged.
void init()
{
  if (!RenderSystem::is_initialized())
    return;
  register_builtin_pass(LB_NAME("RenderPassClusteringLighting"), &execute_pass, &configure_pass);
  state.initialized = true;
}

// Registering the name with null callbacks removes the step; the objects are released first so
// nothing refers to them afterwards.
void shutdown()
{
  if (!state.initialized)
    return;
  release_pass_objects();
  register_builtin_pass(LB_NAME("RenderPassClusteringLighting"), nullptr, nullptr);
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

Core::Name get_program()
{
  return state.program;
}
} // namespace Lumbra::Renderer::RenderPassClusteringLighting
