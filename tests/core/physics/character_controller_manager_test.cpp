// Character controllers walking through real voxel shape bodies in a real physics world: ground,
// stairs, ramps and slope limits, walls, ceilings, other characters, crates, teleports, frame
// rates above the fixed step, parents, and the proxy bodies' lifetime.
#include "core/physics/character_controller_manager.h"

#include "core/components/entity_manager.h"
#include "core/components/node_manager.h"
#include "core/physics/character_motion.h"
#include "core/voxels/palette_manager.h"
#include "core/voxels/voxel_shape_manager.h"
#include "tests/core/voxels/voxel_test_managers.h"

#include <gtest/gtest.h>

#include <glm/gtc/constants.hpp>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <string>

namespace Lumbra::Core::Components
{
namespace
{
namespace Controllers = CharacterControllerManager;
namespace Shapes = Voxels::VoxelShapeManager;
namespace Entities = EntityManager;
namespace Nodes = NodeManager;

constexpr float frame_time = 1.0f / 60.0f;
// What the tests' gameplay asks while walking: a steady fall, so the character stays on what it
// stands on and notices when it does not.
constexpr float fall_speed = -4.0f;

// Settings that make_character writes as properties. The float defaults equal the values the
// creation test reads back from a controller made without any settings.
struct CharacterSettings
{
  u8 type = Controllers::Type::capsule;
  float half_height = 1.0f;
  float radius = 0.25f;
  float step_offset = 0.2f;
  // A limit of 0 leaves every slope walkable. The ramp cases with limit 0 climb a 50 degree ramp,
  // and so do limits of -10, 90 and 120.
  float slope_limit = 0.0f;
};

// Each test runs in a voxel shape world built on the "ccm_palette" palette. The controller manager
// starts after that world and stops before it.
class CharacterControllers : public Lumbra::Test::VoxelShapeWorld
{
protected:
  CharacterControllers() : VoxelShapeWorld("ccm_palette") {}

  void SetUp() override
  {
    VoxelShapeWorld::SetUp();
    Controllers::init();
  }
  void TearDown() override
  {
    // Entities are destroyed first, while the controller manager still runs. Their controllers are
    // therefore gone before the manager and the world shut down.
    destroy_entities();
    Controllers::shutdown();
    VoxelShapeWorld::TearDown();
  }

  // One voxel stretched to a box of `size` centred at `centre`.
  Ref make_block(const glm::vec3& centre, const glm::vec3& size, bool dynamic = false,
                 const glm::quat& orientation = glm::quat(1.0f, 0.0f, 0.0f, 0.0f))
  {
    // The grid is 1x1x1, and the entity's node size is what stretches the single voxel to `size`.
    // The dynamic flag is the only shape flag passed.
    return make_solid_shape(make_entity(centre, orientation, size), {1, 1, 1},
                            dynamic ? Shapes::ShapeFlags::dynamic_body : 0);
  }
  // The floor: its top at y = 0.
  void make_ground() { make_block(glm::vec3(0.0f, -0.5f, 0.0f), glm::vec3(40.0f, 1.0f, 40.0f)); }

  // A slab whose top face starts at ground level at x = `start` and rises along +x at `degrees`.
  void make_ramp(float start, float degrees)
  {
    const glm::quat tilt = glm::angleAxis(glm::radians(degrees), glm::vec3(0.0f, 0.0f, 1.0f));
    // The offset (4, -0.25) is half the slab's length along the slope and half its thickness
    // downwards, turned by the tilt. That puts the top face's near edge at (start, 0). At 0
    // degrees the centre is (start + 4, -0.25) and the top spans x = start to start + 8.
    const glm::vec3 centre = glm::vec3(start, 0.0f, 0.0f) + tilt * glm::vec3(4.0f, -0.25f, 0.0f);
    make_block(centre, glm::vec3(8.0f, 0.5f, 4.0f), false, tilt);
  }

  Ref make_character(const glm::vec3& foot, const CharacterSettings& settings = {})
  {
    // The controller is created on a fresh entity whose node stands at the foot. The properties
    // set next take effect only through the refresh at the end.
    const Ref controller = Controllers::create(make_entity(foot));
    const Name f = ValueTypes::float_type();
    Controllers::set_property(controller, "type", Variant::of(ValueTypes::uint_type(), u32(settings.type)));
    Controllers::set_property(controller, "halfHeight", Variant::of(f, settings.half_height));
    Controllers::set_property(controller, "radius", Variant::of(f, settings.radius));
    Controllers::set_property(controller, "stepOffset", Variant::of(f, settings.step_offset));
    Controllers::set_property(controller, "slopeLimit", Variant::of(f, settings.slope_limit));
    // Refresh applies the properties. The release test shows that it also replaces the proxy body
    // with a new one.
    Controllers::refresh(controller);
    return controller;
  }

