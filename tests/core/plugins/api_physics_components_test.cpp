// The plugin tables of character controllers and joints, and the physics library objects of
// "lb_physx_i", on real voxel shape bodies in a real physics world.
#include "core/physics/character_controller_manager.h"
#include "core/physics/joint_manager.h"
#include "core/physics/physics_joints.h"
#include "core/plugins/api_registry.h"
#include "core/voxels/voxel_shape_manager.h"
#include "tests/core/voxels/voxel_test_managers.h"

#include <gtest/gtest.h>

namespace Lumbra::Test
{
namespace
{
using namespace Core;
namespace Controllers = Components::CharacterControllerManager;
namespace Joints = Components::JointManager;
namespace Shapes = Voxels::VoxelShapeManager;

// Exercises the plugin tables for character controllers and joints, and the lb_physx_i table, on
// voxel-shape bodies in the physics world that VoxelShapeWorld provides. The fixture starts the
// controller and joint managers after the world and shuts everything down in the opposite order,
// destroying entities first. The controller test requests velocities through the table, steps the
// controller manager and reads back ground, ceiling and side contacts. The joint test checks that
// the native joint and body pointers the tables hand out are the same objects the engine's physics
// wrappers return.
template <typename Table> const Table* table(const char* name)
{
  ApiRegistry::init();
  return static_cast<const Table*>(ApiRegistry::get_api(name));
}

class PluginPhysicsComponents : public VoxelShapeWorld
{
protected:
  PluginPhysicsComponents() : VoxelShapeWorld("ppc_palette") {}

  void SetUp() override
  {
    VoxelShapeWorld::SetUp();
    Controllers::init();
    Joints::init();
  }
  void TearDown() override
  {
    // Entities are destroyed while the joint and controller managers holding their components are
    // still running.
    destroy_entities();
    Joints::shutdown();
    Controllers::shutdown();
    VoxelShapeWorld::TearDown();
  }

  // One voxel stretched to a box of `size` centred at `centre`.
  Ref make_block(const glm::vec3& centre, const glm::vec3& size, bool dynamic)
  {
    // make_solid_shape fills a one-voxel grid, so the entity's scale alone sets the box size;
    // dynamic_body is the only flag passed, and 0 leaves the body static.
    return make_solid_shape(make_entity(centre, glm::quat(1.0f, 0.0f, 0.0f, 0.0f), size), {1, 1, 1},
                            dynamic ? Shapes::ShapeFlags::dynamic_body : 0);
  }
};

TEST_F(PluginPhysicsComponents, CharacterControllerSlotsRequestVelocityAndReportTheLastMove)
{
  const auto* characters = table<lb_component_character_controller_i>("lb_component_character_controller_i");
  ASSERT_NE(characters, nullptr);
  EXPECT_STREQ(Name(characters->get_type()).text(), "CharacterController");
  make_block(glm::vec3(0.0f, -0.5f, 0.0f), glm::vec3(20.0f, 1.0f, 20.0f), false); // top at 0
  make_block(glm::vec3(0.0f, 3.5f, 0.0f), glm::vec3(20.0f, 1.0f, 20.0f), false);  // underside at 3
  settle_shapes();
  // The controller starts at y 0.5, between the floor top at 0 and the slab underside at 3,
  // leaving room both to fall and to rise.
  const lb_ref controller = characters->create(make_entity(glm::vec3(0.0f, 0.5f, 0.0f)).value);
  ASSERT_TRUE(characters->is_alive(controller));
  ASSERT_NE(characters->refresh, nullptr) << "controllers are rebuilt from their settings";
  // The valid proxy body checked right after refresh is what the moves below collide through.
  characters->refresh(controller);
  EXPECT_TRUE(Controllers::get_proxy_body(Ref(controller)).valid());

  const float down[3] = {0.0f, -5.0f, 0.0f}, across[3] = {1.0f, 0.0f, 0.0f};
  characters->add_velocity(controller, down);
  characters->add_velocity(controller, across);
  characters->add_velocity(controller, nullptr); // ignored
  // add_velocity sums requests: (0, -5, 0) + (1, 0, 0) gives (1, -5, 0), and the null request adds
  // nothing.
  EXPECT_EQ(Controllers::get_requested_velocity(Ref(controller)), glm::vec3(1.0f, -5.0f, 0.0f));
  Controllers::update(0.2f); // falls 0.5 onto the floor within the frame's steps
  EXPECT_TRUE(characters->is_on_ground(controller));
  EXPECT_FALSE(characters->touches_above(controller));
  EXPECT_FALSE(characters->touches_sides(controller));
  // Straight up into the slab above: reported above, not on the ground.
  const float up[3] = {0.0f, 20.0f, 0.0f};
  // Moving up at 20 for five 0.05 s frames would cover 5 units without obstruction, more than the
  // 3 between floor and slab, so the controller must reach the slab.
  for (int frame = 0; frame < 5; ++frame)
  {
    characters->add_velocity(controller, up);
    Controllers::update(0.05f);
  }
  EXPECT_TRUE(characters->touches_above(controller));
  EXPECT_FALSE(characters->is_on_ground(controller));
  // An invalid handle reads as not grounded rather than failing.
  EXPECT_FALSE(characters->is_on_ground(LB_INVALID_REF));
}

TEST_F(PluginPhysicsComponents, JointTableAndPhysxTableHandOutTheLibraryObjects)
{
  const auto* joints = table<lb_component_joint_i>("lb_component_joint_i");
  const auto* physx = table<lb_physx_i>("lb_physx_i");
  ASSERT_NE(joints, nullptr);
  ASSERT_NE(physx, nullptr);
  EXPECT_STREQ(Name(joints->get_type()).text(), "Joint");
  EXPECT_EQ(joints->refresh, nullptr);
  // A dynamic block standing on a static one, a joint node on the face between them.
  const Ref floor = make_block(glm::vec3(0.0f, -0.5f, 0.0f), glm::vec3(4.0f, 1.0f, 4.0f), false);
  const Ref block = make_block(glm::vec3(0.0f, 0.5f, 0.0f), glm::vec3(1.0f), true);
  settle_shapes();
  const lb_ref joint = joints->create(make_entity(glm::vec3(0.0f)).value);
  ASSERT_TRUE(joints->is_alive(joint));
  EXPECT_EQ(joints->get_native_joint(joint), nullptr) << "not built before the update looks";
  // After this update the joint has a valid physics joint, whose native pointer the table must
  // return.
  Joints::update();
  ASSERT_TRUE(Joints::get_physics_joint(Ref(joint)).valid());
  EXPECT_EQ(joints->get_native_joint(joint),
            PhysicsWorld::native_joint(Joints::get_physics_joint(Ref(joint))));
  EXPECT_NE(joints->get_native_joint(joint), nullptr);
  EXPECT_EQ(joints->get_native_joint(LB_INVALID_REF), nullptr);

  // Each shape's handle, passed as a raw value, maps to its own native body, and the two bodies
  // differ.
  for (const Ref shape : {floor, block})
  {
    void* actor = physx->get_actor(shape.value);
    EXPECT_NE(actor, nullptr);
    EXPECT_EQ(actor, PhysicsWorld::native_body(body_of(shape)));
  }
  EXPECT_NE(physx->get_actor(floor.value), physx->get_actor(block.value));
}
} // namespace
} // namespace Lumbra::Test
