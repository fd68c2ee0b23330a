// "TargetColorGradingLut" on the real device: the default post effect's LUT copied into it, a
// second post effect's LUT blended over it at a volume's weight, texel by texel against the CPU
// builds, and no CPU rebuild while nothing the LUTs are built from changes. Validation errors fail.
#include "renderer/src/color_grading_target.h"

#include "core/memory.h"
#include "renderer/src/color_grading.h"
#include "renderer/src/helper.h"
#include "renderer/src/post_effects.h"
#include "renderer/src/resources_image.h"
#include "renderer/src/tonemapping.h"
#include "tests/renderer/src/render_test_environment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace Lumbra::Test
{
namespace
{
using namespace Renderer;
namespace Cg = Renderer::ColorGrading;
namespace Target = Renderer::ColorGradingTarget;
namespace PE = Renderer::PostEffects;
using Core::Name;
using Core::Ref;

constexpr u32 texel_count = Cg::cube_entries;

class ColorGradingTargetTest : public ::testing::Test
{
protected:
  static inline SampleProgramFolder* shared = nullptr;

  static void SetUpTestSuite()
  {
    if (ensure_render_system())
      shared = new SampleProgramFolder({"managers/gpu_programs"});
  }
  static void TearDownTestSuite()
  {
    delete shared;
    shared = nullptr;
  }

  void SetUp() override
  {
    LB_REQUIRE_RENDER_SYSTEM();
    Cg::CubeLut identity;
    Cg::make_identity_cube(identity);
    ASSERT_TRUE(Cg::write_cube_file(shared->file("base/media/post_processing/neutral.cube"), identity));
    init_renderer_managers();
    PE::init();
    Target::init();
    ASSERT_TRUE(Target::is_initialized());
  }

  void TearDown() override
  {
    if (!shared)
      return;
    RenderSystem::wait_idle();
    Target::shutdown();
    PE::shutdown();
    Cg::release_grading_luts();
    shutdown_renderer();
  }

  // The target's texels (four u16 each, red fastest), read back after the device finished.
  static std::vector<u16> read_target()
  {
    RenderSystem::wait_idle();
    const VkImage image = ResourcesImage::get_image(Target::get_target_image());
    ReadbackBuffer readback(texel_count * 8, "grading target readback");
    const VkCommandBuffer command_buffer = RenderSystem::begin_immediate_submission();
    Helper::image_barrier(command_buffer, image, VK_IMAGE_ASPECT_COLOR_BIT,
                          VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                          VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                          VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {Cg::cube_size, Cg::cube_size, Cg::cube_size};
    vkCmdCopyImageToBuffer(command_buffer, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.handle(), 1,
                           &region);
    Helper::image_barrier(command_buffer, image, VK_IMAGE_ASPECT_COLOR_BIT,
                          VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                          VK_ACCESS_TRANSFER_READ_BIT, VK_ACCESS_SHADER_READ_BIT,
                          VK_PIPELINE_STAGE_TRANSFER_BIT,
                          VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    RenderSystem::end_immediate_submission();
    const std::vector<u8> bytes = readback.bytes();
    std::vector<u16> texels(texel_count * 4);
    if (bytes.size() == texels.size() * sizeof(u16))
      std::memcpy(texels.data(), bytes.data(), bytes.size());
    return texels;
  }

  // The CPU build of an identity cube graded with `parameters` for the current display.
  static Core::Array<u16> cpu_lut(const Cg::GradingParameters& parameters)
  {
    Cg::CubeLut identity;
    Cg::make_identity_cube(identity);
    Core::Array<u16> texels;
    Cg::build_grading_lut(identity, parameters, Cg::current_display_parameters(), texels);
    return texels;
  }

  static void set_grading(Ref effect, u32 tonemapper, float gain_master, float saturation, float lut_factor)
  {
    PE::PostEffectDescription d = PE::get_description(effect);
    d.values.tonemapper = tonemapper;
    d.values.grading_gain_master = gain_master;
    d.values.grading_saturation = saturation;
    d.factors[PE::find_property("gradingLut")] = lut_factor;
    PE::set_description(effect, d);
  }

  // One frame as the engine runs it: the volumes blended, then the frame rendered.
  static void frame(PE::VolumeRecord* volumes, u32 count)
  {
    PE::update_post_effect_volumes(volumes, count, glm::vec3(0.0f));
    render_frame(0.016f);
  }
};

// Largest difference between the read-back target and `expected` over every texel and channel.
int max_difference(const std::vector<u16>& actual, const std::vector<float>& expected)
{
  int worst = 0;
  for (size_t i = 0; i < expected.size(); ++i)
    worst = std::max(worst, int(std::lround(std::fabs(float(actual[i]) - expected[i]))));
  return worst;
}

TEST_F(ColorGradingTargetTest, TargetIsAStorageVolumeOfTheCubeSize)
{
  const Ref target = Target::get_target_image();
  ASSERT_EQ(ResourcesImage::find(Name(Target::target_image_name)), target);
  EXPECT_EQ(ResourcesImage::get_image_type(target), VK_IMAGE_TYPE_3D);
  EXPECT_EQ(ResourcesImage::get_extent(target), glm::uvec3(Cg::cube_size));
  EXPECT_EQ(ResourcesImage::get_format(target), VK_FORMAT_R16G16B16A16_UNORM);
  EXPECT_TRUE(ResourcesImage::get_usage(target) & ImageUsage::storage);
}

TEST_F(ColorGradingTargetTest, DefaultIsCopiedAndAVolumeBlendsItsLutAtItsWeight)
{
  Cg::GradingParameters reinhard;
  reinhard.tonemapper = Tonemapping::Tonemapper::reinhard;
  set_grading(PE::get_default(), reinhard.tonemapper, 0.0f, 0.0f, 0.0f);
  frame(nullptr, 0);
  const Core::Array<u16> a = cpu_lut(reinhard);
  {
    const std::vector<u16> target = read_target();
    std::vector<float> expected(a.begin(), a.end());
    EXPECT_LE(max_difference(target, expected), 1);
  }

  // A second post effect on the same cube with its own grading, blended in at a quarter.
  const Ref graded = PE::get_or_create(Name("Graded"), Name());
  Cg::GradingParameters darker = reinhard;
  darker.gain_master = -0.5f;
  darker.saturation = -1.0f;
  set_grading(graded, darker.tonemapper, darker.gain_master, darker.saturation, 1.0f);
  PE::VolumeRecord volume;
  volume.post_effect = Name("Graded");
  volume.radius = 10.0f;
  volume.blend_weight = 0.25f;
  frame(&volume, 1);
  EXPECT_FLOAT_EQ(volume.amount, 0.25f);
  // Same cube, different grading: each post effect has its own source image.
  EXPECT_NE(Target::get_source_image(graded), Target::get_source_image(PE::get_default()));
  const Core::Array<u16> b = cpu_lut(darker);
  ASSERT_NE(a[4 * 20], b[4 * 20]);
  std::vector<float> expected(a.size());
  for (size_t i = 0; i < a.size(); ++i)
    expected[i] = 0.75f * float(a[i]) + 0.25f * float(b[i]);
  EXPECT_LE(max_difference(read_target(), expected), 2);

  // Leaving the volume: the next frame holds the default alone again.
  volume.radius = 0.0f;
  frame(&volume, 1);
  std::vector<float> only_a(a.begin(), a.end());
  EXPECT_LE(max_difference(read_target(), only_a), 1);
}

TEST_F(ColorGradingTargetTest, LutsAreBuiltOnlyWhenWhatTheyAreBuiltFromChanges)
{
  const Ref graded = PE::get_or_create(Name("Graded"), Name());
  set_grading(graded, Tonemapping::Tonemapper::reinhard, 0.25f, 0.0f, 1.0f);
  PE::VolumeRecord volume;
  volume.post_effect = Name("Graded");
  volume.radius = 10.0f;
  volume.blend_weight = 0.5f;
  frame(&volume, 1);
  EXPECT_EQ(Target::get_build_count(), 2u); // "_default" and "Graded"
  for (u32 i = 0; i < 4; ++i)
    frame(&volume, 1);
  EXPECT_EQ(Target::get_build_count(), 2u);

  // A changed grading rebuilds that post effect's LUT only; blending values that are not part of
  // the LUT rebuilds nothing.
  set_grading(graded, Tonemapping::Tonemapper::reinhard, 0.5f, 0.0f, 1.0f);
  frame(&volume, 1);
  EXPECT_EQ(Target::get_build_count(), 3u);
  PE::PostEffectDescription d = PE::get_description(graded);
  d.values.bloom_intensity = 4.0f;
  d.factors[PE::find_property("bloomIntensity")] = 1.0f;
  PE::set_description(graded, d);
  frame(&volume, 1);
  EXPECT_EQ(Target::get_build_count(), 3u);
  // Every frame's blends were recorded and the queue emptied.
  EXPECT_EQ(Target::get_queued_blend_count(), 0u);
}

TEST_F(ColorGradingTargetTest, OnlyTheBlendTargetHasALut)
{
  const Ref other = PE::get_or_create(Name("Other"), Name());
  set_grading(other, 7, 0.0f, 0.0f, 1.0f);
  PE::blend_post_effect(other, other, PE::get_default(), 1.0f, true);
  EXPECT_EQ(Target::get_queued_blend_count(), 0u);
  EXPECT_EQ(Target::get_build_count(), 0u);
  // A zero weight queues nothing either.
  Target::blend_lut(PE::get_blend_target(), other, 0.0f);
  EXPECT_EQ(Target::get_queued_blend_count(), 0u);
}
} // namespace
} // namespace Lumbra::Test