  static glm::vec3 foot_of(Ref controller)
  {
    // The node of the controller's entity stands at the foot; tests compare it with
    // get_foot_position.
    return Nodes::get_world_position(Entities::get_node(Controllers::get_entity(controller)));
  }

  // The engine's frame, in its order, with the controllers' velocities requested first.
  static void frame(float dt = frame_time)
  {
    // Shape results are read only when the previous step has delivered them. The first frame after
    // setup may have none.
    if (PhysicsWorld::wait_for_results())
      Shapes::update_from_physics_results();
    Shapes::update();
    Shapes::interpolate_physics_transforms();
    // The controller spends the velocity requests added before this frame. Afterwards the
    // requested velocity is back to zero, as the NaN test checks.
    Controllers::update(dt);
    Nodes::update();
    // A dt shorter than the fixed step may run no step at all. The teleport test and the high
    // frame rate test rely on this.
    PhysicsWorld::step(dt);
  }

  // Every character asks for its velocity plus the fall, for `seconds`.
  static void walk(const Ref* controllers, const glm::vec3* velocities, u32 count, float seconds,
                   float dt = frame_time)
  {
    // The count is rounded, not truncated: 0.25 seconds at 144 fps gives 36 frames, and 1.5
    // seconds at 60 fps gives 90.
    const u32 frames = static_cast<u32>(std::lround(seconds / dt));
    for (u32 i = 0; i < frames; ++i)
    {
      for (u32 c = 0; c < count; ++c)
        Controllers::add_velocity(controllers[c], velocities[c] + glm::vec3(0.0f, fall_speed, 0.0f));
      frame(dt);
    }
    // Waiting here makes the last step's results available before the test reads positions or
    // flags.
    PhysicsWorld::wait_for_results();
  }
  static void walk(Ref controller, const glm::vec3& velocity, float seconds)
  {
    walk(&controller, &velocity, 1, seconds);
  }
};

TEST_F(CharacterControllers, CreationRegistersDefaultsAndAProxyInTheCharacterGroup)
{
  const Ref entity = Entities::create_entity(Name("ccm_character"));
  entities.push_back(entity);
  const Ref controller = Controllers::create(entity);
  ASSERT_TRUE(Controllers::is_live(controller));
  EXPECT_EQ(Controllers::get_component(entity), controller);
  // With only one controller alive, it sits at active index 0.
  EXPECT_EQ(Controllers::get_component_at(0), controller);
  EXPECT_EQ(Controllers::get_num_active(), 1u);
  const struct
  {
    const char* name;
    float value;
  } floats[] = {{"halfHeight", 1.0f},
                {"radius", 0.25f},
                {"contactOffset", 0.1f},
                {"stepOffset", 0.2f},
                {"slopeLimit", 0.0f}};
  // The float defaults must match exactly.
  for (const auto& p : floats)
    EXPECT_EQ(Controllers::get_property(controller, p.name).as<float>(), p.value) << p.name;
  EXPECT_EQ(Controllers::get_property(controller, "type").as<u8>(), 0u);

  // The proxy is a kinematic body, moved by the manager rather than by the simulation.
  const PhysicsBody proxy = Controllers::get_proxy_body(controller);
  ASSERT_TRUE(PhysicsWorld::is_alive(proxy));
  EXPECT_TRUE(PhysicsWorld::is_kinematic(proxy));
  const CollisionFilter filter = PhysicsWorld::get_collision_filter(proxy);
  EXPECT_EQ(filter.group, CollisionGroups::character);
  // The mask holds only the voxel shape bit, so proxies ignore other characters; the pass-through
  // test depends on this.
  EXPECT_EQ(filter.mask, 1u << CollisionGroups::voxel_shape);
}

TEST_F(CharacterControllers, ShapesFollowTheSettingsWithTheirMinimums)
{
  // The proxy body sits at the shape's centre, which shows the shape the settings made.
  const struct
  {
    u8 type;
    float half_height;
    float radius;
    float contact_offset;
    // A capsule's halfHeight includes its radius, so its centre is radius + skin + (halfHeight -
    // radius), for example 0.25 + 0.1 + 0.75 = 1.1. A halfHeight below the radius leaves the
    // straight part at its 0.01 minimum, and half of that, 0.005, is added. A box's centre is
    // halfHeight + skin, with a halfHeight of 0 raised to 0.01.
    float centre_height;
  } cases[] = {
      {Controllers::Type::capsule, 1.0f, 0.25f, 0.1f, 0.25f + 0.1f + 0.75f},
      {Controllers::Type::capsule, 0.1f, 0.25f, 0.1f, 0.25f + 0.1f + 0.005f}, // cylinder at its 0.01 minimum
      {Controllers::Type::capsule, 1.0f, 0.25f, 0.0f, 0.25f + 0.01f + 0.75f}, // skin at its 0.01 minimum
      {Controllers::Type::box, 0.5f, 0.25f, 0.1f, 0.5f + 0.1f},
      {Controllers::Type::box, 0.0f, 0.0f, 0.1f, 0.01f + 0.1f},
  };
  const glm::vec3 foot(1.0f, 2.0f, 3.0f);
  for (const auto& c : cases)
  {
    SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " half height " << c.half_height
                                    << " radius " << c.radius << " skin " << c.contact_offset);
    CharacterSettings settings;
    settings.type = c.type;
    settings.half_height = c.half_height;
    settings.radius = c.radius;
    const Ref controller = make_character(foot, settings);
    Controllers::set_property(controller, "contactOffset",
                              Variant::of(ValueTypes::float_type(), c.contact_offset));
    Controllers::refresh(controller);
    // A zero-length step followed by the wait is what lets the refreshed proxy's pose be read
    // back.
    PhysicsWorld::step(0.0f);
    PhysicsWorld::wait_for_results();
    glm::vec3 centre;
    glm::quat rotation;
    PhysicsWorld::get_pose(Controllers::get_proxy_body(controller), centre, rotation);
    EXPECT_NEAR(centre.y - foot.y, c.centre_height, 1e-5f);
    // Each case is destroyed before the next one is made at the same foot.
    Controllers::destroy(controller);
  }
}

TEST_F(CharacterControllers, FallsOntoFlatGroundAndStandsOnIt)
{
  make_ground();
  settle_shapes();
  // A drop of 0.5 starts the character in the air, while 0 starts it with its foot on the ground.
  // Half a second of falling at 4 per second covers the 0.5 drop.
  const struct
  {
    u8 type;
    float drop;
  } cases[] = {
      {Controllers::Type::capsule, 0.5f}, {Controllers::Type::box, 0.5f}, {Controllers::Type::capsule, 0.0f}};
  for (const auto& c : cases)
  {
    SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " drop " << c.drop);
    CharacterSettings settings;
    settings.type = c.type;
    const Ref controller = make_character(glm::vec3(0.0f, c.drop, 0.0f), settings);
    walk(controller, glm::vec3(0.0f), 0.5f);
    // The flags must be exactly below: the ground is the only thing touched, with no side or
    // ceiling contact.
    EXPECT_EQ(Controllers::get_collision_flags(controller), CharacterMotion::CollisionFlags::below);
    EXPECT_TRUE(Controllers::is_on_ground(controller));
    // The foot ends within 0.01 of the ground's top, so the skin does not hold it up.
    EXPECT_NEAR(foot_of(controller).y, 0.0f, 0.01f);
    Controllers::destroy(controller);
  }
}

