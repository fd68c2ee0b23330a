// The bloom and luminance pass: the chain's levels and dispatch sizes for ordinary, odd and tiny
// render sizes; and on the device at 160 x 90 (validation on), a fullscreen pass filling
// "SceneColor" before the step and one reading "AvgLum" after it: light of a bright block spreads
// around it, black stays black, pixels below the threshold gain nothing, and a uniform grey frame
// meters to its own luminance with an exposure of exactly 1 under the default post effect.
#include "renderer/src/render_pass_bloom.h"

#include "renderer/src/renderer.h"
#include "renderer/src/resources_buffer.h"
#include "renderer/src/resources_image.h"
#include "renderer/src/screenshot.h"
#include "renderer/src/uniforms.h"
#include "tests/renderer/src/render_test_environment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace Lumbra::Test
{
namespace
{
using Core::Name;
using namespace Renderer;

struct ChainCase
{
  glm::uvec2 render_size;
  u32 levels;
  glm::uvec2 first_level;
  glm::uvec3 first_groups;
};

// Levels: floor(log2(max(h, w / 2))) + 1; level 0 is (w / 2) x h; groups of 32 x 2.
const ChainCase chain_cases[] = {
    {{160, 90}, 7, {80, 90}, {3, 45, 1}},
    {{1920, 1080}, 11, {960, 1080}, {30, 540, 1}},
    {{3840, 2160}, 12, {1920, 2160}, {60, 1080, 1}},
    {{2560, 1080}, 11, {1280, 1080}, {40, 540, 1}},
    {{1000, 1}, 9, {500, 1}, {16, 1, 1}},
    {{3, 5}, 3, {1, 5}, {1, 3, 1}},
    {{7, 3}, 2, {3, 3}, {1, 2, 1}},
    {{2, 1}, 1, {1, 1}, {1, 1, 1}},
    {{1, 1}, 1, {1, 1}, {1, 1, 1}},
    {{1, 64}, 7, {1, 64}, {1, 32, 1}},
    {{0, 0}, 1, {1, 1}, {1, 1, 1}},
};

TEST(RenderPassBloomChain, LevelsHalveDownToOneTexelAndEveryDispatchCoversItsLevel)
{
  for (const ChainCase& c : chain_cases)
  {
    SCOPED_TRACE(std::to_string(c.render_size.x) + " x " + std::to_string(c.render_size.y));
    const u32 levels = RenderPassBloom::level_count(c.render_size);
    EXPECT_EQ(levels, c.levels);
    EXPECT_EQ(RenderPassBloom::level_size(c.render_size, 0), c.first_level);
    EXPECT_EQ(RenderPassBloom::level_group_count(c.render_size, 0), c.first_groups);
    EXPECT_EQ(RenderPassBloom::level_size(c.render_size, levels - 1), glm::uvec2(1));
    // The chain stops at its first 1 x 1 level.
    if (levels > 1)
    {
      EXPECT_NE(RenderPassBloom::level_size(c.render_size, levels - 2), glm::uvec2(1));
    }
    for (u32 level = 0; level < levels; ++level)
    {
      const glm::uvec2 size = RenderPassBloom::level_size(c.render_size, level);
      const glm::uvec3 groups = RenderPassBloom::level_group_count(c.render_size, level);
      EXPECT_GE(size.x, 1u);
      EXPECT_GE(size.y, 1u);
      EXPECT_GE(groups.x * 32, size.x) << "level " << level;
      EXPECT_GE(groups.y * 2, size.y) << "level " << level;
      EXPECT_LT((groups.x - 1) * 32, size.x) << "level " << level;
      EXPECT_LT((groups.y - 1) * 2, size.y) << "level " << level;
      EXPECT_EQ(groups.z, 1u);
      if (level > 0)
      {
        EXPECT_EQ(size, glm::max(RenderPassBloom::level_size(c.render_size, level - 1) / 2u, glm::uvec2(1)));
      }
      // Where the plain formula has no zero, the groups are exactly it.
      const u32 half_width = c.render_size.x / 2 >> level;
      const u32 height = c.render_size.y >> level;
      if (half_width > 0 && height > 0)
      {
        EXPECT_EQ(groups, glm::uvec3((half_width + 31) / 32, (height + 1) / 2, 1));
      }
    }
    const glm::uvec3 composite = RenderPassBloom::composite_group_count(c.render_size);
    EXPECT_GE(composite.x * 32, std::max(c.render_size.x, 1u));
    EXPECT_GE(composite.y * 2, std::max(c.render_size.y, 1u));
  }
}

constexpr glm::uvec2 frame_size{160, 90};

// The scene program fills "SceneColor", the step runs, and the probe program copies "AvgLum"
// into "BloomProbe" from the fragment stage.
std::string bloom_config(const char* scene_program, bool probe = true)
{
  const std::string probe_step =
      probe
          ? R"({"type": "RenderPassGenericFullscreen", "name": "Probe", "fragmentGpuProgram": "test_bloom_probe.frag",
       "inputs": [["Buffer", "AvgLum", "AvgLum", "Fragment"]],
       "outputs": [["BloomProbe", "LoadDontCare"]]},)"
          : "";
  return std::string(R"({
    "name": "Bloom",
    "images": [
      {"name": "SceneColor", "imageFormat": "R16G16B16A16Float", "renderSize": "Full", "initialLayout": "ColorAttachment"},
      {"name": "BloomProbe", "imageFormat": "R32G32B32A32SFloat", "renderSize": "Full", "initialLayout": "ColorAttachment"}
    ],
    "renderSteps": [
      {"type": "RenderPassGenericFullscreen", "name": "Scene", "fragmentGpuProgram": ")") +
         scene_program + R"(",
       "outputs": [["SceneColor", "LoadDontCare"]]},
      {"type": "ImageMemoryBarrier", "image": "SceneColor", "sourceImageLayout": "ColorAttachment",
       "targetImageLayout": "ShaderReadOnly"},
      {"type": "RenderPassBloom", "name": "Bloom"},)" +
         probe_step + R"(
      {"type": "ImageMemoryBarrier", "image": "SceneColor", "sourceImageLayout": "ShaderReadOnly",
       "targetImageLayout": "ColorAttachment"}
    ]})";
}

