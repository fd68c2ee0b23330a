// Contact events: the folding of contact points, and the "physics_contact" records a real landing
// produces (and a group-3 or trigger body does not), handed to listeners once per frame.
#include "core/physics/physics_world.h"

#include "core/name.h"
#include "tests/core/physics/physics_test_world.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace Lumbra::Core::Test
{
namespace
{
using namespace PhysicsWorld;

// The fold keeps a running value that each new point halves with, rather than a true mean, and it
// sums every impulse. Each input point gets a unit y-impulse, so impulse.y equals the number of
// points counted.
TEST(PhysicsEventsTest, FoldsContactPointsByRunningHalvingAndSummedImpulses)
{
  struct Case
  {
    std::vector<float> xs;
    float position_x;
    float impulse_y;
  };
  // Order matters. The points 4, 2, 0 give (4 + 2) / 2 = 3, then (3 + 0) / 2 = 1.5, while 0, 2, 4
  // gives 2.5. The empty case expects both outputs to be zero.
  const Case cases[] = {
      {{}, 0.0f, 0.0f},
      {{3.0f}, 3.0f, 1.0f},
      {{0.0f, 2.0f, 4.0f}, 2.5f, 3.0f}, // (0 + 2) / 2 = 1, then (1 + 4) / 2 = 2.5
      {{4.0f, 2.0f, 0.0f}, 1.5f, 3.0f},
      {std::vector<float>(40, 1.0f), 1.0f, 32.0f}, // at most 32 points count
  };
  for (const Case& test : cases)
  {
    std::vector<glm::vec3> positions;
    std::vector<glm::vec3> impulses;
    for (float x : test.xs)
    {
      positions.emplace_back(x, 0.0f, 0.0f);
      impulses.emplace_back(0.0f, 1.0f, 0.0f);
    }
    // These are left uninitialised, so the empty case passes only if summarize_contact_points
    // writes both outputs even when the count is zero.
    glm::vec3 position;
    glm::vec3 impulse;
    summarize_contact_points(positions.data(), impulses.data(), static_cast<u32>(test.xs.size()), position,
                             impulse);
    EXPECT_FLOAT_EQ(position.x, test.position_x) << test.xs.size() << " points";
    EXPECT_FLOAT_EQ(impulse.y, test.impulse_y) << test.xs.size() << " points";
  }
}

// Mirrors one record in a dispatched buffer: a 4-byte type, a 4-byte size, then up to one
// ContactEventPayload of data.
struct Record
{
  u32 type;
  u32 size;
  ContactEventPayload payload;
};

// Listener callback that walks the byte range record by record, reading the 8-byte header and then
// skipping 8 + size bytes. It stops once fewer than 8 bytes remain.
void collect(const u8* begin, const u8* end, void* user)
{
  auto& records = *static_cast<std::vector<Record>*>(user);
  while (begin + 8 <= end)
  {
    Record record{};
    std::memcpy(&record.type, begin, 4);
    std::memcpy(&record.size, begin + 4, 4);
    // Copies at most sizeof(payload) bytes, so a larger size cannot overrun the field. A shorter
    // size leaves the rest of the zero-initialised payload as zero.
    std::memcpy(&record.payload, begin + 8, std::min<size_t>(record.size, sizeof(record.payload)));
    records.push_back(record);
    begin += 8 + record.size;
  }
}

class PhysicsEventsSceneTest : public PhysicsTest
{
};

TEST_F(PhysicsEventsSceneTest, ALandingIsReportedOnceWithItsNodesPointAndImpulse)
{
  EXPECT_EQ(contact_event_name, Name("physics_contact").hash);
  const u32 floor_node = 0x00010011;
  const u32 box_node = 0x00020022;
  make_floor(floor_node);
  const PhysicsBody box = make_box(glm::vec3(1.0f, 1.0f, 2.0f), box_node);
  const PhysicsBody ghost = make_box(glm::vec3(-4.0f, 1.0f, 0.0f), 0x00030033);
  // Group 3 makes every pair involving this box decide NoResponse, so it must not produce a
  // contact record.
  set_collision_group(ghost, CollisionGroups::no_contact_response);
  const PhysicsBody trigger = make_box(glm::vec3(4.0f, 1.0f, 0.0f), 0x00040044);
  set_trigger(trigger, true);

  std::vector<Record> records;
  add_event_listener(&collect, &records);
  u32 bytes = 0;
  // Each frame waits for the previous step, dispatches its events, then steps again. The extra
  // wait and dispatch after the loop collect the events of the final step.
  for (int frame = 0; frame < 120; ++frame)
  {
    wait_for_results();
    bytes += dispatch_events();
    step(step_length + 1e-5f);
  }
  wait_for_results();
  bytes += dispatch_events();
  // A second dispatch with nothing stepped in between returns 0 bytes.
  EXPECT_EQ(dispatch_events(), 0u) << "the buffer is emptied by a dispatch";
  remove_event_listener(&collect, &records);

  ASSERT_EQ(records.size(), 1u) << "one touch found; the group-3 box and the trigger report nothing";
  // One record of 8 header bytes plus a 32-byte payload gives 40 bytes.
  EXPECT_EQ(bytes, 40u);
  const Record& record = records[0];
  EXPECT_EQ(record.type, contact_event_name);
  EXPECT_EQ(record.size, 32u);
  // Either body may be node_a, so the checks below accept both orders.
  const bool box_first = record.payload.node_a == box_node;
  EXPECT_EQ(box_first ? record.payload.node_b : record.payload.node_a, floor_node);
  EXPECT_EQ(box_first ? record.payload.node_a : record.payload.node_b, box_node);
  // The box comes to rest with its centre at y = 0.5 (checked at the end), so the contact lies on
  // the floor plane near the box's starting x = 1 and z = 2.
  EXPECT_NEAR(record.payload.position[1], 0.0f, 0.05f);
  EXPECT_NEAR(record.payload.position[0], 1.0f, 0.5f);
  EXPECT_NEAR(record.payload.position[2], 2.0f, 0.5f);
  // The floor pushed the box up: the impulse on A points up when A is the box.
  const float upward = box_first ? record.payload.impulse[1] : -record.payload.impulse[1];
  EXPECT_GT(upward, 0.5f);
  EXPECT_LT(upward, 10.0f);
  EXPECT_NEAR(record.payload.impulse[0], 0.0f, 1e-3f);
  EXPECT_NEAR(record.payload.impulse[2], 0.0f, 1e-3f);
  EXPECT_NEAR(position_of(box).y, 0.5f, 0.02f);
}
} // namespace
} // namespace Lumbra::Core::Test
