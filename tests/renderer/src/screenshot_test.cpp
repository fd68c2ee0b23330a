// Screenshots on the real device: a known frame in "OutputResolved" written as PNG, JPEG and EXR
// and decoded back, file names of one millisecond, frames going on afterwards, and refused image
// formats. Validation errors fail.
#include "renderer/src/screenshot.h"

#include "core/command_line.h"
#include "core/settings.h"
#include "renderer/src/helper.h"
#include "renderer/src/renderer.h"
#include "renderer/src/resources_image.h"
#include "tests/renderer/src/render_test_environment.h"

#include <glm/gtc/packing.hpp>
#include <gtest/gtest.h>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>
#include <tinyexr.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace Lumbra::Test
{
namespace
{
using namespace Renderer;
using Core::Name;

// These match the "renderSize" [48, 24] in the config, which gives 6 x 3 blocks of 8 pixels.
constexpr u32 width = 48;
constexpr u32 height = 24;

// Linear colours in 8 x 8 blocks (JPEG keeps flat blocks nearly exact), with one bright HDR
// block that the 8-bit files clamp and EXR keeps.
glm::vec4 frame_pixel(u32 x, u32 y, u32 variant)
{
  // Example: x = 20, y = 10, variant 0 gives block 2 + 6 = 8, which is not 3 modulo 7. A variant
  // shifts every block, so variant 1 gives a different image.
  const u32 block = (x / 8) + (y / 8) * 6 + variant;
  if (block % 7 == 3)
    return {4.0f, 2.5f, 0.125f, 1.0f};
  // Block 2 gives (1.0, 0.5, 0.667); every channel stays in [0, 1].
  return {float(block % 3) * 0.5f, float(block % 5) * 0.25f, float(block % 4) / 3.0f, 1.0f};
}

u8 srgb_byte(float linear)
{
  // Adding 0.5 before the truncating cast rounds to nearest: 0.735357 * 255 + 0.5 = 188.02 becomes
  // 188.
  return u8(Screenshot::linear_to_srgb(linear) * 255.0f + 0.5f);
}

class ScreenshotTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    LB_REQUIRE_RENDER_SYSTEM();
    init_renderer_managers();
    // "ShotUnsupported" is a two-channel image that only the refused-request test uses.
    const std::string config = R"({
      "name": "Screenshot",
      "images": [
        {"name": "OutputResolved", "imageFormat": "R16G16B16A16Float", "renderSize": [48, 24],
         "initialLayout": "ColorAttachment"},
        {"name": "ShotUnsupported", "imageFormat": "R16G16Float", "renderSize": [4, 4],
         "initialLayout": "ColorAttachment"}
      ],
      "renderSteps": []})";
    ASSERT_TRUE(load_renderer_config_from(config.data(), config.size()));
    run_frames(1); // new images reach their initial layout at the next frame start
  }

  void TearDown() override
  {
    // When no render system was ready, SetUp skipped the test and there is nothing to shut down.
    if (!render_environment().ready)
      return;
    Screenshot::wait_for_screenshots();
    Screenshot::set_millisecond_clock(nullptr);
    RenderSystem::wait_idle();
    shutdown_renderer();
  }

  // Writes frame_pixel(variant) into "OutputResolved", leaving it a colour attachment.
  static void fill_output(u32 variant)
  {
    // 8 bytes per pixel hold four half floats, so 48 * 24 * 8 = 9216 bytes.
    ReadbackBuffer staging(width * height * 8, "screenshot test staging");
    std::vector<u16> halves(width * height * 4);
    for (u32 y = 0; y < height; ++y)
      for (u32 x = 0; x < width; ++x)
        for (u32 c = 0; c < 4; ++c)
          halves[(y * width + x) * 4 + c] = u16(glm::packHalf1x16(frame_pixel(x, y, variant)[c]));
    std::memcpy(ResourcesBuffer::get_mapped(staging.ref()), halves.data(), halves.size() * 2);
    // The flush makes the CPU write visible to the device before the copy.
    GpuMemoryManager::flush(ResourcesBuffer::get_allocation(staging.ref()));

    const VkImage image = ResourcesImage::get_image(ResourcesImage::find(Name("OutputResolved")));
    const VkCommandBuffer command_buffer = RenderSystem::begin_immediate_submission();
    // The image leaves the colour-attachment layout for the copy and goes back to it afterwards,
    // which is where the screenshot expects it.
    Helper::image_barrier(command_buffer, image, VK_IMAGE_ASPECT_COLOR_BIT,
                          VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                          VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                          VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {width, height, 1};
    vkCmdCopyBufferToImage(command_buffer, staging.handle(), image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                           &region);
    Helper::image_barrier(command_buffer, image, VK_IMAGE_ASPECT_COLOR_BIT,
                          VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                          VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                          VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
    RenderSystem::end_immediate_submission();
  }

  // The decoded 8-bit file against the frame; returns the largest channel difference.
  static int largest_8bit_error(const std::string& path, u32 variant)
  {
    int w = 0, h = 0, channels = 0;
    // Asking for 4 channels fixes the stride at 4, whatever the file holds.
    stbi_uc* pixels = stbi_load(path.c_str(), &w, &h, &channels, 4);
    EXPECT_NE(pixels, nullptr) << path;
    // Returning 255 makes any caller's bound fail.
    if (!pixels)
      return 255;
    EXPECT_EQ(w, int(width));
    EXPECT_EQ(h, int(height));
    int largest = 0;
    // The loop is skipped when the size is wrong, so the indexing cannot run past the decoded
    // pixels.
    for (u32 y = 0; y < height && w == int(width) && h == int(height); ++y)
      for (u32 x = 0; x < width; ++x)
        for (u32 c = 0; c < 3; ++c)
        {
          const int expected = srgb_byte(frame_pixel(x, y, variant)[c]);
          largest = std::max(largest, std::abs(int(pixels[(y * width + x) * 4 + c]) - expected));
        }
    stbi_image_free(pixels);
    return largest;
  }
};

u64 fixed_clock()
{
  // A constant time makes two screenshots fall in the same millisecond.
  return 1234;
}

TEST_F(ScreenshotTest, EveryFormatDecodesToTheFramesPixels)
{
  fill_output(0);
  // Format 1 is PNG, 0 is JPEG and 2 is EXR, as the extension checks below confirm.
  const std::string png =
      Screenshot::take_screenshot(1, Name("OutputResolved"), "frame", "shots", Name(), 1.0f);
  const std::string jpg =
      Screenshot::take_screenshot(0, Name("OutputResolved"), "frame", "shots", Name(), 1.0f);
  const std::string exr =
      Screenshot::take_screenshot(2, Name("OutputResolved"), "frame", "shots", Name(), 1.0f);
  Screenshot::wait_for_screenshots();
  for (const std::string& path : {png, jpg, exr})
  {
    ASSERT_FALSE(path.empty());
    // rfind from position 0 acts as a prefix test: each file lies inside the user "shots" folder.
    EXPECT_EQ(path.rfind(Core::get_user_folder("shots"), 0), 0u) << path;
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
  }
  EXPECT_EQ(std::filesystem::path(png).extension(), ".png");
  EXPECT_EQ(std::filesystem::path(jpg).extension(), ".jpg");
  EXPECT_EQ(std::filesystem::path(exr).extension(), ".exr");

  // PNG may differ by at most one rounding step; JPEG's lossy blocks are allowed up to 12.
  EXPECT_LE(largest_8bit_error(png, 0), 1);
  EXPECT_LE(largest_8bit_error(jpg, 0), 12);

  float* rgba = nullptr;
  int w = 0, h = 0;
  const char* error = nullptr;
  // LoadEXR allocates rgba, which is released with std::free below.
  ASSERT_EQ(LoadEXR(&rgba, &w, &h, exr.c_str(), &error), TINYEXR_SUCCESS) << (error ? error : "");
  ASSERT_EQ(w, int(width));
  ASSERT_EQ(h, int(height));
  // Exactly the values the half-float image holds.
  u32 mismatches = 0;
  for (u32 y = 0; y < height; ++y)
    for (u32 x = 0; x < width; ++x)
      for (u32 c = 0; c < 3; ++c)
        mismatches +=
            rgba[(y * width + x) * 4 + c] != glm::unpackHalf1x16(glm::packHalf1x16(frame_pixel(x, y, 0)[c]));
  std::free(rgba);
  EXPECT_EQ(mismatches, 0u);
}

TEST_F(ScreenshotTest, ScreenshotsOfOneMillisecondShareANameAndTheLaterWins)
{
  Screenshot::set_millisecond_clock(&fixed_clock);
  fill_output(0);
  const std::string first =
      Screenshot::take_screenshot(1, Name("OutputResolved"), "same", "shots", Name(), 1.0f);
  fill_output(1);
  // The second frame is variant 1; the file must decode as variant 1, so the later write wins.
  const std::string second =
      Screenshot::take_screenshot(1, Name("OutputResolved"), "same", "shots", Name(), 1.0f);
  Screenshot::wait_for_screenshots();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first, second);
  EXPECT_EQ(std::filesystem::path(first).filename(), "same_1234.png");
  EXPECT_LE(largest_8bit_error(first, 1), 1);
  // No temporary file may be left behind once the write completes.
  EXPECT_FALSE(std::filesystem::exists(first + ".tmp"));
}