// Post-effect values as the blend target would give them: (intensity, threshold, ramp, luminance
// clamp) and (pre-exposure, compensation, min brightness, max brightness).
Uniforms::PostEffectBlock post_effect(glm::vec4 bloom, glm::vec4 exposure = glm::vec4(0.0f))
{
  Uniforms::PostEffectBlock block{};
  block.bloom = bloom;
  block.exposure = exposure;
  return block;
}

class RenderPassBloomTest : public ::testing::Test
{
protected:
  static inline SampleProgramFolder* shared = nullptr;

  static void SetUpTestSuite()
  {
    if (ensure_render_system())
      shared = new SampleProgramFolder(
          {"managers/gpu_programs"},
          {"test_bloom_spot.frag", "test_bloom_grey.frag", "test_bloom_black.frag", "test_bloom_probe.frag"});
  }
  static void TearDownTestSuite()
  {
    delete shared;
    shared = nullptr;
  }

  void SetUp() override
  {
    LB_REQUIRE_RENDER_SYSTEM();
    RenderSystem::set_output_extent_override(frame_size);
    init_renderer_managers();
    Uniforms::init_uniform_manager();
    RenderPassBloom::init();
  }

  void TearDown() override
  {
    if (!shared)
      return;
    RenderSystem::wait_idle();
    RenderPassBloom::shutdown();
    shutdown_renderer();
    Uniforms::shutdown_uniform_manager();
    RenderSystem::set_output_extent_override({0, 0});
    RenderSystem::wait_idle();
  }

  // Loads the configuration around `scene_program` and renders `frames` frames with the values.
  static void render(const char* scene_program, const Uniforms::PostEffectBlock& block, u32 frames = 2)
  {
    const std::string config = bloom_config(scene_program);
    ASSERT_TRUE(load_renderer_config_from(config.data(), config.size()));
    ASSERT_TRUE(RenderPassBloom::is_ready());
    Uniforms::set_post_effect_block(block);
    for (u32 i = 0; i < frames; ++i)
      ::Lumbra::Test::render_frame(0.016f);
  }

  static Core::Array<float> read(const char* image)
  {
    Core::Array<float> rgba;
    glm::uvec2 size{0, 0};
    EXPECT_TRUE(Screenshot::read_image(Name(image), rgba, size));
    EXPECT_EQ(size, frame_size);
    return rgba;
  }

  static float red(const Core::Array<float>& rgba, u32 x, u32 y)
  {
    const size_t index = (size_t(y) * frame_size.x + x) * 4;
    return index < rgba.size() ? rgba[index] : -1.0f;
  }

  // (exposure, average luminance, history flag) as the probe pass read them.
  static glm::vec3 probe()
  {
    const Core::Array<float> rgba = read("BloomProbe");
    return rgba.size() >= 4 ? glm::vec3(rgba[0], rgba[1], rgba[2]) : glm::vec3(-1.0f);
  }
};

