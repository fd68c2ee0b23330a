// The engine's calls into user interfaces: every registered implementation in order, null slots
// skipped, the user events every frame even when there are none, and the play-mode tasks from
// the "Main" game state.
#include "core/plugins/user_apis.h"

#include "core/builtin_game_states.h"
#include "core/game_state.h"
#include "core/physics/physics_world.h"
#include "core/plugins/api_registry.h"
#include "tests/core/physics/physics_test_world.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace Lumbra::Test
{
namespace
{
using namespace Core;

// Captureless lambdas, which must convert to function pointers, append here to record the order of
// calls.
std::string calls;

class UserApis : public ::testing::Test
{
protected:
  // Each test starts from an initialised registry and an empty call log.
  void SetUp() override
  {
    ApiRegistry::init();
    calls.clear();
  }
  void TearDown() override
  {
    // All three tables are unregistered even when a test registered only some of them.
    ApiRegistry::unregister_api(&first_task);
    ApiRegistry::unregister_api(&second_task);
    ApiRegistry::unregister_api(&events);
  }

  // The entries are activate, deactivate and tick, in that order. The expected strings below
  // follow it.
  lb_user_task_i first_task = {[] { calls += "a1 "; }, [] { calls += "d1 "; }, [](float) { calls += "t1 "; }};
  // No activate entry. The tick logs "t2?" for a dt of zero or less, so a lost frame time would
  // show in the string.
  lb_user_task_i second_task = {nullptr, [] { calls += "d2 "; },
                                [](float dt) { calls += dt > 0.0f ? "t2 " : "t2? "; }};
  // The first entry takes the contact bytes as a [begin, end) range. An empty range means no
  // contacts this frame.
  lb_user_events_i events = {[](const u8* begin, const u8* end)
                             { calls += begin == end ? "empty " : "contacts "; },
                             [](const u8*, const u8*) { calls += "shapes "; }};
};

TEST_F(UserApis, TasksAreCalledInRegistrationOrderSkippingNullSlots)
{
  ApiRegistry::register_api("lb_user_task_i", &first_task);
  ApiRegistry::register_api("lb_user_task_i", &second_task);
  Core::UserApis::activate_user_tasks();
  Core::UserApis::tick_user_tasks(0.016f);
  Core::UserApis::deactivate_user_tasks();
  // Traced: activate gives only "a1", because the second table's entry is null. Tick runs both
  // tables in registration order, and so does deactivate.
  EXPECT_EQ(calls, "a1 t1 t2 d1 d2 ");
}

TEST_F(UserApis, TheMainGameStateActivatesTicksAndDeactivatesTasks)
{
  clear_game_states();
  register_builtin_game_states();
  ApiRegistry::register_api("lb_user_task_i", &first_task);
  set_game_state(LB_NAME("Main"), 0);
  // One frame in "Main" ticks the task once. Leaving the state deactivates it.
  update_game_state(0.016f, false);
  set_game_state(Name(), 0);
  EXPECT_EQ(calls, "a1 t1 d1 ");
  clear_game_states();
}

TEST_F(UserApis, EventsReachListenersEveryFrameEvenWhenThereAreNone)
{
  ApiRegistry::register_api("lb_user_events_i", &events);
  Core::UserApis::dispatch_user_events();
  Core::UserApis::dispatch_user_events();
  // The second entry never runs, so "shapes " is never written.
  EXPECT_EQ(calls, "empty empty ") << "slot 2 waits for voxel shape events";
}
// Global counters, for the same captureless-lambda reason as `calls` above.
struct ContactCount
{
  u32 calls = 0;
  u32 bytes = 0;
} contacts;

class UserEventsFromPhysics : public Core::Test::PhysicsTest
{
protected:
  void SetUp() override
  {
    PhysicsTest::SetUp();
    ApiRegistry::init();
    // Attached before listeners are registered. TearDown undoes both in reverse order.
    Core::UserApis::attach_to_physics();
    ApiRegistry::register_api("lb_user_events_i", &events);
    contacts = ContactCount{};
  }
  void TearDown() override
  {
    ApiRegistry::unregister_api(&events);
    Core::UserApis::detach_from_physics();
    PhysicsTest::TearDown();
  }
  lb_user_events_i events = {[](const u8* begin, const u8* end)
                             {
                               ++contacts.calls;
                               contacts.bytes += static_cast<u32>(end - begin);
                             },
                             nullptr};
};

TEST_F(UserEventsFromPhysics, ContactEventsReachSlotOneOnceAtTheFramesDispatch)
{
  make_floor(0x00010011);
  make_box(glm::vec3(1.0f, 1.0f, 2.0f), 0x00020022);
  // Each frame waits for the physics results, dispatches physics events, then user events, then
  // starts the next step.
  for (int frame = 0; frame < 120; ++frame)
  {
    PhysicsWorld::wait_for_results();
    PhysicsWorld::dispatch_events();
    Core::UserApis::dispatch_user_events();
    PhysicsWorld::step(PhysicsWorld::step_length + 1e-5f);
  }
  // Drains the results of the last step, making 121 user dispatches in all.
  PhysicsWorld::wait_for_results();
  PhysicsWorld::dispatch_events();
  Core::UserApis::dispatch_user_events();
  EXPECT_EQ(contacts.calls, 121u) << "every frame, with or without contacts";
  // The box landing produced one contact record of 40 bytes, and it was delivered in only one of
  // the 121 calls.
  EXPECT_EQ(contacts.bytes, 40u) << "the landing's one record, handed over once";
}
} // namespace
} // namespace Lumbra::Test
