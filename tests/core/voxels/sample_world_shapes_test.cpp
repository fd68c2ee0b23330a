// The sample world's voxel shapes as the engine runs them: every shape meshed within the
// per-frame budget, bodies for all of them, the dropped rocks falling and coming to rest on the
// terrain, and a ray pointed at a terrain column hitting that column's top voxel.
#include "core/components/camera_manager.h"
#include "core/components/component_registry.h"
#include "core/components/entity_manager.h"
#include "core/components/mesh_manager.h"
#include "core/components/node_manager.h"
#include "core/components/world.h"
#include "core/file_system.h"
#include "core/physics/physics_world.h"
#include "core/physics/spatial_queries.h"
#include "core/resource_registry.h"
#include "core/settings.h"
#include "core/voxels/palette_manager.h"
#include "core/voxels/voxel_shape_manager.h"
#include "core/voxels/voxel_shape_resources.h"
#include "tests/core/voxels/voxel_test_managers.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace Lumbra::Core::Voxels
{
namespace
{
namespace Shapes = VoxelShapeManager;
namespace Entities = Components::EntityManager;
namespace Nodes = Components::NodeManager;
namespace World = Components::World;

class SampleWorldShapes : public testing::Test
{
protected:
  Lumbra::Test::ScopedWorkingDirectory sample_data{LUMBRA_SAMPLE_DATA_DIR};
  u32 previous_budget = 0;

  void SetUp() override
  {
    Lumbra::Test::init_voxel_shape_dependencies();
    PhysicsWorld::init();
    Shapes::init();
    Components::MeshManager::init();
    Components::CameraManager::init();
    load_data_package("base");
    PaletteManager::load_all();
    VoxelShapeResources::load_all("media/voxels/", ".vox");
    previous_budget = get_setting_or(Name("vs_num_to_voxelize_per_frame"), 0u);
    set_setting_uint32("vs_num_to_voxelize_per_frame", 4);
    ASSERT_TRUE(World::load_world(Name("sample")));
  }
  void TearDown() override
  {
    Shapes::wait_for_rebuilds();
    World::unload_world();
    set_setting_uint32("vs_num_to_voxelize_per_frame", previous_budget);
    Components::CameraManager::shutdown();
    Components::MeshManager::shutdown();
    Shapes::shutdown();
    PhysicsWorld::shutdown();
  }

  static void frame()
  {
    if (PhysicsWorld::wait_for_results())
      Shapes::update_from_physics_results();
    Nodes::update();
    Shapes::update();
    Shapes::interpolate_physics_transforms();
    PhysicsWorld::step(PhysicsWorld::step_length + 1e-5f);
  }

  static Ref shape_of(const char* entity_name)
  {
    return Shapes::get_component(Entities::find_entity(Name(entity_name)));
  }
};

TEST_F(SampleWorldShapes, ShapesAreMeshedWithinTheBudgetFallAndLand)
{
  const u32 count = Shapes::get_num_active();
  ASSERT_GE(count, 8u);
  // At most four rebuilds start per frame; they are finalised in the next frame's update.
  const auto meshed = [count]
  {
    u32 with_surface = 0;
    for (u32 i = 0; i < count; ++i)
      with_surface +=
          (Shapes::get_state(Shapes::get_component_at(i)) & Shapes::StateBits::has_surface) ? 1 : 0;
    return with_surface;
  };
  for (u32 frames = 1; frames <= (count + 3) / 4 + 1; ++frames)
  {
    frame();
    EXPECT_LE(meshed(), 4 * (frames - 1));
  }
  Shapes::update(true);
  for (u32 i = 0; i < count; ++i)
  {
    const Ref shape = Shapes::get_component_at(i);
    SCOPED_TRACE(Shapes::get_voxel_shape_name(shape).text());
    EXPECT_TRUE(Shapes::get_state(shape) & Shapes::StateBits::has_surface);
    EXPECT_TRUE(PhysicsWorld::is_alive(Shapes::get_physics_body(shape)));
    EXPECT_EQ(Shapes::get_pending_rebuilds(shape), 0);
  }

  const Ref rock = shape_of("falling_rock");
  ASSERT_TRUE(rock.valid());
  const Ref rock_node = Shapes::get_node(rock);
  const float start = Nodes::get_world_position(rock_node).y;
  float fastest = 0.0f;
  float slowest_after_landing = 1e9f;
  for (int i = 0; i < 240; ++i)
  {
    frame();
    const float speed = glm::length(Shapes::get_linear_velocity(rock));
    fastest = std::max(fastest, speed);
    if (fastest > 10.0f)
      slowest_after_landing = std::min(slowest_after_landing, speed);
  }
  PhysicsWorld::wait_for_results();
  // It fell a long way, hit the ground hard and lost its speed there.
  EXPECT_LT(Nodes::get_world_position(rock_node).y, start - 10.0f);
  EXPECT_GT(fastest, 10.0f);
  EXPECT_LT(slowest_after_landing, 0.25f * fastest);
  // It lies on the terrain: straight below its centre, within half its diagonal, the ground begins.
  SpatialQueries::VoxelRaycastHit below;
  const glm::vec3 centre = Nodes::get_world_position(rock_node);
  ASSERT_TRUE(
      SpatialQueries::raycast_voxel_shapes({centre, glm::vec3(0.0f, -1.0f, 0.0f)}, 100.0f, &below, &rock, 1));
  EXPECT_LT(below.distance, 5.5f); // half the rock's diagonal
  // The hit names the shape by its dense position (type id 255): the manager's handle is the one there.
  EXPECT_EQ(Shapes::get_entity(Shapes::get_component_at(below.component.index())),
            Entities::find_entity(Name("terrain")));

  // Straight down onto a terrain column no object stands on: its top voxel is hit.
  const Ref terrain = shape_of("terrain");
  const glm::u16vec3 size = Shapes::get_dimensions(terrain);
  const u8* grid = Shapes::get_grid(terrain);
  const u32 x = 2, z = 60;
  u32 top = 0;
  for (u32 y = 0; y < size.y; ++y)
    if (grid[x + size.x * (y + size.y * z)])
      top = y;
  const glm::vec3 above =
      Shapes::grid_to_world(terrain, glm::vec3(float(x), float(size.y) + 10.0f, float(z)));
  SpatialQueries::VoxelRaycastHit hit;
  ASSERT_TRUE(
      SpatialQueries::raycast_voxel_shapes({above, glm::vec3(0.0f, -1.0f, 0.0f)}, 100.0f, &hit, nullptr, 0));
  EXPECT_EQ(Shapes::get_entity(Shapes::get_component_at(hit.component.index())),
            Entities::find_entity(Name("terrain")));
  EXPECT_EQ(hit.voxel, glm::u8vec3(x, top, z));
  EXPECT_NEAR(hit.normal.y, 1.0f, 1e-5f);
}
} // namespace
} // namespace Lumbra::Core::Voxels
