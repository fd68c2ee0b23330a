// Small pieces every renderer source unit shares: the one check of Vulkan results (with the call
// site's file and line), Vulkan result names, debug names of Vulkan objects, and image barriers.
#pragma once
#include "core/types.h"

#include <vulkan/vulkan.h>

namespace Lumbra::Renderer::Helper
{
// The Vulkan name of a result ("VK_ERROR_OUT_OF_DATE_KHR"); "VK_ERROR_<Unknown>" for other
// negative values and "VK_<Unknown>" for other non-negative ones.
const char* result_name(VkResult result);

// Logs "Vulkan command failed. Result: '%s' Line : '%d' File: '%s'" as an ERROR unless `result`
// is VK_SUCCESS; a lost device first sleeps 3 seconds (the driver may still be writing its dump).
// Returns true for VK_SUCCESS so callers can branch on it; execution goes on either way.
bool check_result(VkResult result, const char* file, int line);

// Debug names become visible in validation messages and capture tools. They are only set when
// the instance was created with VK_EXT_debug_utils (validation runs); otherwise they cost nothing.
void set_debug_utils_functions(PFN_vkSetDebugUtilsObjectNameEXT set_name, VkDevice device);
void set_debug_name(VkObjectType type, u64 handle, const char* name);
template <typename Handle> void set_debug_name(VkObjectType type, Handle handle, const char* name)
{
  set_debug_name(type, reinterpret_cast<u64>(handle), name);
}

// The access mask and pipeline stage that fit work reading or writing an image in `layout`
// (the destination half of a transition into that layout).
struct LayoutUse
{
  VkAccessFlags access;
  VkPipelineStageFlags stages;
};
LayoutUse layout_use(VkImageLayout layout);

// Records one image layout transition over `levels` mip levels and `layers` array layers.
void image_barrier(VkCommandBuffer command_buffer, VkImage image, VkImageAspectFlags aspect,
                   VkImageLayout from, VkImageLayout to, VkAccessFlags source_access,
                   VkAccessFlags destination_access, VkPipelineStageFlags source_stages,
                   VkPipelineStageFlags destination_stages, u32 levels = 1, u32 layers = 1);
// Makes a buffer's transfer writes visible to host reads (after the submission's fence).
void transfer_to_host_barrier(VkCommandBuffer command_buffer, VkBuffer buffer);
} // namespace Lumbra::Renderer::Helper

// Checks a Vulkan result at the call site; evaluates to true on VK_SUCCESS.
#define LB_VK_CHECK(call) ::Lumbra::Renderer::Helper::check_result((call), __FILE__, __LINE__)
