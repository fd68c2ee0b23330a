// The scene the tests of the sample renderer configuration draw: a grey voxel floor of 16 x 16
// with its top at y = 0 under a floating 4 x 1 x 6 plate, seen from 12 units straight above, in
// frames of 160 x 90, with the sample's programs, materials and configuration and every built-in
// pass the configuration names. The post effects' default lights it with a white sun of
// intensity 1 at 45 degrees towards +x and no fog.
#pragma once
#include "core/components/camera_manager.h"
#include "core/components/entity_manager.h"
#include "core/components/node_manager.h"
#include "core/physics/physics_world.h"
#include "core/settings.h"
#include "core/voxels/palette_manager.h"
#include "core/voxels/voxel_shape_gi.h"
#include "core/voxels/voxel_shape_manager.h"
#include "renderer/src/post_effects.h"
#include "renderer/src/renderer.h"
#include "renderer/src/screenshot.h"
#include "tests/core/voxels/voxel_test_managers.h"
#include "tests/renderer/src/render_test_environment.h"

#include <glm/gtc/quaternion.hpp>
#include <gtest/gtest.h>

namespace Lumbra::Test
{
constexpr glm::uvec2 frame_size{160, 90};

namespace FloorScene
{
using Core::Name;
using Core::Ref;
namespace Entities = Core::Components::EntityManager;
namespace Nodes = Core::Components::NodeManager;
namespace Cameras = Core::Components::CameraManager;
namespace Shapes = Core::Voxels::VoxelShapeManager;
} // namespace FloorScene

class VoxelFloorScene : public ::testing::Test
{
protected:
  using Name = Core::Name;
  using Ref = Core::Ref;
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
    Core::Voxels::VoxelShapeGi::attach_to_renderer();
    init_voxel_shape_dependencies();
    Core::PhysicsWorld::init();
    FloorScene::Cameras::init();
    FloorScene::Shapes::init();
    build_scene();
    // The sun at 45 degrees towards +x (the plate's shadow falls 3 to 4 units towards -x), white,
    // of intensity 1, and no fog: the post effects' default lights the frame.
    Renderer::PostEffects::PostEffectDescription sun;
    sun.values.sun_azimuth_elevation = glm::vec2(90.0f, 45.0f);
    sun.values.sun_intensity = 1.0f;
    sun.values.bloom_intensity = 0.0f;
    sun.values.tonemapper = 7;
    sun.values.cloud_density = 0.0f; // clouds drift: frames would differ
    Renderer::PostEffects::set_description(Renderer::PostEffects::get_default(), sun);
  }

  void TearDown() override
  {
    if (!shared)
      return;
    Renderer::RenderSystem::wait_idle();
    FloorScene::Shapes::wait_for_rebuilds();
    FloorScene::Entities::destroy_entities(entities.data(), u32(entities.size()));
    FloorScene::Shapes::shutdown();
    FloorScene::Cameras::shutdown();
    Core::PhysicsWorld::shutdown();
    Core::set_setting(Core::make_uint32_setting(Name("gi_enabled"), 0));
    Core::set_setting(Core::make_uint32_setting(Name("gi_num_diffuse_bounces"), 0));
    Core::set_setting(Core::make_uint32_setting(Name("gi_num_specular_bounces"), 0));
    Renderer::RenderSystem::wait_idle();
    Core::Voxels::VoxelShapeGi::detach_from_renderer();
    stop_scene_renderer();
  }

  Ref make_shape(const char* name, const glm::vec3& position, const glm::u16vec3& size)
  {
    const Ref entity = FloorScene::Entities::create_entity(Name(name));
    entities.push_back(entity);
    const Ref node = FloorScene::Entities::get_node(entity);
    FloorScene::Nodes::set_local_position(node, position);
    FloorScene::Nodes::update_transforms(&node, 1);
    const Ref shape = FloorScene::Shapes::create(entity);
    FloorScene::Shapes::set_custom_size(shape, size);
    // Centred on the node in x and z, its top face at the node's height.
    FloorScene::Shapes::set_pivot(shape, glm::vec3(size - glm::u16vec3(1)) * 0.5f * glm::vec3(1, 0, 1) +
                                             glm::vec3(0.0f, float(size.y) - 0.5f, 0.0f));
    FloorScene::Shapes::set_palette_name(shape, Name("gi_palette"));
    FloorScene::Shapes::set_flags(shape, FloorScene::Shapes::ShapeFlags::start_empty |
                                             FloorScene::Shapes::ShapeFlags::no_physics);
    FloorScene::Shapes::init_from_resource(&shape, 1);
    u8* grid = FloorScene::Shapes::get_grid_for_writing(shape);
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

    const Ref camera_entity = FloorScene::Entities::create_entity(Name("gi_camera"));
    entities.push_back(camera_entity);
    const Ref node = FloorScene::Entities::get_node(camera_entity);
    FloorScene::Nodes::set_local_position(node, {0.0f, 12.0f, 0.0f});
    FloorScene::Nodes::set_local_orientation(node, glm::angleAxis(-1.5707964f, glm::vec3(1.0f, 0.0f, 0.0f)));
    FloorScene::Nodes::update_transforms(&node, 1);
    const Ref camera = FloorScene::Cameras::create(camera_entity);
    FloorScene::Cameras::set_fov(camera, 1.0f);
    FloorScene::Cameras::set_active_camera(camera);

    FloorScene::Shapes::update();
    FloorScene::Shapes::wait_for_rebuilds();
    FloorScene::Shapes::update();
  }

  // "OutputResolved" after a few frames with the configuration loaded for `gi_enabled`.
  static Core::Array<float> render_output(u32 gi_enabled, u32 frames = 4)
  {
    Core::set_setting(Core::make_uint32_setting(Name("gi_enabled"), gi_enabled));
    EXPECT_TRUE(Renderer::load_renderer_config());
    for (u32 i = 0; i < frames; ++i)
      render_scene_frame(0.016f);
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
} // namespace Lumbra::Test
