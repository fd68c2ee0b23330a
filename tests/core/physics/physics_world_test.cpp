// The physics world on a real Bullet scene: the fixed-step clock, synchronising without
// advancing, bodies falling and resting, force modes, force requests through the resolver, the
// deferred release list, adding from other threads, and the "PhysX" heap accounting.
#include "core/physics/physics_world.h"

#include "core/memory.h"
#include "core/physics/physics_joints.h"
#include "tests/core/physics/physics_test_world.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace Lumbra::Core::Test
{
namespace
{
using namespace PhysicsWorld;
using Lumbra::Test::LogMark;

// An empty subclass of PhysicsTest, so each test below runs on a world that PhysicsTest's SetUp
// starts and its TearDown shuts down.
class PhysicsWorldTest : public PhysicsTest
{
};

// The step length is 1/60 s, as the kinematic case below shows (1 m in one step gives 60 m/s), so
// 0.05 s is exactly three steps and 0.01 s is less than one.
TEST_F(PhysicsWorldTest, StepsTheAccumulatedTimeInWholeStepsUpToTheCap)
{
  // One scripted run: a frame length, the sub-steps it should run and what wait_for_results should
  // return afterwards, all lined up by frame index.
  struct Case
  {
    const char* name;
    std::vector<float> frames;
    std::vector<u32> sub_steps; // per frame
    std::vector<bool> results;  // wait_for_results after each frame
  };
  // NaN is fed in as a frame length to check that it is treated like zero, not carried into the
  // accumulator.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"one frame of 0.05 s", {0.05f}, {3}, {true}},
      {"0.01 s builds up", {0.01f, 0.01f}, {0, 1}, {false, true}},
      {"a long frame is capped", {0.5f}, {max_sub_steps}, {true}},
      {"zero synchronises", {0.0f}, {0}, {true}},
      {"negative time synchronises", {0.01f, -0.05f, 0.01f}, {0, 0, 1}, {false, true, true}},
      {"not a number synchronises", {0.01f, nan, 0.01f}, {0, 0, 1}, {false, true, true}},
  };
  for (const Case& test : cases)
  {
    SCOPED_TRACE(test.name);
    // The fixture starts the world only once per test, so each case restarts it here to begin with
    // an empty accumulator.
    shutdown();
    init();
    for (size_t i = 0; i < test.frames.size(); ++i)
    {
      // In the negative and NaN cases the third frame still runs one sub-step, so the 0.01 s
      // banked before the bad frame is kept: 0.01 + 0.01 = 0.02 ≥ 1/60.
      step(test.frames[i]);
      EXPECT_EQ(last_sub_step_count(), test.sub_steps[i]) << "frame " << i;
      // The results read reports whether this frame ran a step or a synchronisation; a frame of
      // 0.01 s that only accumulates gives false.
      EXPECT_EQ(wait_for_results(), test.results[i]) << "frame " << i;
      EXPECT_GE(accumulated_time(), 0.0f) << "frame " << i;
      // Stays below 1 even in the capped case, so time beyond max_sub_steps steps is not carried
      // over as a whole step or more.
      EXPECT_LT(interpolation_factor(), 1.0f) << "frame " << i;
    }
    // Results can be collected only once per step; a second read with no new step in between
    // returns false.
    EXPECT_FALSE(wait_for_results()) << "read back twice";
  }
  // 0.05 s leaves next to nothing (and never a negative remainder, which rounding would give).
  shutdown();
  // 3 * step_length in float need not equal 0.05f exactly, so this checks the remainder against a
  // small tolerance and for a sign.
  init();
  step(0.05f);
  wait_for_results();
  EXPECT_NEAR(accumulated_time(), 0.0f, 1e-6f);
}

TEST_F(PhysicsWorldTest, ZeroTimeInsertsQueuedBodiesWithoutMovingThem)
{
  // make_box queues the body, but nothing enters the scene until the next step flushes the queue.
  const PhysicsBody box = make_box(glm::vec3(0.0f, 5.0f, 0.0f));
  EXPECT_FALSE(is_in_scene(box));
  step(0.0f);
  EXPECT_TRUE(wait_for_results());
  EXPECT_TRUE(is_in_scene(box));
  // Ten more zero-time steps, then exact equality below: a zero step applies no gravity and no
  // integration at all.
  for (int i = 0; i < 10; ++i)
  {
    step(0.0f);
    wait_for_results();
  }
  EXPECT_EQ(position_of(box), glm::vec3(0.0f, 5.0f, 0.0f));
  EXPECT_EQ(get_linear_velocity(box), glm::vec3(0.0f));
}

TEST_F(PhysicsWorldTest, BoxesFallOntoAStaticFloorAndComeToRest)
{
  // The default floor is 20 m square at y = 0, split into 10 by 10 cells, so 200 triangles.
  make_floor();
  // An off-centre compound too: its centre of mass sits 1 m along x from its origin.
  const PhysicsBox shifted{glm::vec3(1.0f, 0.0f, 0.0f), glm::vec3(0.5f)};
  const PhysicsBody plain = make_box(glm::vec3(-3.0f, 2.0f, 0.0f));
  const PhysicsBody offset = create_dynamic_body(glm::vec3(2.0f, 3.0f, 2.0f), glm::quat(1, 0, 0, 0), 0);
  ASSERT_TRUE(set_box_compound(offset, &shifted, 1));
  update_mass_and_inertia(offset, 1.0f);
  // Density 1 times the volume of a 1 m cube (half size 0.5) gives mass 1.
  EXPECT_NEAR(get_mass(offset), 1.0f, 1e-5f);
  EXPECT_NEAR(glm::length(get_center_of_mass(offset) - glm::vec3(1.0f, 0.0f, 0.0f)), 0.0f, 1e-5f);
  // The reported pose is the body origin, not the centre of mass, even though the compound is
  // shifted.
  EXPECT_NEAR(glm::length(position_of(offset) - glm::vec3(2.0f, 3.0f, 2.0f)), 0.0f, 1e-5f);
  queue_body_for_adding(offset);

  // Slide the plain box across the floor's seams as it lands.
  step(0.0f);
  wait_for_results();
  set_linear_velocity(plain, glm::vec3(3.0f, 0.0f, 0.0f), true);
  // 240 frames of just over 1/60 s each run 240 steps, about 4 s of simulated time.
  run_frames(240);

  const glm::vec3 rest = position_of(plain);
  // Resting height 0.5 is the box's half size above the floor at y = 0.
  EXPECT_NEAR(rest.y, 0.5f, 0.02f);
  EXPECT_GT(rest.x, -3.0f); // it slid
  EXPECT_LT(glm::length(get_linear_velocity(plain)), 0.05f);
  // The shifted box rests with its box 0.5 above the floor: its origin stays 1 m beside the box.
  glm::vec3 origin;
  glm::quat rotation;
  get_pose(offset, origin, rotation);
  // The box centre is the origin plus the shape offset rotated with the body.
  const glm::vec3 box_centre = origin + rotation * glm::vec3(1.0f, 0.0f, 0.0f);
  EXPECT_NEAR(box_centre.y, 0.5f, 0.02f);
  // A |w| near 1 means a rotation near identity: the box settled flat without tipping.
  EXPECT_NEAR(std::abs(rotation.w), 1.0f, 1e-3f);
  EXPECT_LT(glm::length(get_linear_velocity(offset)), 0.05f);

  // The bulk read-back agrees with the single reads and marks dead handles.
  const PhysicsBody bodies[3] = {plain, offset, invalid_body};
  BodyState states[3];
  read_body_states(bodies, 3, states);
  EXPECT_TRUE(states[0].valid);
  // Exact equality: the bulk read must give the same floats as get_pose.
  EXPECT_EQ(states[0].position, rest);
  EXPECT_EQ(states[1].position, origin);
  EXPECT_FALSE(states[2].valid);
}

TEST_F(PhysicsWorldTest, ForceModesChangeVelocityAsTheirKindSays)
{
  // Without gravity, only the pushes below change the velocities.
  set_gravity(glm::vec3(0.0f));
  // Density 1 and half size 1: mass 8, inertia 8 * (4 + 4) / 12 about every axis.
  const float mass = 8.0f;
  // A cube of side 2 has inertia m * (2² + 2²) / 12 = 8 * 8 / 12 ≈ 5.33 about each axis.
  const float inertia = mass * 8.0f / 12.0f;
  struct Case
  {
    ForceMode mode;
    bool torque;
    bool at_position;
    u32 sub_steps;
    glm::vec3 linear; // expected velocity after the frame
    glm::vec3 angular;
  };
  // Force and Acceleration scale with time, so these cases use two sub-steps to show they act on
  // every sub-step of a frame.
  const float time = 2.0f * step_length; // two sub-steps
  const glm::vec3 push(10.0f, 0.0f, 0.0f);
  // With push 10 and mass 8: Force gives 10 / 8 / 60 ≈ 0.021 m/s per sub-step, Impulse 1.25 m/s
  // once, VelocityChange 10 m/s, Acceleration 10 * 2 / 60 ≈ 0.33 m/s with no mass. At 1 m above
  // the centre, (0, 1, 0) × (10, 0, 0) = (0, 0, -10).
  const Case cases[] = {
      {ForceMode::Force, false, false, 1, push / mass * step_length, glm::vec3(0.0f)},
      {ForceMode::Force, false, false, 2, push / mass * time, glm::vec3(0.0f)},
      {ForceMode::Impulse, false, false, 1, push / mass, glm::vec3(0.0f)},
      {ForceMode::Impulse, false, false, 2, push / mass, glm::vec3(0.0f)},
      {ForceMode::VelocityChange, false, false, 2, push, glm::vec3(0.0f)},
      {ForceMode::Acceleration, false, false, 2, push * time, glm::vec3(0.0f)},
      // At a point 1 m above the centre: the same push, plus a spin about -z. The impulse still
      // counts once, however many sub-steps the frame runs.
      {ForceMode::Impulse, false, true, 2, push / mass, glm::vec3(0.0f, 0.0f, -10.0f / inertia)},
      {ForceMode::VelocityChange, false, true, 2, push, glm::vec3(0.0f, 0.0f, -10.0f)},
      {ForceMode::Impulse, true, false, 2, glm::vec3(0.0f), push / inertia},
      {ForceMode::Force, true, false, 2, glm::vec3(0.0f), push / inertia * time},
  };
  for (const Case& test : cases)
  {
    SCOPED_TRACE(testing::Message() << "mode " << int(test.mode) << " torque " << test.torque
                                    << " at position " << test.at_position << " sub-steps "
                                    << test.sub_steps);
    // Half size 1 makes the box mass 8, which the expected values assume.
    const PhysicsBody box = make_box(glm::vec3(0.0f, 10.0f, 0.0f), 0, 1.0f);
    // The box has to be inserted before it can take a force.
    step(0.0f);
    wait_for_results();
    ASSERT_NEAR(get_mass(box), mass, 1e-4f);
    if (test.torque)
      add_body_torque(box, push, test.mode, true);
    else
      add_body_force(
          box, push, test.mode,
          test.at_position ? position_of(box) + glm::vec3(0.0f, 1.0f, 0.0f) : glm::vec3(no_position), true);
    // The frame is a hair longer than n steps, so rounding cannot drop the last sub-step.
    step(static_cast<float>(test.sub_steps) * step_length + 1e-4f);
    wait_for_results();
    ASSERT_EQ(last_sub_step_count(), test.sub_steps);
    EXPECT_NEAR(glm::length(get_linear_velocity(box) - test.linear), 0.0f, 1e-4f);
    EXPECT_NEAR(glm::length(get_angular_velocity(box) - test.angular), 0.0f, 1e-3f);
    // Releasing and flushing removes each case's box before the next case begins.
    queue_body_for_release(box);
    step(0.0f);
    wait_for_results();
  }
}

TEST_F(PhysicsWorldTest, LockedAxesAndKinematicTargetsHoldTheirMotion)
{
  const PhysicsBody locked = make_box(glm::vec3(0.0f, 5.0f, 0.0f));
  // All three linear axes are locked, so gravity must not move this box over the frames below.
  set_lock_flags(locked, LockFlags::linear_x | LockFlags::linear_y | LockFlags::linear_z);
  const PhysicsBody mover = make_box(glm::vec3(5.0f, 5.0f, 0.0f));
  set_kinematic(mover, true);
  EXPECT_TRUE(is_kinematic(mover));
  // Becoming kinematic shows in the body's collision filter as well.
  EXPECT_EQ(get_collision_filter(mover).static_or_kinematic, true);
  step(0.0f);
  wait_for_results();

  set_kinematic_target(mover, glm::vec3(6.0f, 5.0f, 0.0f), glm::quat(1, 0, 0, 0));
  run_frames(1);
  EXPECT_NEAR(glm::length(position_of(mover) - glm::vec3(6.0f, 5.0f, 0.0f)), 0.0f, 1e-4f);
  // The target is reached within one step, so the velocity is 1 m / (1/60 s) = 60 m/s.
  EXPECT_NEAR(get_linear_velocity(mover).x, 60.0f, 0.5f); // 1 m in one step
  run_frames(30);
  // Thirty more frames later the mover still sits at its target, not carried past it by the 60
  // m/s.
  EXPECT_NEAR(glm::length(position_of(mover) - glm::vec3(6.0f, 5.0f, 0.0f)), 0.0f, 1e-4f);
  EXPECT_NEAR(glm::length(position_of(locked) - glm::vec3(0.0f, 5.0f, 0.0f)), 0.0f, 1e-5f);
}

// The voxel shapes' stand-in: component slot i has body bodies[i]; slot 99 is gone.
struct Resolver
{
  static inline std::vector<PhysicsBody> bodies;
  // A false result tells the world that the component is gone; true with invalid_body means it has
  // no body yet.
  static bool resolve(Ref component, PhysicsBody* body)
  {
    // Slot 99 stands for a destroyed component.
    if (component.index() == 99)
      return false;
    *body = component.index() < bodies.size() ? bodies[component.index()] : invalid_body;
    return true;
  }
};

TEST_F(PhysicsWorldTest, ForceRequestsWaitForTheirBodyAndDropWithTheirComponent)
{
  set_gravity(glm::vec3(0.0f));
  set_component_body_resolver(&Resolver::resolve);
  // Not queued, so the request for this body has to wait.
  const PhysicsBody box = make_box(glm::vec3(0.0f), 0, 0.5f, false); // not in the scene yet
  Resolver::bodies = {box};
  const Ref component = Ref::make(0, 0, TypeIds::voxel_shape);
  add_force(component, glm::vec3(0.0f, 0.0f, 2.0f), ForceMode::VelocityChange, true);
  // Queued now and dropped at the first flush, because the resolver reports slot 99 gone.
  add_force(Ref::make(99, 0, TypeIds::voxel_shape), glm::vec3(1.0f), ForceMode::VelocityChange, true);
  // The invalid handle is refused at once: the count below is 2, not 3.
  add_force(invalid_ref, glm::vec3(1.0f), ForceMode::VelocityChange, true);
  EXPECT_EQ(pending_force_request_count(), 2u);

  step(0.0f);
  wait_for_results();
  // The request for slot 0 stays, since its box has not been inserted yet.
  EXPECT_EQ(pending_force_request_count(), 1u) << "the request of the gone component is dropped";
  queue_body_for_adding(box);
  // Requests resolve before insertions at a flush: the first step inserts, the next resolves.
  run_frames(1);
  EXPECT_EQ(pending_force_request_count(), 1u);
  run_frames(1);
  EXPECT_EQ(pending_force_request_count(), 0u);
  // The whole change of 2 m/s along z arrives, with no gravity to add to it.
  EXPECT_NEAR(glm::length(get_linear_velocity(box) - glm::vec3(0.0f, 0.0f, 2.0f)), 0.0f, 1e-5f);
  // The list is static, so it is emptied to keep old handles away from later tests.
  Resolver::bodies.clear();
}

TEST_F(PhysicsWorldTest, ReleasedBodiesGoOnceWithTheirForcesInsertionAndJoints)
{
  const PhysicsBody a = make_box(glm::vec3(0.0f, 5.0f, 0.0f));
  const PhysicsBody b = make_box(glm::vec3(2.0f, 5.0f, 0.0f));
  step(0.0f);
  wait_for_results();
  JointDesc desc;
  desc.type = JointType::Fixed;
  desc.body_a = a;
  desc.body_b = b;
  desc.anchor = glm::vec3(1.0f, 5.0f, 0.0f);
  // A fixed joint anchored halfway between the two boxes, created once both are in the scene.
  const PhysicsJoint joint = create_joint(desc);
  EXPECT_TRUE(is_in_scene(joint));

  // Queued for adding but not flushed, so it is released in the same flush that would have
  // inserted it.
  const PhysicsBody never_inserted = make_box(glm::vec3(9.0f));
  add_body_force(a, glm::vec3(1.0f), ForceMode::Impulse, glm::vec3(no_position), true);
  EXPECT_EQ(queued_force_count(), 1u);
  const u32 bodies = live_body_count();
  queue_body_for_release(a);
  // The duplicate release of a counts once: the live count drops by 2 for a and never_inserted.
  queue_body_for_release(a);
  queue_body_for_release(never_inserted);
  step(0.0f);
  wait_for_results();
  EXPECT_FALSE(is_alive(a));
  EXPECT_FALSE(is_alive(never_inserted));
  EXPECT_FALSE(is_alive(joint)) << "the joint goes before its body";
  EXPECT_EQ(live_body_count(), bodies - 2);
  // The impulse queued for a is thrown away along with a.
  EXPECT_EQ(queued_force_count(), 0u);

  // A new body may take the slot; the old handle stays dead.
  const PhysicsBody reused = make_box(glm::vec3(0.0f, 5.0f, 0.0f));
  // The slot may be reused, but the new handle must differ from the released one.
  EXPECT_NE(reused, a);
  EXPECT_FALSE(is_alive(a));
  queue_body_for_release(a); // stale: ignored
  run_frames(20);
  // b lives on after its joint partner and the joint are gone.
  EXPECT_TRUE(is_alive(b));
  EXPECT_TRUE(is_in_scene(reused));
}

TEST_F(PhysicsWorldTest, ShapelessBodiesStayOutAndDebugLinesFollowTheFlag)
{
  // A body with no shapes, queued to check that the flush warns and leaves it out.
  const PhysicsBody empty = create_dynamic_body(glm::vec3(0.0f), glm::quat(1, 0, 0, 0), 0);
  queue_body_for_adding(empty);
  // A box is added so that debug drawing has something to draw.
  make_box(glm::vec3(0.0f, 3.0f, 0.0f));
  LogMark mark;
  step(0.0f);
  wait_for_results();
  EXPECT_FALSE(is_in_scene(empty));
  EXPECT_TRUE(mark.warned("without shapes"));

  int lines = 0;
  // The callback only counts its calls, through the int passed as the user pointer.
  auto count = [](const glm::vec3&, const glm::vec3&, const glm::vec3&, const glm::vec3&, void* user)
  { ++*static_cast<int*>(user); };
  draw_debug(count, &lines);
  EXPECT_EQ(lines, 0) << "visualisation off";
  set_debug_draw_flags(1);
  draw_debug(count, &lines);
  // A box has 12 edges, so at least 12 lines once any flag is set.
  EXPECT_GE(lines, 12) << "at least the box's edges";
}

TEST_F(PhysicsWorldTest, BodiesQueuedFromWorkerThreadsAllArrive)
{
  constexpr u32 per_thread = 200;
  // One list for each thread, so no two threads write the same vector.
  std::vector<PhysicsBody> made[3];
  auto make_many = [](std::vector<PhysicsBody>& out, float x)
  {
    for (u32 i = 0; i < per_thread; ++i)
      out.push_back(make_box(glm::vec3(x, 2.0f * static_cast<float>(i), 0.0f)));
  };
  // Two workers and the main thread create and queue bodies at the same time.
  std::thread first(make_many, std::ref(made[0]), 0.0f);
  std::thread second(make_many, std::ref(made[1]), 5.0f);
  make_many(made[2], 10.0f);
  first.join();
  second.join();
  step(0.0f);
  wait_for_results();
  for (const auto& list : made)
    for (PhysicsBody body : list)
      ASSERT_TRUE(is_in_scene(body));
  // The world starts empty, so the count is exactly the 600 bodies made here.
  EXPECT_EQ(live_body_count(), 3 * per_thread);
}

TEST_F(PhysicsWorldTest, BulletMemoryIsCountedOnThePhysXHeap)
{
  const Memory::HeapStatistics before = Memory::statistics(Memory::physics_heap());
  // Even with no bodies, the empty scene's allocations are already counted on this heap.
  EXPECT_GT(before.allocated_bytes, 0u) << "the scene itself lives there";
  std::vector<PhysicsBody> boxes;
  for (int i = 0; i < 50; ++i)
    boxes.push_back(make_box(glm::vec3(0.0f, 2.0f * static_cast<float>(i), 0.0f)));
  // Running frames inserts the boxes and steps them, so their memory is allocated by the time of
  // the reading below.
  run_frames(2);
  const Memory::HeapStatistics during = Memory::statistics(Memory::physics_heap());
  EXPECT_GT(during.allocated_bytes, before.allocated_bytes);
  for (PhysicsBody box : boxes)
    queue_body_for_release(box);
  run_frames(1);
  EXPECT_LT(Memory::statistics(Memory::physics_heap()).allocated_bytes, during.allocated_bytes);
  shutdown();
  // Shutdown frees below the starting level, since the scene itself is gone too.
  EXPECT_LT(Memory::statistics(Memory::physics_heap()).allocated_bytes, before.allocated_bytes);
  // Restarted so that TearDown's shutdown still pairs with an init.
  init();
}
} // namespace
} // namespace Lumbra::Core::Test
