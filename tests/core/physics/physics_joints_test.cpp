// Joints in a real scene: what each kind holds, limits that only bind when enabled, insertion once
// both bodies are in the scene, and release by handle or with a body.
#include "core/physics/physics_joints.h"

#include "tests/core/physics/physics_test_world.h"

#include <gtest/gtest.h>

#include <cmath>

namespace Lumbra::Core::Test
{
namespace
{
using namespace PhysicsWorld;

class PhysicsJointsTest : public PhysicsTest
{
};

TEST_F(PhysicsJointsTest, JointsHoldABoxHangingFromTheWorld)
{
  // The boxes start 2 m beside the anchor and swing down under gravity; a distance joint holds
  // a box by its centre, which starts on the anchor.
  struct Case
  {
    const char* name;
    JointType type;
    bool limited;
    glm::vec2 limits;
    glm::vec3 offset;   // of the box from the anchor
    float min_distance; // between anchor and box centre after the swing
    float max_distance;
    float min_drop; // how far the box fell below the anchor
    float max_drop;
  };
  const float pi = 3.14159265f;
  const glm::vec3 beside(2.0f, 0.0f, 0.0f);
  const glm::vec3 on(0.0f);
  const Case cases[] = {
      {"fixed: stays put", JointType::Fixed, false, glm::vec2(0.0f), beside, 1.95f, 2.05f, -0.05f, 0.05f},
      {"spherical: swings on its radius", JointType::Spherical, false, glm::vec2(0.0f), beside, 1.95f, 2.05f,
       1.0f, 2.05f},
      {"revolute about z: swings", JointType::Revolute, false, glm::vec2(0.0f), beside, 1.95f, 2.05f, 1.0f,
       2.05f},
      {"revolute limited to +-10 degrees", JointType::Revolute, true, glm::vec2(-pi / 18.0f, pi / 18.0f),
       beside, 1.95f, 2.05f, 0.2f, 0.45f},
      {"distance up to 3 m: falls to it", JointType::Distance, true, glm::vec2(0.0f, 3.0f), on, 2.9f, 3.1f,
       2.9f, 3.1f},
      {"distance without limits: falls free", JointType::Distance, false, glm::vec2(0.0f, 3.0f), on, 4.0f,
       1000.0f, 4.0f, 1000.0f},
  };
  std::vector<PhysicsBody> boxes;
  std::vector<glm::vec3> anchors;
  for (size_t i = 0; i < std::size(cases); ++i)
  {
    const glm::vec3 anchor(10.0f * static_cast<float>(i), 20.0f, 0.0f);
    const PhysicsBody box = make_box(anchor + cases[i].offset, 0, 0.25f);
    JointDesc desc;
    desc.type = cases[i].type;
    desc.body_a = box;
    desc.anchor = anchor;
    desc.axis = glm::vec3(0.0f, 0.0f, 1.0f);
    desc.limits = cases[i].limits;
    desc.limits_enabled = cases[i].limited;
    const PhysicsJoint joint = create_joint(desc);
    ASSERT_TRUE(is_alive(joint)) << cases[i].name;
    EXPECT_FALSE(is_in_scene(joint)) << cases[i].name << ": the box is not in the scene yet";
    boxes.push_back(box);
    anchors.push_back(anchor);
  }
  run_frames(60);
  for (size_t i = 0; i < std::size(cases); ++i)
  {
    const glm::vec3 centre = position_of(boxes[i]);
    const float distance = glm::length(centre - anchors[i]);
    const float drop = anchors[i].y - centre.y;
    EXPECT_GE(distance, cases[i].min_distance) << cases[i].name;
    EXPECT_LE(distance, cases[i].max_distance) << cases[i].name;
    EXPECT_GE(drop, cases[i].min_drop) << cases[i].name;
    EXPECT_LE(drop, cases[i].max_drop) << cases[i].name;
  }
}

TEST_F(PhysicsJointsTest, RefusesJointsWithoutADynamicBodyAndReleasesOnce)
{
  const PhysicsBody floor = make_floor();
  const PhysicsBody box = make_box(glm::vec3(0.0f, 3.0f, 0.0f));
  JointDesc desc;
  desc.body_a = floor;
  EXPECT_FALSE(create_joint(desc).valid()) << "a static body and the world";
  desc.body_a = box;
  desc.body_b = box;
  EXPECT_FALSE(create_joint(desc).valid()) << "a body with itself";
  desc.body_b = floor;
  desc.anchor = glm::vec3(0.0f, 3.0f, 0.0f);
  const PhysicsJoint joint = create_joint(desc);
  ASSERT_TRUE(joint.valid());
  run_frames(30);
  EXPECT_TRUE(is_in_scene(joint));
  EXPECT_NEAR(position_of(box).y, 3.0f, 0.05f) << "held by the floor";
  queue_joint_for_release(joint);
  queue_joint_for_release(joint);
  run_frames(30);
  EXPECT_FALSE(is_alive(joint));
  EXPECT_EQ(live_joint_count(), 0u);
  EXPECT_LT(position_of(box).y, 2.0f) << "falls once released";
}
} // namespace
} // namespace Lumbra::Core::Test
