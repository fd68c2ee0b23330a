// The render system: instance, surface, device and queue, swapchain, frames in flight, immediate
// submissions, deferred destruction and the frame protocol.
#include "renderer/src/render_system.h"

#include "core/app_metadata.h"
#include "core/input/input.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/platform/platform.h"
#include "core/settings.h"
#include "renderer/src/gpu_memory.h"
#include "renderer/src/helper.h"
#include "renderer/src/pipeline_cache.h"
#include "renderer/src/resources_buffer.h"
#include "renderer/src/resources_image.h"
#include "renderer/src/samplers.h"

#include <SDL.h>
#include <SDL_vulkan.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace Lumbra::Renderer
{
namespace
{
struct RenderSizeName
{
  const char* name;
  RenderSize size;
};
constexpr RenderSizeName render_size_names[] = {
    {"Full", RenderSize::Full},
    {"Half", RenderSize::Half},
    {"Quarter", RenderSize::Quarter},
    {"Eigth", RenderSize::Eigth},
    {"Backbuffer", RenderSize::Backbuffer},
    {"MotionBlurTiles", RenderSize::MotionBlurTiles},
    {"Cubemap", RenderSize::Cubemap},
};
} // namespace

// Matches by name hash. An unknown name falls back to Full.
RenderSize render_size_from_name(Core::Name name)
{
  for (const RenderSizeName& entry : render_size_names)
  {
    if (Core::hash_name(entry.name) == name.hash)
      return entry.size;
  }
  return RenderSize::Full;
}

// Reverse lookup; a size missing from the table gives an empty string.
const char* render_size_name(RenderSize size)
{
  for (const RenderSizeName& entry : render_size_names)
  {
    if (entry.size == size)
      return entry.name;
  }
  return "";
}

// Scales the output extent by backbuffer_scale and the upscaler mode's factor, then derives the
// requested size from that full size. Backbuffer and Cubemap ignore the scale.
glm::uvec2 compute_render_size(RenderSize size, glm::uvec2 output_extent, float backbuffer_scale,
                               u32 fsr_mode)
{
  float scale = backbuffer_scale;
  // Mode 1 divides by 1.5, mode 2 by 1.7, mode 3 halves and mode 4 divides by 3; any other value
  // keeps the plain backbuffer scale. For example, 1920 x 1080 in mode 2 gives round(1129.4) x
  // round(635.3) = 1129 x 635.
  switch (fsr_mode)
  {
  case 1:
    scale /= 1.5f;
    break;
  case 2:
    scale /= 1.7f;
    break;
  case 3:
    scale *= 0.5f;
    break;
  case 4:
    scale /= 3.0f;
    break;
  default:
    break;
  }
  // std::round rounds halves away from zero; negative or absurd scales end at 0, not in a wrap.
  const auto scaled = [scale](u32 value)
  {
    const float result = std::round(static_cast<float>(value) * scale);
    // The result is clamped into u32 before the cast, so 0 or less gives 0 and anything at or past
    // the top gives 0xFFFFFFFF, rather than relying on an out-of-range conversion.
    return result <= 0.0f ? 0u : result >= 4294967295.0f ? 0xFFFFFFFFu : static_cast<u32>(result);
  };
  const glm::uvec2 full{scaled(output_extent.x), scaled(output_extent.y)};
  switch (size)
  {
  case RenderSize::Full:
    return full;
  // Half, Quarter and Eigth shift each axis right by 1, 2 or 3 bits, truncating: 1129 x 635 at
  // Half is 564 x 317.
  case RenderSize::Half:
    return full >> 1u;
  case RenderSize::Quarter:
    return full >> 2u;
  case RenderSize::Eigth:
    return full >> 3u;
  case RenderSize::Backbuffer:
    return output_extent;
  case RenderSize::MotionBlurTiles:
  {
    // Tiles are 5 % of the full height, rounded up to a multiple of 8 and at least 1. For a height
    // of 1080: 54, then 56, giving 1920 / 56 x 1080 / 56 = 34 x 19 tiles.
    u32 tile = full.y * 5u / 100u;
    tile = (tile + 7u) & ~7u;
    if (tile == 0)
      tile = 1;
    return full / tile;
  }
  case RenderSize::Cubemap:
    return {256u, 256u};
  }
  // Reached only for a RenderSize value outside the enumerators.
  return {0u, 0u};
}

VkExtent2D choose_swapchain_extent(const VkSurfaceCapabilitiesKHR& capabilities, glm::uvec2 window_size)
{
  // 0xFFFFFFFF in currentExtent is Vulkan's sign that the swapchain decides the size; any other
  // value must be used as it is.
  if (capabilities.currentExtent.width != 0xFFFFFFFFu)
    return capabilities.currentExtent;
  // The surface lets the swapchain decide: take the window's size, within the surface's limits.
  if (window_size.x == 0 || window_size.y == 0)
    return {0, 0};
  VkExtent2D extent;
  // The inner std::max keeps the clamp's upper bound from falling below the lower one when a
  // surface reports max below min, which std::clamp does not allow.
  extent.width = std::clamp(window_size.x, capabilities.minImageExtent.width,
                            std::max(capabilities.minImageExtent.width, capabilities.maxImageExtent.width));
  extent.height =
      std::clamp(window_size.y, capabilities.minImageExtent.height,
                 std::max(capabilities.minImageExtent.height, capabilities.maxImageExtent.height));
  return extent;
}

// Asks for wanted images but at least the surface's minimum. A maximum of 0 means the surface sets
// no upper limit. For example, wanted 2 with a minimum of 3 gives 3.
u32 choose_swapchain_image_count(const VkSurfaceCapabilitiesKHR& capabilities, u32 wanted)
{
  u32 count = std::max(wanted, capabilities.minImageCount);
  if (capabilities.maxImageCount != 0)
    count = std::min(count, capabilities.maxImageCount);
  return count;
}

// vsync 1 prefers mailbox then FIFO relaxed, 2 the reverse, and 3 immediate only. 0 or any other
// value tries nothing. When no candidate is offered, the result is FIFO, which Vulkan requires
// every surface to support.
VkPresentModeKHR choose_present_mode(u32 vsync, const VkPresentModeKHR* available, u32 available_count)
{
  VkPresentModeKHR candidates[2];
  u32 candidate_count = 0;
  switch (vsync)
  {
  case 1:
    candidates[candidate_count++] = VK_PRESENT_MODE_MAILBOX_KHR;
    candidates[candidate_count++] = VK_PRESENT_MODE_FIFO_RELAXED_KHR;
    break;
  case 2:
    candidates[candidate_count++] = VK_PRESENT_MODE_FIFO_RELAXED_KHR;
    candidates[candidate_count++] = VK_PRESENT_MODE_MAILBOX_KHR;
    break;
  case 3:
    candidates[candidate_count++] = VK_PRESENT_MODE_IMMEDIATE_KHR;
    break;
  default:
    break;
  }
  for (u32 c = 0; c < candidate_count; ++c)
  {
    for (u32 a = 0; a < available_count; ++a)
    {
      if (available[a] == candidates[c])
        return candidates[c];
    }
  }
  return VK_PRESENT_MODE_FIFO_KHR;
}

// HDR output is chosen only when the setting is on and the surface lists the extended-sRGB linear
// half-float pair. Otherwise the 8-bit sRGB pair is returned even when unlisted, and
// default_listed lets the caller report that case.
SurfaceFormatChoice choose_surface_format(const VkSurfaceFormatKHR* available, u32 available_count,
                                          bool hdr_enabled)
{
  const VkSurfaceFormatKHR default_format{VK_FORMAT_B8G8R8A8_SRGB, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
  const VkSurfaceFormatKHR hdr_format{VK_FORMAT_R16G16B16A16_SFLOAT, VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT};
  bool default_listed = false;
  bool hdr_listed = false;
  for (u32 i = 0; i < available_count; ++i)
  {
    default_listed |=
        available[i].format == default_format.format && available[i].colorSpace == default_format.colorSpace;
    hdr_listed |=
        available[i].format == hdr_format.format && available[i].colorSpace == hdr_format.colorSpace;
  }
  if (hdr_listed && hdr_enabled)
    return {hdr_format, HdrMode::InUse, default_listed};
  return {default_format, hdr_listed ? HdrMode::Available : HdrMode::Unavailable, default_listed};
}

// Fills core, 1.1 and 1.2 features through one chained query, plus the optimal-tiling format
// features of three formats and whether R8_UINT can be a 3D image with the listed usages.
DeviceCapabilities query_device_capabilities(VkPhysicalDevice device)
{
  DeviceCapabilities capabilities;
  capabilities.v11.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES;
  capabilities.v12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
  capabilities.v11.pNext = &capabilities.v12;
  VkPhysicalDeviceFeatures2 features{};
  features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
  features.pNext = &capabilities.v11;
  vkGetPhysicalDeviceFeatures2(device, &features);
  capabilities.core = features.features;
  // The chain pointers lead into this function's own structure. They are cleared so copies of the
  // returned value carry no stale links; create_device builds its own chain from these copies.
  capabilities.v11.pNext = nullptr;
  capabilities.v12.pNext = nullptr;

  const auto optimal_features = [device](VkFormat format)
  {
    VkFormatProperties properties{};
    vkGetPhysicalDeviceFormatProperties(device, format, &properties);
    return properties.optimalTilingFeatures;
  };
  capabilities.r8_uint = optimal_features(VK_FORMAT_R8_UINT);
  capabilities.b10g11r11_ufloat = optimal_features(VK_FORMAT_B10G11R11_UFLOAT_PACK32);
  capabilities.r16g16b16a16_sfloat = optimal_features(VK_FORMAT_R16G16B16A16_SFLOAT);
  // Format features hold for every image type; whether the type itself is allowed is asked here.
  VkImageFormatProperties limits{};
  // Success of the format-properties query means a 3D optimal R8_UINT image with transfer, sampled
  // and storage usage is supported. The limits it returns are not used.
  capabilities.r8_uint_volume = vkGetPhysicalDeviceImageFormatProperties(
                                    device, VK_FORMAT_R8_UINT, VK_IMAGE_TYPE_3D, VK_IMAGE_TILING_OPTIMAL,
                                    VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                        VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT,
                                    0, &limits) == VK_SUCCESS;
  return capabilities;
}

// Returns the log names of every required feature the device lacks, in table order. An empty array
// means the device has all of them.
Core::Array<const char*> missing_required_features(const DeviceCapabilities& device)
{
  const VkPhysicalDeviceFeatures& core = device.core;
  const VkPhysicalDeviceVulkan11Features& v11 = device.v11;
  const VkPhysicalDeviceVulkan12Features& v12 = device.v12;
  // True only when every wanted bit is present, so a format with sampling but no storage fails
  // sampled_storage.
  const auto has = [](VkFormatFeatureFlags features, VkFormatFeatureFlags wanted)
  { return VkBool32((features & wanted) == wanted); };
  constexpr VkFormatFeatureFlags sampled_storage =
      VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT;
  struct Required
  {
    const char* name;
    VkBool32 supported;
  };
  const Required required[] = {
      {"g_VkPhysicalDeviceVulkan12Features.descriptorBindingPartiallyBound",
       v12.descriptorBindingPartiallyBound},
      {"g_VkPhysicalDeviceVulkan12Features .descriptorBindingVariableDescriptorCount",
       v12.descriptorBindingVariableDescriptorCount},
      {"g_VkPhysicalDeviceVulkan12Features .descriptorBindingSampledImageUpdateAfterBind",
       v12.descriptorBindingSampledImageUpdateAfterBind},
      {"g_VkPhysicalDeviceVulkan12Features .shaderSampledImageArrayNonUniformIndexing",
       v12.shaderSampledImageArrayNonUniformIndexing},
      {"g_VkPhysicalDeviceVulkan12Features .descriptorBindingStorageBufferUpdateAfterBind",
       v12.descriptorBindingStorageBufferUpdateAfterBind},
      {"g_VkPhysicalDeviceVulkan12Features .shaderStorageBufferArrayNonUniformIndexing",
       v12.shaderStorageBufferArrayNonUniformIndexing},
      {"g_VkPhysicalDeviceVulkan12Features.descriptorBindingStorageImageUpdateAfterBind",
       v12.descriptorBindingStorageImageUpdateAfterBind},
      {"g_VkPhysicalDeviceVulkan12Features.shaderStorageImageArrayNonUniformIndexing",
       v12.shaderStorageImageArrayNonUniformIndexing},
      {"g_VkPhysicalDeviceVulkan12Features.runtimeDescriptorArray", v12.runtimeDescriptorArray},
      {"g_VkPhysicalDeviceVulkan12Features.hostQueryReset", v12.hostQueryReset},
      {"g_VkPhysicalDeviceFeatures.shaderStorageImageWriteWithoutFormat",
       core.shaderStorageImageWriteWithoutFormat},
      {"g_VkPhysicalDeviceFeatures.wideLines", core.wideLines},
      // The lighting passes read the BVH nodes and chunk records as tightly packed structures with
      // 16-bit fields.
      {"g_VkPhysicalDeviceVulkan12Features.scalarBlockLayout", v12.scalarBlockLayout},
      {"g_VkPhysicalDeviceVulkan11Features.storageBuffer16BitAccess", v11.storageBuffer16BitAccess},
      {"g_VkPhysicalDeviceFeatures.shaderInt16", core.shaderInt16},
      {"g_VkPhysicalDeviceFeatures.shaderStorageImageExtendedFormats",
       core.shaderStorageImageExtendedFormats},
      {"g_VkFormatProperties(R8_UINT).optimalTilingFeatures.sampledAndStorageImage",
       has(device.r8_uint, sampled_storage)},
      {"g_VkImageFormatProperties(R8_UINT, 3D).sampledAndStorageImage", device.r8_uint_volume},
      {"g_VkFormatProperties(B10G11R11_UFLOAT).optimalTilingFeatures.storageImage",
       has(device.b10g11r11_ufloat, VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT)},
      {"g_VkFormatProperties(R16G16B16A16_SFLOAT).optimalTilingFeatures.storageImage",
       has(device.r16g16b16a16_sfloat, VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT)},
  };
  Core::Array<const char*> missing;
  for (const Required& feature : required)
  {
    if (!feature.supported)
      missing.push_back(feature.name);
  }
  return missing;
}
} // namespace Lumbra::Renderer

namespace Lumbra::Renderer::RenderSystem
{
namespace
{
using Core::Array;
using Core::Name;

// One secondary buffer, each with its own pool, for every slot of every frame in flight. Frame f
// uses indices f * secondary_buffers_per_frame up to the next frame's first index.
constexpr u32 secondary_buffer_count = frames_in_flight * secondary_buffers_per_frame;
constexpr const char* validation_layer = "VK_LAYER_KHRONOS_validation";

struct Frame
{
  VkCommandPool pool = VK_NULL_HANDLE;
  VkCommandBuffer command_buffer = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;
  VkSemaphore image_available = VK_NULL_HANDLE;
};

// A Vulkan handle whose destruction waits until the device can no longer use it. type picks the
// destroy call, extra holds a second handle the call needs, and age counts the frame starts it has
// waited through.
struct DeferredDestroy
{
  Name type;
  u64 handle;
  u64 extra;
  u8 age;
};

struct State
{
  bool initialized = false;
  SDL_Window* window = nullptr;
  bool validation = false;

  VkInstance instance = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  VkPhysicalDevice physical_device = VK_NULL_HANDLE;
  VkPhysicalDeviceProperties properties{};
  VkPhysicalDeviceMemoryProperties memory_properties{};
  VkPhysicalDeviceVulkan11Features features11{};
  VkPhysicalDeviceVulkan12Features features12{};
  // The device is created with this chain, and its pNext links point at features11 and features12
  // in this same state object.
  VkPhysicalDeviceFeatures2 features{}; // -> features11 -> features12
  VkDevice device = VK_NULL_HANDLE;
  i32 queue_family = -1;
  VkQueue queue = VK_NULL_HANDLE;
  VkPipelineCache pipeline_cache = VK_NULL_HANDLE;

  Frame frames[frames_in_flight];
  VkCommandPool secondary_pools[secondary_buffer_count] = {};
  VkCommandBuffer secondary_buffers[secondary_buffer_count] = {};
  u32 frame_index = 0;
  // Set by end_frame on submit, cleared by wait_for_frame after the fence is waited on and reset,
  // so a fence is waited for only after its frame was submitted.
  u32 pending_fences = 0; // bit f: frame f was submitted and its fence not yet waited for
  u32 next_secondary = 0;

  VkCommandPool immediate_pool = VK_NULL_HANDLE;
  VkCommandBuffer immediate_buffer = VK_NULL_HANDLE;
  VkFence immediate_fence = VK_NULL_HANDLE;
  // Guards against nested immediate submissions: begin sets it and end clears it before
  // submitting.
  bool immediate_open = false;

  VkSwapchainKHR swapchain = VK_NULL_HANDLE;
  Array<VkImage> images;
  Array<VkImageView> views;
  // One per swapchain image: signalled by the frame's submission, waited for by its present, so
  // the presentation engine never reads an image the queue is still writing. Kept across
  // recreations (a semaphore a present waited on is never destroyed while that could be pending).
  Array<VkSemaphore> render_finished;
  VkSurfaceFormatKHR surface_format{VK_FORMAT_B8G8R8A8_SRGB, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
  VkExtent2D extent{0, 0};
  VkPresentModeKHR present_mode = VK_PRESENT_MODE_FIFO_KHR;
  VkImageUsageFlags swapchain_usage = 0;
  // Index of the image acquired by the current frame; it selects the image, its render_finished
  // semaphore and the present target.
  u32 image_index = 0;
  u32 swapchain_creations = 0;
  glm::uvec2 output_override{0, 0};

  HdrMode hdr_mode = HdrMode::Unavailable;
  VkFormat depth_format = VK_FORMAT_D32_SFLOAT;

  // Set when acquire or present reports out-of-date or another error, or when creation fails.
  // validate_swapchain then rebuilds at the next frame start.
  bool swapchain_invalid = false;
  bool resize_pending = false;
  u64 last_resize_ms = 0;
  bool frame_active = false;

  Array<DeferredDestroy> deferred;
  Array<SwapchainRecreatedCallback> recreated_callbacks;
  Array<FrameStartCallback> frame_start_callbacks;
  MillisecondClock clock = nullptr;
  SurfaceCapabilitiesFilter capabilities_filter = nullptr;
  glm::vec4 clear_color{0.0f, 0.0f, 0.0f, 1.0f};
} state;

// A clock installed with set_millisecond_clock replaces the platform clock for the resize
// debounce.
u64 now_ms()
{
  return state.clock ? state.clock() : static_cast<u64>(Core::Platform::now_ns() / 1000000);
}

// Validation is on when the variable is set to a non-empty value other than "0".
bool validation_requested()
{
  const char* value = std::getenv("LUMBRA_VULKAN_VALIDATION");
  return value && *value && std::strcmp(value, "0") != 0;
}

VKAPI_ATTR VkBool32 VKAPI_CALL on_validation_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                     VkDebugUtilsMessageTypeFlagsEXT,
                                                     const VkDebugUtilsMessengerCallbackDataEXT* data, void*)
{
  // The log is filled only by errors and warnings, the only severities messenger_info asks for.
  // Returning VK_FALSE lets the call that raised the message go on as normal.
  const char* message = data && data->pMessage ? data->pMessage : "";
  if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT)
    LB_ERROR("Vulkan validation: %s", message);
  else if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT)
    LB_WARNING("Vulkan validation: %s", message);
  return VK_FALSE;
}

VkDebugUtilsMessengerCreateInfoEXT messenger_info()
{
  VkDebugUtilsMessengerCreateInfoEXT info{};
  info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
  info.messageSeverity =
      VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
  info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                     VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                     VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
  info.pfnUserCallback = &on_validation_message;
  return info;
}

// Logs every available item as "name [ENABLED]" or "name [IGNORED]" and keeps the requested ones
// that exist. Returns false when some requested item is missing.
bool pick_available(const Array<const char*>& requested, const Array<const char*>& available,
                    Array<const char*>& picked)
{
  // Walks the available names, not the requested ones, so every available item is logged once.
  // Requested items absent from the list are caught only by the size comparison at the end.
  for (const char* name : available)
  {
    const bool wanted = std::any_of(requested.begin(), requested.end(),
                                    [name](const char* r) { return std::strcmp(r, name) == 0; });
    LB_INFO("%s [%s]", name, wanted ? "ENABLED" : "IGNORED");
    if (wanted)
      picked.push_back(name);
  }
  return picked.size() == requested.size();
}

bool create_instance()
{
  Array<const char*> requested_layers;
  if (state.validation)
    requested_layers.push_back(validation_layer);
  Array<const char*> requested_extensions;
  requested_extensions.push_back("VK_EXT_swapchain_colorspace");
  unsigned sdl_count = 0;
  // SDL's two-call pattern: first the count, then the names into the slots appended after the
  // colour-space extension, trimmed to the count the second call reports.
  if (state.window && SDL_Vulkan_GetInstanceExtensions(state.window, &sdl_count, nullptr))
  {
    const size_t first = requested_extensions.size();
    requested_extensions.resize(first + sdl_count);
    SDL_Vulkan_GetInstanceExtensions(state.window, &sdl_count, requested_extensions.data() + first);
    requested_extensions.resize(first + sdl_count);
  }
  if (state.validation)
    requested_extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);

  LB_INFO("Scanning instance layers...");
  Core::Log::indent();
  u32 layer_count = 0;
  vkEnumerateInstanceLayerProperties(&layer_count, nullptr);
  // Vulkan's two-call enumeration. The second call may report fewer items, hence the resize
  // afterwards; the same pattern repeats for extensions, devices and formats below.
  Array<VkLayerProperties> layers(layer_count);
  vkEnumerateInstanceLayerProperties(&layer_count, layers.data());
  layers.resize(layer_count);
  Array<const char*> layer_names;
  for (const VkLayerProperties& layer : layers)
    layer_names.push_back(layer.layerName);
  Array<const char*> enabled_layers;
  if (!pick_available(requested_layers, layer_names, enabled_layers))
    LB_WARNING("Failed to enable one or multiple layers!");
  Core::Log::unindent();

  LB_INFO("Scanning instance extensions...");
  Core::Log::indent();
  u32 extension_count = 0;
  vkEnumerateInstanceExtensionProperties(nullptr, &extension_count, nullptr);
  Array<VkExtensionProperties> extensions(extension_count);
  vkEnumerateInstanceExtensionProperties(nullptr, &extension_count, extensions.data());
  extensions.resize(extension_count);
  Array<const char*> extension_names;
  for (const VkExtensionProperties& extension : extensions)
    extension_names.push_back(extension.extensionName);
  Array<const char*> enabled_extensions;
  if (!pick_available(requested_extensions, extension_names, enabled_extensions))
    LB_WARNING("Failed to enable one or multiple extensions!");
  Core::Log::unindent();

  const bool debug_utils =
      std::any_of(enabled_extensions.begin(), enabled_extensions.end(),
                  [](const char* name) { return std::strcmp(name, VK_EXT_DEBUG_UTILS_EXTENSION_NAME) == 0; });
  // Validation stays on only when the debug-utils extension and at least one layer were enabled.
  // Object naming in create_device depends on this.
  state.validation = state.validation && debug_utils && !enabled_layers.empty();

  VkApplicationInfo application{};
  application.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  application.pApplicationName = Core::get_app_metadata().application_name.text();
  application.applicationVersion = 0;
  application.pEngineName = "Lumbra";
  application.engineVersion = 0;
  application.apiVersion = VK_API_VERSION_1_2;

  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  info.pApplicationInfo = &application;
  info.enabledLayerCount = static_cast<u32>(enabled_layers.size());
  info.ppEnabledLayerNames = enabled_layers.data();
  info.enabledExtensionCount = static_cast<u32>(enabled_extensions.size());
  info.ppEnabledExtensionNames = enabled_extensions.data();
  // Messages of instance creation itself reach the log through the chained messenger info.
  VkDebugUtilsMessengerCreateInfoEXT messenger = messenger_info();
  // The messenger info is chained only when debug utils is enabled. It then also reports problems
  // raised by vkCreateInstance itself, before any messenger exists.
  if (debug_utils)
    info.pNext = &messenger;
  if (!LB_VK_CHECK(vkCreateInstance(&info, nullptr, &state.instance)))
    return false;

  if (debug_utils)
  {
    // The messenger entry point belongs to an extension, so it is looked up at run time. Without
    // it validation messages are not routed to the log.
    auto create_messenger = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(state.instance, "vkCreateDebugUtilsMessengerEXT"));
    if (create_messenger)
      LB_VK_CHECK(create_messenger(state.instance, &messenger, nullptr, &state.messenger));
  }
  return true;
}

