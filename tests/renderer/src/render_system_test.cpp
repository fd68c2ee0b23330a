// The render system: the choices made from surface properties and settings (tables, no device),
// the required-feature decision, the Vulkan result check, and on the real device (lavapipe under Xvfb,
// validation on) the start-up, clear-and-present frames read back pixel by pixel, the resize debounce, a
// minimised window, and deferred destruction by frame age.
#include "renderer/src/render_system.h"

#include "core/name.h"
#include "renderer/src/gpu_memory.h"
#include "renderer/src/helper.h"
#include "renderer/src/resources_buffer.h"
#include "renderer/src/resources_image.h"
#include "tests/renderer/src/render_test_environment.h"
#include "tests/test_support.h"

#include <SDL.h>
#include <SDL_vulkan.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace Lumbra::Test
{
namespace
{
using namespace Renderer;
using Core::Name;

// True when any logged message contains `part` as a substring; an empty list gives false.
bool logged(const std::vector<LoggedLine>& lines, const std::string& part)
{
  return std::any_of(lines.begin(), lines.end(),
                     [&part](const LoggedLine& line)
                     { return line.message.find(part) != std::string::npos; });
}

TEST(RenderSize, FollowsScaleUpscalingAndClass)
{
  struct Case
  {
    RenderSize size;
    glm::uvec2 output;
    float scale;
    u32 fsr;
    glm::uvec2 expected;
  };
  // Traces: 1280 x 720 with mode 1 gives 853 x 480, and 1700 x 170 with mode 2 gives 1000 x 100;
  // the expected values match division by 1.5, 1.7, 2 and 3 for modes 1 to 4. Eigth of 1281 x 721
  // truncates to 160 x 90. Backbuffer ignores both scale and mode, Cubemap is 256 whatever the
  // output and scale, and values outside the enum give 0 x 0.
  const Case cases[] = {
      {RenderSize::Full, {1280, 720}, 1.0f, 0, {1280, 720}},
      {RenderSize::Full, {1281, 721}, 1.0f, 3, {641, 361}}, // 640.5 and 360.5 round away from zero
      {RenderSize::Full, {1280, 720}, 1.0f, 1, {853, 480}},
      {RenderSize::Full, {1700, 170}, 1.0f, 2, {1000, 100}},
      {RenderSize::Full, {1200, 600}, 1.0f, 4, {400, 200}},
      {RenderSize::Full, {1280, 720}, 0.5f, 9, {640, 360}}, // unknown modes leave the scale alone
      {RenderSize::Half, {1280, 720}, 1.0f, 0, {640, 360}},
      {RenderSize::Quarter, {1280, 720}, 1.0f, 0, {320, 180}},
      {RenderSize::Eigth, {1281, 721}, 1.0f, 0, {160, 90}},
      {RenderSize::Backbuffer, {1280, 720}, 0.5f, 3, {1280, 720}},
      {RenderSize::MotionBlurTiles, {1280, 720}, 1.0f, 0, {32, 18}}, // tile 36 -> 40
      {RenderSize::MotionBlurTiles, {64, 10}, 1.0f, 0, {64, 10}},    // tile 0 -> 1
      {RenderSize::Cubemap, {1280, 720}, 2.0f, 0, {256, 256}},
      {static_cast<RenderSize>(0), {1280, 720}, 1.0f, 0, {0, 0}},
      {static_cast<RenderSize>(8), {1280, 720}, 1.0f, 0, {0, 0}},
  };
  for (const Case& c : cases)
  {
    const glm::uvec2 size = compute_render_size(c.size, c.output, c.scale, c.fsr);
    EXPECT_EQ(size, c.expected) << render_size_name(c.size) << " of " << c.output.x << "x" << c.output.y
                                << " scale " << c.scale << " fsr " << c.fsr;
  }
  // Lookup goes by the name as spelt in the enum; an unknown or empty name falls back to Full.
  EXPECT_EQ(render_size_from_name(Name("Eigth")), RenderSize::Eigth);
  EXPECT_EQ(render_size_from_name(Name("MotionBlurTiles")), RenderSize::MotionBlurTiles);
  EXPECT_EQ(render_size_from_name(Name("Huge")), RenderSize::Full);
  EXPECT_EQ(render_size_from_name(Name()), RenderSize::Full);
}

TEST(Swapchain, ExtentAndImageCountFollowTheSurface)
{
  VkSurfaceCapabilitiesKHR caps{};
  caps.minImageExtent = {1, 1};
  caps.maxImageExtent = {4096, 2048};

  // A defined current extent is taken as it is, whatever the window size passed in.
  caps.currentExtent = {800, 600};
  EXPECT_EQ(choose_swapchain_extent(caps, {320, 180}).width, 800u);
  // A zero width, as a minimised window reports, is passed through rather than clamped up to the
  // minimum of 1.
  caps.currentExtent = {0, 600}; // minimised
  EXPECT_EQ(choose_swapchain_extent(caps, {320, 180}).width, 0u);
  // The surface leaves the size to the swapchain: the window's size within the limits.
  caps.currentExtent = {0xFFFFFFFFu, 0xFFFFFFFFu};
  VkExtent2D extent = choose_swapchain_extent(caps, {320, 180});
  EXPECT_EQ(extent.width, 320u);
  EXPECT_EQ(extent.height, 180u);
  // The window size is clamped to the surface's maximum, here 4096 x 2048.
  extent = choose_swapchain_extent(caps, {5000, 3000});
  EXPECT_EQ(extent.width, 4096u);
  EXPECT_EQ(extent.height, 2048u);
  // A zero-width window gives zero width even though the minimum is 1, so a minimised window never
  // gets a swapchain size.
  EXPECT_EQ(choose_swapchain_extent(caps, {0, 180}).width, 0u);

  struct Count
  {
    u32 min;
    u32 max;
    u32 expected;
  };
  // The wanted count is 2: a maximum of 0 means no upper limit, so {1, 0} gives 2; a minimum of 3
  // raises the result to 3; a maximum of 1 caps it at 1; and 2..8 keeps 2.
  for (const Count& c : {Count{1, 0, 2}, Count{3, 0, 3}, Count{1, 1, 1}, Count{2, 8, 2}})
  {
    caps.minImageCount = c.min;
    caps.maxImageCount = c.max;
    EXPECT_EQ(choose_swapchain_image_count(caps, 2), c.expected) << c.min << ".." << c.max;
  }
}

TEST(Swapchain, PresentModeFollowsVsync)
{
  const VkPresentModeKHR fifo_only[] = {VK_PRESENT_MODE_FIFO_KHR};
  const VkPresentModeKHR all[] = {VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_FIFO_RELAXED_KHR,
                                  VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_FIFO_KHR};
  struct Case
  {
    u32 vsync;
    const VkPresentModeKHR* modes;
    u32 count;
    VkPresentModeKHR expected;
  };
  // The mode is looked up by value, not by position in the list: `all` is deliberately in a
  // different order from the vsync numbering. A vsync mode that is not listed, or a vsync value
  // above 3, falls back to FIFO.
  const Case cases[] = {
      {0, all, 4, VK_PRESENT_MODE_FIFO_KHR},         {1, all, 4, VK_PRESENT_MODE_MAILBOX_KHR},
      {2, all, 4, VK_PRESENT_MODE_FIFO_RELAXED_KHR}, {3, all, 4, VK_PRESENT_MODE_IMMEDIATE_KHR},
      {1, fifo_only, 1, VK_PRESENT_MODE_FIFO_KHR},   {3, fifo_only, 1, VK_PRESENT_MODE_FIFO_KHR},
      {7, all, 4, VK_PRESENT_MODE_FIFO_KHR},
  };
  for (const Case& c : cases)
    EXPECT_EQ(choose_present_mode(c.vsync, c.modes, c.count), c.expected) << "vsync " << c.vsync;
}

TEST(Swapchain, SurfaceFormatAndHdrMode)
{
  const VkSurfaceFormatKHR srgb{VK_FORMAT_B8G8R8A8_SRGB, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
  const VkSurfaceFormatKHR unorm{VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
  const VkSurfaceFormatKHR hdr{VK_FORMAT_R16G16B16A16_SFLOAT, VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT};
  const VkSurfaceFormatKHR sdr_only[] = {unorm, srgb};
  const VkSurfaceFormatKHR with_hdr[] = {srgb, hdr};
  const VkSurfaceFormatKHR no_default[] = {unorm};

  // HDR is asked for but no HDR format is offered, so the sRGB format is used and HDR is reported
  // as unavailable.
  SurfaceFormatChoice choice = choose_surface_format(sdr_only, 2, true);
  EXPECT_EQ(choice.format.format, VK_FORMAT_B8G8R8A8_SRGB);
  EXPECT_EQ(choice.hdr_mode, HdrMode::Unavailable);
  EXPECT_TRUE(choice.default_listed);
  // An HDR format is offered but not asked for, so sRGB is kept and HDR is reported as available.
  choice = choose_surface_format(with_hdr, 2, false);
  EXPECT_EQ(choice.format.format, VK_FORMAT_B8G8R8A8_SRGB);
  EXPECT_EQ(choice.hdr_mode, HdrMode::Available);
  choice = choose_surface_format(with_hdr, 2, true);
  EXPECT_EQ(choice.format.format, VK_FORMAT_R16G16B16A16_SFLOAT);
  EXPECT_EQ(choice.format.colorSpace, VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT);
  EXPECT_EQ(choice.hdr_mode, HdrMode::InUse);
  // The list lacks the default sRGB format; the choice flags that it is absent.
  choice = choose_surface_format(no_default, 1, false);
  EXPECT_FALSE(choice.default_listed);
  EXPECT_EQ(choice.format.format, VK_FORMAT_B8G8R8A8_SRGB); // used regardless, after the error
}

// A device with exactly the features and formats the engine requires.
DeviceCapabilities fit_device()
{
  // Sets each requirement that `missing_required_features` checks, and nothing more, so clearing
  // any one of them must produce exactly one name.
  DeviceCapabilities device;
  VkPhysicalDeviceVulkan12Features& v12 = device.v12;
  v12.descriptorBindingPartiallyBound = v12.descriptorBindingVariableDescriptorCount = VK_TRUE;
  v12.descriptorBindingSampledImageUpdateAfterBind = v12.shaderSampledImageArrayNonUniformIndexing = VK_TRUE;
  v12.descriptorBindingStorageBufferUpdateAfterBind = v12.shaderStorageBufferArrayNonUniformIndexing =
      VK_TRUE;
  v12.descriptorBindingStorageImageUpdateAfterBind = v12.shaderStorageImageArrayNonUniformIndexing = VK_TRUE;
  v12.runtimeDescriptorArray = v12.hostQueryReset = v12.scalarBlockLayout = VK_TRUE;
  device.v11.storageBuffer16BitAccess = VK_TRUE;
  device.core.shaderStorageImageWriteWithoutFormat = device.core.wideLines = VK_TRUE;
  device.core.shaderInt16 = device.core.shaderStorageImageExtendedFormats = VK_TRUE;
  // R8_UINT needs both the sampled and the storage bit; the two cases below each drop one of them
  // and expect the same name.
  device.r8_uint = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT;
  device.r8_uint_volume = true;
  device.b10g11r11_ufloat = VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT;
  device.r16g16b16a16_sfloat = VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT;
  return device;
}

std::vector<std::string> missing_names(const DeviceCapabilities& device)
{
  const Core::Array<const char*> missing = missing_required_features(device);
  return std::vector<std::string>(missing.begin(), missing.end());
}

TEST(RequiredFeatures, AFitDeviceMissesNothingAndEachGapIsNamed)
{
  // A fully fitted device must produce no names.
  EXPECT_TRUE(missing_names(fit_device()).empty());
  struct Case
  {
    const char* missing;
    void (*remove)(DeviceCapabilities&);
  };
  const Case cases[] = {
      {"g_VkPhysicalDeviceVulkan12Features.scalarBlockLayout",
       [](DeviceCapabilities& d) { d.v12.scalarBlockLayout = VK_FALSE; }},
      {"g_VkPhysicalDeviceVulkan11Features.storageBuffer16BitAccess",
       [](DeviceCapabilities& d) { d.v11.storageBuffer16BitAccess = VK_FALSE; }},
      {"g_VkPhysicalDeviceFeatures.shaderInt16",
       [](DeviceCapabilities& d) { d.core.shaderInt16 = VK_FALSE; }},
      {"g_VkPhysicalDeviceFeatures.shaderStorageImageExtendedFormats",
       [](DeviceCapabilities& d) { d.core.shaderStorageImageExtendedFormats = VK_FALSE; }},
      {"g_VkFormatProperties(R8_UINT).optimalTilingFeatures.sampledAndStorageImage",
       [](DeviceCapabilities& d) { d.r8_uint = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT; }},
      {"g_VkFormatProperties(R8_UINT).optimalTilingFeatures.sampledAndStorageImage",
       [](DeviceCapabilities& d) { d.r8_uint = VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT; }},
      {"g_VkImageFormatProperties(R8_UINT, 3D).sampledAndStorageImage",
       [](DeviceCapabilities& d) { d.r8_uint_volume = false; }},
      {"g_VkFormatProperties(B10G11R11_UFLOAT).optimalTilingFeatures.storageImage",
       [](DeviceCapabilities& d) { d.b10g11r11_ufloat = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT; }},
      {"g_VkFormatProperties(R16G16B16A16_SFLOAT).optimalTilingFeatures.storageImage",
       [](DeviceCapabilities& d) { d.r16g16b16a16_sfloat = 0; }},
      {"g_VkPhysicalDeviceVulkan12Features.descriptorBindingPartiallyBound",
       [](DeviceCapabilities& d) { d.v12.descriptorBindingPartiallyBound = VK_FALSE; }},
      {"g_VkPhysicalDeviceFeatures.wideLines", [](DeviceCapabilities& d) { d.core.wideLines = VK_FALSE; }},
  };
  for (const Case& c : cases)
  {
    DeviceCapabilities device = fit_device();
    c.remove(device);
    EXPECT_EQ(missing_names(device), std::vector<std::string>{c.missing}) << c.missing;
  }
  // Several gaps are all named, in the order the start-up check reports them.
  DeviceCapabilities poor = fit_device();
  poor.core.shaderInt16 = VK_FALSE;
  poor.v12.scalarBlockLayout = VK_FALSE;
  EXPECT_EQ(missing_names(poor),
            (std::vector<std::string>{"g_VkPhysicalDeviceVulkan12Features.scalarBlockLayout",
                                      "g_VkPhysicalDeviceFeatures.shaderInt16"}));
  // An empty capability set misses all 20 requirements that fit_device sets: 11 Vulkan 1.2 flags,
  // 1 Vulkan 1.1 flag, 4 core features and 4 format checks.
  EXPECT_EQ(missing_names(DeviceCapabilities{}).size(), 20u);
}

TEST(RenderSystem, TheDeviceHasEveryRequiredFeatureAndFormat)
{
  LB_REQUIRE_RENDER_SYSTEM();
  const DeviceCapabilities device = query_device_capabilities(RenderSystem::get_physical_device());
  EXPECT_TRUE(missing_names(device).empty());
  // Startup logged no missing-feature error on this device.
  EXPECT_FALSE(logged(render_environment().startup_lines, "Required Vulkan feature"));
  EXPECT_TRUE(device.v12.scalarBlockLayout);
  EXPECT_TRUE(device.v11.storageBuffer16BitAccess);
  EXPECT_TRUE(device.core.shaderInt16);
  EXPECT_TRUE(device.core.shaderStorageImageExtendedFormats);
  EXPECT_TRUE(device.r8_uint_volume);
}

TEST(VulkanResultCheck, NamesResultsAndReportsTheCallSite)
{
  const std::pair<VkResult, const char*> names[] = {
      {VK_SUCCESS, "VK_SUCCESS"},
      {VK_SUBOPTIMAL_KHR, "VK_SUBOPTIMAL_KHR"},
      {VK_ERROR_OUT_OF_HOST_MEMORY, "VK_ERROR_OUT_OF_HOST_MEMORY"},
      {VK_ERROR_FRAGMENTED_POOL, "VK_ERROR_FRAGMENTED_POOL"},
      {VK_ERROR_OUT_OF_DATE_KHR, "VK_ERROR_OUT_OF_DATE_KHR"},
      {VK_ERROR_OUT_OF_POOL_MEMORY, "VK_ERROR_OUT_OF_POOL_MEMORY_KHR"},
      {static_cast<VkResult>(-424242), "VK_ERROR_<Unknown>"},
      {static_cast<VkResult>(424242), "VK_<Unknown>"},
  };
  for (const auto& [result, name] : names)
    EXPECT_STREQ(Helper::result_name(result), name);

  EXPECT_TRUE(LB_VK_CHECK(VK_SUCCESS));
  LogMark mark;
  ScopedExpectedErrors errors;
  // The check reports the line where it is used, so this line must stay directly above the failing
  // check, or the expected message will not match.
  const int line = __LINE__ + 1;
  EXPECT_FALSE(LB_VK_CHECK(VK_ERROR_OUT_OF_DEVICE_MEMORY));
  EXPECT_EQ(errors.count(), 1);
  // The failure logs exactly one error, and ScopedExpectedErrors counts it so that it does not
  // fail the test.
  const std::vector<std::string> messages = mark.messages(Core::Log::Kind::Error);
  ASSERT_EQ(messages.size(), 1u);
  const std::string expected = "Vulkan command failed. Result: 'VK_ERROR_OUT_OF_DEVICE_MEMORY' Line : '" +
                               std::to_string(line) + "' File: '" + __FILE__ + "'";
  EXPECT_NE(messages[0].find(expected), std::string::npos) << messages[0];
}

TEST(RenderSystem, StartsUpWithAPresentingQueueAndSwapchain)
{
  LB_REQUIRE_RENDER_SYSTEM();
  const std::vector<LoggedLine>& lines = render_environment().startup_lines;
  // Each line is checked only for being present, not for its position in the log.
  for (const char* line :
       {"Initializing render system...", "Initializing Vulkan...", "Scanning instance layers...",
        "VK_LAYER_KHRONOS_validation [ENABLED]", "Creating device...", "Found ", "Using queue #",
        "Extension: 'VK_KHR_swapchain' [SUCCESS]", "Creating pipeline cache...", "Creating commands pools...",
        "Initializing GPU Memory Manager...", "Initializing Buffer Manager...",
        "Initializing Image Manager...", "Creating swapchain...",
        "Created new Swapchain (320 px x 180 px)...", "Retrieving ", "Creating commands buffers..."})
    EXPECT_TRUE(logged(lines, line)) << "missing start-up line: " << line;
  // Either way of choosing the device is acceptable, since the device available to the test
  // varies.
  EXPECT_TRUE(logged(lines, "Dedicated physical device found:") ||
              logged(lines, "Falling back to the first available device..."));

  namespace RS = RenderSystem;
  EXPECT_NE(RS::get_device(), VK_NULL_HANDLE);
  VkBool32 presents = VK_FALSE;
  VkSurfaceCapabilitiesKHR caps{};
  // The queue the frames are presented on can present to the window's surface.
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  // A separate surface is created only for this query and destroyed straight after it.
  ASSERT_TRUE(SDL_Vulkan_CreateSurface(render_environment().window, RS::get_instance(), &surface));
  vkGetPhysicalDeviceSurfaceSupportKHR(RS::get_physical_device(), RS::get_queue_family(), surface, &presents);
  vkGetPhysicalDeviceSurfaceCapabilitiesKHR(RS::get_physical_device(), surface, &caps);
  vkDestroySurfaceKHR(RS::get_instance(), surface, nullptr);
  EXPECT_TRUE(presents);
  // The swapchain holds at least two images and at least the surface's minimum.
  EXPECT_GE(RS::get_swapchain_image_count(), std::max(2u, caps.minImageCount));
  // A maximum of 0 means the surface sets no upper limit, so the upper bound is only checked when
  // one is given.
  if (caps.maxImageCount)
  {
    EXPECT_LE(RS::get_swapchain_image_count(), caps.maxImageCount);
  }
  EXPECT_EQ(RS::get_surface_format().format, VK_FORMAT_B8G8R8A8_SRGB);
  EXPECT_NE(RS::get_hdr_mode(), HdrMode::InUse);
  EXPECT_TRUE(RS::get_depth_format() == VK_FORMAT_D32_SFLOAT ||
              RS::get_depth_format() == VK_FORMAT_D32_SFLOAT_S8_UINT);
  // The test window is 320 x 180, so Half is 160 x 90.
  EXPECT_EQ(RS::get_render_size(RenderSize::Backbuffer), glm::uvec2(320, 180));
  EXPECT_EQ(RS::get_render_size(RenderSize::Half), glm::uvec2(160, 90));

  // The swapchain images are named resources of the image manager, owned by the swapchain.
  for (u32 i = 0; i < RS::get_swapchain_image_count(); ++i)
  {
    // Swapchain image i is registered as "Backbuffer" followed by i, holding the swapchain's own
    // VkImage and flagged not_owned.
    const Core::Ref image = ResourcesImage::find(Name(("Backbuffer" + std::to_string(i)).c_str()));
    ASSERT_TRUE(image.valid()) << i;
    EXPECT_EQ(ResourcesImage::get_image(image), RS::get_swapchain_image(i));
    EXPECT_TRUE(ResourcesImage::get_usage(image) & ImageUsage::not_owned);
  }
}

// Copies the acquired swapchain image into `target` inside the frame, leaving the image as it was.
void record_backbuffer_readback(VkBuffer target)
{
  namespace RS = RenderSystem;
  const VkCommandBuffer command_buffer = RS::get_command_buffer();
  const VkImage image = RS::get_swapchain_image(RS::get_acquired_image_index());
  // The barrier waits both for colour-attachment writes and for transfer writes, so the copy reads
  // whatever the frame wrote by either path.
  Helper::image_barrier(command_buffer, image, VK_IMAGE_ASPECT_COLOR_BIT,
                        VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                        VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT,
                        VK_ACCESS_TRANSFER_READ_BIT,
                        VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                        VK_PIPELINE_STAGE_TRANSFER_BIT);
  VkBufferImageCopy region{};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  // The copy size is fixed to the 320 x 180 test window; it only fits while the output extent is
  // that size, which the caller asserts.
  region.imageExtent = {320, 180, 1};
  vkCmdCopyImageToBuffer(command_buffer, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, target, 1, &region);
  Helper::image_barrier(command_buffer, image, VK_IMAGE_ASPECT_COLOR_BIT,
                        VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                        VK_ACCESS_TRANSFER_READ_BIT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                        VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
}

TEST(RenderSystem, TenFramesClearAndPresentTheClearColour)
{
  LB_REQUIRE_RENDER_SYSTEM();
  namespace RS = RenderSystem;
  ASSERT_EQ(RS::get_output_extent(), glm::uvec2(320, 180));
  // Four bytes per pixel for the whole 320 x 180 image.
  ReadbackBuffer readback(320 * 180 * 4);
  // Channels of 0 and 1 are exact in sRGB; the image is BGRA.
  const glm::vec4 colours[] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 0, 1}, {0, 1, 1, 1},
                               {1, 0, 1, 1}, {1, 1, 1, 1}, {0, 0, 0, 1}, {1, 0, 0, 0}, {0, 0, 0, 0}};
  for (const glm::vec4& colour : colours)
  {
    ASSERT_TRUE(RS::begin_frame());
    EXPECT_TRUE(RS::is_frame_active());
    RS::record_backbuffer_clear(colour);
    record_backbuffer_readback(readback.handle());
    RS::end_frame();
    RS::wait_idle();
    const std::vector<u8> pixels = readback.bytes();
    ASSERT_EQ(pixels.size(), 320u * 180u * 4u);
    // Expected bytes in B, G, R, A order; channel values of 0 and 1 scale to exactly 0 and 255.
    const u8 expected[4] = {static_cast<u8>(colour.b * 255), static_cast<u8>(colour.g * 255),
                            static_cast<u8>(colour.r * 255), static_cast<u8>(colour.a * 255)};
    u32 wrong = 0;
    for (size_t p = 0; p < pixels.size(); p += 4)
      wrong += std::memcmp(&pixels[p], expected, 4) != 0;
    EXPECT_EQ(wrong, 0u) << "colour " << colour.r << " " << colour.g << " " << colour.b << " " << colour.a;
  }
  // The frame of the splash state: clear colour and present, nothing else to do for the caller.
  RS::set_clear_color({0, 0, 0, 1});
  const u32 frame = RS::get_frame_index();
  // `render_frame` runs a whole frame itself: the frame index advances and no frame is left active
  // afterwards.
  RS::render_frame();
  EXPECT_NE(RS::get_frame_index(), frame);
  EXPECT_FALSE(RS::is_frame_active());
}

// The render system reads time through this clock once it is installed, so the test decides
// exactly when milliseconds pass.
u64 test_clock_ms = 0;
u64 test_clock()
{
  return test_clock_ms;
}

// Sets the window size and waits until the surface reports it.
void resize_window(int width, int height)
{
  namespace RS = RenderSystem;
  SDL_SetWindowSize(render_environment().window, width, height);
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  ASSERT_TRUE(SDL_Vulkan_CreateSurface(render_environment().window, RS::get_instance(), &surface));
  // Polls for at most 200 tries of 5 ms, about one second; if the surface never reports the size,
  // it carries on without failing.
  for (int attempt = 0; attempt < 200; ++attempt)
  {
    SDL_PumpEvents();
    VkSurfaceCapabilitiesKHR caps{};
    vkGetPhysicalDeviceSurfaceCapabilitiesKHR(RS::get_physical_device(), surface, &caps);
    if (caps.currentExtent.width == u32(width) && caps.currentExtent.height == u32(height))
      break;
    SDL_Delay(5);
  }
  vkDestroySurfaceKHR(RS::get_instance(), surface, nullptr);
}

TEST(RenderSystem, ResizeNotificationsAreDebouncedIntoOneRecreation)
{
  LB_REQUIRE_RENDER_SYSTEM();
  namespace RS = RenderSystem;
  RS::set_millisecond_clock(&test_clock);
  struct ClockReset
  {
    // Puts the real clock back even when an assertion returns from the test early.
    ~ClockReset() { RS::set_millisecond_clock(nullptr); }
  } reset;
  static u32 callbacks = 0;
  // The counter and the flag are static so that a rerun of the test within one process reuses the
  // single registered callback.
  static bool registered = false; // once per process: callbacks cannot be removed
  if (!registered)
    RS::add_swapchain_recreated_callback([] { ++callbacks; });
  registered = true;

  // A burst of notifications (a window edge being dragged) rebuilds once, 100 ms after the last.
  u32 created = RS::swapchain_creation_count();
  u32 callbacks_before = callbacks;
  // Notifications at 10000 and 10060 ms; at 10160 ms it has been exactly 100 ms since the last one
  // and nothing is rebuilt, while at 10161 ms it has been more than 100 ms and the swapchain is
  // rebuilt once.
  test_clock_ms = 10000;
  RS::notify_window_resized();
  test_clock_ms = 10060;
  run_frames(2);
  RS::notify_window_resized();
  test_clock_ms = 10160;
  run_frames(2);
  EXPECT_EQ(RS::swapchain_creation_count(), created) << "rebuilt before the size settled";
  test_clock_ms = 10161;
  run_frames(3);
  EXPECT_EQ(RS::swapchain_creation_count(), created + 1);
  EXPECT_EQ(callbacks, callbacks_before + 1);
  // Much later, with no new notification, there is no further rebuild, so the debounce fires only
  // once.
  test_clock_ms = 20000;
  run_frames(2);
  EXPECT_EQ(RS::swapchain_creation_count(), created + 1);

  // A real resize: whether the driver reports the old swapchain out of date first or the
  // debounce ends first, the swapchain is rebuilt once, at the new size.
  for (const glm::ivec2 size : {glm::ivec2(400, 240), glm::ivec2(320, 180)})
  {
    created = RS::swapchain_creation_count();
    callbacks_before = callbacks;
    resize_window(size.x, size.y);
    // 1000 ms after the previous notification, then four steps of 60 ms (240 ms in all), well past
    // the 100 ms debounce, so every path has had time to rebuild.
    test_clock_ms += 1000;
    RS::notify_window_resized();
    for (int step = 0; step < 4; ++step)
    {
      test_clock_ms += 60;
      run_frames(2);
    }
    EXPECT_EQ(RS::swapchain_creation_count(), created + 1) << size.x << "x" << size.y;
    EXPECT_EQ(callbacks, callbacks_before + 1);
    // The second size restores 320 x 180, the size that later tests and
    // `record_backbuffer_readback` assume.
    EXPECT_EQ(RS::get_output_extent(), glm::uvec2(size)) << size.x << "x" << size.y;
  }

  // A forced validation (a display setting changed) rebuilds at once.
  created = RS::swapchain_creation_count();
  // A forced validation returns true and rebuilds without waiting for the debounce.
  EXPECT_TRUE(RS::validate_swapchain(true));
  EXPECT_EQ(RS::swapchain_creation_count(), created + 1);
  run_frames(1);
}

void minimised_surface(VkSurfaceCapabilitiesKHR& capabilities)
{
  // Reports the surface as 0 x 0, as a minimised window would, whatever the real surface says.
  capabilities.currentExtent = {0, 0};
}

TEST(RenderSystem, AZeroSizeWindowSkipsFramesAndResumesWhenRestored)
{
  LB_REQUIRE_RENDER_SYSTEM();
  namespace RS = RenderSystem;
  // Runs one normal frame first, so the test starts from a completed frame.
  run_frames(1);
  RS::set_surface_capabilities_filter(&minimised_surface);
  struct FilterReset
  {
    // Removes the filter even if an assertion leaves the test early.
    ~FilterReset() { RS::set_surface_capabilities_filter(nullptr); }
  } reset;
  const u32 created = RS::swapchain_creation_count();
  // The settings command forces a rebuild while the window is minimised.
  EXPECT_FALSE(RS::validate_swapchain(true));

  BufferDescription description;
  description.name = Name("released while minimised");
  description.size = 256;
  const Core::Ref buffer = ResourcesBuffer::create_buffer(description);
  ResourcesBuffer::create_resources(&buffer, 1);
  ResourcesBuffer::destroy_buffer(buffer);
  // Destroying the buffer only queues it for deferred release.
  ASSERT_EQ(RS::deferred_destroy_count(), 1u);
  for (int frame = 0; frame < 5; ++frame)
  {
    // Each begin fails while the surface is zero-sized, and no frame becomes active.
    EXPECT_FALSE(RS::begin_frame());
    EXPECT_FALSE(RS::is_frame_active());
    RS::end_frame(); // a caller that ends anyway changes nothing
  }
  // Skipped frames leave the device idle, so everything handed back is released at once.
  EXPECT_EQ(RS::deferred_destroy_count(), 0u);
  // No swapchain is built while minimised, not even by the forced validation.
  EXPECT_EQ(RS::swapchain_creation_count(), created);

  // Restores the real surface; the reset's destructor clears the filter again at the end of the
  // test.
  RS::set_surface_capabilities_filter(nullptr);
  EXPECT_TRUE(RS::begin_frame());
  RS::end_frame();
  // The first frame after the restore rebuilds the swapchain once, at the window's 320 x 180.
  EXPECT_EQ(RS::swapchain_creation_count(), created + 1);
  EXPECT_EQ(RS::get_output_extent(), glm::uvec2(320, 180));
}

TEST(RenderSystem, DeferredDestructionWaitsForTheFramesThatMayUseTheObject)
{
  LB_REQUIRE_RENDER_SYSTEM();
  namespace RS = RenderSystem;
  run_frames(3); // whatever earlier tests handed back is gone now
  ASSERT_EQ(RS::deferred_destroy_count(), 0u);

  BufferDescription description;
  description.name = Name("deferred destruction");
  description.type = BufferType::Storage;
  description.size = 1024;
  const Core::Ref buffer = ResourcesBuffer::create_buffer(description);
  ResourcesBuffer::create_resources(&buffer, 1);
  ASSERT_NE(ResourcesBuffer::get_buffer(buffer), VK_NULL_HANDLE);
  // Baseline for the memory manager's own count of deferred frees, which has to return to this
  // value.
  const u32 deferred_frees = GpuMemoryManager::get_statistics().deferred_free_count;

  // The GPU writes the buffer in this frame; it is released while the frame is still recording.
  ASSERT_TRUE(RS::begin_frame());
  // Records a GPU write to the buffer in this frame, so the buffer is in use when it is destroyed.
  vkCmdFillBuffer(RS::get_command_buffer(), ResourcesBuffer::get_buffer(buffer), 0, VK_WHOLE_SIZE,
                  0x12345678u);
  ResourcesBuffer::destroy_buffer(buffer);
  EXPECT_EQ(RS::deferred_destroy_count(), 1u);
  // The buffer's memory is queued as well, as one extra deferred free.
  EXPECT_EQ(GpuMemoryManager::get_statistics().deferred_free_count, deferred_frees + 1);
  RS::end_frame();

  // Destroying it while the GPU could still use it would be a validation error.
  for (int frame_start = 1; frame_start <= 2; ++frame_start)
  {
    ASSERT_TRUE(RS::begin_frame());
    // At the first and second frame starts after the destroying frame, the buffer is still queued.
    EXPECT_EQ(RS::deferred_destroy_count(), 1u) << "destroyed at frame start " << frame_start;
    RS::end_frame();
  }
  ASSERT_TRUE(RS::begin_frame());
  // Released at the third frame start after the one in which it was destroyed, together with its
  // memory.
  EXPECT_EQ(RS::deferred_destroy_count(), 0u);
  EXPECT_EQ(GpuMemoryManager::get_statistics().deferred_free_count, deferred_frees);
  RS::end_frame();
}

TEST(RenderSystem, SecondaryCommandBuffersAreLimitedPerFrame)
{
  LB_REQUIRE_RENDER_SYSTEM();
  namespace RS = RenderSystem;
  // Starts at 99 so that a callback that never ran would fail the check below.
  static u32 started_frame = 99;
  static bool registered = false; // once per process: callbacks cannot be removed
  if (!registered)
  {
    // Registered only once, since callbacks cannot be removed; the callback checks that it
    // receives the frame's own command buffer and records the index of the frame that started.
    RS::add_frame_start_callback(
        [](VkCommandBuffer command_buffer, u32 frame)
        {
          EXPECT_EQ(command_buffer, RS::get_command_buffer());
          started_frame = frame;
        });
  }
  registered = true;
  ASSERT_TRUE(RS::begin_frame());
  EXPECT_EQ(started_frame, RS::get_frame_index());
  std::vector<VkCommandBuffer> buffers;
  for (u32 i = 0; i < RS::secondary_buffers_per_frame; ++i)
    buffers.push_back(RS::next_secondary_command_buffer());
  // Each of the per-frame secondary buffers is valid, and sorting followed by unique shows that no
  // two of them are the same.
  EXPECT_EQ(std::count(buffers.begin(), buffers.end(), VK_NULL_HANDLE), 0);
  std::sort(buffers.begin(), buffers.end());
  EXPECT_EQ(std::unique(buffers.begin(), buffers.end()), buffers.end());
  {
    ScopedExpectedErrors errors;
    // One more than the per-frame limit returns a null handle and logs exactly one error.
    EXPECT_EQ(RS::next_secondary_command_buffer(), VK_NULL_HANDLE);
    EXPECT_EQ(errors.count(), 1);
  }
  RS::end_frame();
  // The next frame of the same index starts its range again.
  ASSERT_TRUE(RS::begin_frame());
  // After the frame ends, a new frame can hand out secondary buffers again.
  EXPECT_NE(RS::next_secondary_command_buffer(), VK_NULL_HANDLE);
  RS::end_frame();
}
} // namespace
} // namespace Lumbra::Test