TEST_F(ScreenshotTest, FramesGoOnAfterAScreenshot)
{
  run_frames(2);
  fill_output(0);
  LogMark mark;
  // Asking for the "Oidn" denoiser still writes the image, with one warning.
  ASSERT_FALSE(
      Screenshot::take_screenshot(1, Name("OutputResolved"), "go_on", "shots", Name("Oidn"), 1.0f).empty());
  EXPECT_EQ(mark.warnings().size(), 1u); // the missing denoiser
  // A read-back that left a frame fence reset but still pending would block here for ever.
  run_frames(5);
  ::Lumbra::Test::render_frame(0.016f);
  ::Lumbra::Test::render_frame(0.016f);
  Screenshot::wait_for_screenshots();
  SUCCEED();
}

TEST_F(ScreenshotTest, RefusedRequestsWriteNothing)
{
  const std::string folder = Core::get_user_folder("refused");
  const struct
  {
    u32 format;
    const char* image;
  } cases[] = {{3, "OutputResolved"}, {1, "ShotUnsupported"}};
  for (const auto& entry : cases)
  {
    LogMark mark;
    EXPECT_TRUE(
        Screenshot::take_screenshot(entry.format, Name(entry.image), "x", "refused", Name(), 1.0f).empty());
    EXPECT_EQ(mark.warnings().size(), 1u) << entry.image;
  }
  Screenshot::wait_for_screenshots();
  // Neither refusal may create any file in the folder.
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST_F(ScreenshotTest, CommandLineScreenshotIsWrittenBeforeItReturns)
{
  TempFolder folder;
  fill_output(0);
  const std::string path = folder.file("last.png");
  // The file is decoded without wait_for_screenshots, so it must already be written when the call
  // returns.
  ASSERT_TRUE(Screenshot::capture_for_command_line(path));
  EXPECT_LE(largest_8bit_error(path, 0), 1);
  LogMark mark;
  // The ".bmp" extension is refused with one warning.
  EXPECT_FALSE(Screenshot::capture_for_command_line(folder.file("last.bmp")));
  EXPECT_EQ(mark.warnings().size(), 1u);
}

TEST(ScreenshotEncoding, JpegQualityAndSrgbCurve)
{
  const struct
  {
    float quality;
    int expected;
  } qualities[] = {{1.0f, 100}, {0.0f, 1}, {0.5f, 50}, {2.0f, 100}, {-1.0f, 1}, {0.999f, 99}, {NAN, 1}};
  for (const auto& entry : qualities)
    EXPECT_EQ(Screenshot::jpeg_quality(entry.quality), entry.expected) << entry.quality;

  const struct
  {
    float linear;
    float srgb;
  } curve[] = {{0.0f, 0.0f}, {0.002f, 0.02584f}, {0.0031308f, 0.04045f}, {0.5f, 0.735357f},
               {1.0f, 1.0f}, {3.0f, 1.0f},       {-0.5f, 0.0f}};
  for (const auto& entry : curve)
    EXPECT_NEAR(Screenshot::linear_to_srgb(entry.linear), entry.srgb, 1e-4f) << entry.linear;
}
} // namespace
} // namespace Lumbra::Test