void log_device(const VkPhysicalDeviceProperties& properties)
{
  LB_INFO("%s (Driver Ver. %u, API Ver. %u, Vendor ID %u, Device ID %u, Device Type %u)...",
          properties.deviceName, properties.driverVersion, properties.apiVersion, properties.vendorID,
          properties.deviceID, static_cast<u32>(properties.deviceType));
}

// Picks the device whose ID matches the gpu_device_id_hint setting. Otherwise it takes the first
// discrete GPU, and failing that device 0. With no Vulkan device at all it fails.
bool choose_physical_device()
{
  u32 count = 0;
  vkEnumeratePhysicalDevices(state.instance, &count, nullptr);
  if (count == 0)
  {
    LB_ERROR("No device found that supports Vulkan.");
    return false;
  }
  Array<VkPhysicalDevice> devices(count);
  vkEnumeratePhysicalDevices(state.instance, &count, devices.data());
  devices.resize(count);
  Array<VkPhysicalDeviceProperties> properties(count);
  LB_INFO("Found %u available physical devices...", count);
  LB_INFO("The following physical devices are available:");
  Core::Log::indent();
  for (u32 i = 0; i < count; ++i)
  {
    vkGetPhysicalDeviceProperties(devices[i], &properties[i]);
    log_device(properties[i]);
  }
  Core::Log::unindent();

  i32 chosen = -1;
  // 0xFFFFFFFF means no hint. A hint that matches no device falls through to the discrete search.
  const u32 hint = Core::get_setting_or<u32>(LB_NAME("gpu_device_id_hint"), 0xFFFFFFFFu);
  if (hint != 0xFFFFFFFFu)
  {
    LB_INFO("Specific device requested by settings, searching...");
    for (u32 i = 0; i < count && chosen < 0; ++i)
    {
      if (properties[i].deviceID == hint)
      {
        chosen = static_cast<i32>(i);
        LB_INFO("Requested physical device found:");
        log_device(properties[i]);
      }
    }
  }
  if (chosen < 0)
  {
    LB_INFO("Searching for a discrete GPU to use...");
    for (u32 i = 0; i < count && chosen < 0; ++i)
    {
      LB_INFO("Checking #%u...", properties[i].deviceID);
      if (properties[i].deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU)
      {
        chosen = static_cast<i32>(i);
        LB_INFO("Dedicated physical device found:");
        log_device(properties[i]);
      }
    }
  }
  if (chosen < 0)
  {
    LB_WARNING("Falling back to the first available device...");
    chosen = 0;
    log_device(properties[0]);
  }
  state.physical_device = devices[static_cast<u32>(chosen)];
  state.properties = properties[static_cast<u32>(chosen)];
  vkGetPhysicalDeviceMemoryProperties(state.physical_device, &state.memory_properties);
  return true;
}