TEST_F(RenderPassBloomTest, TheStepMakesItsImagesAndBuffers)
{
  render("test_bloom_black.frag", post_effect(glm::vec4(0.0f)), 1);
  const Core::Ref bright = ResourcesImage::find(Name("BloomBright"));
  const Core::Ref summed = ResourcesImage::find(Name("BloomSummed"));
  ASSERT_TRUE(bright.valid());
  ASSERT_TRUE(summed.valid());
  EXPECT_EQ(ResourcesImage::get_extent(bright), glm::uvec3(80, 90, 1));
  EXPECT_EQ(ResourcesImage::get_mip_levels(bright), RenderPassBloom::level_count(frame_size));
  EXPECT_EQ(ResourcesImage::get_mip_levels(summed), RenderPassBloom::level_count(frame_size));
  EXPECT_EQ(ResourcesImage::get_extent(ResourcesImage::find(Name("ScenePingPong"))), glm::uvec3(160, 90, 1));
  EXPECT_EQ(ResourcesBuffer::get_size(ResourcesBuffer::find(Name("AvgLum"))), 16u);
  EXPECT_EQ(ResourcesBuffer::get_size(ResourcesBuffer::find(Name("Histogram"))), 256u * 4u);
}

TEST_F(RenderPassBloomTest, LightOfABrightBlockSpreadsAroundIt)
{
  // Intensity 1, threshold 1, ramp 0.5, luminance clamp 10.
  render("test_bloom_spot.frag", post_effect(glm::vec4(1.0f, 1.0f, 0.5f, 10.0f)));
  const Core::Array<float> scene = read("ScenePingPong");
  // The block keeps its own light.
  EXPECT_GE(red(scene, 79, 44), 50.0f);
  // Beside it, where the scene is black, its glow shows and fades with distance.
  const float near = red(scene, 74, 44);
  const float farther = red(scene, 66, 44);
  const float far = red(scene, 10, 10);
  EXPECT_GT(near, 0.01f);
  EXPECT_GT(near, farther);
  EXPECT_GT(farther, far);
  EXPECT_GE(far, 0.0f);
  // Symmetric enough around the block: left and right, above and below.
  EXPECT_NEAR(red(scene, 74, 44), red(scene, 85, 44), 0.5f * near);
  EXPECT_NEAR(red(scene, 79, 38), red(scene, 79, 51), 0.5f * red(scene, 79, 38));

  // Without intensity the scene passes through unchanged.
  render("test_bloom_spot.frag", post_effect(glm::vec4(0.0f, 1.0f, 0.5f, 10.0f)));
  const Core::Array<float> plain = read("ScenePingPong");
  EXPECT_EQ(red(plain, 74, 44), 0.0f);
  EXPECT_EQ(red(plain, 79, 44), 50.0f);
}

TEST_F(RenderPassBloomTest, BlackStaysBlackAndPixelsBelowTheThresholdGainNoBloom)
{
  struct Case
  {
    const char* program;
    glm::vec4 bloom;
    float expected;
  };
  const Case cases[] = {
      {"test_bloom_black.frag", {1.0f, 0.0f, 1.0f, 10.0f}, 0.0f},
      {"test_bloom_black.frag", {4.0f, 0.0f, 0.0f, 0.0f}, 0.0f},
      {"test_bloom_grey.frag", {1.0f, 1.0f, 0.5f, 10.0f}, 0.25f},
      {"test_bloom_grey.frag", {1.0f, 0.3f, 0.0f, 10.0f}, 0.25f}, // under a hard threshold
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.program);
    render(c.program, post_effect(c.bloom));
    const Core::Array<float> scene = read("ScenePingPong");
    ASSERT_EQ(scene.size(), size_t(frame_size.x) * frame_size.y * 4);
    u32 differing = 0;
    for (size_t i = 0; i < scene.size(); i += 4)
      differing += scene[i] != c.expected || scene[i + 1] != c.expected || scene[i + 2] != c.expected;
    EXPECT_EQ(differing, 0u);
  }

  // The same grey above the threshold blooms: a uniform area gains about intensity times itself.
  render("test_bloom_grey.frag", post_effect(glm::vec4(1.0f, 0.0f, 0.1f, 10.0f)));
  const Core::Array<float> bloomed = read("ScenePingPong");
  EXPECT_NEAR(red(bloomed, 80, 45), 0.5f, 0.02f);
  EXPECT_NEAR(red(bloomed, 0, 0), 0.5f, 0.05f);
}

