// Camera controllers on real nodes: first-person and orbit poses against hand-computed values
// (clamps, smoothing, the idle reset behind the target), the orbit shortened by a real voxel wall,
// and controllers whose target is gone or whose slot was reused.
#include "core/components/camera_controller_manager.h"

#include "core/voxels/voxel_shape_manager.h"
#include "tests/core/components/gameplay_managers.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>

namespace Lumbra::Core::Components
{
namespace
{
namespace Controllers = CameraControllerManager;
namespace Entities = EntityManager;
namespace Nodes = NodeManager;
namespace Shapes = Voxels::VoxelShapeManager;

constexpr float two_pi = 6.28318530718f;

void expect_near(const glm::vec3& actual, const glm::vec3& expected, const char* what,
                 float tolerance = 1e-4f)
{
  EXPECT_NEAR(actual.x, expected.x, tolerance) << what;
  EXPECT_NEAR(actual.y, expected.y, tolerance) << what;
  EXPECT_NEAR(actual.z, expected.z, tolerance) << what;
}

// Where a node with these angles looks: yaw about +Y, positive pitch looking down.
glm::vec3 forward_of(float pitch, float yaw)
{
  return glm::vec3(-std::cos(pitch) * std::sin(yaw), -std::sin(pitch), -std::cos(pitch) * std::cos(yaw));
}

class CameraControllerTest : public Lumbra::Test::GameplayTest
{
protected:
  Lumbra::Test::ScopedMainPool pool;

