// The image overlay on the real device: the "RenderPassImageOverlay" step turns "Output"
// black and lays the requested image over it, centred at its own pixel size (shrunk to fit a
// smaller output) and faded by the opacity; frames without a request keep the output as it was.
// The sample's splash logo reads and shows the same way. Validation errors fail.
#include "renderer/src/image_overlay.h"

#include "core/file_system.h"
#include "renderer/src/dds_reader.h"
#include "renderer/src/renderer.h"
#include "renderer/src/resources_image.h"
#include "renderer/src/screenshot.h"
#include "tests/renderer/src/render_test_environment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace Lumbra::Test
{
namespace
{
using namespace Renderer;
using Core::Name;
using Core::Ref;

const glm::vec4 black(0.0f, 0.0f, 0.0f, 1.0f);
// What the output holds before the overlay step: any colour that is not black.
const glm::vec4 scene(0.2f, 0.9f, 0.3f, 1.0f);
// The test image: its left half opaque, its right half half transparent (8-bit exact values).
const glm::vec4 left_colour(0.8f, 0.4f, 0.2f, 1.0f);
const glm::vec4 right_colour(0.2f, 0.4f, 1.0f, 0.6f);

class ImageOverlayTest : public ::testing::Test
{
protected:
  static inline SampleProgramFolder* folder = nullptr;

  static void SetUpTestSuite()
  {
    if (!ensure_render_system())
      return;
    folder = new SampleProgramFolder({"managers/gpu_programs/fullscreen_triangle.vert.gpu_program.json",
                                      "managers/gpu_programs/image_overlay.frag.gpu_program.json",
                                      "media/images/splash.dds"});
  }

  static void TearDownTestSuite()
  {
    delete folder;
    folder = nullptr;
  }

  void SetUp() override
  {
    LB_REQUIRE_RENDER_SYSTEM();
    init_renderer_managers();
    ImageOverlay::init();
    ASSERT_TRUE(ImageOverlay::is_initialized());
  }

  void TearDown() override
  {
    if (!folder)
      return;
    RenderSystem::wait_idle();
    for (Ref image : images)
      ResourcesImage::destroy_image(image);
    ImageOverlay::shutdown();
    shutdown_renderer();
    run_frames(2);
  }

  // A texture of `size` texels named `name`: left half `left_colour`, right half `right_colour`.
  void make_image(const char* name, glm::uvec2 size)
  {
    std::vector<u8> texels(size.x * size.y * 4);
    for (u32 y = 0; y < size.y; ++y)
      for (u32 x = 0; x < size.x; ++x)
      {
        const glm::vec4 colour = x < size.x / 2 ? left_colour : right_colour;
        for (u32 c = 0; c < 4; ++c)
          texels[(y * size.x + x) * 4 + c] = u8(std::lround(colour[c] * 255.0f));
      }
    DdsWriteDescription description;
    description.width = size.x;
    description.height = size.y;
    Core::Array<u8> file;
    ASSERT_TRUE(write_dds(description, texels.data(), texels.size(), file));
    ImageDescription image;
    image.name = Name(name);
    image.source = ImageSource::Memory;
    image.file_data = file.data();
    image.file_size = u32(file.size());
    images.push_back(ResourcesImage::create_image(image));
    ResourcesImage::create_resources(&images.back(), 1);
  }

  // The output of `size` cleared to the scene colour, then the overlay step.
  static void load_config(glm::uvec2 size)
  {
    const std::string extent = "[" + std::to_string(size.x) + ", " + std::to_string(size.y) + "]";
    const std::string config = R"({
      "name": "Overlay",
      "images": [{"name": "Output", "imageFormat": "R16G16B16A16Float", "renderSize": )" +
                               extent + R"(, "initialLayout": "ColorAttachment"}],
      "renderSteps": [
        {"type": "RenderPassGenericClear", "name": "Scene", "outputs": [["Output", [0.2, 0.9, 0.3, 1.0]]]},
        {"type": "RenderPassImageOverlay", "name": "Overlay"}
      ]})";
    ASSERT_TRUE(load_renderer_config_from(config.data(), config.size()));
  }

  // "Output" after the last frame.
  struct Frame
  {
    Core::Array<float> rgba;
    glm::uvec2 size{0, 0};
    glm::vec4 at(u32 x, u32 y) const
    {
      const float* p = &rgba[(y * size.x + x) * 4];
      return glm::vec4(p[0], p[1], p[2], p[3]);
    }
  };
  static Frame read_output()
  {
    Frame frame;
    EXPECT_TRUE(Screenshot::read_image(Name("Output"), frame.rgba, frame.size));
    return frame;
  }

  std::vector<Ref> images;
};

// Half floats hold 8-bit values to about 1e-3.
testing::AssertionResult near(const glm::vec4& actual, const glm::vec4& expected)
{
  if (glm::all(glm::lessThan(glm::abs(actual - expected), glm::vec4(3e-3f))))
    return testing::AssertionSuccess();
  return testing::AssertionFailure() << "(" << actual.r << ", " << actual.g << ", " << actual.b << ", "
                                     << actual.a << ") instead of (" << expected.r << ", " << expected.g
                                     << ", " << expected.b << ", " << expected.a << ")";
}

// The image's colour over black at an opacity.
glm::vec4 over_black(const glm::vec4& colour, float opacity)
{
  return glm::vec4(glm::vec3(colour) * colour.a * opacity, 1.0f);
}

TEST_F(ImageOverlayTest, TheImageIsCentredOverBlackAndFadedByTheOpacity)
{
  // A 40 x 20 image in a 160 x 90 output covers x 60..99 and y 35..54.
  make_image("overlay test", {40, 20});
  load_config({160, 90});
  for (const float opacity : {1.0f, 0.5f, 0.0f})
  {
    ImageOverlay::draw_image_overlay(Name("overlay test"), opacity);
    ::Lumbra::Test::render_frame(0.016f);
    const Frame frame = read_output();
    ASSERT_EQ(frame.size, glm::uvec2(160, 90));
    const glm::vec4 left = over_black(left_colour, opacity);
    const glm::vec4 right = over_black(right_colour, opacity);
    EXPECT_TRUE(near(frame.at(70, 45), left)) << opacity;
    EXPECT_TRUE(near(frame.at(90, 45), right)) << opacity;
    // The image's own pixel size: its first and last rows and columns, and nothing beyond.
    EXPECT_TRUE(near(frame.at(60, 35), left)) << opacity;
    EXPECT_TRUE(near(frame.at(99, 54), right)) << opacity;
    for (const glm::uvec2 outside :
         {glm::uvec2(59, 45), glm::uvec2(100, 45), glm::uvec2(70, 34), glm::uvec2(90, 55), glm::uvec2(0, 0),
          glm::uvec2(159, 0), glm::uvec2(0, 89), glm::uvec2(159, 89)})
      EXPECT_TRUE(near(frame.at(outside.x, outside.y), black))
          << opacity << " at " << outside.x << ", " << outside.y;
  }
  // The request lasted one frame: the next frame shows the scene again.
  ::Lumbra::Test::render_frame(0.016f);
  const Frame after = read_output();
  EXPECT_TRUE(near(after.at(70, 45), scene));
  EXPECT_TRUE(near(after.at(0, 0), scene));
}

TEST_F(ImageOverlayTest, AnImageLargerThanTheOutputShrinksToFit)
{
  // 320 x 40 into 160 x 90: half size, 160 x 20 at y 35..54, edge to edge.
  make_image("overlay test", {320, 40});
  load_config({160, 90});
  ImageOverlay::draw_image_overlay(Name("overlay test"), 1.0f);
  ::Lumbra::Test::render_frame(0.016f);
  const Frame frame = read_output();
  EXPECT_TRUE(near(frame.at(0, 45), over_black(left_colour, 1.0f)));
  EXPECT_TRUE(near(frame.at(159, 45), over_black(right_colour, 1.0f)));
  for (const glm::uvec2 outside :
       {glm::uvec2(80, 33), glm::uvec2(80, 56), glm::uvec2(0, 0), glm::uvec2(159, 89)})
    EXPECT_TRUE(near(frame.at(outside.x, outside.y), black)) << outside.x << ", " << outside.y;
}

TEST_F(ImageOverlayTest, AnUnknownImageLeavesABlackScreenAndOneWarning)
{
  load_config({64, 36});
  LogMark mark;
  for (u32 i = 0; i < 2; ++i)
  {
    ImageOverlay::draw_image_overlay(Name("no such image"), 1.0f);
    ::Lumbra::Test::render_frame(0.016f);
  }
  const Frame frame = read_output();
  for (const glm::uvec2 pixel : {glm::uvec2(32, 18), glm::uvec2(0, 0), glm::uvec2(63, 35)})
    EXPECT_TRUE(near(frame.at(pixel.x, pixel.y), black)) << pixel.x << ", " << pixel.y;
  EXPECT_EQ(mark.warnings().size(), 1u) << mark.joined_warnings();
  EXPECT_TRUE(mark.warned("Overlay image 'no such image' not found!")) << mark.joined_warnings();
}

// The sample's logo: read by the DDS reader as it ships, loaded from "media/images/" and shown
// texel for texel at its own size.
TEST_F(ImageOverlayTest, TheSampleSplashLogoIsShownAtItsOwnSize)
{
  Core::Array<u8> bytes;
  ASSERT_TRUE(Core::read_file("media/images/splash.dds", bytes, Core::SourceFlags::resources));
  TextureDescription texture;
  const char* reason = "";
  ASSERT_TRUE(read_dds(bytes.data(), bytes.size(), texture, &reason)) << reason;
  ASSERT_EQ(texture.target, TextureTarget::Texture2D);
  ASSERT_EQ(texture.format, VK_FORMAT_R8G8B8A8_SRGB);
  const glm::uvec2 logo(texture.width, texture.height);

  ResourcesImage::register_texture_files();
  const Ref splash = ResourcesImage::find(Name("splash"));
  images.push_back(splash);
  ResourcesImage::create_resources(&splash, 1);
  ASSERT_FALSE(ResourcesImage::get_flags(splash) & ResourcesImage::Flags::uses_fallback);

  // An output larger by 64 pixels on every side: the logo's middle row, texel for texel, lands
  // 64 pixels in.
  const glm::uvec2 output = logo + 128u;
  load_config(output);
  ImageOverlay::draw_image_overlay(Name("splash"), 1.0f);
  ::Lumbra::Test::render_frame(0.016f);
  const Frame frame = read_output();
  Frame image;
  ASSERT_TRUE(Screenshot::read_image(Name("splash"), image.rgba, image.size));
  ASSERT_EQ(image.size, logo);
  const u32 row = logo.y / 2;
  u32 opaque = 0, mismatches = 0;
  for (u32 x = 0; x < logo.x; ++x)
  {
    const glm::vec4 colour = image.at(x, row);
    opaque += colour.a == 1.0f;
    mismatches += !near(frame.at(64 + x, 64 + row), over_black(colour, 1.0f));
  }
  EXPECT_GT(opaque, logo.x / 4); // the row crosses the letters
  EXPECT_EQ(mismatches, 0u);
  for (const glm::uvec2 outside : {glm::uvec2(63, 63), glm::uvec2(output.x - 1, output.y - 1)})
    EXPECT_TRUE(near(frame.at(outside.x, outside.y), black)) << outside.x << ", " << outside.y;
}
} // namespace
} // namespace Lumbra::Test
