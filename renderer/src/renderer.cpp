// The pass graph at run time: building a configuration into images and generic passes, the
// built-in pass table, and the per-frame walk over the step list.
#include "renderer/src/renderer.h"

#include "core/file_system.h"
#include "core/log.h"
#include "renderer/src/helper.h"
#include "renderer/src/render_system.h"
#include "renderer/src/resources_framebuffer.h"
#include "renderer/src/resources_image.h"
#include "renderer/src/resources_pipeline.h"
#include "renderer/src/resources_pipeline_layout.h"
#include "renderer/src/resources_render_pass.h"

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
  Array<Ref> cameras; // resolved per frame, one per camera request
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
      error = std::string("image '") + declaration.name.text() + "' has no GPU objects (format or size unsupported)";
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
  if (!build_images(config, error))
  {
    tear_down();
    return false;
  }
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
  for (u32 index : config.builtin_passes)
    if (index < state.builtins.size() && state.builtins[index].configure)
      state.builtins[index].configure();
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
    aspect = has_stencil(format) ? VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT : VK_IMAGE_ASPECT_DEPTH_BIT;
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
  ResourcesPipelineLayout::init();
  ResourcesPipeline::init();
  ResourcesFramebuffer::init();
  Core::Log::end_timed_block();
  RenderSystem::add_swapchain_recreated_callback(&on_swapchain_recreated);
  state.initialized = true;
}

void shutdown_renderer()
{
  tear_down();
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
  const bool ok = load_config_with_fallback(
      bytes, size, state.config, &find_builtin, black, [](const RendererConfig& config, std::string& error) {
        return build(config, error);
      });
  if (!state.config.name.empty())
    LB_INFO("Loading renderer config '%s'...", state.config.name.c_str());
  return ok;
}

void render(float elapsed)
{
  if (!RenderSystem::begin_frame())
    return;
  const VkCommandBuffer command_buffer = RenderSystem::get_command_buffer();
  // Cameras come from the camera components once they exist; until then every request is the
  // (invalid) active camera, which the passes built so far do not read.
  Ref camera = Core::invalid_ref;
  for (RenderStep& step : state.config.steps)
  {
    switch (step_kind(step))
    {
    case StepKind::ImageBarrier:
      record_barrier(step, command_buffer);
      break;
    case StepKind::SwitchCamera:
      camera = Core::invalid_ref;
      break;
    case StepKind::GenericPass:
    {
      GenericPassEntry& entry = state.generic_passes[step_argument0(step)];
      entry.execute(entry.pass, elapsed, camera);
      break;
    }
    case StepKind::BuiltinPass:
    {
      const u32 index = state.config.builtin_passes[step_argument0(step)];
      if (index < state.builtins.size() && state.builtins[index].execute)
        state.builtins[index].execute(elapsed, camera);
      break;
    }
    }
  }
  RenderSystem::end_frame();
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
