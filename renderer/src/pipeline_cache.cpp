// Loading, checking and saving the ".lbpc" pipeline cache files.
#include "renderer/src/pipeline_cache.h"

#include "core/log.h"
#include "core/memory.h"
#include "core/platform/files.h"
#include "core/settings.h"
#include "renderer/src/helper.h"

#include <cstring>

namespace Lumbra::Renderer::PipelineCache
{
namespace
{
// Four u32 words (size, version, vendor ID, device ID) take 16 bytes and the UUID takes
// VK_UUID_SIZE (16) more, so a valid header is at least 32 bytes.
constexpr size_t header_bytes = 16 + VK_UUID_SIZE; // size, version, vendor, device, uuid

// Reads through memcpy rather than a cast, so the offsets 4, 8 and 12 inside a byte array need no
// u32 alignment.
u32 read_u32(const u8* bytes)
{
  // The header is written in the host's byte order; every platform the engine runs on is
  // little-endian, and a file from elsewhere fails the identity checks anyway.
  u32 value;
  std::memcpy(&value, bytes, sizeof(value));
  return value;
}

// Reads the whole file, refusing sizes that could not be a cache. False without a warning when
// the file does not exist; the caller tells missing from refused by `refused`.
bool read_cache_file(const std::string& path, Core::Array<u8>& bytes, const char** refused)
{
  *refused = nullptr;
  const Core::Platform::FileHandle file = Core::Platform::open_for_reading(path.c_str());
  if (file == Core::Platform::no_file)
    return false;
  // When get_file_size fails, ok is false with no reason yet, and the else branch below reports it
  // as unreadable.
  u64 size = 0;
  bool ok = Core::Platform::get_file_size(file, size);
  if (ok && size > max_file_bytes)
  {
    *refused = "the file is larger than any pipeline cache";
    ok = false;
  }
  if (ok)
  {
    // The size is capped at max_file_bytes above, so the cast to size_t cannot truncate.
    bytes.resize(static_cast<size_t>(size));
    // An empty file counts as read and returns no bytes; check_cache_data then refuses it as
    // shorter than a header.
    ok = size == 0 || Core::Platform::read_at(file, 0, bytes.data(), bytes.size());
    if (!ok)
      *refused = "the file could not be read";
  }
  else if (!*refused)
  {
    *refused = "the file could not be read";
  }
  // Every path after a successful open reaches this close.
  Core::Platform::close_file(file);
  return ok;
}
} // namespace

// Example: UUID bytes 12, 0, 7, … give "1207…" followed by ".lbpc".
std::string file_name(const VkPhysicalDeviceProperties& properties)
{
  std::string name;
  for (u32 i = 0; i < VK_UUID_SIZE; ++i)
    name += std::to_string(static_cast<unsigned>(properties.pipelineCacheUUID[i]));
  return name + ".lbpc";
}

std::string file_path(const VkPhysicalDeviceProperties& properties)
{
  return Core::get_user_folder("pipeline_caches") + file_name(properties);
}

bool check_cache_data(const u8* bytes, size_t size, const VkPhysicalDeviceProperties& properties,
                      const char** reason)
{
  const char* problem = nullptr;
  // The size check comes first so the reads below never go past the data. Example: a 100-byte file
  // whose first word says 120 is refused by the length test.
  if (size < header_bytes)
    problem = "the file is shorter than a cache header";
  else if (const u32 length = read_u32(bytes); length < header_bytes || length > size)
    problem = "the header size does not fit the file";
  else if (read_u32(bytes + 4) != VK_PIPELINE_CACHE_HEADER_VERSION_ONE)
    problem = "the header version is unknown";
  else if (read_u32(bytes + 8) != properties.vendorID || read_u32(bytes + 12) != properties.deviceID)
    problem = "it was written by another device";
  else if (std::memcmp(bytes + 16, properties.pipelineCacheUUID, VK_UUID_SIZE) != 0)
    problem = "it was written by another driver";
  // reason may be null; on success it is set to null.
  if (reason)
    *reason = problem;
  return problem == nullptr;
}

VkPipelineCache create(VkDevice device, const VkPhysicalDeviceProperties& properties)
{
  LB_INFO("Creating pipeline cache...");
  const std::string path = file_path(properties);
  Core::Array<u8> bytes;
  const char* refused = nullptr;
  // A missing file returns false with refused still null, which picks the "No pipeline cache"
  // warning.
  if (!read_cache_file(path, bytes, &refused))
  {
    bytes.clear();
    if (refused)
      LB_WARNING("Ignoring pipeline cache '%s': %s!", path.c_str(), refused);
    else
      LB_WARNING("No pipeline cache available!");
  }
  else if (const char* reason = nullptr; !check_cache_data(bytes.data(), bytes.size(), properties, &reason))
  {
    LB_WARNING("Ignoring pipeline cache '%s': %s!", path.c_str(), reason);
    // Clearing the bytes makes the driver start from an empty cache instead of the refused data.
    bytes.clear();
  }

  VkPipelineCacheCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
  info.initialDataSize = bytes.size();
  info.pInitialData = bytes.empty() ? nullptr : bytes.data();
  VkPipelineCache cache = VK_NULL_HANDLE;
  // A retry only makes sense when data was passed; a failure with empty data leaves cache as
  // VK_NULL_HANDLE.
  if (vkCreatePipelineCache(device, &info, nullptr, &cache) != VK_SUCCESS && !bytes.empty())
  {
    // A driver may still refuse data that passed our checks; an empty cache always works.
    LB_WARNING("The driver refused the pipeline cache '%s'; starting empty!", path.c_str());
    info.initialDataSize = 0;
    info.pInitialData = nullptr;
    cache = VK_NULL_HANDLE;
    LB_VK_CHECK(vkCreatePipelineCache(device, &info, nullptr, &cache));
  }
  Helper::set_debug_name(VK_OBJECT_TYPE_PIPELINE_CACHE, cache, "Pipeline Cache");
  return cache;
}

bool save(VkDevice device, VkPipelineCache cache, const VkPhysicalDeviceProperties& properties)
{
  const std::string path = file_path(properties);
  size_t size = 0;
  Core::Array<u8> bytes;
  // Two calls: the first asks for the size, the second fills the buffer, and the resize after it
  // keeps only what the driver actually wrote.
  VkResult result = vkGetPipelineCacheData(device, cache, &size, nullptr);
  if (result == VK_SUCCESS)
  {
    bytes.resize(size);
    result = vkGetPipelineCacheData(device, cache, &size, bytes.data());
    bytes.resize(size);
  }
  if (result != VK_SUCCESS)
  {
    LB_WARNING("Failed to fetch the pipeline cache data: '%s'!", Helper::result_name(result));
    return false;
  }
  // Returns false without a warning of its own here.
  if (!Core::Platform::write_file_atomically(path, bytes.data(), bytes.size()))
    return false;
  LB_INFO("Saved pipeline cache '%s' (%zu bytes)...", path.c_str(), bytes.size());
  return true;
}
} // namespace Lumbra::Renderer::PipelineCache