// Every feature the engine's shaders and passes rely on. A missing one is reported by name here,
// at start-up, instead of surfacing later as a failed pipeline or a lost device. False when the
// device lacks any; creation goes on after the errors (the user chose to continue).
bool check_required_features(const DeviceCapabilities& capabilities)
{
  const Array<const char*> missing = missing_required_features(capabilities);
  for (const char* name : missing)
    LB_ERROR("Required Vulkan feature '%s' not supported.", name);
  return missing.empty();
}

// Picks the first family with both graphics and compute that can present to the surface. Otherwise
// it takes the first family with both and no present support, and fails when none has both.
// Without a surface no family can present, so the fallback is taken.
bool choose_queue_family()
{
  LB_INFO("Retrieving compute and graphics queues...");
  u32 count = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(state.physical_device, &count, nullptr);
  Array<VkQueueFamilyProperties> families(count);
  vkGetPhysicalDeviceQueueFamilyProperties(state.physical_device, &count, families.data());
  families.resize(count);
  LB_INFO("Found %u available queues...", count);
  // The one queue also presents, so its family must reach the surface. A family without present
  // support is only taken when no other fits (the swapchain then reports it).
  i32 without_present = -1;
  // The loop ends as soon as queue_family is set, so the first presenting family wins.
  for (u32 i = 0; i < count && state.queue_family < 0; ++i)
  {
    const VkQueueFlags needed = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
    if ((families[i].queueFlags & needed) != needed)
      continue;
    VkBool32 present = VK_FALSE;
    if (state.surface)
      vkGetPhysicalDeviceSurfaceSupportKHR(state.physical_device, i, state.surface, &present);
    if (present)
      state.queue_family = static_cast<i32>(i);
    else if (without_present < 0)
      without_present = static_cast<i32>(i);
  }
  if (state.queue_family < 0)
    state.queue_family = without_present;
  if (state.queue_family < 0)
  {
    LB_ERROR("Unable to locate a matching device queue family.");
    return false;
  }
  LB_INFO("Using queue #%u for graphics and compute...", static_cast<u32>(state.queue_family));
  return true;
}

