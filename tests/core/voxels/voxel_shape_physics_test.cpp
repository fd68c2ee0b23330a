// Bodies of voxel shapes: shape building from boxes, the body a component's settings ask for, and
// a dynamic shape falling onto a static one in a real physics world with its node following.
#include "core/voxels/voxel_shape_physics.h"

#include "core/components/component_registry.h"
#include "core/components/entity_manager.h"
#include "core/components/node_manager.h"
#include "core/resource_registry.h"
#include "core/voxels/palette_manager.h"
#include "core/voxels/voxel_shape_manager.h"
#include "core/voxels/voxel_shape_resources.h"
#include "tests/core/voxels/voxel_test_managers.h"

#include <gtest/gtest.h>

#include <map>
#include <tuple>

namespace Lumbra::Core::Voxels
{
namespace
{
namespace Shapes = VoxelShapeManager;
namespace Entities = Components::EntityManager;
namespace Nodes = Components::NodeManager;

// These tests check the VoxelShapePhysics geometry builders on hand-made boxes, then run whole
// voxel shape components through the shape manager and a live physics world. build_triangle_mesh
// and build_box_compound each take boxes, a pivot in voxels and a scale, and fill their output
// arrays. The VoxelShapeBodies fixture makes solid shapes on fresh entities. Its frame() runs the
// engine's order: apply the last step's results, update shapes, interpolate transforms, update
// nodes, then step. Bodies exist only after Shapes::update has run on the component's settings and
// the rebuilds have finished.
TEST(VoxelShapePhysics, TriangleMeshHasTwoOutwardTrianglesPerExposedFaceAndSharedCorners)
{
  // A 2x1x1 bar as one box, pivot at its first voxel, scaled by 2.
  const VoxelBox bar{{0, 0, 0}, {1, 0, 0}, FaceBits::all};
  Array<glm::vec3> vertices;
  Array<u32> indices;
  VoxelShapePhysics::build_triangle_mesh(&bar, 1, glm::vec3(0.0f), glm::vec3(2.0f), vertices, indices);
  // The two voxels form one box, so only its 8 corners are emitted with no duplicates at the
  // shared middle. The index count is 6 faces x 2 triangles x 3 = 36.
  EXPECT_EQ(vertices.size(), 8u);
  ASSERT_EQ(indices.size(), 36u);
  // The box spans voxels 0..1 on x, so its centre is 0.5 voxels past the pivot, times the scale of
  // 2, which gives x = 1.
  const glm::vec3 centre(1.0f, 0.0f, 0.0f);
  // Each corner lies half the box from the centre: 1 voxel x 2 = 2 on x, and 0.5 x 2 = 1 on y and
  // z.
  for (const glm::vec3& v : vertices)
    EXPECT_EQ(glm::abs(v - centre), glm::vec3(2.0f, 1.0f, 1.0f));
  // For every triangle, cross(b - a, c - a) must point away from the centre, so each face winds
  // counter-clockwise seen from outside.
  for (size_t t = 0; t < indices.size(); t += 3)
  {
    const glm::vec3 a = vertices[indices[t]], b = vertices[indices[t + 1]], c = vertices[indices[t + 2]];
    const glm::vec3 normal = glm::cross(b - a, c - a);
    EXPECT_GT(glm::dot(normal, (a + b + c) / 3.0f - centre), 0.0f) << "triangle " << t / 3;
  }

  // Only the exposed faces: one face, two triangles.
  const VoxelBox top{{0, 0, 0}, {0, 0, 0}, FaceBits::positive_y};
  // The same arrays are passed again, so the 6-index expectation holds only if the builder
  // replaces their contents rather than appending.
  VoxelShapePhysics::build_triangle_mesh(&top, 1, glm::vec3(0.0f), glm::vec3(1.0f), vertices, indices);
  EXPECT_EQ(indices.size(), 6u);
  // A unit voxel with pivot 0 spans -0.5..0.5, so all four corners of its +Y face sit at y = 0.5.
  for (const glm::vec3& v : vertices)
    EXPECT_EQ(v.y, 0.5f);
}

TEST(VoxelShapePhysics, BoxCompoundFollowsPivotAndScale)
{
  // The second box exposes only its +X face, yet it must still become a whole physics box, because
  // face bits do not shape the compound.
  const VoxelBox boxes[] = {{{0, 0, 0}, {0, 0, 0}, FaceBits::all},
                            {{2, 0, 0}, {3, 1, 5}, FaceBits::positive_x}};
  Array<PhysicsBox> compound;
  VoxelShapePhysics::build_box_compound(boxes, 2, glm::vec3(1.0f, 0.0f, 0.0f), glm::vec3(3.0f, 1.0f, 2.0f),
                                        compound);
  ASSERT_EQ(compound.size(), 2u);
  EXPECT_EQ(compound[0].half_extents, glm::vec3(1.5f, 0.5f, 1.0f)); // half a voxel times scale
  // Voxel 0 minus the pivot of 1 on x is -1, and times the x scale of 3 this gives -3.
  EXPECT_EQ(compound[0].centre, glm::vec3(-3.0f, 0.0f, 0.0f));
  // Voxels 2..3, 0..1 and 0..5 make a 2 x 2 x 6 box, so the half size is (1, 1, 3), which times
  // the scale (3, 1, 2) is (3, 1, 6).
  EXPECT_EQ(compound[1].half_extents, glm::vec3(3.0f, 1.0f, 6.0f));
  // The centre in voxels is (2.5, 0.5, 2.5). Minus the pivot that is (1.5, 0.5, 2.5), and times
  // the scale it is (4.5, 0.5, 5).
  EXPECT_EQ(compound[1].centre, glm::vec3(4.5f, 0.5f, 5.0f));
}

class VoxelShapeBodies : public Lumbra::Test::VoxelShapeWorld
{
protected:
  VoxelShapeBodies() : VoxelShapeWorld("vsp_palette") {}

