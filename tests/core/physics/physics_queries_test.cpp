// Scene queries against a real scene: which bodies a ray, a sweep and an overlap see under the
// group mask and the static/dynamic kinds, and the penetrations of a shape pushed into the floor.
#include "core/physics/physics_queries.h"

#include "tests/core/physics/physics_test_world.h"

#include <gtest/gtest.h>

#include <thread>

namespace Lumbra::Core::Test
{
namespace
{
using namespace PhysicsWorld;

// Gravity is zero, so every body stays where it was made. Rays from y = 10 meet the floor top at y
// = 0 and the box top at y = 3.5. The moved body is in group 1, which mask 1 cannot see.
class PhysicsQueriesTest : public PhysicsTest
{
protected:
  void SetUp() override
  {
    PhysicsTest::SetUp();
    set_gravity(glm::vec3(0.0f));
    floor = make_floor(0x00000101);
    box = make_box(glm::vec3(0.0f, 3.0f, 0.0f), 0x00000202);
    moved = make_box(glm::vec3(5.0f, 3.0f, 0.0f), 0x00000303);
    set_collision_group(moved, 1);
    // The fixture runs a zero-length step and waits for it before any test issues a query.
    step(0.0f);
    wait_for_results();
  }
  PhysicsBody floor;
  PhysicsBody box;
  PhysicsBody moved;
};

TEST_F(PhysicsQueriesTest, RaysSeeWhatTheirMaskAndKindsAllow)
{
  struct Case
  {
    const char* name;
    glm::vec3 origin;
    u32 mask;
    u8 flags;
    PhysicsBody expected; // invalid: a miss
    float distance;
  };
  const glm::vec3 down(0.0f, -1.0f, 0.0f);
  // Mask 1 selects group 0 only, and mask 3 adds group 1. At x = 2 the ray misses the box, which
  // spans x -0.5..0.5. From y = 30 the floor lies 30 m away, beyond the 20 m reach.
  const Case cases[] = {
      {"the box above the floor", glm::vec3(0.0f, 10.0f, 0.0f), 1, QueryFlags::all, box, 6.5f},
      {"statics only: through the box", glm::vec3(0.0f, 10.0f, 0.0f), 1, QueryFlags::statics, floor, 10.0f},
      {"dynamics only beside the box", glm::vec3(2.0f, 10.0f, 0.0f), 1, QueryFlags::dynamics, invalid_body,
       0.0f},
      {"group 1 unseen by mask 1", glm::vec3(5.0f, 10.0f, 0.0f), 1, QueryFlags::all, floor, 10.0f},
      {"group 1 seen by mask 3", glm::vec3(5.0f, 10.0f, 0.0f), 3, QueryFlags::all, moved, 6.5f},
      {"out of reach", glm::vec3(0.0f, 30.0f, 0.0f), 1, QueryFlags::all, invalid_body, 0.0f},
  };
  for (const Case& test : cases)
  {
    SceneQueryHit hit;
    const bool found = raycast(test.origin, down, 20.0f, test.mask, test.flags, &hit);
    EXPECT_EQ(found, test.expected.valid()) << test.name;
    EXPECT_EQ(hit.body, test.expected) << test.name;
    if (!found)
    {
      // On a miss, the test expects user_data to hold exactly this value.
      EXPECT_EQ(hit.user_data, 0x00FFFFFFu) << test.name;
      continue;
    }
    EXPECT_NEAR(hit.distance, test.distance, 1e-3f) << test.name;
    EXPECT_EQ(hit.user_data, get_user_data(test.expected)) << test.name;
    // Every hit here is on an upward-facing top surface.
    EXPECT_NEAR(glm::length(hit.normal - glm::vec3(0.0f, 1.0f, 0.0f)), 0.0f, 1e-3f) << test.name;
  }
}

TEST_F(PhysicsQueriesTest, SweepsOverlapsAndPenetrations)
{
  // A sphere of radius 0.5 stops with its centre 0.5 above the surface it meets. Against the box
  // top at 3.5 that gives 10 - 3.5 - 0.5 = 6. With the box ignored, the floor gives 10 - 0.5 =
  // 9.5.
  const QueryShape sphere{QueryShapeType::Sphere, 0.5f, 0.0f, glm::vec3(0.0f)};
  SceneQueryHit hit;
  ASSERT_TRUE(sweep(sphere, glm::vec3(0.0f, 10.0f, 0.0f), glm::quat(1, 0, 0, 0), glm::vec3(0.0f, -1.0f, 0.0f),
                    20.0f, 1, QueryFlags::all, &hit));
  EXPECT_EQ(hit.body, box);
  EXPECT_NEAR(hit.distance, 6.0f, 1e-2f);
  ASSERT_TRUE(sweep(sphere, glm::vec3(0.0f, 10.0f, 0.0f), glm::quat(1, 0, 0, 0), glm::vec3(0.0f, -1.0f, 0.0f),
                    20.0f, 1, QueryFlags::all, &hit, box));
  EXPECT_EQ(hit.body, floor) << "the ignored body is passed";
  EXPECT_NEAR(hit.distance, 9.5f, 1e-2f);

  const QueryShape capsule{QueryShapeType::Capsule, 0.25f, 0.5f, glm::vec3(0.0f)};
  // The same capsule finds the box with all kinds but nothing when only statics are allowed.
  EXPECT_EQ(overlap(capsule, glm::vec3(0.0f, 3.5f, 0.0f), glm::quat(1, 0, 0, 0), 1, QueryFlags::all), box);
  EXPECT_EQ(overlap(capsule, glm::vec3(0.0f, 3.5f, 0.0f), glm::quat(1, 0, 0, 0), 1, QueryFlags::statics),
            invalid_body);

  // A box sunk 0.1 into the floor is pushed out upwards by 0.1.
  const QueryShape cube{QueryShapeType::Box, 0.0f, 0.0f, glm::vec3(0.5f)};
  Penetration penetrations[4];
  // At x = -3 the cube is clear of the box, so only the floor penetrates it, although the array
  // has room for 4.
  const u32 found = collect_penetrations(cube, glm::vec3(-3.0f, 0.4f, 0.0f), glm::quat(1, 0, 0, 0), 1,
                                         QueryFlags::all, invalid_body, penetrations, 4);
  ASSERT_EQ(found, 1u);
  EXPECT_EQ(penetrations[0].body, floor);
  EXPECT_NEAR(penetrations[0].depth, 0.1f, 0.02f);
  EXPECT_NEAR(glm::length(penetrations[0].normal - glm::vec3(0.0f, 1.0f, 0.0f)), 0.0f, 1e-3f);
}

// Approaching sweeps stop at what the shape moves into, not at what it rests on or leaves (what
// sliding along a floor or off a wall relies on); the one-body form sees that body alone, whatever
// its group.
TEST_F(PhysicsQueriesTest, ApproachingSweepsOnlyStopAtWhatTheShapeMovesInto)
{
  struct Case
  {
    const char* name;
    glm::vec3 start;
    glm::vec3 direction;
    PhysicsBody only; // invalid: the scene-wide sweep with mask 1
    PhysicsBody expected;
    float distance;
  };
  const glm::vec3 right(1.0f, 0.0f, 0.0f);
  // Traced cases: a sphere with radius 0.5 at x = -2 meets the box face at x = -0.5 after 1.0.
  // From x = 3 it meets the moved body's face at 4.5 after 1.0. At y = 3.99 it overlaps the box
  // top (3.5) by 0.01.
  const Case cases[] = {
      {"resting on the floor, moving along it", glm::vec3(2.0f, 0.5f, 0.0f), right, invalid_body,
       invalid_body, 0.0f},
      {"sunk a little into the box's top, moving along it", glm::vec3(0.0f, 3.99f, 0.0f), right, invalid_body,
       invalid_body, 0.0f},
      {"sunk a little into the box, moving away", glm::vec3(-0.99f, 3.0f, 0.0f), -right, invalid_body,
       invalid_body, 0.0f},
      {"resting on the floor, moving into it", glm::vec3(2.0f, 0.5f, 0.0f), glm::vec3(0.0f, -1.0f, 0.0f),
       invalid_body, floor, 0.0f},
      {"towards the box", glm::vec3(-2.0f, 3.0f, 0.0f), right, invalid_body, box, 1.0f},
      {"touching the box, moving away", glm::vec3(-1.0f, 3.0f, 0.0f), -right, invalid_body, invalid_body,
       0.0f},
      {"the box alone", glm::vec3(-2.0f, 3.0f, 0.0f), right, box, box, 1.0f},
      {"the box alone, resting on it, moving along it", glm::vec3(0.0f, 4.0f, 0.0f), right, box, invalid_body,
       0.0f},
      {"the box alone, resting on it, moving into it", glm::vec3(0.0f, 4.0f, 0.0f),
       glm::vec3(0.0f, -1.0f, 0.0f), box, box, 0.0f},
      {"a group 1 body alone", glm::vec3(3.0f, 3.0f, 0.0f), right, moved, moved, 1.0f},
      {"the floor alone, missed", glm::vec3(3.0f, 3.0f, 0.0f), right, floor, invalid_body, 0.0f},
  };
  const glm::quat identity(1.0f, 0.0f, 0.0f, 0.0f);
  for (const Case& test : cases)
  {
    SCOPED_TRACE(test.name);
    QueryShape sphere;
    sphere.radius = 0.5f;
    SceneQueryHit hit;
    // A valid only body selects the one-body sweep, which ignores mask and flags. Otherwise it is
    // the scene-wide sweep with mask 1.
    const bool found =
        test.only.valid()
            ? sweep_approaching_body(sphere, test.start, identity, test.direction, 2.5f, test.only, &hit)
            : sweep_approaching(sphere, test.start, identity, test.direction, 2.5f, 1, QueryFlags::all, &hit);
    EXPECT_EQ(found, test.expected.valid());
    EXPECT_EQ(hit.body, test.expected);
    if (found)
    {
      EXPECT_NEAR(hit.distance, test.distance, 0.01f);
      // Any hit normal must oppose the direction of motion.
      EXPECT_LT(glm::dot(hit.normal, test.direction), 0.0f);
    }
  }
}

TEST_F(PhysicsQueriesTest, QueriesFromManyThreadsDuringASteppingWorld)
{
  // Bullet's ray test shares scratch stacks per world; the layer serialises queries and steps.
  std::atomic<bool> done{false};
  std::atomic<int> misses{0};
  // Each thread casts straight down against statics only, so every ray should hit the floor. A
  // null hit pointer keeps only the found result.
  auto query = [&]
  {
    while (!done.load())
      if (!raycast(glm::vec3(0.0f, 10.0f, 0.0f), glm::vec3(0.0f, -1.0f, 0.0f), 20.0f, 1, QueryFlags::statics,
                   nullptr))
        ++misses;
  };
  std::thread first(query);
  std::thread second(query);
  run_frames(60);
  // Setting done after the frames ends both loops, and the joins finish before misses is read.
  done = true;
  first.join();
  second.join();
  EXPECT_EQ(misses.load(), 0);
}
} // namespace
} // namespace Lumbra::Core::Test