TEST_F(CharacterControllers, ClimbsOnlyStepsWithinItsStepOffset)
{
  make_ground();
  // Four steps from x = 1, each `riser` higher and half a unit deep.
  const struct
  {
    float riser;
    u8 type;
    float step_offset;
    bool climbs;
    float slope_limit = 0.0f;
  } cases[] = {
      {0.15f, Controllers::Type::capsule, 0.2f, true},
      {0.3f, Controllers::Type::capsule, 0.2f, false},
      {0.15f, Controllers::Type::capsule, 0.1f, false},
      {0.15f, Controllers::Type::box, 0.5f, false},
      {0.08f, Controllers::Type::box, 0.5f, true},
      // A slope limit leaves stairs walkable: the capsule's rounded bottom meets each edge with a
      // slanted contact, but the faces around it are level.
      {0.15f, Controllers::Type::capsule, 0.2f, true, 30.0f},
  };
  for (u32 i = 0; i < std::size(cases); ++i)
  {
    const auto& c = cases[i];
    // Each case gets its own lane three units wide. The lanes are six apart along z, running from
    // -15 to 15 for the six cases.
    const float z = 6.0f * static_cast<float>(i) - 15.0f;
    for (u32 k = 1; k <= 4; ++k)
    {
      // Four nested blocks all end at x = 6. Block k starts at 1, 1.5, 2 or 2.5 and is k risers
      // tall, so their tops form stairs. With a riser of 0.15 the second block spans x 1.5..6 at
      // height 0.3 and is centred at x 3.75.
      const float from = 1.0f + 0.5f * static_cast<float>(k - 1);
      const float height = c.riser * static_cast<float>(k);
      make_block(glm::vec3(0.5f * (from + 6.0f), 0.5f * height, z), glm::vec3(6.0f - from, height, 3.0f));
    }
  }
  settle_shapes();
  Array<Ref> characters;
  Array<glm::vec3> velocities;
  for (u32 i = 0; i < std::size(cases); ++i)
  {
    CharacterSettings settings;
    settings.type = cases[i].type;
    settings.step_offset = cases[i].step_offset;
    settings.slope_limit = cases[i].slope_limit;
    characters.push_back(
        make_character(glm::vec3(0.0f, 0.0f, 6.0f * static_cast<float>(i) - 15.0f), settings));
    velocities.push_back(glm::vec3(1.5f, 0.0f, 0.0f));
  }
  // Three seconds at 1.5 is 4.5 units from x = 0. That is enough to reach the top step, which runs
  // from x = 2.5 to 6.
  walk(characters.data(), velocities.data(), static_cast<u32>(characters.size()), 3.0f);
  for (u32 i = 0; i < std::size(cases); ++i)
  {
    const auto& c = cases[i];
    SCOPED_TRACE(testing::Message() << "riser " << c.riser << " type " << int(c.type) << " step "
                                    << c.step_offset);
    const glm::vec3 foot = foot_of(characters[i]);
    if (c.climbs)
    {
      // Climbed means standing on the fourth step at four risers' height, past its start at x =
      // 2.5.
      EXPECT_NEAR(foot.y, 4.0f * c.riser, 0.01f);
      EXPECT_GT(foot.x, 2.5f);
    }
    else
    {
      EXPECT_NEAR(foot.y, 0.0f, 0.01f);
      // Blocked means still on the ground, short of the first riser at x = 1, and pressing against
      // it.
      EXPECT_LT(foot.x, 1.0f);
      EXPECT_TRUE(Controllers::touches_sides(characters[i]));
    }
    // Either way the character ends up supported.
    EXPECT_TRUE(Controllers::is_on_ground(characters[i]));
  }
}

