// Light components drawn by the sample renderer configuration at 160 x 90: a grey voxel floor lit
// by the sun, seen from above, with and without lights. A red light over the floor reddens the
// pixels around it and nothing else; a light with radius 0, and records without a positive radius
// handed straight to the lighting program, change nothing.
#include "core/components/camera_manager.h"
#include "core/components/component_registry.h"
#include "core/components/entity_manager.h"
#include "core/components/light_manager.h"
#include "core/components/node_manager.h"
#include "core/physics/physics_world.h"
#include "core/voxels/palette_manager.h"
#include "core/voxels/voxel_shape_manager.h"
#include "renderer/src/draw_calls.h"
#include "renderer/src/light_buffer.h"
#include "renderer/src/materials.h"
#include "renderer/src/renderer.h"
#include "renderer/src/screenshot.h"
#include "renderer/src/uniforms.h"
#include "tests/core/voxels/voxel_test_managers.h"
#include "tests/renderer/src/render_test_environment.h"

#include <glm/gtc/quaternion.hpp>
#include <gtest/gtest.h>

namespace Lumbra::Test
{
namespace
{
using Core::Name;
using Core::Ref;
namespace Entities = Core::Components::EntityManager;
namespace Nodes = Core::Components::NodeManager;
namespace Cameras = Core::Components::CameraManager;
namespace Lights = Core::Components::LightManager;
namespace Shapes = Core::Voxels::VoxelShapeManager;

constexpr glm::uvec2 frame_size{160, 90};

class LightRenderTest : public ::testing::Test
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
    ASSERT_TRUE(Renderer::load_renderer_config());
    init_voxel_shape_dependencies();
    Core::PhysicsWorld::init();
    Cameras::init();
    Lights::init();
    Shapes::init();
    build_scene();
  }

  void TearDown() override
  {
    if (!shared)
      return;
    Renderer::RenderSystem::wait_idle();
    Shapes::wait_for_rebuilds();
    Entities::destroy_entities(entities.data(), u32(entities.size()));
    Shapes::shutdown();
    Lights::shutdown();
    Cameras::shutdown();
    Core::PhysicsWorld::shutdown();
    Renderer::RenderSystem::wait_idle();
    stop_scene_renderer();
  }

  Ref make_entity(const char* name, const glm::vec3& position,
                  const glm::quat& orientation = glm::quat(1.0f, 0.0f, 0.0f, 0.0f))
  {
    const Ref entity = Entities::create_entity(Name(name));
    entities.push_back(entity);
    const Ref node = Entities::get_node(entity);
    Nodes::set_local_position(node, position);
    Nodes::set_local_orientation(node, orientation);
    Nodes::update_transforms(&node, 1);
    return entity;
  }

  // A grey floor of 16 x 16 voxels with its top at y = 0, and a camera 8 above its centre looking
  // down at a slant.
  void build_scene()
  {
    const Ref palette = Core::Voxels::PaletteManager::get_or_create(Name("light_palette"), Name("default"));
    Core::Voxels::PaletteManager::get_words(palette)[0] = 0xFF606060; // value 1
    Core::Voxels::PaletteManager::upload(palette);
    const glm::u16vec3 size{16, 1, 16};
    const Ref floor = make_entity("light_floor", {0.0f, -1.0f, 0.0f});
    const Ref shape = Shapes::create(floor);
    Shapes::set_custom_size(shape, size);
    Shapes::set_pivot(shape,
                      glm::vec3(size - glm::u16vec3(1)) * 0.5f * glm::vec3(1, 0, 1) - glm::vec3(0, 0.5f, 0));
    Shapes::set_palette_name(shape, Name("light_palette"));
    Shapes::set_flags(shape, Shapes::ShapeFlags::start_empty | Shapes::ShapeFlags::no_physics);
    Shapes::init_from_resource(&shape, 1);
    u8* grid = Shapes::get_grid_for_writing(shape);
    for (u32 i = 0; i < u32(size.x) * size.y * size.z; ++i)
      grid[i] = 1;

    const Ref camera_entity =
        make_entity("light_camera", {0.0f, 8.0f, 6.0f}, glm::angleAxis(-0.9f, glm::vec3(1.0f, 0.0f, 0.0f)));
    const Ref camera = Cameras::create(camera_entity);
    Cameras::set_fov(camera, 1.0f);
    Cameras::set_active_camera(camera);

    Shapes::update();
    Shapes::wait_for_rebuilds();
    Shapes::update();
  }

