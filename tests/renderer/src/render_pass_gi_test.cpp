// The voxel lighting pass in the sample renderer configuration at 160 x 90: a grey floor under a
// floating plate, seen from straight above, with the sun at 45 degrees. With "gi_enabled" the
// plate's traced shadow darkens the floor beside it; with it off the frame is the plain lighting.
// "gi_num_diffuse_bounces" and "gi_num_specular_bounces" pick the irradiance and reflection
// programs: the ones without a bounce at 0, the bouncing ones above.
#include "core/components/camera_manager.h"
#include "core/components/entity_manager.h"
#include "core/components/node_manager.h"
#include "core/physics/physics_world.h"
#include "core/settings.h"
#include "core/voxels/palette_manager.h"
#include "core/voxels/voxel_shape_gi.h"
#include "core/voxels/voxel_shape_manager.h"
#include "renderer/src/draw_calls.h"
#include "renderer/src/gi_tasks.h"
#include "renderer/src/materials.h"
#include "renderer/src/render_pass_gi.h"
#include "renderer/src/renderer.h"
#include "renderer/src/resources_image.h"
#include "renderer/src/screenshot.h"
#include "renderer/src/uniforms.h"
#include "tests/renderer/src/voxel_floor_scene.h"

#include <glm/gtc/quaternion.hpp>
#include <gtest/gtest.h>

#include <cmath>