TEST_F(CharacterControllers, SlopeLimitDecidesWhichRampsAreWalkable)
{
  make_ground();
  // Limits of 0, -10, 90 and 120 all let a 50 degree ramp be climbed. Only a limit of 45 against
  // 50 degrees and one of 20 against 30 degrees turn the character back.
  const struct
  {
    float ramp_degrees;
    float slope_limit;
    bool climbs;
  } cases[] = {
      {30.0f, 45.0f, true},  {50.0f, 45.0f, false}, {30.0f, 0.0f, true},   {50.0f, 0.0f, true},
      {50.0f, -10.0f, true}, {50.0f, 90.0f, true},  {50.0f, 120.0f, true}, {30.0f, 20.0f, false},
  };
  Array<Ref> characters;
  Array<glm::vec3> velocities;
  for (u32 i = 0; i < std::size(cases); ++i)
  {
    // The lanes are five units apart along z, starting at -18.
    const float z = 5.0f * static_cast<float>(i) - 18.0f;
    const glm::quat tilt = glm::angleAxis(glm::radians(cases[i].ramp_degrees), glm::vec3(0.0f, 0.0f, 1.0f));
    // This is the same construction as make_ramp, with the ramp's foot at x = 1.
    make_block(glm::vec3(1.0f, 0.0f, z) + tilt * glm::vec3(4.0f, -0.25f, 0.0f), glm::vec3(8.0f, 0.5f, 4.0f),
               false, tilt);
    CharacterSettings settings;
    settings.slope_limit = cases[i].slope_limit;
    characters.push_back(make_character(glm::vec3(0.0f, 0.0f, z), settings));
    velocities.push_back(glm::vec3(1.5f, 0.0f, 0.0f));
  }
  settle_shapes();
  walk(characters.data(), velocities.data(), static_cast<u32>(characters.size()), 2.0f);
  for (u32 i = 0; i < std::size(cases); ++i)
  {
    const auto& c = cases[i];
    SCOPED_TRACE(testing::Message() << "ramp " << c.ramp_degrees << " limit " << c.slope_limit);
    const glm::vec3 foot = foot_of(characters[i]);
    if (c.climbs)
    {
      // Two seconds at 1.5 across: well up the ramp, on it. The grown capsule (radius 0.35)
      // touches the slope in front of its foot, which therefore hangs a little above the slope.
      const float slope = glm::radians(c.ramp_degrees);
      EXPECT_GT(foot.x, 2.5f);
      // At x = 3 on the 30 degree ramp this gives 2 × tan 30 ≈ 1.155 plus 0.35 × (1.155 - 1) ≈
      // 0.054, so the foot is near y = 1.21.
      EXPECT_NEAR(foot.y, (foot.x - 1.0f) * std::tan(slope) + 0.35f * (1.0f / std::cos(slope) - 1.0f), 0.02f);
    }
    else
    {
      EXPECT_LT(foot.y, 0.2f);
      // A refused ramp leaves the character near the ramp's foot at x = 1, lifted by no more than
      // 0.2.
      EXPECT_LT(foot.x, 1.2f);
    }
  }
}

