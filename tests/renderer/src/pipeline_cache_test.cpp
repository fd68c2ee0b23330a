// The ".lbpc" pipeline cache file: its name from the device's cache UUID, the checks that keep
// damaged or foreign files away from the driver (a table of hostile headers, no device needed),
// and with the real device a save, a reload and a corrupt file ignored with a warning.
#include "renderer/src/pipeline_cache.h"

#include "renderer/src/render_system.h"
#include "tests/renderer/src/render_test_environment.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace Lumbra::Test
{
namespace
{
using namespace Renderer;

// A made-up device for header checks that need no GPU: a vendor and device id and a cache UUID of
// distinct bytes.
VkPhysicalDeviceProperties fake_device()
{
  VkPhysicalDeviceProperties properties{};
  properties.vendorID = 0x10005;
  properties.deviceID = 7;
  for (u32 i = 0; i < VK_UUID_SIZE; ++i)
    properties.pipelineCacheUUID[i] = static_cast<u8>(i * 17);
  return properties;
}

// A version-one header for `properties` followed by `payload` bytes.
std::vector<u8> cache_bytes(const VkPhysicalDeviceProperties& properties, u32 payload)
{
  // The Vulkan cache header is 32 bytes: four u32 fields (header size, version, vendor id, device
  // id) at offsets 0 to 15, then the 16-byte cache UUID at offset 16; the payload is filled with
  // 0xAB.
  std::vector<u8> bytes(32 + payload, 0xAB);
  const u32 header[4] = {32, VK_PIPELINE_CACHE_HEADER_VERSION_ONE, properties.vendorID, properties.deviceID};
  std::memcpy(bytes.data(), header, sizeof(header));
  std::memcpy(bytes.data() + 16, properties.pipelineCacheUUID, VK_UUID_SIZE);
  return bytes;
}

void put_u32(std::vector<u8>& bytes, size_t offset, u32 value)
{
  std::memcpy(bytes.data() + offset, &value, 4);
}

TEST(PipelineCacheFile, IsNamedByTheCacheUuidInDecimal)
{
  VkPhysicalDeviceProperties properties{};
  for (u32 i = 0; i < VK_UUID_SIZE; ++i)
    properties.pipelineCacheUUID[i] = static_cast<u8>(i);
  // Each UUID byte is written in decimal with no separator: bytes 0 to 15 give
  // "0123456789101112131415", and with byte 0 set to 255 and byte 15 to 0 the name becomes "255" +
  // "1234567891011121314" + "0".
  EXPECT_EQ(PipelineCache::file_name(properties), "0123456789101112131415.lbpc");
  properties.pipelineCacheUUID[0] = 255;
  properties.pipelineCacheUUID[15] = 0;
  EXPECT_EQ(PipelineCache::file_name(properties), "2551234567891011121314"
                                                  "0.lbpc");
  const std::string path = PipelineCache::file_path(properties);
  EXPECT_NE(path.find("/pipeline_caches/"), std::string::npos) << path;
  // The path must begin with the test documents folder, so tests never touch a real user's cache.
  EXPECT_EQ(path.rfind(test_documents_folder(), 0), 0u) << path;
}

TEST(PipelineCacheFile, RefusesDamagedAndForeignHeaders)
{
  const VkPhysicalDeviceProperties device = fake_device();
  struct Case
  {
    const char* what;
    std::vector<u8> bytes;
    bool accepted;
  };
  std::vector<Case> cases;
  cases.push_back({"header only", cache_bytes(device, 0), true});
  cases.push_back({"header and payload", cache_bytes(device, 100), true});
  cases.push_back({"empty", {}, false});
  {
    std::vector<u8> bytes = cache_bytes(device, 0);
    bytes.pop_back();
    cases.push_back({"shorter than a header", bytes, false});
  }
  {
    std::vector<u8> bytes = cache_bytes(device, 10);
    // The file holds 32 + 10 = 42 bytes, so a header size of 43 runs past the end; the same bytes
    // then claim a huge size and a size of 16, below the 32-byte header.
    put_u32(bytes, 0, 43); // claims more than the file holds
    cases.push_back({"header size past the end", bytes, false});
    put_u32(bytes, 0, 0xFFFFFFFFu);
    cases.push_back({"huge header size", bytes, false});
    put_u32(bytes, 0, 16);
    cases.push_back({"header size below a header", bytes, false});
  }
  {
    std::vector<u8> bytes = cache_bytes(device, 10);
    // Offset 4 is the version; 2 is not header version one.
    put_u32(bytes, 4, 2);
    cases.push_back({"unknown version", bytes, false});
  }
  {
    std::vector<u8> bytes = cache_bytes(device, 10);
    put_u32(bytes, 8, 0x1002);
    cases.push_back({"other vendor", bytes, false});
  }
  {
    std::vector<u8> bytes = cache_bytes(device, 10);
    put_u32(bytes, 12, 8);
    cases.push_back({"other device", bytes, false});
  }
  {
    std::vector<u8> bytes = cache_bytes(device, 10);
    // Flipping the last UUID byte makes a cache written by another driver build for the same
    // device.
    bytes[16 + 15] ^= 1;
    cases.push_back({"other driver build", bytes, false});
  }
  for (const Case& c : cases)
  {
    // Starts as a non-null text so the check is seen to set it to nullptr when it accepts and to a
    // non-empty reason when it refuses.
    const char* reason = "untouched";
    EXPECT_EQ(PipelineCache::check_cache_data(c.bytes.data(), c.bytes.size(), device, &reason), c.accepted)
        << c.what;
    if (c.accepted)
      EXPECT_EQ(reason, nullptr) << c.what;
    else
      EXPECT_TRUE(reason && *reason) << c.what;
  }
}

TEST(PipelineCacheFile, IsSavedReloadedAndIgnoredWhenCorrupt)
{
  LB_REQUIRE_RENDER_SYSTEM();
  const VkDevice device = RenderSystem::get_device();
  const VkPhysicalDeviceProperties& properties = RenderSystem::get_physical_device_properties();
  const std::string path = PipelineCache::file_path(properties);

  // Missing: a warning and an empty, working cache.
  std::remove(path.c_str());
  {
    LogMark mark;
    // A missing file still gives a usable, empty cache, with a warning.
    const VkPipelineCache cache = PipelineCache::create(device, properties);
    EXPECT_NE(cache, VK_NULL_HANDLE);
    EXPECT_TRUE(mark.warned("No pipeline cache available!")) << mark.joined_warnings();
    vkDestroyPipelineCache(device, cache, nullptr);
  }

  // Saved: exactly the driver's bytes, which pass the checks, through a temporary file.
  RenderSystem::save_pipeline_cache();
  const std::string saved = read_file(path);
  ASSERT_GE(saved.size(), 32u);
  EXPECT_TRUE(PipelineCache::check_cache_data(reinterpret_cast<const u8*>(saved.data()), saved.size(),
                                              properties, nullptr));
  // The save goes through a temporary file that must be gone afterwards.
  EXPECT_FALSE(file_exists(path + ".tmp"));
  {
    LogMark mark;
    const VkPipelineCache cache = PipelineCache::create(device, properties);
    EXPECT_NE(cache, VK_NULL_HANDLE);
    // Loading the file just saved raises no warning at all.
    EXPECT_TRUE(mark.warnings().empty()) << mark.joined_warnings();
    vkDestroyPipelineCache(device, cache, nullptr);
  }

  // Corrupt or foreign files never reach the driver.
  std::string foreign = saved;
  // Offset 16 is the first UUID byte, so this copy looks as if another device wrote it.
  foreign[16] = static_cast<char>(foreign[16] ^ 0x5A);
  // A file cut to 20 bytes is shorter than a header, the altered copy is foreign, and 64 bytes of
  // 0xFF claim a header size of 0xFFFFFFFF; each must be ignored with a warning while a cache is
  // still created.
  for (const std::string& contents : {saved.substr(0, 20), foreign, std::string(64, '\xFF')})
  {
    ASSERT_TRUE(write_file(path, contents));
    LogMark mark;
    const VkPipelineCache cache = PipelineCache::create(device, properties);
    EXPECT_NE(cache, VK_NULL_HANDLE);
    EXPECT_TRUE(mark.warned("Ignoring pipeline cache")) << mark.joined_warnings();
    vkDestroyPipelineCache(device, cache, nullptr);
  }
  // Shutdown replaces the bad file with a good one.
  RenderSystem::save_pipeline_cache();
  // The file written over the bad one must pass the same header checks.
  const std::string replaced = read_file(path);
  EXPECT_TRUE(PipelineCache::check_cache_data(reinterpret_cast<const u8*>(replaced.data()), replaced.size(),
                                              properties, nullptr));
}
} // namespace
} // namespace Lumbra::Test
