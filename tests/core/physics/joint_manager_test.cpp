// Joint components on real voxel shapes in a real physics world: which shapes a joint's probes
// find, which voxel a world point lands in, limits and collisions that follow the flags, and
// joints that stay on their voxels through a rebuild, a destroyed shape and a fracture.
#include "core/physics/joint_manager.h"

#include "core/components/entity_manager.h"
#include "core/components/node_manager.h"
#include "core/components/world.h"
#include "core/game_state.h"
#include "core/voxels/palette_manager.h"
#include "core/voxels/voxel_shape_manager.h"
#include "tests/core/voxels/voxel_test_managers.h"

#include <glm/gtc/quaternion.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace Lumbra::Core::Components
{
namespace
{
namespace Joints = JointManager;
namespace Shapes = Voxels::VoxelShapeManager;
namespace Entities = EntityManager;
namespace Nodes = NodeManager;

const glm::quat identity(1.0f, 0.0f, 0.0f, 0.0f);

class JointManagerTest : public Lumbra::Test::VoxelShapeWorld
{
protected:
  JointManagerTest() : VoxelShapeWorld("jm_palette") {}

  void SetUp() override
  {
    VoxelShapeWorld::SetUp();
    Joints::init();
  }
  void TearDown() override
  {
    destroy_entities();
    Joints::shutdown();
    VoxelShapeWorld::TearDown();
  }

  // A solid shape with pivot 0: voxel (x, y, z) is centred on position + scale * (x, y, z).
  Ref make_shape(glm::u16vec3 size, bool dynamic, const glm::vec3& position,
                 const glm::vec3& scale = glm::vec3(1.0f), u8 extra_flags = 0)
  {
    const Ref component =
        make_solid_shape(make_entity(position, identity, scale), size,
                         u8(extra_flags | (dynamic ? Shapes::ShapeFlags::dynamic_body : 0)));
    Shapes::request_rebuild(component);
    return component;
  }

  Ref make_joint(const glm::vec3& position, u8 type, u32 flags = 0, const glm::vec3& limits = glm::vec3(0.0f),
                 const glm::quat& rotation = identity)
  {
    const Ref joint = Joints::create(make_entity(position, rotation));
    EXPECT_TRUE(Joints::set_property(joint, "type", Variant::of(ValueTypes::uint_type(), u32(type))));
    EXPECT_TRUE(Joints::set_property(joint, "flags", Variant::of(ValueTypes::uint_type(), flags)));
    EXPECT_TRUE(Joints::set_property(joint, "limits", Variant::of(ValueTypes::vec3(), limits)));
    Joints::load_resources(&joint, 1);
    return joint;
  }

  // The engine's frame in its order, the joints updated in play's game update.
  static void frames(u32 count)
  {
    for (u32 i = 0; i < count; ++i)
    {
      if (PhysicsWorld::wait_for_results())
        Shapes::update_from_physics_results();
      Nodes::update();
      // Rebuilds finish within the frame, so a test never waits on a job's timing.
      Shapes::update();
      Shapes::wait_for_rebuilds();
      Shapes::interpolate_physics_transforms();
      Joints::update();
      PhysicsWorld::step(PhysicsWorld::step_length + 1e-5f);
    }
    PhysicsWorld::wait_for_results();
  }

  static glm::vec3 position_of(Ref shape)
  {
    glm::vec3 position(0.0f);
    glm::quat rotation;
    PhysicsWorld::get_pose(body_of(shape), position, rotation);
    return position;
  }
  static bool joint_built(Ref joint) { return PhysicsWorld::is_alive(Joints::get_physics_joint(joint)); }
};

TEST_F(JointManagerTest, ProbesAboveAndBelowTheNodeFindTheShapesToJoin)
{
  // Per case two 3x2x3 shapes, the upper one stacked on the lower (boundary at y = 1.5), or one
  // taller shape; the node sits over voxel column (1, *, 1).
  struct Case
  {
    const char* name;
    bool lower_dynamic;
    bool upper_dynamic;
    bool one_shape;
    glm::quat rotation;
    float node_y;
    bool filled; // the record
    bool upper_is_a;
    bool built;
  };
  const glm::quat upside_down = glm::angleAxis(3.14159265f, glm::vec3(1.0f, 0.0f, 0.0f));
  const Case cases[] = {
      {"on the boundary: A above, B below", false, true, false, identity, 1.5f, true, true, true},
      {"turned over: A is the lower shape", false, true, false, upside_down, 1.5f, true, false, true},
      {"inside one shape: the same body twice", false, true, true, identity, 1.5f, true, true, false},
      {"two static shapes", false, false, false, identity, 1.5f, true, true, false},
      {"above the upper shape: nothing to hang on", false, true, false, identity, 3.7f, false, false, false},
  };
  Array<Ref> joints, lowers, uppers;
  for (size_t i = 0; i < std::size(cases); ++i)
  {
    const Case& c = cases[i];
    const glm::vec3 origin(10.0f * float(i), 0.0f, 0.0f);
    if (c.one_shape)
    {
      lowers.push_back(make_shape({3, 4, 3}, c.upper_dynamic, origin));
      uppers.push_back(lowers.back());
    }
    else
    {
      lowers.push_back(make_shape({3, 2, 3}, c.lower_dynamic, origin));
      uppers.push_back(make_shape({3, 2, 3}, c.upper_dynamic, origin + glm::vec3(0.0f, 2.0f, 0.0f)));
    }
    joints.push_back(make_joint(origin + glm::vec3(1.0f, c.node_y, 1.0f), Joints::Type::fixed, 0,
                                glm::vec3(0.0f), c.rotation));
  }
  frames(3);
  for (size_t i = 0; i < std::size(cases); ++i)
  {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const Joints::Attachment record = Joints::get_attachment(joints[i]);
    ASSERT_EQ(record.filled(), c.filled);
    EXPECT_EQ(joint_built(joints[i]), c.built);
    EXPECT_EQ(Joints::is_pending(joints[i]), !c.built) << "searched again only while nothing was built";
    if (!c.filled)
      continue;
    EXPECT_EQ(record.joint, joints[i]);
    const Ref above = c.upper_is_a ? uppers[i] : lowers[i];
    const Ref below = c.upper_is_a ? lowers[i] : uppers[i];
    EXPECT_EQ(record.shape_a, above);
    EXPECT_EQ(record.shape_b, below);
    if (c.one_shape)
      continue;
    // The voxels on either side of the boundary, in their own grids.
    const glm::u8vec3 upper_voxel(1, 0, 1), lower_voxel(1, 1, 1);
    EXPECT_EQ(record.voxel_a, c.upper_is_a ? upper_voxel : lower_voxel);
    EXPECT_EQ(record.voxel_b, c.upper_is_a ? lower_voxel : upper_voxel);
  }
}

TEST_F(JointManagerTest, AWorldPointFindsTheVoxelWhoseCellHoldsIt)
{
  // A 2^3 grid at (10, 0, 0) scaled by 2: its cells cover x 9..13, y and z -1..3; voxel (1, 1, 1)
  // is empty. A second shape whose node has a flat axis covers nothing.
  const Ref shape = make_shape({2, 2, 2}, false, glm::vec3(10.0f, 0.0f, 0.0f), glm::vec3(2.0f));
  Shapes::get_grid_for_writing(shape)[Voxels::voxel_index({2, 2, 2}, 1, 1, 1)] = 0;
  make_shape({2, 2, 2}, false, glm::vec3(30.0f, 0.0f, 0.0f), glm::vec3(1.0f, 0.0f, 1.0f));
  struct Case
  {
    glm::vec3 point;
    bool found;
    glm::ivec3 voxel;
  };
  const Case cases[] = {
      {{9.02f, -0.98f, -0.98f}, true, {0, 0, 0}}, // just inside the lower corner
      {{8.98f, -0.98f, -0.98f}, false, {}},       // just below it on x
      {{9.02f, -1.02f, -0.98f}, false, {}},       // on y
      {{9.02f, -0.98f, -1.02f}, false, {}},       // on z
      {{8.98f, -1.02f, -1.02f}, false, {}},       // on all three
      {{10.98f, 0.98f, 0.98f}, true, {0, 0, 0}},  // just below the face shared with voxel 1
      {{11.02f, 0.98f, 0.98f}, true, {1, 0, 0}},  // just above it
      {{12.98f, 2.98f, 0.98f}, true, {1, 1, 0}},  // by the upper x and y faces, inside
      {{13.02f, 2.98f, 0.98f}, false, {}},        // beyond it
      {{12.0f, 2.0f, 2.0f}, false, {}},           // the empty voxel
      {{30.0f, 0.0f, 0.0f}, false, {}},           // the flat shape
      {{30.0f, 0.0f, 1.0f}, false, {}},           // the flat shape
      {{NAN, 0.0f, 0.0f}, false, {}},             // not a point
      {{9.02f, 1e30f, -0.98f}, false, {}},        // far away
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(testing::Message() << c.point.x << ", " << c.point.y << ", " << c.point.z);
    Joints::VoxelHit hit;
    ASSERT_EQ(Joints::find_voxel_at(c.point, hit), c.found);
    if (c.found)
    {
      EXPECT_EQ(hit.shape, shape);
      EXPECT_EQ(hit.voxel, c.voxel);
    }
  }
}

TEST_F(JointManagerTest, LimitsBindOnlyWithTheirFlag)
{
  // A door (dynamic voxel) on a hinge about the vertical over a static voxel, spun about the hinge;
  // weights hanging under static voxels, swung about a horizontal axis or left to fall. The joint
  // axis is the node's Y: the cone's Y axis lies along world X, its Z axis along world Z.
  struct Case
  {
    const char* name;
    u8 type;
    u32 flags;
    glm::vec3 limits;
    glm::vec3 spin;    // angular velocity given once the joint is in the scene
    float min_measure; // spun: the largest turn in degrees; otherwise: how far it fell
    float max_measure;
  };
  const u32 limited = Joints::Flags::limits_enabled;
  const glm::vec3 about_x(6.0f, 0.0f, 0.0f), about_y(0.0f, 5.0f, 0.0f), about_z(0.0f, 0.0f, 6.0f);
  const glm::vec3 cone(20.0f, 60.0f, 0.0f), range(-45.0f, 45.0f, 0.0f), up_to_2(0.0f, 2.0f, 0.0f);
  const Case cases[] = {
      {"revolute limited to +-45", Joints::Type::revolute, limited, range, about_y, 35.0f, 50.0f},
      {"revolute, limits stored only", Joints::Type::revolute, 0, range, about_y, 70.0f, 181.0f},
      {"spherical cone, 20 about Y", Joints::Type::spherical, limited, cone, about_x, 12.0f, 28.0f},
      {"spherical cone, 60 about Z", Joints::Type::spherical, limited, cone, about_z, 45.0f, 68.0f},
      {"spherical, limits stored only", Joints::Type::spherical, 0, cone, about_x, 75.0f, 181.0f},
      {"distance up to 2", Joints::Type::distance, limited, up_to_2, glm::vec3(0.0f), 1.9f, 2.1f},
      {"distance, limits stored only", Joints::Type::distance, 0, up_to_2, glm::vec3(0.0f), 4.0f, 1000.0f},
      {"fixed holds", Joints::Type::fixed, limited, up_to_2, glm::vec3(0.0f), -0.05f, 0.05f},
      // Anchored at the centre of the weight's top face, not at one of its edges or corners.
      {"spherical: hangs still below its anchor", Joints::Type::spherical, 0, cone, glm::vec3(0.0f), -0.02f,
       0.02f},
  };
  Array<Ref> joints, moving;
  Array<glm::vec3> anchors;
  for (size_t i = 0; i < std::size(cases); ++i)
  {
    const glm::vec3 origin(10.0f * float(i), 5.0f, 0.0f);
    const bool door = cases[i].type == Joints::Type::revolute;
    make_shape({1, 1, 1}, false, origin);
    moving.push_back(make_shape({1, 1, 1}, true, origin + glm::vec3(0.0f, door ? 1.0f : -1.0f, 0.0f)));
    anchors.push_back(origin + glm::vec3(0.0f, door ? 0.5f : -0.5f, 0.0f));
    joints.push_back(make_joint(anchors.back(), cases[i].type, cases[i].flags, cases[i].limits));
  }
  frames(3);
  std::vector<float> start(std::size(cases)), largest(std::size(cases), 0.0f);
  for (size_t i = 0; i < std::size(cases); ++i)
  {
    ASSERT_TRUE(PhysicsWorld::is_in_scene(Joints::get_physics_joint(joints[i]))) << cases[i].name;
    // Turning about the anchor: the centre moves with the spin.
    Shapes::set_angular_velocity(moving[i], cases[i].spin, true);
    Shapes::set_linear_velocity(moving[i], glm::cross(cases[i].spin, position_of(moving[i]) - anchors[i]),
                                true);
    start[i] = position_of(moving[i]).y;
  }
  for (int frame = 0; frame < 60; ++frame)
  {
    frames(1);
    for (size_t i = 0; i < std::size(cases); ++i)
    {
      glm::vec3 position;
      glm::quat rotation;
      PhysicsWorld::get_pose(body_of(moving[i]), position, rotation);
      const float turned = glm::degrees(2.0f * std::acos(std::min(1.0f, std::abs(rotation.w))));
      largest[i] = std::max(largest[i], turned);
    }
  }
  for (size_t i = 0; i < std::size(cases); ++i)
  {
    const bool spun = cases[i].spin != glm::vec3(0.0f);
    const float measure = spun ? largest[i] : start[i] - position_of(moving[i]).y;
    EXPECT_GE(measure, cases[i].min_measure) << cases[i].name;
    EXPECT_LE(measure, cases[i].max_measure) << cases[i].name;
  }
}

TEST_F(JointManagerTest, BodiesAlreadyTouchingStopCollidingUnlessAsked)
{
  // Doors rest on static voxels before their hinges are built; a door whose contact with the
  // voxel below went away spins freely, one that keeps colliding rubs and slows down.
  struct Case
  {
    const char* name;
    u32 flags;
    float min_turn; // the largest turn in degrees within a second
    float max_turn;
  };
  const Case cases[] = {
      {"jointed bodies do not collide", 0, 150.0f, 181.0f},
      {"jointed bodies collide", Joints::Flags::bodies_collide, 0.0f, 60.0f},
  };
  Array<Ref> doors;
  Array<glm::vec3> anchors;
  for (size_t i = 0; i < std::size(cases); ++i)
  {
    const glm::vec3 origin(10.0f * float(i), 5.0f, 0.0f);
    make_shape({1, 1, 1}, false, origin);
    doors.push_back(make_shape({1, 1, 1}, true, origin + glm::vec3(0.0f, 1.0f, 0.0f)));
    anchors.push_back(origin + glm::vec3(0.0f, 0.5f, 0.0f));
  }
  frames(10);
  std::vector<float> largest(std::size(cases), 0.0f);
  for (size_t i = 0; i < std::size(cases); ++i)
  {
    ASSERT_TRUE(PhysicsWorld::is_in_scene(body_of(doors[i])));
    const Ref joint = make_joint(anchors[i], Joints::Type::revolute, cases[i].flags);
    frames(1);
    ASSERT_TRUE(PhysicsWorld::is_in_scene(Joints::get_physics_joint(joint))) << cases[i].name;
    Shapes::set_angular_velocity(doors[i], glm::vec3(0.0f, 5.0f, 0.0f), true);
  }
  for (int frame = 0; frame < 60; ++frame)
  {
    frames(1);
    for (size_t i = 0; i < std::size(cases); ++i)
    {
      glm::vec3 position;
      glm::quat rotation;
      PhysicsWorld::get_pose(body_of(doors[i]), position, rotation);
      largest[i] = std::max(largest[i], glm::degrees(2.0f * std::acos(std::min(1.0f, std::abs(rotation.w)))));
    }
  }
  for (size_t i = 0; i < std::size(cases); ++i)
  {
    EXPECT_GE(largest[i], cases[i].min_turn) << cases[i].name;
    EXPECT_LE(largest[i], cases[i].max_turn) << cases[i].name;
  }
}

TEST_F(JointManagerTest, AJointMovesToTheNewBodyOfARebuiltShape)
{
  // A voxel bar hangs from a static beam on a fixed joint; the bar is rebuilt after losing a voxel
  // away from the joint, or the very voxel the joint holds.
  struct Case
  {
    const char* name;
    glm::u8vec3 removed;
    bool held;
  };
  const Case cases[] = {
      {"another voxel removed: held on the new body", {0, 0, 0}, true},
      {"the attachment voxel removed: dissolved", {0, 2, 0}, false},
  };
  Array<Ref> joints, bars;
  for (size_t i = 0; i < std::size(cases); ++i)
  {
    const glm::vec3 origin(10.0f * float(i), 5.0f, 0.0f);
    make_shape({1, 1, 1}, false, origin);
    bars.push_back(make_shape({1, 3, 1}, true, origin - glm::vec3(0.0f, 3.0f, 0.0f)));
    joints.push_back(make_joint(origin - glm::vec3(0.0f, 0.5f, 0.0f), Joints::Type::fixed));
  }
  frames(3);
  std::vector<PhysicsBody> old_bodies;
  std::vector<PhysicsJoint> old_joints;
  for (size_t i = 0; i < std::size(cases); ++i)
  {
    ASSERT_TRUE(joint_built(joints[i])) << cases[i].name;
    EXPECT_EQ(Joints::get_attachment(joints[i]).voxel_b, glm::u8vec3(0, 2, 0)) << cases[i].name;
    old_bodies.push_back(body_of(bars[i]));
    old_joints.push_back(Joints::get_physics_joint(joints[i]));
    Shapes::set_voxel(bars[i], cases[i].removed, 0);
    Shapes::request_rebuild(bars[i]);
  }
  frames(60);
  for (size_t i = 0; i < std::size(cases); ++i)
  {
    SCOPED_TRACE(cases[i].name);
    EXPECT_NE(body_of(bars[i]), old_bodies[i]);
    EXPECT_FALSE(PhysicsWorld::is_alive(old_joints[i]));
    EXPECT_EQ(joint_built(joints[i]), cases[i].held);
    EXPECT_EQ(Joints::get_attachment(joints[i]).filled(), cases[i].held);
    const float drop = 2.0f - position_of(bars[i]).y; // the bar's node starts at y = 2
    if (cases[i].held)
      EXPECT_NEAR(drop, 0.0f, 0.05f);
    else
      EXPECT_GT(drop, 4.0f);
  }
  EXPECT_EQ(PhysicsWorld::live_joint_count(), 1u);
}

TEST_F(JointManagerTest, ADestroyedShapeReleasesTheJointAndARecreatedOneIsNotJoined)
{
  const glm::vec3 origin(0.0f, 5.0f, 0.0f);
  make_shape({1, 1, 1}, false, origin);
  const Ref bar = make_shape({1, 1, 1}, true, origin - glm::vec3(0.0f, 1.0f, 0.0f));
  const Ref joint = make_joint(origin - glm::vec3(0.0f, 0.5f, 0.0f), Joints::Type::fixed);
  frames(3);
  ASSERT_TRUE(joint_built(joint));

  const Ref entity = Shapes::get_entity(bar);
  Entities::destroy_entities(&entity, 1);
  entities.erase(std::find(entities.begin(), entities.end(), entity));
  frames(1);
  EXPECT_EQ(PhysicsWorld::live_joint_count(), 0u);
  EXPECT_FALSE(Joints::get_physics_joint(joint).valid());
  EXPECT_FALSE(Joints::get_attachment(joint).filled());

  // The new shape takes the freed slot with the next generation, in the same place.
  const Ref again = make_shape({1, 1, 1}, true, origin - glm::vec3(0.0f, 1.0f, 0.0f));
  EXPECT_EQ(again.index(), bar.index());
  frames(40);
  EXPECT_EQ(PhysicsWorld::live_joint_count(), 0u);
  EXPECT_FALSE(Joints::get_attachment(joint).filled());
  EXPECT_FALSE(Joints::is_pending(joint));
  EXPECT_LT(position_of(again).y, origin.y - 2.5f) << "falls free";
}

// Fractures happen only in play; fragments live under the world root.
class JointFractureTest : public JointManagerTest
{
protected:
  void SetUp() override
  {
    JointManagerTest::SetUp();
    World::create_world_root();
    push_game_state(LB_NAME("Main"), 0);
  }
  void TearDown() override
  {
    set_game_state(Name(), 0);
    Shapes::wait_for_rebuilds();
    World::unload_world();
    JointManagerTest::TearDown();
  }
};

TEST_F(JointFractureTest, AfterAFractureTheJointHoldsTheFragment)
{
  // A destructible column of three voxels hangs from a static beam by its top voxel; losing the
  // middle voxel splits off the top voxel as a fragment, which keeps hanging while the rest falls.
  const glm::vec3 origin(0.0f, 5.0f, 0.0f);
  make_shape({1, 1, 1}, false, origin);
  const Ref column = make_shape({1, 3, 1}, true, origin - glm::vec3(0.0f, 3.0f, 0.0f), glm::vec3(1.0f),
                                Shapes::ShapeFlags::destructible);
  const Ref joint = make_joint(origin - glm::vec3(0.0f, 0.5f, 0.0f), Joints::Type::fixed);
  frames(3);
  ASSERT_TRUE(joint_built(joint));
  EXPECT_EQ(Joints::get_attachment(joint).voxel_b, glm::u8vec3(0, 2, 0));

  Shapes::set_voxel(column, {0, 1, 0}, 0);
  Shapes::request_rebuild(column);
  frames(60);
  const Joints::Attachment record = Joints::get_attachment(joint);
  ASSERT_TRUE(record.filled());
  const Ref fragment = record.shape_b;
  EXPECT_NE(fragment, column);
  ASSERT_TRUE(Shapes::is_live(fragment));
  EXPECT_EQ(Shapes::get_dimensions(fragment), glm::u16vec3(1, 1, 1));
  EXPECT_EQ(record.voxel_b, glm::u8vec3(0, 0, 0)) << "relative to the fragment's box";
  EXPECT_TRUE(joint_built(joint));
  EXPECT_EQ(PhysicsWorld::live_joint_count(), 1u);
  // The fragment's node sits at its box centre: half a voxel above the held voxel's centre (y = 4).
  EXPECT_NEAR(position_of(fragment).y, origin.y - 0.5f, 0.05f) << "still hanging";
  EXPECT_LT(position_of(column).y, origin.y - 5.0f) << "the rest falls";
}
} // namespace
} // namespace Lumbra::Core::Components