TEST_F(CharacterControllers, SlopesTooSteepToWalkDoNotHoldTheCharacter)
{
  make_ground();
  // On the 50 degree slope, a 45 degree limit lets the character slide off, while limits of 0 and
  // 60 hold it where it lands.
  const struct
  {
    float slope_limit;
    bool held;
  } cases[] = {{45.0f, false}, {0.0f, true}, {60.0f, true}};
  const float slope = glm::radians(50.0f);
  Array<Ref> characters;
  for (u32 i = 0; i < std::size(cases); ++i)
  {
    const float z = 5.0f * static_cast<float>(i);
    const glm::quat tilt = glm::angleAxis(slope, glm::vec3(0.0f, 0.0f, 1.0f));
    make_block(glm::vec3(1.0f, 0.0f, z) + tilt * glm::vec3(4.0f, -0.25f, 0.0f), glm::vec3(8.0f, 0.5f, 4.0f),
               false, tilt);
    CharacterSettings settings;
    settings.slope_limit = cases[i].slope_limit;
    // Dropped onto the 50 degree slope two units up from its foot, asking for nothing but the fall.
    characters.push_back(make_character(glm::vec3(3.0f, 2.0f * std::tan(slope) + 0.3f, z), settings));
  }
  settle_shapes();
  // Nothing but the fall is requested, so any sideways travel comes from the slope.
  const glm::vec3 still[] = {glm::vec3(0.0f), glm::vec3(0.0f), glm::vec3(0.0f)};
  walk(characters.data(), still, static_cast<u32>(characters.size()), 3.0f);
  for (u32 i = 0; i < std::size(cases); ++i)
  {
    SCOPED_TRACE(cases[i].slope_limit);
    const glm::vec3 foot = foot_of(characters[i]);
    if (cases[i].held)
    {
      // A held character does not drift down the slope: its foot stays at x = 3. The surface there
      // is 2 × tan 50 ≈ 2.38 high, and the foot hangs 0.35 × (sec 50 - 1) ≈ 0.19 above it.
      EXPECT_NEAR(foot.x, 3.0f, 0.05f);
      EXPECT_NEAR(foot.y, 2.0f * std::tan(slope) + 0.35f * (1.0f / std::cos(slope) - 1.0f), 0.02f);
    }
    else
    {
      // Slid down to the ground in front of the slope.
      EXPECT_LT(foot.x, 1.3f);
      EXPECT_NEAR(foot.y, 0.0f, 0.01f);
    }
    // The character that slid and the ones that are held all count as on the ground.
    EXPECT_TRUE(Controllers::is_on_ground(characters[i]));
  }
}

TEST_F(CharacterControllers, WallBlocksAndTheCharacterSlidesAlongIt)
{
  make_ground();
  // The wall is 0.5 thick with its near face at x = 1, three units tall and twenty long along z.
  make_block(glm::vec3(1.25f, 1.5f, 0.0f), glm::vec3(0.5f, 3.0f, 20.0f));
  settle_shapes();
  // The z a character reaches is its sideways speed times 1.5 seconds, because the wall only
  // removes the x part: 2 × 1.5 = 3 and -1 × 1.5 = -1.5.
  const struct
  {
    glm::vec3 velocity;
    float expected_z;
  } cases[] = {{{2.0f, 0.0f, 0.0f}, 0.0f}, {{2.0f, 0.0f, 2.0f}, 3.0f}, {{2.0f, 0.0f, -1.0f}, -1.5f}};
  for (const auto& c : cases)
  {
    SCOPED_TRACE(testing::Message() << "velocity " << c.velocity.x << ", " << c.velocity.z);
    const Ref controller = make_character(glm::vec3(0.0f));
    walk(controller, c.velocity, 1.5f);
    const glm::vec3 foot = foot_of(controller);
    // The wall's face is at x = 1; the grown capsule reaches 0.35 ahead of the foot.
    EXPECT_NEAR(foot.x, 1.0f - 0.35f, 0.01f);
    EXPECT_NEAR(foot.z, c.expected_z, 0.05f);
    // Both the wall and the ground are reported, and nothing above.
    EXPECT_EQ(Controllers::get_collision_flags(controller),
              CharacterMotion::CollisionFlags::sides | CharacterMotion::CollisionFlags::below);
    Controllers::destroy(controller);
  }
}

TEST_F(CharacterControllers, CeilingStopsARiseAndIsReportedAbove)
{
  make_ground();
  // The slab is 0.5 thick and centred at 2.75, so its underside is at y = 2.5.
  make_block(glm::vec3(0.0f, 2.75f, 0.0f), glm::vec3(4.0f, 0.5f, 4.0f));
  settle_shapes();
  const Ref controller = make_character(glm::vec3(0.0f));
  // Thirty frames rising at 3 per second, with no fall added, would lift the foot 1.5. That is
  // more than the 0.3 the ceiling allows.
  for (int i = 0; i < 30; ++i)
  {
    Controllers::add_velocity(controller, glm::vec3(0.0f, 3.0f, 0.0f));
    frame();
  }
  PhysicsWorld::wait_for_results();
  EXPECT_TRUE(Controllers::touches_above(controller));
  // Pressed against the ceiling, the character is not on the ground.
  EXPECT_FALSE(Controllers::is_on_ground(controller));
  // Two units of capsule and a skin of 0.1 at each end below a ceiling at 2.5.
  EXPECT_NEAR(foot_of(controller).y, 2.5f - 2.2f, 0.01f);
}

