// The Vulkan result check, result names, debug names and image barriers of the renderer.
#include "renderer/src/helper.h"

#include "core/log.h"
#include "core/platform/platform.h"

namespace Lumbra::Renderer
{
namespace Platform = Core::Platform;
}

namespace Lumbra::Renderer::Helper
{
namespace
{
// Filled in by set_debug_utils_functions; while `set_object_name` is null, set_debug_name does
// nothing, so names cost one pointer check.
struct State
{
  PFN_vkSetDebugUtilsObjectNameEXT set_object_name = nullptr;
  VkDevice device = VK_NULL_HANDLE;
} state;
} // namespace

// Known results map to their own spelling through the switch; anything else falls to the default
// branch.
const char* result_name(VkResult result)
{
  switch (result)
  {
  case VK_SUCCESS:
    return "VK_SUCCESS";
  case VK_NOT_READY:
    return "VK_NOT_READY";
  case VK_TIMEOUT:
    return "VK_TIMEOUT";
  case VK_EVENT_SET:
    return "VK_EVENT_SET";
  case VK_EVENT_RESET:
    return "VK_EVENT_RESET";
  case VK_INCOMPLETE:
    return "VK_INCOMPLETE";
  case VK_SUBOPTIMAL_KHR:
    return "VK_SUBOPTIMAL_KHR";
  case VK_ERROR_OUT_OF_HOST_MEMORY:
    return "VK_ERROR_OUT_OF_HOST_MEMORY";
  case VK_ERROR_OUT_OF_DEVICE_MEMORY:
    return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
  case VK_ERROR_INITIALIZATION_FAILED:
    return "VK_ERROR_INITIALIZATION_FAILED";
  case VK_ERROR_DEVICE_LOST:
    return "VK_ERROR_DEVICE_LOST";
  case VK_ERROR_MEMORY_MAP_FAILED:
    return "VK_ERROR_MEMORY_MAP_FAILED";
  case VK_ERROR_LAYER_NOT_PRESENT:
    return "VK_ERROR_LAYER_NOT_PRESENT";
  case VK_ERROR_EXTENSION_NOT_PRESENT:
    return "VK_ERROR_EXTENSION_NOT_PRESENT";
  case VK_ERROR_FEATURE_NOT_PRESENT:
    return "VK_ERROR_FEATURE_NOT_PRESENT";
  case VK_ERROR_INCOMPATIBLE_DRIVER:
    return "VK_ERROR_INCOMPATIBLE_DRIVER";
  case VK_ERROR_TOO_MANY_OBJECTS:
    return "VK_ERROR_TOO_MANY_OBJECTS";
  case VK_ERROR_FORMAT_NOT_SUPPORTED:
    return "VK_ERROR_FORMAT_NOT_SUPPORTED";
  case VK_ERROR_FRAGMENTED_POOL:
    return "VK_ERROR_FRAGMENTED_POOL";
  case VK_ERROR_SURFACE_LOST_KHR:
    return "VK_ERROR_SURFACE_LOST_KHR";
  case VK_ERROR_NATIVE_WINDOW_IN_USE_KHR:
    return "VK_ERROR_NATIVE_WINDOW_IN_USE_KHR";
  case VK_ERROR_OUT_OF_DATE_KHR:
    return "VK_ERROR_OUT_OF_DATE_KHR";
  case VK_ERROR_INCOMPATIBLE_DISPLAY_KHR:
    return "VK_ERROR_INCOMPATIBLE_DISPLAY_KHR";
  case VK_ERROR_VALIDATION_FAILED_EXT:
    return "VK_ERROR_VALIDATION_FAILED_EXT";
  case VK_ERROR_INVALID_SHADER_NV:
    return "VK_ERROR_INVALID_SHADER_NV";
  case VK_ERROR_OUT_OF_POOL_MEMORY:
    return "VK_ERROR_OUT_OF_POOL_MEMORY_KHR";
  default:
    // Vulkan error codes are negative and status codes are zero or positive, so the sign alone
    // picks between the two fallback strings; for example, a value of -5 that no case lists gives
    // "VK_ERROR_<Unknown>".
    return result < 0 ? "VK_ERROR_<Unknown>" : "VK_<Unknown>";
  }
}

bool check_result(VkResult result, const char* file, int line)
{
  if (result == VK_SUCCESS)
    return true;
  // The pause comes before the log line, so the ERROR appears only after the 3 seconds have
  // passed.
  if (result == VK_ERROR_DEVICE_LOST)
    Platform::sleep_ms(3000);
  LB_ERROR("Vulkan command failed. Result: '%s' Line : '%d' File: '%s'", result_name(result), line, file);
  return false;
}

// Both values are stored together because every later naming call needs the device that owns the
// objects; passing a null `set_name` switches naming off again.
void set_debug_utils_functions(PFN_vkSetDebugUtilsObjectNameEXT set_name, VkDevice device)
{
  state.set_object_name = set_name;
  state.device = device;
}

void set_debug_name(VkObjectType type, u64 handle, const char* name)
{
  // A zero handle, a null name or an empty string returns quietly, with no log, so callers can
  // pass optional names straight through.
  if (!state.set_object_name || !handle || !name || !*name)
    return;
  VkDebugUtilsObjectNameInfoEXT info{};
  info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT;
  info.objectType = type;
  info.objectHandle = handle;
  info.pObjectName = name;
  state.set_object_name(state.device, &info);
}

// Only the destination side is answered here; a caller building a transition still chooses the
// source access and stages for the layout it leaves.
LayoutUse layout_use(VkImageLayout layout)
{
  switch (layout)
  {
  case VK_IMAGE_LAYOUT_GENERAL:
    return {VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT,
            VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT};
  case VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL:
    return {VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
            VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT};
  case VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL:
    return {VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
            VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT};
  case VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL:
    return {VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_SHADER_READ_BIT,
            VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT |
                VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT};
  case VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL:
    return {VK_ACCESS_SHADER_READ_BIT,
            VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT};
  case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL:
    return {VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT};
  case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL:
    return {VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT};
  case VK_IMAGE_LAYOUT_PRESENT_SRC_KHR:
    // Presentation reads the image outside the pipeline, so no access bits are made visible and
    // only the end of the pipe is named.
    return {0, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT};
  default:
    // VK_IMAGE_LAYOUT_UNDEFINED and every layout not listed get no access and the top of the pipe,
    // which orders nothing after the barrier.
    return {0, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT};
  }
}

// Records a single barrier with no buffer or global barriers and no dependency flags.
void image_barrier(VkCommandBuffer command_buffer, VkImage image, VkImageAspectFlags aspect,
                   VkImageLayout from, VkImageLayout to, VkAccessFlags source_access,
                   VkAccessFlags destination_access, VkPipelineStageFlags source_stages,
                   VkPipelineStageFlags destination_stages, u32 levels, u32 layers)
{
  VkImageMemoryBarrier barrier{};
  barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  barrier.srcAccessMask = source_access;
  barrier.dstAccessMask = destination_access;
  barrier.oldLayout = from;
  barrier.newLayout = to;
  // Both queue family indices are ignored, so the barrier never transfers queue ownership.
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = image;
  // The range always starts at mip 0 and layer 0; for example, `levels` 3 and `layers` 1 covers
  // mips 0, 1 and 2 of the first layer only.
  barrier.subresourceRange = {aspect, 0, levels, 0, layers};
  vkCmdPipelineBarrier(command_buffer, source_stages, destination_stages, 0, 0, nullptr, 0, nullptr, 1,
                       &barrier);
}
// The barrier spans the whole buffer (offset 0, VK_WHOLE_SIZE) and goes from the transfer stage to
// the host stage.
void transfer_to_host_barrier(VkCommandBuffer command_buffer, VkBuffer buffer)
{
  VkBufferMemoryBarrier to_host{};
  to_host.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
  to_host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  to_host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  to_host.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  to_host.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  to_host.buffer = buffer;
  to_host.size = VK_WHOLE_SIZE;
  vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0,
                       nullptr, 1, &to_host, 0, nullptr);
}
} // namespace Lumbra::Renderer::Helper