TEST_F(RenderPassBloomTest, AUniformGreyFrameMetersToItsLuminanceAndTheExposureFollowsItsTarget)
{
  // The default post effect (all zero): no metering, no compensation, an exposure of exactly 1.
  render("test_bloom_grey.frag", post_effect(glm::vec4(0.0f)));
  glm::vec3 avg = probe();
  EXPECT_EQ(avg.x, 1.0f);
  EXPECT_NEAR(avg.y, 0.25f, 0.25f * 0.05f);
  EXPECT_EQ(avg.z, 1.0f);

  // A black frame has no luminance to average.
  render("test_bloom_black.frag", post_effect(glm::vec4(0.0f)));
  avg = probe();
  EXPECT_EQ(avg.x, 1.0f);
  EXPECT_EQ(avg.y, 0.0f);

  // Metering (max brightness above 0): a fresh configuration takes the target 0.18 / 0.25 at once.
  const glm::vec4 metering(0.0f, 0.0f, 0.01f, 100.0f);
  render("test_bloom_grey.frag", post_effect(glm::vec4(0.0f), metering), 1);
  avg = probe();
  EXPECT_NEAR(avg.x, 0.18f / avg.y, 1e-4f);
  EXPECT_NEAR(avg.x, 0.72f, 0.72f * 0.05f);

  // One stop of compensation doubles the target; the exposure moves towards it frame by frame.
  const float before = avg.x;
  Uniforms::set_post_effect_block(post_effect(glm::vec4(0.0f), glm::vec4(0.0f, 1.0f, 0.01f, 100.0f)));
  ::Lumbra::Test::render_frame(0.016f);
  const float after_one = probe().x;
  for (int i = 0; i < 3; ++i)
    ::Lumbra::Test::render_frame(0.016f);
  const float after_four = probe().x;
  EXPECT_GT(after_one, before);
  EXPECT_GT(after_four, after_one);
  EXPECT_LT(after_four, 2.0f * before);

  // Brightness limits clamp what is metered: max brightness 0.1 meters the grey as 0.1.
  render("test_bloom_grey.frag", post_effect(glm::vec4(0.0f), glm::vec4(0.0f, 0.0f, 0.0f, 0.1f)), 1);
  EXPECT_NEAR(probe().x, 1.8f, 1e-4f);
}

TEST_F(RenderPassBloomTest, TinyRenderSizesRunWithoutZeroSizes)
{
  const glm::uvec2 sizes[] = {{1, 2}, {2, 2}, {3, 5}, {1, 7}, {5, 3}};
  for (const glm::uvec2 size : sizes)
  {
    SCOPED_TRACE(std::to_string(size.x) + " x " + std::to_string(size.y));
    RenderSystem::set_output_extent_override(size);
    const std::string config = bloom_config("test_bloom_grey.frag", false);
    ASSERT_TRUE(load_renderer_config_from(config.data(), config.size()));
    ASSERT_TRUE(RenderPassBloom::is_ready());
    Uniforms::set_post_effect_block(post_effect(glm::vec4(1.0f, 0.0f, 0.1f, 10.0f)));
    ::Lumbra::Test::render_frame(0.016f);
    ::Lumbra::Test::render_frame(0.016f);
    Core::Array<float> rgba;
    glm::uvec2 read_size{0, 0};
    ASSERT_TRUE(Screenshot::read_image(Name("ScenePingPong"), rgba, read_size));
    EXPECT_EQ(read_size, size);
    // Grey plus its own bloom, everywhere.
    for (size_t i = 0; i < rgba.size(); i += 4)
      EXPECT_NEAR(rgba[i], 0.5f, 0.05f) << "pixel " << i / 4;
  }
}
TEST_F(RenderPassBloomTest, ARenderSizeOnePixelHighHasNoBloomButStillRenders)
{
  // Configuration images one texel high are one-dimensional: the step warns and records nothing.
  RenderSystem::set_output_extent_override({4, 1});
  const std::string config = bloom_config("test_bloom_grey.frag", false);
  LogMark mark;
  ASSERT_TRUE(load_renderer_config_from(config.data(), config.size()));
  EXPECT_FALSE(RenderPassBloom::is_ready());
  EXPECT_TRUE(mark.warned("no bloom")) << mark.joined_warnings();
  ::Lumbra::Test::render_frame(0.016f);
}
} // namespace
} // namespace Lumbra::Test