TEST_F(CharacterControllers, CharactersPassThroughEachOther)
{
  make_ground();
  settle_shapes();
  // The two start two apart and walk towards each other for 1.5 seconds at 2 per second. Each
  // covers 3 units: from 0 to 3 and from 2 to -1.
  const Ref characters[] = {make_character(glm::vec3(0.0f)), make_character(glm::vec3(2.0f, 0.0f, 0.0f))};
  const glm::vec3 velocities[] = {{2.0f, 0.0f, 0.0f}, {-2.0f, 0.0f, 0.0f}};
  walk(characters, velocities, 2, 1.5f);
  EXPECT_NEAR(foot_of(characters[0]).x, 3.0f, 0.05f);
  EXPECT_NEAR(foot_of(characters[1]).x, -1.0f, 0.05f);
  // Crossing the other character never counts as a side contact.
  EXPECT_FALSE(Controllers::touches_sides(characters[0]));
}

TEST_F(CharacterControllers, DynamicCratesArePushedStaticOnesBlock)
{
  make_ground();
  const struct
  {
    bool dynamic;
  } cases[] = {{true}, {false}};
  Array<Ref> crates;
  Array<Ref> characters;
  Array<glm::vec3> velocities;
  for (u32 i = 0; i < std::size(cases); ++i)
  {
    const float z = 5.0f * static_cast<float>(i);
    // A 0.8 cube resting on the ground at x = 1.5 has its near face at x = 1.1.
    crates.push_back(make_block(glm::vec3(1.5f, 0.4f, z), glm::vec3(0.8f), cases[i].dynamic));
    characters.push_back(make_character(glm::vec3(0.0f, 0.0f, z)));
    velocities.push_back(glm::vec3(1.5f, 0.0f, 0.0f));
  }
  settle_shapes();
  for (int i = 0; i < 30; ++i) // let the crate settle on the ground
    frame();
  const glm::vec3 crate_start = Nodes::get_world_position(Shapes::get_node(crates[0]));
  walk(characters.data(), velocities.data(), static_cast<u32>(characters.size()), 2.0f);
  // One more frame and the wait bring the crate's node up to date with the last step.
  frame();
  PhysicsWorld::wait_for_results();
  const glm::vec3 pushed = Nodes::get_world_position(Shapes::get_node(crates[0]));
  // Met after about half a second, then pushed along at about the walking pace (1.5 per second).
  EXPECT_GT(pushed.x - crate_start.x, 1.5f);
  EXPECT_GT(foot_of(characters[0]).x, 2.0f);
  // The static crate has not moved at all.
  EXPECT_EQ(Nodes::get_world_position(Shapes::get_node(crates[1])), glm::vec3(1.5f, 0.4f, 5.0f));
  // The character stops with the grown capsule's 0.35 reach against the crate's face at 1.1.
  EXPECT_NEAR(foot_of(characters[1]).x, 1.1f - 0.35f, 0.01f);
}

TEST_F(CharacterControllers, MovingTheNodeTeleportsTheCharacterWithoutASweep)
{
  make_ground();
  make_block(glm::vec3(1.25f, 1.5f, 0.0f), glm::vec3(0.5f, 3.0f, 20.0f));
  settle_shapes();
  const Ref controller = make_character(glm::vec3(0.0f));
  // A quarter second at 1 per second leaves the foot about 0.25 along x, short of the wall.
  walk(controller, glm::vec3(1.0f, 0.0f, 0.0f), 0.25f);
  const Ref node = Entities::get_node(Controllers::get_entity(controller));
  const glm::vec3 beyond(3.0f, 0.0f, 1.0f); // past the wall
  Nodes::set_world_position(node, beyond);
  // The moved node's transform is updated at once, so the controller sees the new position in the
  // next frame.
  Nodes::update_transforms(&node, 1);
  frame(0.005f); // no fixed step runs: the moved node is kept as it is
  // The node and the controller agree exactly: the controller took the node's new position rather
  // than sweeping towards it through the wall.
  EXPECT_EQ(foot_of(controller), beyond);
  EXPECT_EQ(Controllers::get_foot_position(controller), beyond);
  walk(controller, glm::vec3(1.0f, 0.0f, 0.0f), 0.5f);
  // Half a second at 1 per second from x = 3, on the far side of the wall, gives 3.5 while still
  // standing on the ground.
  EXPECT_NEAR(foot_of(controller).x, 3.5f, 0.05f);
  EXPECT_NEAR(foot_of(controller).y, 0.0f, 0.01f);
}