bool create_device()
{
  LB_INFO("Creating device...");
  Core::Log::indent();
  bool ok = choose_physical_device();
  if (ok)
  {
    const DeviceCapabilities capabilities = query_device_capabilities(state.physical_device);
    // Missing features are logged by name; their result does not stop device creation.
    check_required_features(capabilities);
    // The chain the device is created with: everything supported is enabled.
    state.features11 = capabilities.v11;
    state.features12 = capabilities.v12;
    // Copied into state so the chain given to vkCreateDevice outlives this function; the pointers
    // are relinked to the state copies.
    state.features11.pNext = &state.features12;
    state.features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    state.features.pNext = &state.features11;
    state.features.features = capabilities.core;
    ok = choose_queue_family();
  }
  if (!ok)
  {
    Core::Log::unindent();
    return false;
  }

  u32 extension_count = 0;
  vkEnumerateDeviceExtensionProperties(state.physical_device, nullptr, &extension_count, nullptr);
  Array<VkExtensionProperties> available(extension_count);
  vkEnumerateDeviceExtensionProperties(state.physical_device, nullptr, &extension_count, available.data());
  available.resize(extension_count);
  const auto listed = [&available](const char* name)
  {
    return std::any_of(available.begin(), available.end(),
                       [name](const VkExtensionProperties& e)
                       { return std::strcmp(e.extensionName, name) == 0; });
  };
  Array<const char*> enabled;
  LB_INFO("Trying to enable required extensions...");
  // The swapchain extension is the only one requested. It is enabled only when listed.
  for (const char* name : {VK_KHR_SWAPCHAIN_EXTENSION_NAME})
  {
    if (listed(name))
    {
      LB_INFO("Extension: '%s' [SUCCESS]", name);
      enabled.push_back(name);
    }
    else
    {
      LB_INFO("Extension: '%s' [FAILED]", name);
      LB_ERROR("Failed to enable required Extension '%s', aborting...", name);
    }
  }
  LB_INFO("Trying to enable optional extensions...");

  // Only one queue is created, so its priority has no other queue to be weighed against.
  const float priority = 0.0f;
  VkDeviceQueueCreateInfo queue_info{};
  queue_info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  queue_info.queueFamilyIndex = static_cast<u32>(state.queue_family);
  queue_info.queueCount = 1;
  queue_info.pQueuePriorities = &priority;

  // Everything the device supports is enabled: the queried chain goes in unchanged.
  VkDeviceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  info.pNext = &state.features;
  info.queueCreateInfoCount = 1;
  info.pQueueCreateInfos = &queue_info;
  info.enabledExtensionCount = static_cast<u32>(enabled.size());
  info.ppEnabledExtensionNames = enabled.data();
  ok = LB_VK_CHECK(vkCreateDevice(state.physical_device, &info, nullptr, &state.device));
  Core::Log::unindent();
  if (!ok)
    return false;
  vkGetDeviceQueue(state.device, static_cast<u32>(state.queue_family), 0, &state.queue);

  // Object names are passed to the helper only when validation is on; otherwise no naming function
  // is set and later set_debug_name calls have no function to use.
  if (state.validation)
  {
    auto set_name = reinterpret_cast<PFN_vkSetDebugUtilsObjectNameEXT>(
        vkGetInstanceProcAddr(state.instance, "vkSetDebugUtilsObjectNameEXT"));
    Helper::set_debug_utils_functions(set_name, state.device);
  }
  Helper::set_debug_name(VK_OBJECT_TYPE_QUEUE, state.queue, "Graphics and Compute Queue");
  return true;
}

