// The pass graph at run time: building a configuration into images and generic passes, the
// built-in pass table, and the per-frame walk over the step list.
#include "renderer/src/renderer.h"

#include "core/file_system.h"
#include "core/log.h"
#include "renderer/src/draw_calls.h"
#include "renderer/src/helper.h"
#include "renderer/src/light_buffer.h"
#include "renderer/src/light_clusters.h"
#include "renderer/src/materials.h"
#include "renderer/src/render_pass_fsr.h"
#include "renderer/src/render_system.h"
#include "renderer/src/resources_framebuffer.h"
#include "renderer/src/resources_image.h"
#include "renderer/src/resources_pipeline.h"
#include "renderer/src/resources_pipeline_layout.h"
#include "renderer/src/resources_render_pass.h"
#include "renderer/src/uniforms.h"
#include "renderer/src/vertex_layouts.h"

#include <algorithm>
#include <bit>

namespace Lumbra::Renderer
{
namespace
{
using Core::Array;
using Core::Name;
using Core::Ref;

struct BuiltinPass
{
  Name type;
  BuiltinExecute execute = nullptr;
  BuiltinConfigure configure = nullptr;
};

struct State
{
  bool initialized = false;
  bool loaded = false; // a configuration was loaded since start-up or the last shutdown
  RendererConfig config;
  Array<GenericPassEntry> generic_passes;
  Array<Ref> images; // the records the active configuration declared
  Array<BuiltinPass> builtins;
  CameraSource camera_source{};
  Array<Ref> cameras; // resolved per frame, one per camera request
  Array<CameraView> views;
  CameraView current_view;
  u32 current_slot = 0;
  Array<AfterStepsCallback> after_steps;
  Array<BeforeStepsCallback> before_steps;
  u32 frame_counter = 0;
  float total_seconds = 0.0f;
  const RendererConfig* building = nullptr; // while the built-in passes configure
} state;

i32 find_builtin(Name type)
{
  for (u32 i = 0; i < state.builtins.size(); ++i)
    if (state.builtins[i].type == type)
      return i32(i);
  return -1;
}

void destroy_passes()
{
  for (GenericPassEntry& entry : state.generic_passes)
    entry.destroy(entry.pass);
  state.generic_passes.clear();
}

void destroy_images()
{
  for (Ref image : state.images)
    ResourcesImage::destroy_image(image);
  state.images.clear();
}

void tear_down()
{
  destroy_passes();
  destroy_images();
}

u32 full_mip_chain(glm::uvec3 extent)
{
  const u32 largest = std::max({extent.x, extent.y, extent.z, 1u});
  return u32(std::bit_width(largest));
}

bool build_images(const RendererConfig& config, std::string& error)
{
  for (const ImageDeclaration& declaration : config.images)
  {
    ImageDescription description;
    description.name = declaration.name;
    description.source = ImageSource::Described;
    description.memory_kind = 1;
    description.usage = ImageUsage::attachment | ImageUsage::sampled;
    if (declaration.storage)
      description.usage |= ImageUsage::storage;
    if (declaration.explicit_extent)
      description.extent = declaration.extent;
    else
      description.extent = glm::uvec3(RenderSystem::get_render_size(declaration.render_size), 1);
    if (description.extent.z > 1)
      description.usage |= ImageUsage::volume;
    description.extent = glm::max(description.extent, glm::uvec3(1));
    Format format = declaration.format;
    if (declaration.depth && !format_from_vulkan(RenderSystem::get_depth_format(), format))
      format = Format::D32SFloat;
    description.format = format;
    description.mip_levels = std::min(declaration.mip_levels, full_mip_chain(description.extent));
    description.layout = declaration.initial_layout; // the image manager clears it into this layout

    // A name an earlier configuration declared is released first; other records of that name
    // (texture files) are not the configuration's to replace.
    if (ResourcesImage::find(declaration.name).valid())
    {
      error = std::string("image '") + declaration.name.text() + "' already exists outside the configuration";
      return false;
    }
    const Ref image = ResourcesImage::create_image(description);
    if (!image.valid())
    {
      error = std::string("image '") + declaration.name.text() + "' could not be created";
      return false;
    }
    state.images.push_back(image);
    ResourcesImage::create_resources(&image, 1);
    if (!ResourcesImage::get_view(image))
    {
      error = std::string("image '") + declaration.name.text() +
              "' has no GPU objects (format or size unsupported)";
      return false;
    }
  }
  return true;
}

GenericPassEntry make_entry(GenericPassType type, Name type_name)
{
  switch (type)
  {
  case GenericPassType::Fullscreen:
    return init_generic_render_pass_entry<RenderPass::GenericFullscreen>(type_name);
  case GenericPassType::Mesh:
    return init_generic_render_pass_entry<RenderPass::GenericMesh>(type_name);
  default:
    return init_generic_render_pass_entry<RenderPass::GenericClear>(type_name);
  }
}

// Turns a checked configuration into GPU objects; on failure everything built is torn down.
bool build(const RendererConfig& config, std::string& error)
{
  tear_down();
  // Configurations bind "LightBuffer" by name. Start-up creates it before the first load; tools
  // and tests that build a configuration without the application get it here.
  LightBuffer::init();
  LightClusters::init();
  Uniforms::parse_uniform_buffers(config.uniform_buffers);
  if (!build_images(config, error))
  {
    tear_down();
    return false;
  }
  // Built-in passes configure first: some create images the generic passes read by name.
  state.building = &config;
  for (u32 index : config.builtin_passes)
    if (index < state.builtins.size() && state.builtins[index].configure)
      state.builtins[index].configure();
  state.building = nullptr;
  for (const GenericPassDescription& description : config.generic_passes)
  {
    GenericPassEntry entry = make_entry(description.type, description.type_name);
    entry.name = description.name;
    state.generic_passes.push_back(entry);
    if (!entry.init(entry.pass, description))
    {
      error = std::string("pass '") + description.name.text() + "' could not be created";
      tear_down();
      return false;
    }
  }
  return true;
}

void record_barrier(RenderStep& step, VkCommandBuffer command_buffer)
{
  NamedRef reference{Name(step.a), Ref(step.b)};
  const Ref image = ResourcesImage::resolve(reference);
  step.b = reference.ref.value;
  const VkImage handle = ResourcesImage::get_image(image);
  if (!handle)
    return;
  BarrierMasks masks;
  if (!barrier_masks(VkImageLayout(step_argument0(step)), VkImageLayout(step_argument1(step)), masks))
    return;
  const VkFormat format = ResourcesImage::get_format(image);
  VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT;
  if (is_depth(format))
    aspect = has_stencil(format) ? VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT
                                 : VK_IMAGE_ASPECT_DEPTH_BIT;
  Helper::image_barrier(command_buffer, handle, aspect, VkImageLayout(step_argument0(step)),
                        VkImageLayout(step_argument1(step)), masks.source_access, masks.destination_access,
                        masks.source_stages, masks.destination_stages, ResourcesImage::get_mip_levels(image),
                        ResourcesImage::get_layers(image));
}

// Sizes follow the window and conditional steps follow their settings; before the first load
// (start-up order) there is nothing to follow yet.
void on_swapchain_recreated()
{
  if (state.loaded)
    load_renderer_config();
}
} // namespace

void init_renderer_managers()
{
  if (state.initialized)
    return;
  Core::Log::begin_timed_block("Initializing Renderer Managers...");
  ResourcesRenderPass::init();
  VertexLayouts::init();
  ResourcesPipelineLayout::init();
  ResourcesPipeline::init();
  DrawCalls::init();
  ComputeCalls::init();
  ResourcesFramebuffer::init();
  Core::Log::end_timed_block();
  RenderSystem::add_swapchain_recreated_callback(&on_swapchain_recreated);
  // Draw paths may ask for the view before the first frame.
  state.current_view = fallback_camera_view(16.0f / 9.0f);
  state.initialized = true;
}

void shutdown_renderer()
{
  tear_down();
  RenderPass::release_occlusion_pools();
  state.config = RendererConfig{};
  state.loaded = false;
  forget_last_good_config();
}

bool load_renderer_config()
{
  Array<u8> bytes;
  const bool found = Core::read_file("config/renderer_config.json", bytes, Core::SourceFlags::resources);
  return load_renderer_config_from(found ? bytes.data() : nullptr, bytes.size());
}

bool load_renderer_config_from(const void* bytes, size_t size)
{
  if (!state.initialized || !RenderSystem::is_initialized())
    return false;
  state.loaded = true;
  const glm::vec4 black(0.0f, 0.0f, 0.0f, 1.0f);
  // Step 1 happens inside: the old passes and images go only once a replacement parsed.
  const bool ok = load_config_with_fallback(bytes, size, state.config, &find_builtin, black,
                                            [](const RendererConfig& config, std::string& error)
                                            { return build(config, error); });
  if (!state.config.name.empty())
    LB_INFO("Loading renderer config '%s'...", state.config.name.c_str());
  // Material pass pipelines are built on the steps' render passes, which were just replaced.
  if (Materials::is_initialized())
    Materials::load_material_pass_config();
  return ok;
}

namespace
{
// The frame's camera list: one per "SwitchCamera" request ("ActiveCamera" or an entity name,
// falling back to the active camera), or just the active camera without requests.
void resolve_cameras()
{
  const CameraSource& source = state.camera_source;
  state.cameras.clear();
  state.views.clear();
  const Ref active = source.get_active_camera ? source.get_active_camera() : Core::invalid_ref;
  for (Name name : state.config.cameras)
  {
    Ref camera = name == LB_NAME("ActiveCamera") || !source.find_camera ? active : source.find_camera(name);
    state.cameras.push_back(camera.valid() ? camera : active);
  }
  if (state.cameras.empty())
    state.cameras.push_back(active);
  const glm::uvec2 size = RenderSystem::get_render_size(RenderSize::Full);
  const float aspect = size.y > 0 ? float(size.x) / float(size.y) : 1.0f;
  // While the upscaler runs every view is drawn with the frame's sub-pixel jitter.
  const glm::vec2 jitter = RenderPassFsr::current_jitter(state.frame_counter);
  for (Ref camera : state.cameras)
  {
    state.views.push_back(source.compute_view ? source.compute_view(camera, aspect)
                                              : fallback_camera_view(aspect));
    RenderPassFsr::apply_jitter(state.views.back(), jitter, size);
  }
}

// Rebuilds what depends on the current camera: the visibility lists and the uniform blocks. The
// updaters run first: they also write the frame's light records, whose count the blocks carry.
void switch_camera(u32 index)
{
  state.current_slot = index % DrawCalls::max_camera_slots;
  state.current_view = state.views[std::min<u32>(index, u32(state.views.size()) - 1)];
  DrawCalls::run_render_data_updaters(state.current_view, state.current_slot);
  if (Uniforms::is_initialized())
    Uniforms::update_camera(state.current_view, state.current_slot,
                            RenderSystem::get_render_size(RenderSize::Full));
}
} // namespace

bool render(float elapsed)
{
  if (!RenderSystem::begin_frame())
    return false;
  const VkCommandBuffer command_buffer = RenderSystem::get_command_buffer();
  state.total_seconds += elapsed;
  Uniforms::set_frame_time(state.total_seconds, elapsed, state.frame_counter);
  Uniforms::set_jitter(RenderPassFsr::current_jitter(state.frame_counter));
  resolve_cameras();
  DrawCalls::clear_visibility_lists();
  {
    // A copy: a callback may register or remove callbacks.
    const Array<BeforeStepsCallback> before = state.before_steps;
    for (BeforeStepsCallback callback : before)
      callback(command_buffer);
  }
  u32 camera_index = 0;
  switch_camera(0);
  for (RenderStep& step : state.config.steps)
  {
    switch (step_kind(step))
    {
    case StepKind::ImageBarrier:
      record_barrier(step, command_buffer);
      break;
    case StepKind::SwitchCamera:
      if (step_argument0(step) != camera_index)
      {
        camera_index = step_argument0(step);
        switch_camera(camera_index);
      }
      break;
    case StepKind::GenericPass:
    {
      GenericPassEntry& entry = state.generic_passes[step_argument0(step)];
      entry.execute(entry.pass, elapsed,
                    state.cameras[std::min<u32>(camera_index, u32(state.cameras.size()) - 1)]);
      break;
    }
    case StepKind::BuiltinPass:
    {
      const u32 index = state.config.builtin_passes[step_argument0(step)];
      if (index < state.builtins.size() && state.builtins[index].execute)
        state.builtins[index].execute(
            elapsed, state.cameras[std::min<u32>(camera_index, u32(state.cameras.size()) - 1)]);
      break;
    }
    }
  }
  // A copy: a callback may register or remove callbacks.
  const Array<AfterStepsCallback> callbacks = state.after_steps;
  for (AfterStepsCallback callback : callbacks)
    callback(command_buffer);
  ++state.frame_counter;
  RenderSystem::end_frame();
  return true;
}

void set_camera_source(const CameraSource& source)
{
  state.camera_source = source;
}

const CameraView& get_current_camera_view()
{
  return state.current_view;
}

u32 get_current_camera_slot()
{
  return state.current_slot;
}

void add_after_steps_callback(AfterStepsCallback callback)
{
  if (callback &&
      std::find(state.after_steps.begin(), state.after_steps.end(), callback) == state.after_steps.end())
    state.after_steps.push_back(callback);
}

void remove_after_steps_callback(AfterStepsCallback callback)
{
  state.after_steps.erase(std::remove(state.after_steps.begin(), state.after_steps.end(), callback),
                          state.after_steps.end());
}

void add_before_steps_callback(BeforeStepsCallback callback)
{
  if (callback &&
      std::find(state.before_steps.begin(), state.before_steps.end(), callback) == state.before_steps.end())
    state.before_steps.push_back(callback);
}

void remove_before_steps_callback(BeforeStepsCallback callback)
{
  state.before_steps.erase(std::remove(state.before_steps.begin(), state.before_steps.end(), callback),
                           state.before_steps.end());
}

u32 get_frame_counter()
{
  return state.frame_counter;
}

void register_builtin_pass(Name type, BuiltinExecute execute, BuiltinConfigure configure)
{
  const i32 known = find_builtin(type);
  if (known >= 0)
  {
    state.builtins[known].execute = execute;
    state.builtins[known].configure = configure;
    return;
  }
  state.builtins.push_back({type, execute, configure});
}

bool config_has_builtin_step(Core::Name type)
{
  const RendererConfig& config = state.building ? *state.building : state.config;
  const i32 index = find_builtin(type);
  for (u32 step : config.builtin_passes)
    if (i32(step) == index)
      return index >= 0;
  return false;
}

void clear_builtin_passes()
{
  state.builtins.clear();
}

GenericPassEntry find_generic_pass(Name name)
{
  for (const GenericPassEntry& entry : state.generic_passes)
    if (entry.name == name)
      return entry;
  return {};
}

const RendererConfig& get_active_config()
{
  return state.config;
}

u32 generic_pass_count()
{
  return u32(state.generic_passes.size());
}

GenericPassEntry get_generic_pass(u32 index)
{
  return index < state.generic_passes.size() ? state.generic_passes[index] : GenericPassEntry{};
}
} // namespace Lumbra::Renderer
