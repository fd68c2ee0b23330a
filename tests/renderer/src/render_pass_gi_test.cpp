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
#include "tests/core/voxels/voxel_test_managers.h"
#include "tests/renderer/src/render_test_environment.h"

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

constexpr glm::uvec2 frame_size{160, 90};

class RenderPassGITest : public ::testing::Test
{
protected:
  static inline SampleProgramFolder* shared = nullptr;
  Core::Array<Ref> entities;

  static void SetUpTestSuite()
  {
    if (ensure_render_system())
      shared = new SampleProgramFolder({"managers/gpu_programs", "managers/materials", "config"});
  }
  static void TearDownTestSuite()
  {
    delete shared;
    shared = nullptr;
  }

  void SetUp() override
  {
    LB_REQUIRE_RENDER_SYSTEM();
    start_scene_renderer(frame_size);
    Renderer::GiTasks::init();
    Renderer::RenderPassGI::init();
    Core::Voxels::VoxelShapeGi::attach_to_renderer();
    init_voxel_shape_dependencies();
    Core::PhysicsWorld::init();
    Cameras::init();
    Shapes::init();
    build_scene();
    // The sun at 45 degrees towards +x: the plate's shadow falls 3 to 4 units towards -x.
    Renderer::Uniforms::set_sun(glm::vec3(1.0f, 1.0f, 0.0f), 1.0f, glm::vec3(1.0f));
  }

  void TearDown() override
  {
    if (!shared)
      return;
    Renderer::RenderSystem::wait_idle();
    Shapes::wait_for_rebuilds();
    Entities::destroy_entities(entities.data(), u32(entities.size()));
    Shapes::shutdown();
    Cameras::shutdown();
    Core::PhysicsWorld::shutdown();
    Core::set_setting(Core::make_uint32_setting(Name("gi_enabled"), 0));
    Core::set_setting(Core::make_uint32_setting(Name("gi_num_diffuse_bounces"), 0));
    Core::set_setting(Core::make_uint32_setting(Name("gi_num_specular_bounces"), 0));
    Renderer::RenderSystem::wait_idle();
    Core::Voxels::VoxelShapeGi::detach_from_renderer();
    Renderer::RenderPassGI::shutdown();
    Renderer::GiTasks::shutdown();
    stop_scene_renderer();
  }

  Ref make_shape(const char* name, const glm::vec3& position, const glm::u16vec3& size)
  {
    const Ref entity = Entities::create_entity(Name(name));
    entities.push_back(entity);
    const Ref node = Entities::get_node(entity);
    Nodes::set_local_position(node, position);
    Nodes::update_transforms(&node, 1);
    const Ref shape = Shapes::create(entity);
    Shapes::set_custom_size(shape, size);
    // Centred on the node in x and z, its top face at the node's height.
    Shapes::set_pivot(shape, glm::vec3(size - glm::u16vec3(1)) * 0.5f * glm::vec3(1, 0, 1) +
                                 glm::vec3(0.0f, float(size.y) - 0.5f, 0.0f));
    Shapes::set_palette_name(shape, Name("gi_palette"));
    Shapes::set_flags(shape, Shapes::ShapeFlags::start_empty | Shapes::ShapeFlags::no_physics);
    Shapes::init_from_resource(&shape, 1);
    u8* grid = Shapes::get_grid_for_writing(shape);
    for (u32 i = 0; i < u32(size.x) * size.y * size.z; ++i)
      grid[i] = 1;
    return shape;
  }

  // A 16 x 16 floor with its top at y = 0, a 4 x 1 x 6 plate with its top at y = 3 over the
  // floor's centre, and a camera 12 above looking straight down.
  void build_scene()
  {
    const Ref palette = Core::Voxels::PaletteManager::get_or_create(Name("gi_palette"), Name("default"));
    Core::Voxels::PaletteManager::get_words(palette)[0] = 0xFF808080; // value 1
    Core::Voxels::PaletteManager::upload(palette);
    make_shape("gi_floor", {0.0f, 0.0f, 0.0f}, {16, 1, 16});
    make_shape("gi_plate", {0.0f, 3.0f, 0.0f}, {4, 1, 6});

    const Ref camera_entity = Entities::create_entity(Name("gi_camera"));
    entities.push_back(camera_entity);
    const Ref node = Entities::get_node(camera_entity);
    Nodes::set_local_position(node, {0.0f, 12.0f, 0.0f});
    Nodes::set_local_orientation(node, glm::angleAxis(-1.5707964f, glm::vec3(1.0f, 0.0f, 0.0f)));
    Nodes::update_transforms(&node, 1);
    const Ref camera = Cameras::create(camera_entity);
    Cameras::set_fov(camera, 1.0f);
    Cameras::set_active_camera(camera);

    Shapes::update();
    Shapes::wait_for_rebuilds();
    Shapes::update();
  }

  // "OutputResolved" after a few frames with the configuration loaded for `gi_enabled`.
  static Core::Array<float> render_output(u32 gi_enabled)
  {
    Core::set_setting(Core::make_uint32_setting(Name("gi_enabled"), gi_enabled));
    EXPECT_TRUE(Renderer::load_renderer_config());
    for (int i = 0; i < 4; ++i)
      ::Lumbra::Test::render_frame(0.016f);
    Core::Array<float> rgba;
    glm::uvec2 size{0, 0};
    EXPECT_TRUE(Renderer::Screenshot::read_image(Name("OutputResolved"), rgba, size));
    EXPECT_EQ(size, frame_size);
    return rgba;
  }

  // The mean brightness of a frame.
  static float mean_brightness(const Core::Array<float>& rgba)
  {
    double sum = 0.0;
    for (size_t i = 0; i + 3 < rgba.size(); i += 4)
      sum += (rgba[i] + rgba[i + 1] + rgba[i + 2]) / 3.0;
    return rgba.size() >= 4 ? float(sum / double(rgba.size() / 4)) : 0.0f;
  }

  // The brightness of the frame at the pixel a floor point projects to.
  static float floor_brightness(const Core::Array<float>& rgba, const glm::vec3& point)
  {
    const glm::vec4 clip = Renderer::get_current_camera_view().view_projection * glm::vec4(point, 1.0f);
    const glm::vec2 uv = glm::vec2(clip) / clip.w * 0.5f + 0.5f;
    const glm::uvec2 pixel = glm::min(glm::uvec2(uv * glm::vec2(frame_size)), frame_size - 1u);
    const size_t index = (size_t(pixel.y) * frame_size.x + pixel.x) * 4;
    return index + 2 < rgba.size() ? (rgba[index] + rgba[index + 1] + rgba[index + 2]) / 3.0f : 0.0f;
  }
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
  ::Lumbra::Test::render_frame(0.016f);
  EXPECT_EQ(Renderer::RenderPassGI::get_path_tracer_sample_count(), 4u);
  const Ref camera_node = Entities::get_node(entities.back());
  Nodes::set_local_position(camera_node, {0.5f, 12.0f, 0.0f});
  Nodes::update_transforms(&camera_node, 1);
  ::Lumbra::Test::render_frame(0.016f);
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