// Pools are created with no flags, so their buffers are never reset one by one. begin_frame and
// begin_immediate_submission reset the whole pool instead.
VkCommandPool create_command_pool(const char* name)
{
  VkCommandPoolCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  info.queueFamilyIndex = static_cast<u32>(state.queue_family);
  VkCommandPool pool = VK_NULL_HANDLE;
  LB_VK_CHECK(vkCreateCommandPool(state.device, &info, nullptr, &pool));
  Helper::set_debug_name(VK_OBJECT_TYPE_COMMAND_POOL, pool, name);
  return pool;
}

VkCommandBuffer allocate_command_buffer(VkCommandPool pool, VkCommandBufferLevel level)
{
  VkCommandBufferAllocateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  info.commandPool = pool;
  info.level = level;
  info.commandBufferCount = 1;
  VkCommandBuffer buffer = VK_NULL_HANDLE;
  LB_VK_CHECK(vkAllocateCommandBuffers(state.device, &info, &buffer));
  return buffer;
}

VkFence create_fence(bool signalled)
{
  VkFenceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  info.flags = signalled ? VK_FENCE_CREATE_SIGNALED_BIT : 0;
  VkFence fence = VK_NULL_HANDLE;
  LB_VK_CHECK(vkCreateFence(state.device, &info, nullptr, &fence));
  return fence;
}

VkSemaphore create_semaphore()
{
  VkSemaphoreCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
  VkSemaphore semaphore = VK_NULL_HANDLE;
  LB_VK_CHECK(vkCreateSemaphore(state.device, &info, nullptr, &semaphore));
  return semaphore;
}

void create_command_objects()
{
  LB_INFO("Creating commands pools...");
  for (u32 f = 0; f < frames_in_flight; ++f)
    state.frames[f].pool = create_command_pool(f == 0 ? "Frame 0 Command Pool" : "Frame 1 Command Pool");
  for (u32 i = 0; i < secondary_buffer_count; ++i)
    state.secondary_pools[i] = create_command_pool(nullptr);
  state.immediate_pool = create_command_pool("Immediate Command Pool");
  LB_INFO("Creating temporary command buffer...");
  state.immediate_buffer = allocate_command_buffer(state.immediate_pool, VK_COMMAND_BUFFER_LEVEL_PRIMARY);
  Helper::set_debug_name(VK_OBJECT_TYPE_COMMAND_BUFFER, state.immediate_buffer, "Immediate Command Buffer");
  // Created unsignalled because end_immediate_submission waits on it right after each submit.
  state.immediate_fence = create_fence(false);
}

// Frame fences are created signalled and then all reset together, so every frame starts
// unsignalled with its pending bit clear, and wait_for_frame skips frames never submitted.
void create_frame_objects()
{
  VkFence fences[frames_in_flight];
  for (u32 f = 0; f < frames_in_flight; ++f)
  {
    state.frames[f].fence = create_fence(true);
    state.frames[f].image_available = create_semaphore();
    fences[f] = state.frames[f].fence;
  }
  LB_VK_CHECK(vkResetFences(state.device, frames_in_flight, fences));

  LB_INFO("Creating commands buffers...");
  for (u32 f = 0; f < frames_in_flight; ++f)
  {
    state.frames[f].command_buffer =
        allocate_command_buffer(state.frames[f].pool, VK_COMMAND_BUFFER_LEVEL_PRIMARY);
    Helper::set_debug_name(VK_OBJECT_TYPE_COMMAND_BUFFER, state.frames[f].command_buffer,
                           f == 0 ? "Frame 0 Command Buffer" : "Frame 1 Command Buffer");
  }
  for (u32 i = 0; i < secondary_buffer_count; ++i)
    state.secondary_buffers[i] =
        allocate_command_buffer(state.secondary_pools[i], VK_COMMAND_BUFFER_LEVEL_SECONDARY);
}

// D32 is tried first, then D32 with stencil. If neither can be a depth attachment, the earlier D32
// default stays and the error is logged.
void choose_depth_format()
{
  for (VkFormat candidate : {VK_FORMAT_D32_SFLOAT, VK_FORMAT_D32_SFLOAT_S8_UINT})
  {
    VkFormatProperties properties{};
    vkGetPhysicalDeviceFormatProperties(state.physical_device, candidate, &properties);
    if (properties.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT)
    {
      state.depth_format = candidate;
      return;
    }
  }
  LB_ERROR("Failed to find a supported depth format for this platform.");
}

glm::uvec2 window_drawable_size()
{
  int width = 0;
  int height = 0;
  if (state.window)
    SDL_Vulkan_GetDrawableSize(state.window, &width, &height);
  // SDL reports ints; negative sizes become 0, which create_swapchain treats as no size.
  return {static_cast<u32>(std::max(width, 0)), static_cast<u32>(std::max(height, 0))};
}

// Queries the surface's formats and stores the choice and HDR mode. No formats, or no listed
// default pair, are logged as errors while the choice is still stored.
void choose_surface_format_now()
{
  u32 count = 0;
  vkGetPhysicalDeviceSurfaceFormatsKHR(state.physical_device, state.surface, &count, nullptr);
  Array<VkSurfaceFormatKHR> formats(count);
  vkGetPhysicalDeviceSurfaceFormatsKHR(state.physical_device, state.surface, &count, formats.data());
  formats.resize(count);
  if (count == 0)
    LB_ERROR("Required surface formats not available.");
  const bool hdr_enabled = Core::get_setting_or<bool>(LB_NAME("hdr_enabled"), false);
  const SurfaceFormatChoice choice = choose_surface_format(formats.data(), count, hdr_enabled);
  if (count != 0 && !choice.default_listed)
    LB_ERROR("Default color space and surface format not supported.");
  state.surface_format = choice.format;
  state.hdr_mode = choice.hdr_mode;
}

void choose_present_mode_now()
{
  LB_INFO("Checking which present mode to use...");
  u32 count = 0;
  vkGetPhysicalDeviceSurfacePresentModesKHR(state.physical_device, state.surface, &count, nullptr);
  Array<VkPresentModeKHR> modes(count);
  vkGetPhysicalDeviceSurfacePresentModesKHR(state.physical_device, state.surface, &count, modes.data());
  modes.resize(count);
  if (count == 0)
    LB_ERROR("No present modes available.");
  state.present_mode =
      choose_present_mode(Core::get_setting_or<u32>(LB_NAME("vsync"), 0), modes.data(), count);
  LB_INFO("Using present mode '%u'...", static_cast<u32>(state.present_mode));
}

VkImageView create_swapchain_view(VkImage image)
{
  VkImageViewCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  info.image = image;
  info.viewType = VK_IMAGE_VIEW_TYPE_2D;
  info.format = state.surface_format.format;
  info.components = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                     VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY};
  info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  VkImageView view = VK_NULL_HANDLE;
  LB_VK_CHECK(vkCreateImageView(state.device, &info, nullptr, &view));
  return view;
}