  // The node of a new entity placed as given.
  Ref place_node(const char* name, const glm::vec3& position,
                 const glm::quat& orientation = glm::quat(1, 0, 0, 0))
  {
    return Entities::get_node(place(name, position, orientation));
  }
  // A controller of the type on its own entity, following `target`.
  Ref controller(u32 type, Ref target, u8 flags)
  {
    const Ref node = place_node("camera", glm::vec3(0.0f));
    const Ref component = Controllers::create(Nodes::get_entity(node));
    Controllers::set_property(component, "cameraControllerType", Variant::of(ValueTypes::uint_type(), type));
    Controllers::set_property(component, "flags", Variant::of(ValueTypes::uint_type(), u32(flags)));
    Controllers::set_target(component, target);
    return component;
  }
};

Ref camera_node(Ref controller)
{
  return Entities::get_node(Controllers::get_entity(controller));
}

TEST_F(CameraControllerTest, FirstPersonFollowsTheTargetWithSmoothedClampedAngles)
{
  const Ref target = place_node("rig", glm::vec3(1.0f, 2.0f, 3.0f));
  const Ref component = controller(Controllers::Type::first_person, target, 0);
  Controllers::set_angles(component, glm::vec3(0.3f, 1.0f, 0.0f));
  Controllers::update_camera_controllers(0.05f);
  const float s = 1.0f - std::exp(-20.0f * 0.05f);
  const Ref node = camera_node(component);
  expect_near(Nodes::get_local_position(node), glm::vec3(1.0f, 4.0f, 3.0f), "target + offset");
  expect_near(Controllers::get_smoothed_angles(component), glm::vec3(0.3f, 1.0f, 0.0f) * s, "smoothed");
  expect_near(Nodes::get_local_orientation(node) * glm::vec3(0, 0, -1), forward_of(0.3f * s, s),
              "looks along");

  Controllers::set_angles(component, glm::vec3(2.0f, 0.0f, 0.0f));
  Controllers::update_camera_controllers(0.05f);
  EXPECT_FLOAT_EQ(Controllers::get_angles(component).x, Controllers::first_person_pitch_limit);
  Controllers::set_angles(component, glm::vec3(-9.0f, 0.0f, 0.0f));
  Controllers::update_camera_controllers(0.05f);
  EXPECT_FLOAT_EQ(Controllers::get_angles(component).x, -Controllers::first_person_pitch_limit);
}

TEST_F(CameraControllerTest, OrbitSitsBehindAndAboveThePivot)
{
  const Ref target = place_node("player", glm::vec3(4.0f, 0.0f, -2.0f));
  const Ref component = controller(Controllers::Type::orbit, target, 0);
  Controllers::snap_angles(component, glm::vec3(0.5f, 0.0f, 0.0f));
  Controllers::update_camera_controllers(0.1f);
  const glm::vec3 pivot(4.0f, 2.0f, -2.0f);
  const Ref node = camera_node(component);
  expect_near(Nodes::get_local_position(node), pivot + 5.0f * glm::vec3(0.0f, std::sin(0.5f), std::cos(0.5f)),
              "5 units behind, raised by the pitch");
  expect_near(Nodes::get_local_orientation(node) * glm::vec3(0, 0, -1), forward_of(0.5f, 0.0f),
              "looks at the pivot");

  // Smoothing at rate 8 towards a new yaw; the pitch is clamped just short of straight down.
  Controllers::set_angles(component, glm::vec3(3.0f, 1.0f, 0.0f));
  Controllers::update_camera_controllers(0.1f);
  const float s = 1.0f - std::exp(-8.0f * 0.1f);
  EXPECT_FLOAT_EQ(Controllers::get_angles(component).x, Controllers::orbit_pitch_limit);
  EXPECT_NEAR(Controllers::get_smoothed_angles(component).y, s * 1.0f, 1e-5f);
  EXPECT_NEAR(Controllers::get_smoothed_angles(component).x,
              s * Controllers::orbit_pitch_limit + (1 - s) * 0.5f, 1e-5f);
}

TEST_F(CameraControllerTest, IdleOrbitTurnsBackBehindTheTarget)
{
  const float heading = 0.7f;
  const Ref target = place_node("player", glm::vec3(0.0f), glm::angleAxis(heading, glm::vec3(0, 1, 0)));
  const Ref component = controller(Controllers::Type::orbit, target, Controllers::Flags::reset_when_idle);
  Controllers::set_property(component, "yawOffset", Variant::of(ValueTypes::float_type(), 0.2f));
  Controllers::snap_angles(component, glm::vec3(0.0f, 6.0f, 0.0f));

  // Steered this frame: no reset, the idle time starts over.
  Controllers::set_angles(component, glm::vec3(0.1f, 6.0f, 0.0f));
  Controllers::update_camera_controllers(0.5f);
  EXPECT_EQ(Controllers::get_idle_time(component), 0.0f);
  for (int frame = 0; frame < 4; ++frame)
    Controllers::update_camera_controllers(0.5f);
  EXPECT_NEAR(Controllers::get_angles(component).y, 6.0f, 1e-6f) << "2 s idle is not more than the timeout";

  const glm::vec3 smoothed = Controllers::get_smoothed_angles(component);
  Controllers::update_camera_controllers(0.5f);
  // Heading 0.7 + offset 0.2, taken 2 pi up because that lies nearest to the current 6.0.
  expect_near(Controllers::get_angles(component), glm::vec3(Controllers::reset_pitch, 0.9f + two_pi, 0.0f),
              "reset angles");
  const float s = 1.0f - std::exp(-4.0f * 0.5f);
  expect_near(Controllers::get_smoothed_angles(component),
              s * glm::vec3(Controllers::reset_pitch, 0.9f + two_pi, 0.0f) + (1.0f - s) * smoothed,
              "smoothed at the reset rate");
}

TEST_F(CameraControllerTest, VoxelWallShortensTheOrbit)
{
  // A wall one voxel thick filling z from 2.5 to 3.5 across the view.
  const Ref wall_node = place_node("wall", glm::vec3(-5.0f, -3.0f, 3.0f));
  const Ref wall = Shapes::create(Nodes::get_entity(wall_node));
  Shapes::set_flags(wall, Shapes::ShapeFlags::no_physics);
  Shapes::resize_grid(wall, glm::u16vec3(11, 11, 1));
  u8* grid = Shapes::get_grid_for_writing(wall);
  for (u32 i = 0; i < 121; ++i)
    grid[i] = 1;
  Nodes::update_transforms(&wall_node, 1);

  const Ref target = place_node("player", glm::vec3(0.0f, 0.0f, 0.0f));
  const Ref blocked = controller(Controllers::Type::orbit, target, Controllers::Flags::avoid_voxels);
  const Ref free = controller(Controllers::Type::orbit, target, 0);
  Controllers::update_camera_controllers(0.1f);
  // The near-plane corners start 0.1 in front of the pivot and meet the wall 2.6 further on.
  expect_near(Nodes::get_local_position(camera_node(blocked)), glm::vec3(0.0f, 2.0f, 2.6f),
              "stopped by the wall", 1e-3f);
  expect_near(Nodes::get_local_position(camera_node(free)), glm::vec3(0.0f, 2.0f, 5.0f), "without the flag");
}

TEST_F(CameraControllerTest, GoneOrReusedTargetsAreSkipped)
{
  const Ref target = place_node("rig", glm::vec3(10.0f, 0.0f, 0.0f));
  const Ref component = controller(Controllers::Type::first_person, target, 0);
  const Ref node = camera_node(component);
  Nodes::set_local_position(node, glm::vec3(-1.0f));
  const Ref target_entity = Nodes::get_entity(target);
  Entities::destroy_entities(&target_entity, 1);
  Controllers::update_camera_controllers(0.1f);
  expect_near(Nodes::get_local_position(node), glm::vec3(-1.0f), "destroyed target");

  // A new node in the freed slot carries another generation: still not the target.
  const Ref newcomer = place_node("newcomer", glm::vec3(20.0f, 0.0f, 0.0f));
  ASSERT_EQ(newcomer.index(), target.index());
  Controllers::update_camera_controllers(0.1f);
  expect_near(Nodes::get_local_position(node), glm::vec3(-1.0f), "reused slot");
}
} // namespace
} // namespace Lumbra::Core::Components