namespace Lumbra::Test
{
namespace
{
using Core::Name;
using Core::Ref;
namespace Entities = Core::Components::EntityManager;
namespace Nodes = Core::Components::NodeManager;
namespace Cameras = Core::Components::CameraManager;
namespace Shapes = Core::Voxels::VoxelShapeManager;

class RenderPassGITest : public VoxelFloorScene
{
};

TEST_F(RenderPassGITest, ThePlatesShadowDarkensTheFloorOnlyWithGI)
{
  const Core::Array<float> plain = render_output(0);
  const Core::Array<float> traced = render_output(1);
  ASSERT_TRUE(Renderer::RenderPassGI::is_ready());
  EXPECT_GT(Renderer::GiTasks::get_written_counts().payloads, 0u);

  // Beside the plate towards -x lies its shadow; far towards +x the floor sees the sun.
  const glm::vec3 shadowed{-4.0f, 0.0f, 0.0f};
  const glm::vec3 lit{6.0f, 0.0f, 0.0f};
  EXPECT_LT(floor_brightness(traced, shadowed), 0.6f * floor_brightness(traced, lit));
  // Without GI nothing is traced: both floor points get the same plain light.
  EXPECT_NEAR(floor_brightness(plain, shadowed), floor_brightness(plain, lit), 0.02f);

  // Switched off again, the frame is the plain one, pixel for pixel.
  const Core::Array<float> plain_again = render_output(0);
  ASSERT_EQ(plain_again.size(), plain.size());
  u32 differing = 0;
  for (size_t i = 0; i < plain.size(); ++i)
    differing += plain[i] != plain_again[i] ? 1 : 0;
  EXPECT_EQ(differing, 0u);
}

TEST_F(RenderPassGITest, TheBounceSettingsPickTheTracingProgramsAndTheBounceOnlyAddsLight)
{
  struct Case
  {
    u32 diffuse_bounces;
    u32 specular_bounces;
    const char* irradiance;
    const char* reflections;
  };
  const Case cases[] = {
      {0, 0, "path_tracer_irrad_low.comp", "path_tracer_spec_low.comp"},
      {1, 1, "path_tracer_irrad.comp", "path_tracer_spec.comp"},
      {0, 1, "path_tracer_irrad_low.comp", "path_tracer_spec.comp"},
  };
  float brightness[3] = {};
  for (u32 i = 0; i < 3; ++i)
  {
    Core::set_setting(Core::make_uint32_setting(Name("gi_num_diffuse_bounces"), cases[i].diffuse_bounces));
    Core::set_setting(Core::make_uint32_setting(Name("gi_num_specular_bounces"), cases[i].specular_bounces));
    const Core::Array<float> frame = render_output(1);
    ASSERT_TRUE(Renderer::RenderPassGI::is_ready());
    EXPECT_EQ(Renderer::RenderPassGI::get_last_irradiance_program(), Name(cases[i].irradiance)) << i;
    EXPECT_EQ(Renderer::RenderPassGI::get_last_reflection_program(), Name(cases[i].reflections)) << i;
    brightness[i] = mean_brightness(frame);
  }
  Core::set_setting(Core::make_uint32_setting(Name("gi_num_specular_bounces"), 0));
  // The bounce adds the sunlit plate's reflected light to the floor around it; the sky term is the
  // same rays' (the noise of different frames' rays stays well inside the margin).
  EXPECT_GE(brightness[1], brightness[0] - 0.005f);
  EXPECT_GE(brightness[1], brightness[2] - 0.005f);
}

// The pass makes its images with the configuration, sized after the frame, and the reference path
// tracer sums frames while the camera stands still and starts again when it moves.
TEST_F(RenderPassGITest, ThePassMakesItsImagesAndThePathTracerRestartsWhenTheCameraMoves)
{
  render_output(1);
  ASSERT_TRUE(Renderer::RenderPassGI::is_ready());
  const glm::uvec3 full{frame_size, 1};
  const glm::uvec3 half{frame_size / 2u, 1};
  const glm::uvec3 quarter{frame_size / 4u, 1};
  const struct
  {
    const char* name;
    glm::uvec3 extent;
    VkFormat format;
  } images[] = {
      {"PathTracerAccum", quarter, VK_FORMAT_R32G32B32A32_SFLOAT},
      {"PathTracerOutput", quarter, VK_FORMAT_R32G32B32A32_SFLOAT},
      {"PathTracerIrrad", half, VK_FORMAT_B10G11R11_UFLOAT_PACK32},
      {"PathTracerIrradBlurred2", full, VK_FORMAT_R16G16B16A16_SFLOAT},
      {"PathTracerIrradTempAccum", full, VK_FORMAT_R32_SFLOAT},
      {"PathTracerReflectionsRadianceBuffer", half, VK_FORMAT_R16G16B16A16_SFLOAT},
      {"PathTracerReflectionsHitBuffer", half, VK_FORMAT_R16G16B16A16_SFLOAT},
      {"PathTracerReflections3", full, VK_FORMAT_R16G16B16A16_SFLOAT},
      {"PathTracerReflectionsTempAccum", full, VK_FORMAT_R32_SFLOAT},
      {"Shadows", half, VK_FORMAT_R8G8B8A8_UNORM},
      {"ShadowsBlurred2", full, VK_FORMAT_R8G8B8A8_UNORM},
      {"PathTracerShadowsTempAccum", full, VK_FORMAT_R32_SFLOAT},
      {"SpecularAtlas", {256, 256, 1}, VK_FORMAT_R16G16B16A16_SFLOAT},
  };
  for (const auto& image : images)
  {
    const Ref record = Renderer::ResourcesImage::find(Name(image.name));
    ASSERT_TRUE(record.valid()) << image.name;
    EXPECT_EQ(Renderer::ResourcesImage::get_extent(record), image.extent) << image.name;
    EXPECT_EQ(Renderer::ResourcesImage::get_format(record), image.format) << image.name;
  }

  // render_output ran four frames of a still camera: the first started the sum.
  EXPECT_EQ(Renderer::RenderPassGI::get_path_tracer_sample_count(), 3u);
  ::Lumbra::Test::render_scene_frame(0.016f);
  EXPECT_EQ(Renderer::RenderPassGI::get_path_tracer_sample_count(), 4u);
  const Ref camera_node = Entities::get_node(entities.back());
  Nodes::set_local_position(camera_node, {0.5f, 12.0f, 0.0f});
  Nodes::update_transforms(&camera_node, 1);
  ::Lumbra::Test::render_scene_frame(0.016f);
  EXPECT_EQ(Renderer::RenderPassGI::get_path_tracer_sample_count(), 0u);

  // The traced results the lighting reads stay finite.
  Core::Array<float> rgba;
  glm::uvec2 size{0, 0};
  for (const char* name : {"PathTracerIrradBlurred2", "PathTracerReflections3", "PathTracerOutput"})
  {
    ASSERT_TRUE(Renderer::Screenshot::read_image(Name(name), rgba, size)) << name;
    u32 bad = 0;
    for (float value : rgba)
      bad += std::isfinite(value) ? 0 : 1;
    EXPECT_EQ(bad, 0u) << name;
  }
}
} // namespace
} // namespace Lumbra::Test
