// The collision filter: the pair rule as a table, and the same rule in a real scene where boxes
// of different groups fall onto a static floor and onto each other.
#include "core/physics/physics_world.h"

#include "tests/core/physics/physics_test_world.h"

#include <gtest/gtest.h>

namespace Lumbra::Core::Test
{
namespace
{
using namespace PhysicsWorld;

// Fields go in the order group, mask, trigger flag, static flag, as the trigger literal below
// shows.
CollisionFilter dynamic_body(u8 group, u32 mask)
{
  return CollisionFilter{group, mask, false, false};
}
// The defaults (group 0, mask 0) make a static body that selects nothing through its own mask.
CollisionFilter fixed_body(u8 group = 0, u32 mask = 0)
{
  return CollisionFilter{group, mask, false, true};
}

// The cases show the rule order. A static-static pair is Suppressed even when one is a trigger.
// Next, a trigger wins, even over group 3. Then group 3 on either side gives NoResponse. Otherwise
// it is Contact when either mask has the other's group bit. For example, group 1 is bit 2, which
// is in mask 2, while group 4 is bit 16, which is not in mask 7.
TEST(PhysicsFilterTest, DecidesPairsInTheOrderOfItsRules)
{
  const CollisionFilter trigger{0, 0, true, false};
  struct Case
  {
    const char* name;
    CollisionFilter a;
    CollisionFilter b;
    PairDecision expected;
  };
  const Case cases[] = {
      {"two dynamic voxel shapes", dynamic_body(0, 7), dynamic_body(0, 7), PairDecision::Contact},
      {"dynamic on static (static mask 0)", dynamic_body(0, 7), fixed_body(), PairDecision::Contact},
      {"character and voxel shape", dynamic_body(2, 1), dynamic_body(0, 7), PairDecision::Contact},
      {"one side's mask is enough", dynamic_body(1, 0), dynamic_body(0, 2), PairDecision::Contact},
      {"group 4 against mask 7", dynamic_body(4, 0), dynamic_body(0, 7), PairDecision::Suppressed},
      {"group 4 against the floor", dynamic_body(4, 0), fixed_body(), PairDecision::Suppressed},
      {"group 3 never responds", dynamic_body(3, 0xFFFFFFFF), dynamic_body(0, 7), PairDecision::NoResponse},
      {"group 3 even without masks", dynamic_body(0, 0), dynamic_body(3, 0), PairDecision::NoResponse},
      {"a trigger comes first", trigger, dynamic_body(3, 7), PairDecision::Trigger},
      {"two statics", fixed_body(0, 7), fixed_body(0, 7), PairDecision::Suppressed},
      {"a trigger between statics", CollisionFilter{0, 7, true, true}, fixed_body(),
       PairDecision::Suppressed},
      {"group 31", dynamic_body(31, 0), dynamic_body(0, 0x80000000u), PairDecision::Contact},
  };
  for (const Case& test : cases)
  {
    EXPECT_EQ(decide_pair(test.a, test.b), test.expected) << test.name;
    // Each case is checked in both argument orders, so decide_pair must not depend on which body
    // is a.
    EXPECT_EQ(decide_pair(test.b, test.a), test.expected) << test.name << " (swapped)";
  }
}

class PhysicsFilterSceneTest : public PhysicsTest
{
};

TEST_F(PhysicsFilterSceneTest, BoxesLandOrFallThroughByGroup)
{
  struct Case
  {
    const char* name;
    u8 group;
    u32 mask;
    bool trigger;
    bool lands;
  };
  // Group 5 with mask 1 lands because its own mask holds the floor's group-0 bit, even though the
  // floor's mask is 0.
  const Case cases[] = {
      {"default dynamic voxel shape", 0, 7, false, true},
      {"switched off (group 4, mask 0)", 4, 0, false, false},
      {"no contact response (group 3)", 3, 7, false, false},
      {"a trigger", 0, 7, true, false},
      {"group 5 with a mask that names the floor", 5, 1, false, true},
  };
  make_floor();
  std::vector<PhysicsBody> boxes;
  for (size_t i = 0; i < std::size(cases); ++i)
  {
    // Boxes sit 3 m apart along x, from x = -6 to x = 6, so they cannot touch one another.
    const PhysicsBody box = make_box(glm::vec3(-6.0f + 3.0f * static_cast<float>(i), 1.0f, 0.0f));
    set_collision_group(box, cases[i].group);
    set_collision_mask(box, cases[i].mask);
    set_trigger(box, cases[i].trigger);
    boxes.push_back(box);
  }
  // Within 90 frames a landing box settles at y = 0.5, while the others have dropped below -1.
  run_frames(90);
  for (size_t i = 0; i < std::size(cases); ++i)
  {
    const float height = position_of(boxes[i]).y;
    if (cases[i].lands)
      EXPECT_NEAR(height, 0.5f, 0.02f) << cases[i].name;
    else
      EXPECT_LT(height, -1.0f) << cases[i].name;
  }

  // A group change on a body in the scene takes effect: the fallen box is caught by a new floor.
  const PhysicsBody falling = boxes[1];
  glm::vec3 position = position_of(falling);
  // The catcher is a kinematic box in group 0 placed 3 m below the fallen group-4 box. Once the
  // fallen box's mask of 7 holds bit 1 (group 0), the pair becomes a contact.
  const PhysicsBody catcher = make_box(position - glm::vec3(0.0f, 3.0f, 0.0f), 0, 1.0f);
  set_kinematic(catcher, true);
  set_collision_group(falling, 0);
  set_collision_mask(falling, 7);
  run_frames(60);
  // The box stays above the catcher only if the new group and mask reached the body already in the
  // scene.
  EXPECT_GT(position_of(falling).y, position.y - 3.0f);
}
} // namespace
} // namespace Lumbra::Core::Test
