// The pipeline cache file: one ".lbpc" file per device in the per-user "pipeline_caches" folder,
// holding exactly the bytes the driver returned. The file is outside input: its header, device
// identity and size are checked before the driver sees it, and it is saved through a temporary
// file renamed into place.
#pragma once
#include "core/types.h"

#include <vulkan/vulkan.h>

#include <string>

namespace Lumbra::Renderer::PipelineCache
{
// Larger files are refused unread: far above what a driver writes for the engine's pipelines.
constexpr u64 max_file_bytes = 256ull * 1024ull * 1024ull;

// The 16 bytes of pipelineCacheUUID as unsigned decimal numbers, no padding or separator, then
// ".lbpc".
std::string file_name(const VkPhysicalDeviceProperties& properties);
// The file in the per-user folder's "pipeline_caches" folder (created when missing).
std::string file_path(const VkPhysicalDeviceProperties& properties);

// True when `bytes` start with a version-one cache header whose size fits the data, whose vendor
// ID, device ID and pipelineCacheUUID are the device's. Otherwise false with a short reason.
bool check_cache_data(const u8* bytes, size_t size, const VkPhysicalDeviceProperties& properties,
                      const char** reason);

// Logs "Creating pipeline cache...", reads the device's file when it passes the checks (a missing
// file warns "No pipeline cache available!", a refused one warns with the reason) and creates the
// cache with it, or empty. VK_NULL_HANDLE only when the driver refuses an empty cache as well.
VkPipelineCache create(VkDevice device, const VkPhysicalDeviceProperties& properties);

// Writes the cache's current data to the device's file (temporary file, then rename). False
// (warned) when the data cannot be fetched or written; an older file then stays as it was.
bool save(VkDevice device, VkPipelineCache cache, const VkPhysicalDeviceProperties& properties);
} // namespace Lumbra::Renderer::PipelineCache