  // The body flags are stored before any Shapes::update, which is when the tests below expect the
  // body to be built from them.
  Ref make_shape(glm::u16vec3 size, u8 flags, u16 body_flags, const glm::vec3& position,
                 const glm::vec3& pivot)
  {
    const Ref component = make_solid_shape(make_entity(position), size, flags, pivot);
    Shapes::set_rigid_body_flags(component, body_flags);
    return component;
  }

  // The engine's frame, in its order.
  static void frame()
  {
    if (PhysicsWorld::wait_for_results())
      Shapes::update_from_physics_results();
    Shapes::update();
    Shapes::interpolate_physics_transforms();
    Nodes::update();
    // The step is a hair longer than step_length so that each frame's time covers one whole fixed
    // step in spite of rounding.
    PhysicsWorld::step(PhysicsWorld::step_length + 1e-5f);
  }
};

TEST_F(VoxelShapeBodies, SettingsChooseTheBody)
{
  namespace Flags = Shapes::ShapeFlags;
  // Each row gives the shape flags and body flags, then the body expected from them: whether it
  // exists, whether it is dynamic or kinematic, its lock bits and its collision group.
  const struct
  {
    u8 flags;
    u16 body_flags;
    bool has_body;
    bool dynamic;
    bool kinematic;
    u8 locks;
    u8 group;
  } cases[] = {
      {0, 0, true, false, false, 0, 0},
      {Flags::dynamic_body, 0, true, true, false, 0, 0},
      {Flags::dynamic_body, 64, true, true, true, 0, 0},
      {Flags::dynamic_body, 56, true, true, false, 56, 0},
      {Flags::dynamic_body, 7 | 128, true, true, false, 7, 0}, // convex request: a box compound here
      {Flags::dynamic_body | Flags::no_physics, 0, false, false, false, 0, 0},
      {0, 64, true, false, false, 0, 0}, // body flags only matter for dynamic bodies
  };
  Array<Ref> components;
  for (const auto& c : cases)
    components.push_back(make_shape({1, 1, 1}, c.flags, c.body_flags, glm::vec3(0.0f), glm::vec3(0.0f)));
  // An extra dynamic shape that is taken out of collisions. It is checked on its own after the
  // loop.
  const Ref excluded = make_shape({1, 1, 1}, Flags::dynamic_body, 0, glm::vec3(0.0f), glm::vec3(0.0f));
  Shapes::set_excluded_from_collisions(excluded, true);
  // Only case 1 gets a collision group, so every other row expects group 0.
  Shapes::set_collision_group(components[1], 1);
  Shapes::update();
  // Update starts the body builds and the wait lets them finish, so every body can be read below.
  Shapes::wait_for_rebuilds();
  for (size_t i = 0; i < components.size(); ++i)
  {
    SCOPED_TRACE(i);
    const auto& c = cases[i];
    const PhysicsBody body = body_of(components[i]);
    ASSERT_EQ(PhysicsWorld::is_alive(body), c.has_body);
    if (!c.has_body)
      continue;
    EXPECT_EQ(PhysicsWorld::is_dynamic(body), c.dynamic);
    // The body's user data holds the node's value, which ties a physics result back to the node it
    // moves.
    EXPECT_EQ(PhysicsWorld::get_user_data(body), Shapes::get_node(components[i]).value);
    if (c.dynamic)
    {
      EXPECT_EQ(PhysicsWorld::is_kinematic(body), c.kinematic);
      EXPECT_EQ(PhysicsWorld::get_lock_flags(body), c.locks);
      // A 1x1x1 shape is one box, so even the convex request in row 4 yields a single shape here.
      EXPECT_EQ(PhysicsWorld::get_shape_count(body), 1u);
      EXPECT_NEAR(PhysicsWorld::get_mass(body), 1.0f, 1e-5f); // one unit voxel at density 1
    }
    const CollisionFilter filter = PhysicsWorld::get_collision_filter(body);
    // The mask depends only on dynamic versus static; kinematic and lock bits do not change it.
    EXPECT_EQ(filter.mask, c.dynamic ? CollisionGroups::dynamic_mask : CollisionGroups::static_mask);
    EXPECT_EQ(filter.group, i == 1 ? 1 : 0);
  }
  const CollisionFilter off = PhysicsWorld::get_collision_filter(body_of(excluded));
  // An excluded body gets the not_colliding group and an empty mask, so it touches nothing.
  EXPECT_EQ(off.group, CollisionGroups::not_colliding);
  EXPECT_EQ(off.mask, 0u);
}

TEST_F(VoxelShapeBodies, DynamicShapeFallsOntoAStaticShapeAndItsNodeFollows)
{
  // A 16 x 1 x 16 slab centred under the origin (top at y = 0.5) and a 2^3 cube above it, pivot at
  // its centre, so it rests with its node at y = 1.5.
  make_shape({16, 1, 16}, 0, 0, glm::vec3(0.0f), glm::vec3(7.5f, 0.0f, 7.5f));
  // The cube's pivot of 0.5 is the midpoint of voxel centres 0 and 1, so its bottom sits 1 below
  // the node. Resting on y = 0.5, the node ends at 1.5.
  const Ref cube = make_shape({2, 2, 2}, Shapes::ShapeFlags::dynamic_body, 0, glm::vec3(0.0f, 5.0f, 0.0f),
                              glm::vec3(0.5f));
  const Ref node = Shapes::get_node(cube);
  // Starts at the drop height; the minimum over all frames shows the node really travelled with
  // the falling body.
  float lowest = 5.0f;
  // 150 frames give the cube time to fall 3.5 units and settle.
  for (int i = 0; i < 150; ++i)
  {
    frame();
    lowest = std::min(lowest, Nodes::get_world_position(node).y);
  }
  // Collects the last step's results so the reads below see a settled, not mid-step, pose.
  PhysicsWorld::wait_for_results();
  const glm::vec3 resting = Nodes::get_world_position(node);
  EXPECT_LT(lowest, 2.0f);
  EXPECT_NEAR(resting.y, 1.5f, 0.05f);
  EXPECT_NEAR(resting.x, 0.0f, 0.05f);
  EXPECT_NEAR(resting.z, 0.0f, 0.05f);
  EXPECT_NEAR(Shapes::get_linear_velocity(cube).y, 0.0f, 0.1f);
  // Eight unit voxels at the default density of 1 give a mass of 8.
  EXPECT_NEAR(PhysicsWorld::get_mass(body_of(cube)), 8.0f, 1e-4f);

  // Gameplay moves the node: the body is placed there.
  Nodes::set_world_position(node, glm::vec3(3.0f, 4.0f, 0.0f));
  Nodes::update_transforms(&node, 1);
  // After the node's transform is updated, node_moved copies its world position onto the body at
  // once, so the pose matches exactly.
  Shapes::node_moved(cube);
  glm::vec3 position;
  glm::quat rotation;
  PhysicsWorld::get_pose(body_of(cube), position, rotation);
  EXPECT_EQ(position, glm::vec3(3.0f, 4.0f, 0.0f));
}
} // namespace
} // namespace Lumbra::Core::Voxels