// Creates (or recreates) the swapchain. False, with nothing changed, when there is no surface or
// the surface has a zero extent.
bool create_swapchain()
{
  if (!state.surface)
    return false;
  VkBool32 supported = VK_FALSE;
  vkGetPhysicalDeviceSurfaceSupportKHR(state.physical_device, static_cast<u32>(state.queue_family),
                                       state.surface, &supported);
  if (!supported)
    LB_ERROR("Surface is not supported.");

  VkSurfaceCapabilitiesKHR capabilities{};
  if (!LB_VK_CHECK(
          vkGetPhysicalDeviceSurfaceCapabilitiesKHR(state.physical_device, state.surface, &capabilities)))
    return false;
  // The installed filter can edit the reported capabilities before any choice is made from them.
  if (state.capabilities_filter)
    state.capabilities_filter(capabilities);
  const VkExtent2D extent = choose_swapchain_extent(capabilities, window_drawable_size());
  // A zero extent, such as a minimised window, leaves the old swapchain, images and views
  // untouched and returns false.
  if (extent.width == 0 || extent.height == 0)
    return false;

  LB_INFO("Creating swapchain...");
  choose_surface_format_now();
  choose_present_mode_now();

  // Transfer usage, where the surface offers it, lets the splash frame clear the image and lets
  // tools read it back; passes only need the colour attachment.
  state.swapchain_usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                          (capabilities.supportedUsageFlags &
                           (VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT));
  const VkSwapchainKHR previous = state.swapchain;
  VkSwapchainCreateInfoKHR info{};
  info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
  info.surface = state.surface;
  // Double buffering requested, within the surface's limits.
  info.minImageCount = choose_swapchain_image_count(capabilities, 2);
  info.imageFormat = state.surface_format.format;
  info.imageColorSpace = state.surface_format.colorSpace;
  info.imageExtent = extent;
  info.imageArrayLayers = 1;
  info.imageUsage = state.swapchain_usage;
  info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.preTransform = (capabilities.supportedTransforms & VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR)
                          ? VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR
                          : capabilities.currentTransform;
  // Opaque when offered. Otherwise x & ~(x - 1) keeps the lowest set bit of the supported flags:
  // 0b1010 becomes 0b0010, one valid single mode.
  info.compositeAlpha =
      (capabilities.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR)
          ? VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR
          : static_cast<VkCompositeAlphaFlagBitsKHR>(capabilities.supportedCompositeAlpha &
                                                     ~(capabilities.supportedCompositeAlpha - 1));
  info.presentMode = state.present_mode;
  info.clipped = VK_TRUE;
  // The old swapchain is handed to creation and destroyed only after the new one exists, with its
  // views destroyed first.
  info.oldSwapchain = previous;
  VkSwapchainKHR swapchain = VK_NULL_HANDLE;
  if (!LB_VK_CHECK(vkCreateSwapchainKHR(state.device, &info, nullptr, &swapchain)))
    return false;
  state.swapchain = swapchain;
  state.extent = extent;
  ++state.swapchain_creations;
  LB_INFO("Created new Swapchain (%u px x %u px)...", extent.width, extent.height);

  if (previous)
  {
    LB_INFO("Destroying previous Swapchain...");
    for (VkImageView view : state.views)
      vkDestroyImageView(state.device, view, nullptr);
    vkDestroySwapchainKHR(state.device, previous, nullptr);
  }
  // Cleared in every case; the views of the old images are rebuilt from the new swapchain below.
  state.views.clear();

  u32 count = 0;
  vkGetSwapchainImagesKHR(state.device, state.swapchain, &count, nullptr);
  state.images.resize(count);
  vkGetSwapchainImagesKHR(state.device, state.swapchain, &count, state.images.data());
  state.images.resize(count);
  LB_INFO("Retrieving %u swapchain images...", count);
  for (u32 i = 0; i < count; ++i)
  {
    state.views.push_back(create_swapchain_view(state.images[i]));
    char name[32];
    std::snprintf(name, sizeof(name), "Backbuffer%u", i);
    Helper::set_debug_name(VK_OBJECT_TYPE_IMAGE, state.images[i], name);
  }
  // The semaphore array only grows. A recreation with fewer images keeps the extra ones unused,
  // and one with more adds semaphores.
  while (state.render_finished.size() < count)
    state.render_finished.push_back(create_semaphore());
  state.image_index = 0;
  // ResourcesImage is started before the first create_swapchain in init, so the first swapchain is
  // registered too. Every recreation registers the new images again.
  if (ResourcesImage::is_initialized())
    ResourcesImage::register_swapchain_images(state.images.data(), state.views.data(), count,
                                              state.surface_format.format, extent);
  return true;
}

// Destroys one entry by the hash of its type name. Descriptor sets need their pool, which is
// stored in extra, and FsrContext calls the function stored in extra. An unknown type is logged
// and its handle is left alone.
void destroy_deferred(const DeferredDestroy& entry)
{
  const VkDevice device = state.device;
  switch (entry.type.hash)
  {
  case Core::hash_name("VkDescriptorSet"):
  {
    const VkDescriptorSet set = reinterpret_cast<VkDescriptorSet>(entry.handle);
    LB_VK_CHECK(vkFreeDescriptorSets(device, reinterpret_cast<VkDescriptorPool>(entry.extra), 1, &set));
    break;
  }
  case Core::hash_name("VkImage"):
    vkDestroyImage(device, reinterpret_cast<VkImage>(entry.handle), nullptr);
    break;
  case Core::hash_name("VkImageView"):
    vkDestroyImageView(device, reinterpret_cast<VkImageView>(entry.handle), nullptr);
    break;
  case Core::hash_name("VkDeviceMemory"):
    vkFreeMemory(device, reinterpret_cast<VkDeviceMemory>(entry.handle), nullptr);
    break;
  case Core::hash_name("VkBuffer"):
    vkDestroyBuffer(device, reinterpret_cast<VkBuffer>(entry.handle), nullptr);
    break;
  case Core::hash_name("VkPipeline"):
    vkDestroyPipeline(device, reinterpret_cast<VkPipeline>(entry.handle), nullptr);
    break;
  case Core::hash_name("VkQueryPool"):
    vkDestroyQueryPool(device, reinterpret_cast<VkQueryPool>(entry.handle), nullptr);
    break;
  case Core::hash_name("VkFramebuffer"):
    vkDestroyFramebuffer(device, reinterpret_cast<VkFramebuffer>(entry.handle), nullptr);
    break;
  case Core::hash_name("VkRenderPass"):
    vkDestroyRenderPass(device, reinterpret_cast<VkRenderPass>(entry.handle), nullptr);
    break;
  case Core::hash_name("FsrContext"):
    // The upscaler's context record: `extra` is the function that destroys it.
    if (entry.extra)
      reinterpret_cast<void (*)(u64)>(entry.extra)(entry.handle);
    break;
  default:
    LB_WARNING("Cannot destroy an object of the unknown type '%s'!", entry.type.text());
    break;
  }
}

// Compacts the list in place, keeping order. An entry enqueued with age 0 goes to age 1, then 2,
// and is destroyed at the third call after it was added. force destroys everything at once and is
// used when the device is idle.
void process_deferred_destruction(bool force)
{
  size_t kept = 0;
  for (size_t i = 0; i < state.deferred.size(); ++i)
  {
    DeferredDestroy entry = state.deferred[i];
    if (force || entry.age > 1)
    {
      destroy_deferred(entry);
      continue;
    }
    ++entry.age;
    state.deferred[kept++] = entry;
  }
  state.deferred.resize(kept);
}

// The fence is reset after the wait so the frame's next submission can signal it again.
void wait_for_frame(u32 frame)
{
  if (!(state.pending_fences & (1u << frame)))
    return;
  LB_VK_CHECK(vkWaitForFences(state.device, 1, &state.frames[frame].fence, VK_TRUE, UINT64_MAX));
  LB_VK_CHECK(vkResetFences(state.device, 1, &state.frames[frame].fence));
  state.pending_fences &= ~(1u << frame);
}