TEST_F(CharacterControllers, FramesWithoutAFixedStepStillMoveTheNodeSmoothly)
{
  make_ground();
  settle_shapes();
  const struct
  {
    float fps;
  } cases[] = {{120.0f}, {144.0f}, {240.0f}};
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.fps);
    const Ref controller = make_character(glm::vec3(0.0f, 0.0f, 0.0f));
    const float dt = 1.0f / c.fps;
    const glm::vec3 velocity(1.0f, 0.0f, 0.0f);
    // A quarter second to land and start walking before any frames are measured.
    walk(&controller, &velocity, 1, 0.25f, dt);
    // Counts the frames in which get_foot_position did not change.
    u32 frames_without_step = 0;
    float previous_x = foot_of(controller).x;
    float previous_foot = Controllers::get_foot_position(controller).x;
    // One second's worth of frames at this rate.
    for (u32 i = 0; i < static_cast<u32>(c.fps); ++i)
    {
      Controllers::add_velocity(controller, velocity + glm::vec3(0.0f, fall_speed, 0.0f));
      frame(dt);
      const float x = foot_of(controller).x;
      const float foot = Controllers::get_foot_position(controller).x;
      if (foot == previous_foot)
        ++frames_without_step;
      // Every frame moves on, never back, and by about the frame's share of the walk.
      EXPECT_GT(x - previous_x, 0.2f * dt) << "frame " << i;
      EXPECT_LT(x - previous_x, 2.5f * dt) << "frame " << i;
      previous_x = x;
      previous_foot = foot;
    }
    // At 144 fps, 144 - 62.5 = 81.5, truncated to 81, minus 2 means at least 79 of the 144 frames
    // report no new controller foot position.
    EXPECT_GE(frames_without_step, static_cast<u32>(c.fps * (1.0f - 62.5f / c.fps)) - 2);
    Controllers::destroy(controller);
  }
}

TEST_F(CharacterControllers, ParentsPlaceTheNodeByTheirInverseAndZeroSizesAreSafe)
{
  make_ground();
  settle_shapes();
  // The cases are a parent turned a quarter turn and scaled uniformly, one turned and scaled
  // unevenly, and one flat along x.
  const struct
  {
    glm::vec3 parent_size;
    float parent_yaw;
  } cases[] = {{glm::vec3(2.0f), 1.5707964f},
               {glm::vec3(1.0f, 0.5f, 3.0f), 0.3f},
               {glm::vec3(0.0f, 1.0f, 1.0f), 0.0f}};
  for (const auto& c : cases)
  {
    SCOPED_TRACE(testing::Message() << "size " << c.parent_size.x << " " << c.parent_size.y);
    const Ref parent_entity = Entities::create_entity(Name("ccm_parent"));
    entities.push_back(parent_entity);
    const Ref parent = Entities::get_node(parent_entity);
    // The parent stands at (1, 0, 2) in the world.
    Nodes::set_world_position(parent, glm::vec3(1.0f, 0.0f, 2.0f));
    Nodes::set_world_orientation(parent, glm::angleAxis(c.parent_yaw, glm::vec3(0.0f, 1.0f, 0.0f)));
    Nodes::set_world_size(parent, c.parent_size);
    Nodes::update_transforms(&parent, 1);
    // The character's node starts half a unit above the ground, so the character has to land as
    // well as walk.
    const Ref controller = make_character(glm::vec3(0.0f, 0.5f, 0.0f));
    const Ref node = Entities::get_node(Controllers::get_entity(controller));
    // The controller's node is attached after creation, and its transform is updated at once so
    // walking starts from the parented placement.
    Nodes::attach(node, parent);
    Nodes::update_transforms(&node, 1);
    walk(controller, glm::vec3(0.5f, 0.0f, 0.0f), 0.5f);
    const glm::vec3 local = Nodes::get_local_position(node);
    // Even under a parent flattened to zero along x, the local position stays finite.
    EXPECT_TRUE(std::isfinite(local.x) && std::isfinite(local.y) && std::isfinite(local.z));
    // Only parents with a non-zero x size are checked against the controller's foot; the flat
    // parent is checked for finiteness only.
    if (c.parent_size.x != 0.0f)
    {
      const glm::vec3 world = foot_of(controller);
      const glm::vec3 foot = Controllers::get_foot_position(controller);
      EXPECT_NEAR(world.x, foot.x, 0.02f);
      EXPECT_NEAR(world.y, foot.y, 0.02f);
      EXPECT_NEAR(world.z, foot.z, 0.02f);
      EXPECT_NEAR(world.y, 0.0f, 0.01f);
    }
    Controllers::destroy(controller);
  }
}

