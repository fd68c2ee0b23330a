// Kill planes over real voxel shapes: a dynamic shape whose bounding sphere lies wholly below a
// plane goes with its descendants; shapes just touching the plane, static shapes and entities
// listed by two planes are handled as players expect.
#include "core/components/kill_plane_manager.h"

#include "core/voxels/voxel_shape_manager.h"
#include "tests/core/components/gameplay_managers.h"

#include <gtest/gtest.h>

namespace Lumbra::Core::Components
{
namespace
{
namespace Shapes = Voxels::VoxelShapeManager;
namespace Entities = EntityManager;
namespace Nodes = NodeManager;

class KillPlaneTest : public Lumbra::Test::GameplayTest
{
protected:
  // A solid 2x2x2 shape; dynamic ones are what planes remove.
  Ref shape(const glm::vec3& position, bool dynamic)
  {
    const Ref entity = place("shape", position);
    const Ref component = Shapes::create(entity);
    Shapes::set_flags(component, Shapes::ShapeFlags::no_physics | Shapes::ShapeFlags::start_empty |
                                     (dynamic ? Shapes::ShapeFlags::dynamic_body : 0));
    Shapes::set_custom_size(component, glm::u16vec3(2));
    Shapes::init_from_resource(&component, 1); // sizes the grid and its bounds
    u8* grid = Shapes::get_grid_for_writing(component);
    for (u32 i = 0; i < 8; ++i)
      grid[i] = 1;
    const Ref node = Entities::get_node(entity);
    Nodes::update_transforms(&node, 1);
    return entity;
  }
  Ref plane(float height)
  {
    const Ref entity = place("kill_plane", glm::vec3(5.0f, height, -3.0f));
    KillPlaneManager::create(entity);
    return entity;
  }
  static float top_of(Ref entity)
  {
    const Nodes::BoundingSphere sphere = Nodes::get_bounding_sphere(Entities::get_node(entity));
    return sphere.center.y + sphere.radius;
  }
};

TEST_F(KillPlaneTest, OnlyDynamicShapesWhollyBelowAPlaneGo)
{
  const Ref rock = shape(glm::vec3(0.0f, 1.0f, 0.0f), true);
  const Ref ground = shape(glm::vec3(0.0f, 1.0f, 4.0f), false);
  const Ref child = place("rock_child", glm::vec3(0.0f));
  ASSERT_TRUE(Nodes::attach(Entities::get_node(child), Entities::get_node(rock)));
  const float top = top_of(rock);
  ASSERT_GT(top, 1.0f);

  const Ref low = plane(top - 0.1f);
  KillPlaneManager::update_kill_planes();
  EXPECT_TRUE(Entities::is_live(rock)) << "the sphere still reaches above the plane";

  Nodes::set_local_position(Entities::get_node(low), glm::vec3(0.0f, top + 0.1f, 0.0f));
  const Ref low_node = Entities::get_node(low);
  Nodes::update_transforms(&low_node, 1);
  KillPlaneManager::update_kill_planes();
  EXPECT_FALSE(Entities::is_live(rock));
  EXPECT_FALSE(Entities::is_live(child)) << "descendants go with the shape's entity";
  EXPECT_TRUE(Entities::is_live(ground)) << "static shapes stay";
  EXPECT_TRUE(Entities::is_live(low)) << "the plane stays";
}

TEST_F(KillPlaneTest, AShapeBelowTwoPlanesIsDestroyedOnce)
{
  const Ref rock = shape(glm::vec3(0.0f, -20.0f, 0.0f), true);
  const Ref other = shape(glm::vec3(3.0f, -20.0f, 0.0f), true);
  plane(0.0f);
  plane(-5.0f);
  const u32 before = Entities::get_num_active();
  KillPlaneManager::update_kill_planes();
  EXPECT_FALSE(Entities::is_live(rock));
  EXPECT_FALSE(Entities::is_live(other));
  EXPECT_EQ(Entities::get_num_active(), before - 2);
}
} // namespace
} // namespace Lumbra::Core::Components