// A skipped frame finishes the work in flight so nothing waits on a frame that never comes, and
// releases everything that was handed back (the device is idle afterwards).
bool skip_frame()
{
  // Waits for the first frame still marked pending before the forced destruction and forced memory
  // frame start.
  for (u32 f = 0; f < frames_in_flight; ++f)
  {
    if (state.pending_fences & (1u << f))
    {
      wait_for_frame(f);
      break;
    }
  }
  process_deferred_destruction(true);
  GpuMemoryManager::on_frame_start(true);
  // false tells begin_frame's caller that no frame is open, so nothing may be recorded and
  // end_frame does nothing.
  return false;
}

// Settings changed at run time (the console) that size the output rebuild the swapchain at once.
void follow_setting_changes(u8 flags)
{
  // Ignored before init. After init the rebuild is forced even when the swapchain is valid.
  if ((flags & Core::SettingChange::rebuild_swapchain) && state.initialized)
    validate_swapchain(true);
}
} // namespace

bool init(SDL_Window* window)
{
  // A repeated call is a no-op that reports success.
  if (state.initialized)
    return true;
  LB_INFO("Initializing render system...");
  Core::Log::indent();
  state.window = window;
  state.validation = validation_requested();

  Core::Log::begin_timed_block("Initializing Vulkan...");
  // An instance failure, a missing surface or a device failure ends the Vulkan block. A missing
  // surface is only logged, and start-up goes on with create_swapchain returning false.
  bool ok = create_instance();
  // The surface comes before the device: the queue family is chosen for presenting to it.
  if (ok && (!window || !SDL_Vulkan_CreateSurface(window, state.instance, &state.surface)))
    LB_ERROR("Failed to create a Vulkan surface via SDL.");
  ok = ok && create_device();
  if (ok)
  {
    state.pipeline_cache = PipelineCache::create(state.device, state.properties);
    create_command_objects();
  }
  Core::Log::end_timed_block();
  if (!ok)
  {
    Core::Log::unindent();
    return false;
  }

  GpuMemoryManager::init(state.physical_device, state.device);
  Samplers::create_samplers();
  // Set before the buffer and image resource managers start.
  state.initialized = true;
  ResourcesBuffer::init();
  ResourcesImage::init();
  ResourcesImage::register_texture_files("media/images/", ".dds");
  Core::Log::begin_timed_block("Creating renderer resources...");
  Core::Log::begin_timed_block("Creating image resources...");
  ResourcesImage::create_missing_resources();
  Core::Log::end_timed_block();
  Core::Log::end_timed_block();

  // Without a swapchain here, begin_frame tries again through validate_swapchain at every frame
  // start.
  state.swapchain_invalid = !create_swapchain();
  create_frame_objects();
  choose_depth_format();
  Core::add_setting_change_listener(&follow_setting_changes);
  Core::Log::unindent();
  return true;
}

bool is_initialized()
{
  return state.initialized;
}

// Rebuilds the swapchain when it is invalid or a resize settled, then acquires the next image. It
// frees finished deferred objects, resets this frame's pools and opens its command buffer, and
// records queued uploads and clears. A false return means no frame is open.
bool begin_frame()
{
  if (!state.initialized)
    return false;
  // The window reports its new size through input; the swapchain follows once the size settles.
  if (Core::Input::window_resized_this_frame())
    notify_window_resized();
  if (!validate_swapchain(false))
    return skip_frame();

  Frame& frame = state.frames[state.frame_index];
  u32 image_index = 0;
  // Waits for the presentation engine to give an image; image_available is signalled when it is
  // ready and the submit waits on it. A suboptimal result is still used for this frame.
  const VkResult acquired = vkAcquireNextImageKHR(state.device, state.swapchain, UINT64_MAX,
                                                  frame.image_available, VK_NULL_HANDLE, &image_index);
  if (acquired == VK_ERROR_OUT_OF_DATE_KHR)
  {
    state.swapchain_invalid = true;
    return skip_frame();
  }
  if (acquired != VK_SUCCESS && acquired != VK_SUBOPTIMAL_KHR)
  {
    // No image was acquired, so there is nothing to record into: report, rebuild next frame.
    Helper::check_result(acquired, __FILE__, __LINE__);
    state.swapchain_invalid = true;
    return skip_frame();
  }
  state.image_index = image_index;

  process_deferred_destruction(false);
  GpuMemoryManager::on_frame_start(false);

  // Resetting this frame's pools is safe because end_frame waited for this frame slot's fence
  // before it was used again.
  LB_VK_CHECK(vkResetCommandPool(state.device, frame.pool, 0));
  for (u32 i = 0; i < secondary_buffers_per_frame; ++i)
    LB_VK_CHECK(vkResetCommandPool(
        state.device, state.secondary_pools[state.frame_index * secondary_buffers_per_frame + i], 0));
  state.next_secondary = 0;

  VkCommandBufferBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  LB_VK_CHECK(vkBeginCommandBuffer(frame.command_buffer, &begin));
  // UNDEFINED as the old layout discards the image's previous contents. Passes must draw or clear
  // it each frame.
  Helper::image_barrier(frame.command_buffer, state.images[image_index], VK_IMAGE_ASPECT_COLOR_BIT,
                        VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, 0,
                        VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                        VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);

  // Frame start callbacks record first, then queued image and buffer copies, then image clears.
  // Descriptor writes for this frame slot follow before any pass records.
  for (FrameStartCallback callback : state.frame_start_callbacks)
    callback(frame.command_buffer, state.frame_index);
  ResourcesImage::record_queued_copies(frame.command_buffer);
  ResourcesBuffer::record_queued_copies(frame.command_buffer);
  ResourcesImage::record_queued_clears(frame.command_buffer);
  ResourcesImage::write_pending_descriptors(state.frame_index);
  ResourcesBuffer::write_pending_descriptors(state.frame_index);

  state.frame_active = true;
  return true;
}

// Closes the frame's command buffer with the backbuffer in present layout, submits it and presents
// it. It then moves to the next frame slot and waits for that slot's last submission, so the slot
// is free to reuse.
void end_frame()
{
  if (!state.frame_active)
    return;
  Frame& frame = state.frames[state.frame_index];
  Helper::image_barrier(frame.command_buffer, state.images[state.image_index], VK_IMAGE_ASPECT_COLOR_BIT,
                        VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                        VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, 0,
                        VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);
  LB_VK_CHECK(vkEndCommandBuffer(frame.command_buffer));

  const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  // Chosen by image rather than by frame slot, so a semaphore is reused only for the same image.
  const VkSemaphore render_finished = state.render_finished[state.image_index];
  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.waitSemaphoreCount = 1;
  submit.pWaitSemaphores = &frame.image_available;
  submit.pWaitDstStageMask = &wait_stage;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &frame.command_buffer;
  submit.signalSemaphoreCount = 1;
  submit.pSignalSemaphores = &render_finished;
  LB_VK_CHECK(vkQueueSubmit(state.queue, 1, &submit, frame.fence));
  state.pending_fences |= 1u << state.frame_index;

  VkPresentInfoKHR present{};
  present.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
  present.waitSemaphoreCount = 1;
  present.pWaitSemaphores = &render_finished;
  present.swapchainCount = 1;
  present.pSwapchains = &state.swapchain;
  present.pImageIndices = &state.image_index;
  const VkResult presented = vkQueuePresentKHR(state.queue, &present);
  // An out-of-date present marks the swapchain for rebuilding at the next begin_frame; the frame
  // was still submitted.
  if (presented == VK_ERROR_OUT_OF_DATE_KHR)
  {
    state.swapchain_invalid = true;
    LB_INFO("Swapchain out of date, marking as invalidated...");
  }
  else if (presented != VK_SUCCESS && presented != VK_SUBOPTIMAL_KHR)
  {
    Helper::check_result(presented, __FILE__, __LINE__);
  }

  state.frame_index = (state.frame_index + 1) % frames_in_flight;
  // Waiting here, not in begin_frame, keeps at most frames_in_flight submissions on the GPU and
  // lets the frame slot's buffer marks be cleared at once.
  wait_for_frame(state.frame_index);
  ResourcesBuffer::clear_frame_use_marks(state.frame_index);
  state.frame_active = false;
}

// Draws a frame that only clears the backbuffer to the colour from set_clear_color.
void render_frame()
{
  if (!begin_frame())
    return;
  record_backbuffer_clear(state.clear_color);
  end_frame();
}