TEST_F(CharacterControllers, VelocityRequestsAddUpAndNonFiniteOnesAreIgnored)
{
  make_ground();
  settle_shapes();
  const Ref controller = make_character(glm::vec3(0.0f));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  Controllers::add_velocity(controller, glm::vec3(1.0f, 0.0f, 0.0f));
  Controllers::add_velocity(controller, glm::vec3(0.5f, 0.0f, 0.5f));
  for (const glm::vec3& bad :
       {glm::vec3(nan, 0.0f, 0.0f), glm::vec3(0.0f, inf, 0.0f), glm::vec3(0.0f, 0.0f, -inf)})
    Controllers::add_velocity(controller, bad);
  // The two valid requests add up to (1 + 0.5, 0, 0 + 0.5). Each non-finite request is dropped
  // whole, not just its bad component: the -inf in z leaves z at 0.5.
  EXPECT_EQ(Controllers::get_requested_velocity(controller), glm::vec3(1.5f, 0.0f, 0.5f));
  for (int i = 0; i < 10; ++i)
  {
    // Each of these frames asks only for NaN, which is dropped, so apart from the first frame's
    // earlier request nothing moves the character.
    Controllers::add_velocity(controller, glm::vec3(nan));
    frame();
  }
  // The request is zero afterwards: the frame spends requests, and the NaN ones never counted.
  EXPECT_EQ(Controllers::get_requested_velocity(controller), glm::vec3(0.0f));
  const glm::vec3 foot = foot_of(controller);
  EXPECT_TRUE(std::isfinite(foot.x) && std::isfinite(foot.y) && std::isfinite(foot.z));
  EXPECT_GT(foot.x, 0.0f); // the first frame's valid request was made
  // The first frame's 1.5 along x for 1/60 second is 0.025, well under 0.1.
  EXPECT_LT(foot.x, 0.1f);
}

TEST_F(CharacterControllers, ReleasedControllersReleaseTheirProxyBodies)
{
  make_ground();
  settle_shapes();
  // The operations are looked up by the component's name, and the test calls them directly instead
  // of the manager's own functions.
  const ComponentOperations* operations = get_component_operations(Name("CharacterController"));
  ASSERT_NE(operations, nullptr);
  const struct
  {
    const char* how;
    bool keeps_a_proxy;
  } cases[] = {{"refresh", true}, {"release", false}, {"destroy", false}};
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.how);
    Ref controller = make_character(glm::vec3(0.0f));
    const PhysicsBody proxy = Controllers::get_proxy_body(controller);
    const std::string how = c.how;
    if (how == "refresh")
      operations->refresh(controller);
    else if (how == "release")
      operations->release_resources(&controller, 1);
    else
      operations->destroy(controller);
    // A zero-length step and the wait let the old proxy's removal take effect before it is
    // checked.
    PhysicsWorld::step(0.0f);
    PhysicsWorld::wait_for_results();
    EXPECT_FALSE(PhysicsWorld::is_alive(proxy));
    const PhysicsBody now = Controllers::get_proxy_body(controller);
    EXPECT_EQ(PhysicsWorld::is_alive(now), c.keeps_a_proxy);
    if (c.keeps_a_proxy)
    {
      // Refresh builds a new proxy rather than keeping the old one.
      EXPECT_NE(now, proxy);
    }
    Controllers::destroy(controller);
  }
}
TEST_F(CharacterControllers, LoadingStartsTheControllerAtTheLoadedNodeWithTheLoadedSettings)
{
  make_ground();
  settle_shapes();
  // What the world loader does: create through the operations, read the properties, place the
  // node, then load the batch.
  const ComponentOperations* operations = get_component_operations(Name("CharacterController"));
  ASSERT_NE(operations, nullptr);
  const Ref entity = Entities::create_entity(Name("ccm_loaded"));
  entities.push_back(entity);
  // Created through the operations, the controller already has a proxy before any properties are
  // set.
  Ref controller = operations->create(entity);
  const PhysicsBody first_proxy = Controllers::get_proxy_body(controller);
  // The radius is changed without a refresh; the load_resources call below is what applies it.
  Controllers::set_property(controller, "radius", Variant::of(ValueTypes::float_type(), 0.5f));
  const Ref node = Entities::get_node(entity);
  const glm::vec3 placed(2.0f, 0.0f, -3.0f);
  Nodes::set_world_position(node, placed);
  Nodes::update_transforms(&node, 1);
  // Loading reads the node's current position, placed before the call, together with the stored
  // properties.
  operations->load_resources(&controller, 1);
  // The foot starts exactly where the node was placed.
  EXPECT_EQ(Controllers::get_foot_position(controller), placed);
  PhysicsWorld::step(0.0f);
  PhysicsWorld::wait_for_results();
  // The proxy made at creation is gone, replaced by one built with the loaded radius.
  EXPECT_FALSE(PhysicsWorld::is_alive(first_proxy));
  const PhysicsBody proxy = Controllers::get_proxy_body(controller);
  ASSERT_TRUE(PhysicsWorld::is_alive(proxy));
  glm::vec3 centre;
  glm::quat rotation;
  PhysicsWorld::get_pose(proxy, centre, rotation);
  // The wider capsule: radius 0.5 and skin 0.1 below the centre, half of the 1.0 straight part.
  EXPECT_NEAR(centre.x, placed.x, 1e-5f);
  EXPECT_NEAR(centre.y, 0.5f + 0.1f + 0.5f, 1e-5f);
  EXPECT_NEAR(centre.z, placed.z, 1e-5f);
}
} // namespace
} // namespace Lumbra::Core::Components