  Ref make_light(const glm::vec3& position, float radius)
  {
    // Through the operations table, as worlds, prefabs and plugins create their lights.
    const Core::ComponentOperations* operations = Core::get_component_operations(Name("Light"));
    const Ref light = operations->create(make_entity("light", position));
    operations->reset(light);
    Lights::set_radius(light, radius);
    Lights::set_color(light, glm::vec3(1.0f, 0.0f, 0.0f));
    Lights::set_intensity(light, 8.0f);
    return light;
  }

  // "OutputResolved" after a few frames (RGBA floats, top row first).
  static Core::Array<float> render_output()
  {
    for (int i = 0; i < 3; ++i)
      ::Lumbra::Test::render_scene_frame(0.016f);
    Core::Array<float> rgba;
    glm::uvec2 size{0, 0};
    EXPECT_TRUE(Renderer::Screenshot::read_image(Name("OutputResolved"), rgba, size));
    EXPECT_EQ(size, frame_size);
    return rgba;
  }

  // Pixels whose colour differs between two frames of the same size.
  static u32 differing_pixels(const Core::Array<float>& a, const Core::Array<float>& b)
  {
    EXPECT_EQ(a.size(), b.size());
    u32 count = 0;
    for (size_t p = 0; p < std::min(a.size(), b.size()) / 4; ++p)
      count += a[p * 4] != b[p * 4] || a[p * 4 + 1] != b[p * 4 + 1] || a[p * 4 + 2] != b[p * 4 + 2] ? 1 : 0;
    return count;
  }
};

TEST_F(LightRenderTest, ARedLightReddensTheFloorAroundItAndNothingElse)
{
  const Core::Array<float> unlit = render_output();
  const Ref light = make_light({0.0f, 1.0f, 0.0f}, 5.0f);
  const Core::Array<float> lit = render_output();
  ASSERT_EQ(lit.size(), unlit.size());
  EXPECT_EQ(Renderer::LightBuffer::get_record_count(), 1u);

  u32 redder = 0, unchanged = 0, other_channels_changed = 0;
  for (size_t p = 0; p < lit.size() / 4; ++p)
  {
    const float gain = lit[p * 4] - unlit[p * 4];
    redder += gain > 0.05f ? 1 : 0;
    unchanged += gain == 0.0f ? 1 : 0;
    other_channels_changed +=
        lit[p * 4 + 1] != unlit[p * 4 + 1] || lit[p * 4 + 2] != unlit[p * 4 + 2] ? 1 : 0;
  }
  // The light's circle on the floor covers a good part of the frame, the rest stays as it was.
  EXPECT_GT(redder, frame_size.x * frame_size.y / 20);
  EXPECT_GT(unchanged, frame_size.x * frame_size.y / 4);
  EXPECT_EQ(other_channels_changed, 0u);
  // The pixel under the light's centre, in the middle of the frame, is among the reddened ones.
  const size_t centre = (size_t(frame_size.y / 2) * frame_size.x + frame_size.x / 2) * 4;
  EXPECT_GT(lit[centre] - unlit[centre], 0.05f);

  // Radius 0 lights nothing.
  Lights::set_radius(light, 0.0f);
  EXPECT_EQ(differing_pixels(render_output(), unlit), 0u);
  EXPECT_EQ(Renderer::LightBuffer::get_record_count(), 0u);
}

// Records that reach the program without a positive radius (the lighting program's own guard).
void add_records_without_radius(const Renderer::CameraView&, u32 camera_slot)
{
  if (camera_slot != 0)
    return;
  for (float radius : {0.0f, -2.0f})
  {
    Renderer::LightRecord record;
    record.radius = radius;
    record.world_position = glm::vec4(0.0f, 0.5f, 0.0f, 1.0f);
    record.color = glm::vec3(1.0f, 0.0f, 0.0f);
    record.intensity = 1000.0f;
    Renderer::LightBuffer::append_record(record);
  }
  Renderer::LightBuffer::flush_records();
}

TEST_F(LightRenderTest, RecordsWithoutAPositiveRadiusLightNothing)
{
  const Core::Array<float> unlit = render_output();
  Renderer::DrawCalls::add_render_data_updater(&add_records_without_radius);
  const Core::Array<float> with_records = render_output();
  EXPECT_EQ(Renderer::LightBuffer::get_record_count(), 2u);
  Renderer::DrawCalls::remove_render_data_updater(&add_records_without_radius);
  EXPECT_EQ(differing_pixels(with_records, unlit), 0u);
}
} // namespace
} // namespace Lumbra::Test