void set_clear_color(const glm::vec4& color)
{
  state.clear_color = color;
}

// Clears the acquired image inside an open frame and puts it back in the colour attachment layout.
// Outside a frame, or when the swapchain lacks transfer-destination usage, nothing is recorded.
void record_backbuffer_clear(const glm::vec4& color)
{
  if (!state.frame_active)
    return;
  if (!(state.swapchain_usage & VK_IMAGE_USAGE_TRANSFER_DST_BIT))
    return;
  const VkCommandBuffer command_buffer = state.frames[state.frame_index].command_buffer;
  const VkImage image = state.images[state.image_index];
  Helper::image_barrier(command_buffer, image, VK_IMAGE_ASPECT_COLOR_BIT,
                        VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                        VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                        VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
  VkClearColorValue value;
  value.float32[0] = color.r;
  value.float32[1] = color.g;
  value.float32[2] = color.b;
  value.float32[3] = color.a;
  const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdClearColorImage(command_buffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1, &range);
  Helper::image_barrier(command_buffer, image, VK_IMAGE_ASPECT_COLOR_BIT,
                        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                        VK_ACCESS_TRANSFER_WRITE_BIT,
                        VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                        VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
}

bool validate_swapchain(bool force)
{
  if (!state.initialized)
    return false;
  // A pending resize counts as settled once resize_debounce_ms has passed since the last
  // notify_window_resized.
  const bool settled = state.resize_pending && now_ms() - state.last_resize_ms > resize_debounce_ms;
  // With nothing to do, the result says only whether a swapchain exists.
  if (!force && !state.swapchain_invalid && !settled)
    return state.swapchain != VK_NULL_HANDLE;
  // The device goes idle before the rebuild so no submitted work still uses the old images.
  wait_idle();
  if (!create_swapchain())
  {
    // Keep trying at every frame start until the window has a size again.
    state.swapchain_invalid = true;
    return false;
  }
  Core::Log::begin_timed_block("Re-initializing rendering...");
  // Callbacks run only after a successful rebuild, in the order they were added, so passes can
  // remake their size-dependent objects.
  for (SwapchainRecreatedCallback callback : state.recreated_callbacks)
    callback();
  Core::Log::end_timed_block();
  state.swapchain_invalid = false;
  state.resize_pending = false;
  return true;
}

// Each new resize restarts the debounce timer, so a window being dragged rebuilds the swapchain
// only after it stops.
void notify_window_resized()
{
  state.resize_pending = true;
  state.last_resize_ms = now_ms();
}

void add_swapchain_recreated_callback(SwapchainRecreatedCallback callback)
{
  if (callback)
    state.recreated_callbacks.push_back(callback);
}

void add_frame_start_callback(FrameStartCallback callback)
{
  if (callback)
    state.frame_start_callbacks.push_back(callback);
}

u32 swapchain_creation_count()
{
  return state.swapchain_creations;
}

void set_millisecond_clock(MillisecondClock clock)
{
  state.clock = clock;
}

void set_surface_capabilities_filter(SurfaceCapabilitiesFilter filter)
{
  state.capabilities_filter = filter;
}

glm::uvec2 get_render_size(RenderSize size)
{
  return compute_render_size(size, get_output_extent(),
                             Core::get_setting_or<float>(LB_NAME("backbuffer_scale"), 1.0f),
                             Core::get_setting_or<u32>(LB_NAME("fsr"), 0));
}

void set_output_extent_override(glm::uvec2 extent)
{
  state.output_override = extent;
}

glm::uvec2 get_output_extent()
{
  if (state.output_override.x != 0 || state.output_override.y != 0)
    return state.output_override;
  return {state.extent.width, state.extent.height};
}

// A null handle is ignored, so callers can hand back objects that were never created.
void enqueue_deferred_destroy(Name type, u64 handle, u64 extra)
{
  if (handle == 0)
    return;
  state.deferred.push_back({type, handle, extra, 0});
}

u32 deferred_destroy_count()
{
  return static_cast<u32>(state.deferred.size());
}

// Opens the one immediate command buffer. A nested call logs an error and returns the same open
// buffer.
VkCommandBuffer begin_immediate_submission()
{
  if (state.immediate_open)
  {
    LB_ERROR("An immediate submission was begun while another one is open!");
    return state.immediate_buffer;
  }
  state.immediate_open = true;
  LB_VK_CHECK(vkResetCommandPool(state.device, state.immediate_pool, 0));
  VkCommandBufferBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  LB_VK_CHECK(vkBeginCommandBuffer(state.immediate_buffer, &begin));
  return state.immediate_buffer;
}

// Submits and blocks until the GPU finishes. The fence is reset so the next immediate submission
// can reuse it. Without an open submission it does nothing.
void end_immediate_submission()
{
  if (!state.immediate_open)
    return;
  state.immediate_open = false;
  LB_VK_CHECK(vkEndCommandBuffer(state.immediate_buffer));
  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &state.immediate_buffer;
  LB_VK_CHECK(vkQueueSubmit(state.queue, 1, &submit, state.immediate_fence));
  LB_VK_CHECK(vkWaitForFences(state.device, 1, &state.immediate_fence, VK_TRUE, UINT64_MAX));
  LB_VK_CHECK(vkResetFences(state.device, 1, &state.immediate_fence));
}

// Hands out this frame's secondary buffers in order, from the count reset in begin_frame. Past
// secondary_buffers_per_frame it logs and returns null.
VkCommandBuffer next_secondary_command_buffer()
{
  if (state.next_secondary >= secondary_buffers_per_frame)
  {
    LB_ERROR("All %u secondary command buffers of the frame are in use!", secondary_buffers_per_frame);
    return VK_NULL_HANDLE;
  }
  return state.secondary_buffers[state.frame_index * secondary_buffers_per_frame + state.next_secondary++];
}

void wait_idle()
{
  if (state.device)
    LB_VK_CHECK(vkDeviceWaitIdle(state.device));
}

void save_pipeline_cache()
{
  if (state.device && state.pipeline_cache)
    PipelineCache::save(state.device, state.pipeline_cache, state.properties);
}

// Waits for the device, destroys every deferred object, flushes the memory manager's deferred
// frees and writes the pipeline cache.
void shutdown()
{
  if (!state.initialized)
    return;
  wait_idle();
  process_deferred_destruction(true);
  GpuMemoryManager::flush_deferred_frees();
  save_pipeline_cache();
}

u32 get_frame_index()
{
  return state.frame_index;
}
VkCommandBuffer get_command_buffer()
{
  return state.frames[state.frame_index].command_buffer;
}
bool is_frame_active()
{
  return state.frame_active;
}
VkInstance get_instance()
{
  return state.instance;
}
VkDevice get_device()
{
  return state.device;
}
VkPhysicalDevice get_physical_device()
{
  return state.physical_device;
}
const VkPhysicalDeviceProperties& get_physical_device_properties()
{
  return state.properties;
}
const VkPhysicalDeviceMemoryProperties& get_memory_properties()
{
  return state.memory_properties;
}
VkQueue get_queue()
{
  return state.queue;
}
u32 get_queue_family()
{
  return static_cast<u32>(state.queue_family);
}
VkPipelineCache get_pipeline_cache()
{
  return state.pipeline_cache;
}
VkFormat get_depth_format()
{
  return state.depth_format;
}
VkSurfaceFormatKHR get_surface_format()
{
  return state.surface_format;
}
HdrMode get_hdr_mode()
{
  return state.hdr_mode;
}
VkPresentModeKHR get_present_mode()
{
  return state.present_mode;
}
u32 get_swapchain_image_count()
{
  return static_cast<u32>(state.images.size());
}
// Out-of-range indices give a null handle.
VkImage get_swapchain_image(u32 index)
{
  return index < state.images.size() ? state.images[index] : VK_NULL_HANDLE;
}
VkImageView get_swapchain_image_view(u32 index)
{
  return index < state.views.size() ? state.views[index] : VK_NULL_HANDLE;
}
u32 get_acquired_image_index()
{
  return state.image_index;
}
} // namespace Lumbra::Renderer::RenderSystem
