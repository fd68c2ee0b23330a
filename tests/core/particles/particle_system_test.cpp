// The particle system on the real managers: spawn rates in sub-steps, a particle's life and its
// instance records, bursts, emitters that lose their node, the limits, stale handles, the same
// particles at one and two threads, bounces on a voxel floor in a real physics world, voxel spawn
// sources, world unloads, the particle component, and the noise field's files.
#include "core/particles/particle_system.h"

#include "core/components/component_registry.h"
#include "core/components/entity_manager.h"
#include "core/components/node_manager.h"
#include "core/components/particle_manager.h"
#include "core/file_system.h"
#include "core/jobs.h"
#include "core/particles/particle_effects.h"
#include "core/physics/physics_queries.h"
#include "core/physics/physics_world.h"
#include "core/voxels/palette_manager.h"
#include "core/voxels/voxel_shape_manager.h"
#include "renderer/src/dds_reader.h"
#include "tests/core/voxels/voxel_test_managers.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{
using namespace Lumbra;
using namespace Lumbra::Core;
namespace System = Lumbra::Core::Particles::ParticleSystem;
namespace Effects = Lumbra::Core::Particles::ParticleEffects;
namespace Entities = Lumbra::Core::Components::EntityManager;
namespace Nodes = Lumbra::Core::Components::NodeManager;
namespace Shapes = Lumbra::Core::Voxels::VoxelShapeManager;
namespace Support = Lumbra::Test;
using Description = Effects::EffectDescription;

// A quiet effect to start from: no velocity, no gravity, no field, no collisions, long lives.
Description still_effect()
{
  Description d;
  d.emitter_flags = 0;
  // The type number is left as it stands; the cone tests below switch it to 1 and set their own
  // direction and spread.
  d.emitter_type = 2;
  d.gravity = 0.0f;
  d.lifetime = 10.0f;
  d.emission_radius = 0.0f;
  // Equal bounds give every particle the same 0.1 size, so the record size in the life test can be
  // checked as the life factor times 0.1.
  d.scale_min = d.scale_max = 0.1f;
  return d;
}

// A 3D R8G8B8A8_SNORM field of n^3 texels made by `texel(x, y, z, component)`.
template <typename Texel> Array<u8> noise_file(u32 n, Texel texel)
{
  // Four bytes per texel, x varying fastest, then y, then z: for n = 2, texel (1, 0, 1) starts at
  // ((1 * 2 + 0) * 2 + 1) * 4 = 20.
  std::vector<u8> data(size_t(n) * n * n * 4);
  for (u32 z = 0; z < n; ++z)
    for (u32 y = 0; y < n; ++y)
      for (u32 x = 0; x < n; ++x)
        for (u32 c = 0; c < 4; ++c)
          data[((size_t(z) * n + y) * n + x) * 4 + c] = u8(texel(x, y, z, c));
  Renderer::DdsWriteDescription description;
  description.format = VK_FORMAT_R8G8B8A8_SNORM;
  description.width = description.height = description.depth = n;
  Array<u8> file;
  // A failed write is reported but the function still returns, handing back whatever the writer
  // left in the file.
  EXPECT_TRUE(Renderer::write_dds(description, data.data(), data.size(), file));
  return file;
}

class ParticleSystemTest : public testing::Test
{
protected:
  // Fixture members are built before SetUp and destroyed after TearDown, so the pool and the
  // temporary folder outlive every update a test makes.
  Support::ScopedMainPool pool_scope;
  Support::TempFolder folder;

  void SetUp() override
  {
    Support::init_voxel_shape_dependencies();
    // The effect library is set up once and kept across tests, while the particle system is
    // started fresh for each test and shut down in TearDown, so no emitter or particle carries
    // over.
    if (!Effects::is_initialized())
      Effects::init();
    System::init();
  }
  void TearDown() override { System::shutdown(); }

  static Ref effect(const char* name, const Description& description)
  {
    // The description is written on every call, so each test sets its effect's parameters by name
    // just before creating emitters from it.
    const Ref handle = Effects::get_or_create(Name(name), Name("default"));
    Effects::set_description(handle, description);
    return handle;
  }
  static void frames(u32 count, Jobs::JobPool& pool = Jobs::main_pool())
  {
    // Each call is one update of exactly one step length, so n frames age a still particle by n *
    // step_length.
    for (u32 i = 0; i < count; ++i)
      System::update(System::step_length, pool);
  }
  // Particles whose first step was the last one.
  static u32 newly_spawned()
  {
    u32 count = 0;
    for (u32 i = 0; i < System::get_num_active_particles(); ++i)
      count += System::get_particle(i).age == System::step_length;
    return count;
  }
  std::string write_bytes(const std::string& name, const Array<u8>& bytes) const
  {
    // Files go into the fixture's temporary folder, and the full path is returned for the loaders.
    const std::string path = folder.file(name);
    EXPECT_TRUE(Support::write_file(path, std::string(bytes.begin(), bytes.end())));
    return path;
  }
};

TEST_F(ParticleSystemTest, TheDefaultRateSpawnsAboutOneHundredASecondInSubSteps)
{
  Description d; // the defaults, living long enough to be counted
  d.lifetime = 10.0f;
  // The last two arguments, 0 and false, are the duration and the burst switch that the burst test
  // sets to 2 and true.
  const u32 emitter = System::create_emitter(effect("ps_rate", d), glm::vec3(0.0f), 0.0f, false);
  ASSERT_TRUE(System::is_emitter_live(emitter));
  u32 total = 0;
  for (u32 frame = 0; frame < 60; ++frame)
  {
    frames(1);
    const u32 spawned = newly_spawned();
    // 3 or 4 sub-steps of 0.005 s a step, one particle every second sub-step.
    EXPECT_GE(spawned, 1u) << frame;
    EXPECT_LE(spawned, 2u) << frame;
    total += spawned;
  }
  // Sixty frames make one second at the default rate of about one hundred a second; the bound of
  // 99 allows for the sub-step rounding of the final frame.
  EXPECT_GE(total, 99u);
  EXPECT_LE(total, 100u);
  // This is the only emitter and every particle lives ten seconds, so everything spawned is still
  // alive and belongs to it.
  EXPECT_EQ(System::get_num_active_particles(), total);
  EXPECT_EQ(System::get_emitter_particle_count(emitter), total);
  EXPECT_EQ(System::get_num_active_emitters(), 1u);
}

TEST_F(ParticleSystemTest, LifeCurves)
{
  // A 1 s particle: fades in over 0.1 s, full size, shrinks over the last 0.1 s to nothing at 1.2 s.
  const struct
  {
    float age;
    float factor;
  } life[] = {{0.0f, 0.0f}, {0.05f, 0.5f}, {0.1f, 1.0f}, {0.6f, 1.0f},
              {1.1f, 1.0f}, {1.15f, 0.5f}, {1.2f, 0.0f}};
  for (const auto& c : life)
    EXPECT_NEAR(System::life_size_factor(c.age, 1.0f, 1.0f, 0.0f, 1.0f), c.factor, 1e-4f) << c.age;
  // The scale curve reaches the scale factor at its end edge.
  EXPECT_NEAR(System::life_size_factor(0.6f, 1.0f, 3.0f, 0.0f, 0.5f), 3.0f, 1e-4f);

  const struct
  {
    float t, start, end, weight;
  } curves[] = {
      {0.25f, 0.0f, 1.0f, 0.15625f}, {0.5f, 0.0f, 1.0f, 0.5f},
      {2.0f, 0.0f, 1.0f, 1.0f},      {-1.0f, 0.0f, 1.0f, 0.0f},
      {0.49f, 0.5f, 0.5f, 0.0f},     {0.5f, 0.5f, 0.5f, 1.0f}, // equal edges: a step
      {0.0f, 0.0f, 0.0f, 1.0f},
  };
  for (const auto& c : curves)
    EXPECT_NEAR(System::curve_weight(c.t, c.start, c.end), c.weight, 1e-5f) << c.t << " " << c.start;
}

TEST_F(ParticleSystemTest, ParticlesDieAtTheirLifetimePlusTheFadeAndRecordsFollowTheirLife)
{
  Description d = still_effect();
  d.lifetime = 1.0f;
  d.color_start = glm::vec4(1.0f, 0.0f, 0.0f, 1.0f);
  d.color_end = glm::vec4(0.0f, 0.0f, 1.0f, 1.0f);
  d.emissive_intensity = 7.0f;
  const u32 emitter = System::create_emitter(effect("ps_life", d), glm::vec3(1.0f, 2.0f, 3.0f), 0.0f, false);
  frames(1);
  // Stopping after one frame leaves only the one or two particles of that frame, which fit in the
  // eight records.
  System::stop_emitter(emitter); // the particles of the first step live on
  ASSERT_GE(System::get_num_active_particles(), 1u);

  std::vector<System::InstanceRecord> records(8);
  std::map<float, float> last_age; // by lifetime, unique enough for two random draws
  for (u32 frame = 0; frame < 90; ++frame)
  {
    // The return value is the number of records written, and it is expected to equal the live
    // count because the buffer is larger than the particle count.
    const u32 written = System::write_instance_records(records.data(), u32(records.size()));
    ASSERT_EQ(written, System::get_num_active_particles());
    std::map<float, float> seen;
    for (u32 i = 0; i < written; ++i)
    {
      const System::ParticleView p = System::get_particle(i);
      const System::InstanceRecord& r = records[i];
      // The 1 s lifetime is taken as a maximum: each particle's own lifetime is expected to lie
      // between 0.25 s and 1 s.
      EXPECT_GE(p.lifetime, 0.25f);
      EXPECT_LE(p.lifetime, 1.0f);
      EXPECT_LT(p.age, p.lifetime + 0.2f);
      // Normalised life runs over the lifetime plus the 0.2 s fade, the same span the colour and
      // size curves use.
      const float t = p.age / (p.lifetime + 0.2f);
      EXPECT_NEAR(r.size, System::life_size_factor(p.age, p.lifetime, 1.0f, 0.0f, 1.0f) * 0.1f, 1e-6f);
      // The effect has no velocity, gravity or field, so a particle never leaves the emitter and
      // its previous position equals its current one.
      EXPECT_EQ(glm::vec3(r.position[0], r.position[1], r.position[2]), glm::vec3(1.0f, 2.0f, 3.0f));
      EXPECT_EQ(glm::vec3(r.previous_position[0], r.previous_position[1], r.previous_position[2]),
                glm::vec3(1.0f, 2.0f, 3.0f));
      EXPECT_EQ(r.one, 1.0f);
      EXPECT_EQ(r.zero0, 0.0f);
      EXPECT_EQ(r.zero1, 0.0f);
      EXPECT_EQ(r.emissive, 7.0f);
      const float w = System::curve_weight(t, 0.0f, 1.0f);
      // Red fades from colour_start's 1 to colour_end's 0 by the curve weight and is rounded to
      // the nearest byte: w = 0.5 gives floor(127.5 + 0.5) = 128.
      const u32 red = (1.0f - w) >= 1.0f ? 255u : u32(std::floor((1.0f - w) * 255.0f + 0.5f));
      EXPECT_EQ(r.color & 0xFF, red);
      EXPECT_EQ(r.color >> 24, 0u);
      seen[p.lifetime] = p.age;
    }
    // A lifetime seen last frame but missing now belongs to a particle removed by the update just
    // made.
    for (const auto& [lifetime, age] : last_age)
    {
      if (!seen.count(lifetime))
      {
        // Gone in the step that took it to lifetime + 0.2.
        EXPECT_LT(age, lifetime + 0.2f);
        // Its last recorded age was under the limit, and one more step would reach it (with 1e-4
        // slack for float sums), so it died in exactly that step.
        EXPECT_GE(age + System::step_length, lifetime + 0.2f - 1e-4f);
      }
    }
    last_age = seen;
    frames(1);
  }
  // Ninety frames is 1.5 s, more than the longest life of 1.2 s including the fade.
  EXPECT_EQ(System::get_num_active_particles(), 0u);
  frames(1);
  // A stopped emitter goes only on an update after its last particle has died, which takes this
  // one extra frame.
  EXPECT_FALSE(System::is_emitter_live(emitter));
}

TEST_F(ParticleSystemTest, ABurstSpawnsItsRateOverTheDurationThenItsEmitterGoes)
{
  Description d = still_effect();
  d.spawn_rate = 100.0f;
  d.lifetime = 0.3f;
  const u32 emitter = System::create_emitter(effect("ps_burst", d), glm::vec3(0.0f), 2.0f, true);
  // A burst spreads its rate over its duration: 100 particles over 2 s is reported as 50 a second.
  EXPECT_FLOAT_EQ(System::get_emitter_spawn_rate(emitter), 50.0f);
  u32 total = 0;
  u32 frame = 0;
  for (; frame < 300 && System::is_emitter_live(emitter); ++frame)
  {
    frames(1);
    total += newly_spawned();
    // Frame 120 is the 121st update, past the 2 s duration, so a burst emitter must spawn nothing
    // from then on.
    if (frame >= 120)
    {
      EXPECT_EQ(newly_spawned(), 0u) << frame;
    }
  }
  // 50 a second for 2 s gives 100; the lower bound allows for the steps that fall at the edges of
  // the duration.
  EXPECT_GE(total, 97u);
  EXPECT_LE(total, 100u);
  EXPECT_FALSE(System::is_emitter_live(emitter));
  EXPECT_EQ(System::get_num_active_particles(), 0u);
  EXPECT_EQ(System::get_num_active_emitters(), 0u);
  // It went once the last particle (at most 0.5 s old) had died, not before.
  EXPECT_GE(frame, 120u);
  // The loop ends on the update that removes the emitter, so the frame count is 120 plus the last
  // particle's life of at most 30 steps, with a little slack.
  EXPECT_LE(frame, 120u + 35u);
}

TEST_F(ParticleSystemTest, AnEmitterWhoseNodeIsDestroyedEndsAndItsParticlesFinish)
{
  Description d = still_effect();
  d.lifetime = 0.5f;
  const Ref entity = Entities::create_entity(Name("ps_owner"));
  const Ref node = Entities::get_node(entity);
  Nodes::set_world_position(node, glm::vec3(4.0f, 5.0f, 6.0f));
  // Transforms are updated so the node's world position is set before the emitter first reads it.
  Nodes::update_transforms(&node, 1);
  // The creation position is zero; the particle position checked below shows that the node's
  // position replaces it once the emitter is attached.
  const u32 emitter = System::create_emitter(effect("ps_owned", d), glm::vec3(0.0f), 0.0f, false);
  System::attach_emitter(emitter, node);
  EXPECT_EQ(System::get_emitter_owner(emitter), node);
  frames(30);
  const u32 alive = System::get_num_active_particles();
  // Thirty frames at the default rate of about one hundred a second give around 50 particles.
  ASSERT_GT(alive, 20u);
  EXPECT_EQ(System::get_particle(0).position, glm::vec3(4.0f, 5.0f, 6.0f)); // it followed the node

  Entities::destroy_entities(&entity, 1);
  frames(1);
  // One update after the node is destroyed, the emitter has stopped spawning and dropped its owner
  // handle.
  EXPECT_EQ(newly_spawned(), 0u);
  EXPECT_FALSE(System::get_emitter_owner(emitter).valid());
  EXPECT_GT(System::get_num_active_particles(), alive / 2); // they finish their lives
  frames(42);                                               // 0.7 s: the longest life
  EXPECT_EQ(System::get_num_active_particles(), 0u);
  frames(1);
  EXPECT_FALSE(System::is_emitter_live(emitter));
}

TEST_F(ParticleSystemTest, LimitsOfEmittersAndParticles)
{
  Description quiet = still_effect();
  quiet.spawn_rate = 0.0f;
  const Ref idle = effect("ps_idle", quiet);
  std::vector<u32> emitters;
  // Zero-rate emitters fill every slot without creating any particles.
  for (u32 i = 0; i < System::max_emitters; ++i)
    emitters.push_back(System::create_emitter(idle, glm::vec3(0.0f), 0.0f, false));
  for (u32 handle : emitters)
    ASSERT_TRUE(System::is_emitter_live(handle));
  Support::LogMark log;
  // One emitter past the limit returns the invalid handle and logs one warning naming the limit.
  EXPECT_EQ(System::create_emitter(idle, glm::vec3(0.0f), 0.0f, false), System::invalid_emitter);
  EXPECT_TRUE(log.warned("There are 4096 particle emitters already")) << log.joined_warnings();
  // An invalid effect ref is refused in the same way.
  EXPECT_EQ(System::create_emitter(invalid_ref, glm::vec3(0.0f), 0.0f, false), System::invalid_emitter);
  System::shutdown();
  // Restarting the system frees every slot for the second part of the test.
  System::init();

  Description flood = still_effect();
  // A rate of 1e9 a second asks for far more particles in one step than the pool holds.
  flood.spawn_rate = 1e9f;
  const u32 first = System::create_emitter(effect("ps_flood", flood), glm::vec3(0.0f), 0.0f, false);
  const u32 second = System::create_emitter(effect("ps_flood", flood), glm::vec3(0.0f), 0.0f, false);
  frames(1);
  EXPECT_EQ(System::get_num_active_particles(), System::max_particles);
  EXPECT_EQ(System::get_emitter_particle_count(first), System::max_particles);
  // The first emitter takes the whole pool in the first update, leaving the second one nothing.
  EXPECT_EQ(System::get_emitter_particle_count(second), 0u);
  frames(2);
  // Further updates keep the count at the limit, neither going above it nor losing particles: the
  // lives are ten seconds long.
  EXPECT_EQ(System::get_num_active_particles(), System::max_particles);
}

TEST_F(ParticleSystemTest, StaleHandlesChangeNothing)
{
  Description quiet = still_effect();
  quiet.spawn_rate = 0.0f;
  const Ref idle = effect("ps_stale", quiet);
  const u32 old = System::create_emitter(idle, glm::vec3(0.0f), 0.0f, false);
  System::stop_emitter(old);
  // The stopped emitter has no particles, so this update frees its slot for the next create.
  frames(1);
  ASSERT_FALSE(System::is_emitter_live(old));
  const u32 fresh = System::create_emitter(idle, glm::vec3(0.0f), 0.0f, false);
  ASSERT_TRUE(System::is_emitter_live(fresh));
  // The low 16 bits are the slot index and the rest is a generation count, which changes when a
  // slot is reused.
  EXPECT_EQ(fresh & 0xFFFF, old & 0xFFFF); // the slot came back with another generation
  EXPECT_NE(fresh, old);

  const Ref entity = Entities::create_entity(Name("ps_stale_node"));
  // The handles cover a stale generation, the invalid value, slot 0xFFFF, and 0x00011000, which is
  // slot 0x1000 = 4096, one past the last of the 4096 slots.
  for (u32 handle : {old, System::invalid_emitter, 0x0000FFFFu, 0x00011000u})
  {
    System::set_emitter_spawn_rate(handle, 500.0f);
    System::set_emitter_position(handle, glm::vec3(9.0f));
    System::set_emitter_scale(handle, 4.0f);
    System::set_emitter_direction(handle, glm::vec3(1.0f, 0.0f, 0.0f));
    System::attach_emitter(handle, Entities::get_node(entity));
    System::stop_emitter(handle);
    EXPECT_FALSE(System::is_emitter_live(handle));
    EXPECT_EQ(System::get_emitter_particle_count(handle), 0u);
  }
  // None of the calls above reached the live emitter in the reused slot: its rate is still 0 and
  // it has no owner.
  EXPECT_TRUE(System::is_emitter_live(fresh));
  EXPECT_EQ(System::get_emitter_spawn_rate(fresh), 0.0f);
  EXPECT_FALSE(System::get_emitter_owner(fresh).valid());
  frames(5);
  EXPECT_TRUE(System::is_emitter_live(fresh));
  EXPECT_EQ(System::get_num_active_particles(), 0u);
  Entities::destroy_entities(&entity, 1);
}

TEST_F(ParticleSystemTest, WorldUnloadsEndEmittersAndTheirParticlesUnlessTheySurvive)
{
  Description d = still_effect();
  d.lifetime = 10.0f;
  const u32 ending = System::create_emitter(effect("ps_unload", d), glm::vec3(0.0f), 0.0f, false);
  // Only the second effect gets the flag, so each emitter shows one side of the unload rule.
  d.emitter_flags = System::EmitterFlags::survive_world_unload;
  const u32 surviving = System::create_emitter(effect("ps_survive", d), glm::vec3(5.0f), 0.0f, false);
  frames(10);
  System::stop_all_on_world_unload();
  frames(1);
  // The unload ends the first emitter at once, while the survivor keeps spawning.
  EXPECT_GT(newly_spawned(), 0u); // only the survivor's
  for (u32 i = 0; i < System::get_num_active_particles(); ++i)
  {
    const System::ParticleView p = System::get_particle(i);
    if (p.emitter == ending)
    {
      EXPECT_FLOAT_EQ(p.age, p.lifetime + System::step_length); // their age jumped to the lifetime
    }
    else
    {
      // The survivor's particles are at most 11 steps old: ten frames before the unload plus one
      // after it.
      EXPECT_LE(p.age, 11.0f * System::step_length);
    }
  }
  // The fade of 0.2 s is twelve steps, and the emitter goes on an update after its last particle
  // has gone.
  frames(14); // the 0.2 s fade, then the emitter goes
  EXPECT_FALSE(System::is_emitter_live(ending));
  EXPECT_TRUE(System::is_emitter_live(surviving));
  for (u32 i = 0; i < System::get_num_active_particles(); ++i)
    EXPECT_EQ(System::get_particle(i).emitter, surviving);
}

TEST_F(ParticleSystemTest, TheParticleComponentRunsAnEmitterOfItsEffect)
{
  namespace Particle = Components::ParticleManager;
  // The component type may already be registered by an earlier test, so this test starts and shuts
  // it down only when it was the one that registered it.
  const bool started = !get_component_operations(Name("Particle"));
  if (started)
    Particle::init();
  Description d = still_effect();
  d.spawn_rate = 60.0f;
  effect("ps_component_a", d);
  d.spawn_rate = 30.0f;
  effect("ps_component_b", d);

  const Ref entity = Entities::create_entity(Name("ps_component"));
  const Ref component = Particle::create(entity);
  const ComponentOperations* operations = get_component_operations(Name("Particle"));
  ASSERT_NE(operations, nullptr);
  Particle::set_particle_effect_name(component, Name("ps_no_such_effect"));
  // Resources are loaded on demand, and an effect name that resolves to nothing leaves the
  // component without an emitter.
  operations->load_resources(&component, 1);
  EXPECT_EQ(Particle::get_emitter(component), Particle::no_emitter); // an unknown effect emits nothing

  Particle::set_particle_effect_name(component, Name("ps_component_a"));
  operations->load_resources(&component, 1);
  const u32 emitter = Particle::get_emitter_handle(component);
  ASSERT_TRUE(System::is_emitter_live(emitter));
  // get_emitter gives only the slot index, the low 16 bits of the full handle.
  EXPECT_EQ(Particle::get_emitter(component), emitter & 0xFFFF);
  // The component attaches its emitter to the entity's node.
  EXPECT_EQ(System::get_emitter_owner(emitter), Entities::get_node(entity));
  EXPECT_FLOAT_EQ(System::get_emitter_spawn_rate(emitter), 60.0f);
  frames(60);
  // Sixty frames at 60 a second is one second, so about 60 particles, each living ten seconds.
  EXPECT_NEAR(float(System::get_num_active_particles()), 60.0f, 1.0f);

  // Setting the effect name through the property interface re-initialises the existing emitter
  // with effect b's description rather than creating a new one.
  EXPECT_TRUE(Particle::set_property(component, "particleEffectName",
                                     Variant::of(ValueTypes::name_type(), Name("ps_component_b"))));
  EXPECT_FLOAT_EQ(System::get_emitter_spawn_rate(emitter), 30.0f); // re-initialised, same emitter
  EXPECT_TRUE(System::is_emitter_live(emitter));

  // Releasing resources stops the emitter, and the component no longer refers to it.
  operations->release_resources(&component, 1);
  EXPECT_EQ(Particle::get_emitter(component), Particle::no_emitter);
  const u32 before = System::get_num_active_particles();
  frames(1);
  EXPECT_EQ(newly_spawned(), 0u);
  // The particles live ten seconds, so stopping the emitter does not shorten their lives.
  EXPECT_EQ(System::get_num_active_particles(), before); // they live on
  Entities::destroy_entities(&entity, 1);
  if (started)
    Particle::shutdown();
}

TEST_F(ParticleSystemTest, NoiseFiles)
{
  // Gives texels that vary with position and component, so the field is not uniform.
  const auto varied = [](u32 x, u32 y, u32 z, u32 c) { return int(x * 7 + y * 13 + z * 29 + c * 3) - 64; };
  Renderer::DdsWriteDescription flat;
  flat.format = VK_FORMAT_R8G8B8A8_SNORM;
  // Depth is left unset, which makes this a 2D texture, refused by the loader.
  flat.width = flat.height = 4;
  Array<u8> flat_file;
  ASSERT_TRUE(Renderer::write_dds(flat, std::vector<u8>(64).data(), 64, flat_file));
  Renderer::DdsWriteDescription unorm;
  // This one is cubic but keeps the writer's default format, so it is not the SNORM format the
  // loader needs.
  unorm.width = unorm.height = unorm.depth = 4;
  Array<u8> unorm_file;
  ASSERT_TRUE(Renderer::write_dds(unorm, std::vector<u8>(256).data(), 256, unorm_file));
  Renderer::DdsWriteDescription box = unorm;
  box.format = VK_FORMAT_R8G8B8A8_SNORM;
  // This is 4 x 4 x 2: 3D but not a cube.
  box.depth = 2;
  Array<u8> box_file;
  ASSERT_TRUE(Renderer::write_dds(box, std::vector<u8>(128).data(), 128, box_file));
  Array<u8> truncated = noise_file(4, varied);
  // Cutting 10 bytes leaves a valid header but too little texel data.
  truncated.resize(truncated.size() - 10);
  Array<u8> garbage(300, 0x5A);

  const struct
  {
    const char* name;
    std::string path;
    const char* warning;
  } hostile[] = {
      {"missing", folder.file("no_such_field.dds"), "not found"},
      {"garbage", write_bytes("garbage.dds", garbage), "is not a usable DDS file"},
      {"truncated", write_bytes("truncated.dds", truncated), "is not a usable DDS file"},
      {"two_d", write_bytes("two_d.dds", flat_file), "is not an N x N x N 3D texture"},
      {"unorm", write_bytes("unorm.dds", unorm_file), "is not an N x N x N 3D texture"},
      {"not_cubic", write_bytes("box.dds", box_file), "is not an N x N x N 3D texture"},
  };
  const std::string good = write_bytes("good.dds", noise_file(4, varied));
  for (const auto& c : hostile)
  {
    SCOPED_TRACE(c.name);
    // Loading a good field first shows that each failed load clears the field to size 0, rather
    // than keeping the earlier one.
    ASSERT_TRUE(System::load_noise_field(good.c_str(), SourceFlags::plain_path));
    EXPECT_EQ(System::get_noise_field_size(), 4u);
    Support::LogMark log;
    EXPECT_FALSE(System::load_noise_field(c.path.c_str(), SourceFlags::plain_path));
    EXPECT_EQ(System::get_noise_field_size(), 0u);
    // Each bad file logs exactly one warning, and that warning contains the expected phrase.
    EXPECT_EQ(log.warnings().size(), 1u) << log.joined_warnings();
    EXPECT_TRUE(log.warned(c.warning)) << log.joined_warnings();
  }

  // With the field off a vector-field effect still moves, by gravity alone.
  Description d = still_effect();
  d.emitter_flags = System::EmitterFlags::vector_field;
  d.gravity = -1.0f;
  System::create_emitter(effect("ps_field_off", d), glm::vec3(0.0f), 0.0f, false);
  frames(1);
  ASSERT_GT(System::get_num_active_particles(), 0u);
  // With no field loaded, the vector-field flag adds nothing, and only gravity changes the
  // velocity in the first step.
  EXPECT_EQ(System::get_particle(0).velocity, glm::vec3(0.0f, -0.5f * System::step_length, 0.0f));
}

TEST_F(ParticleSystemTest, TheFieldWrapsNegativePositionsLikePositiveOnes)
{
  // Two texels a side; texel x carries (x ? 127 : -127) in its first component, y and z in theirs.
  const auto sign = [](u32 x, u32 y, u32 z, u32 c)
  {
    // Each of the first three components takes the sign of its own axis coordinate; the fourth
    // component is always -127.
    const u32 axis = c == 0 ? x : c == 1 ? y : c == 2 ? z : 0;
    // SNORM maps 127 and -127 to exactly +1 and -1, so the velocities below come out exact.
    return axis ? 127 : -127;
  };
  const std::string path = write_bytes("wrap.dds", noise_file(2, sign));
  ASSERT_TRUE(System::load_noise_field(path.c_str(), SourceFlags::plain_path));
  // Tightness 1: the velocity is the field's force at the particle, intensity x sample.
  Description d = still_effect();
  d.emitter_flags = System::EmitterFlags::vector_field;
  d.vector_field_intensity = 2.0f;
  d.vector_field_tightness = 1.0f;
  // A unit of position is two texels: 0.25 lands at 0.5 in texel 0, and 0.75 at 1.5 in texel 1.
  d.vector_field_scale = 1.0f; // position x 1 x 2 texels
  const Ref field = effect("ps_field_wrap", d);
  const struct
  {
    glm::vec3 position;
    glm::vec3 velocity;
  } cases[] = {
      {{0.25f, 0.25f, 0.25f}, {-2.0f, -2.0f, -2.0f}},  // texel (0, 0, 0)
      {{0.75f, 0.25f, 0.75f}, {2.0f, -2.0f, 2.0f}},    // texel (1, 0, 1)
      {{-0.25f, -0.75f, 1.25f}, {2.0f, -2.0f, -2.0f}}, // -0.5 wraps to texel 1, -1.5 to texel 0
      {{-1.25f, -3.75f, -0.75f}, {2.0f, -2.0f, -2.0f}},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.position.x);
    // A fresh system for each case makes particle 0 the one from this case's emitter.
    System::shutdown();
    System::init();
    ASSERT_TRUE(System::load_noise_field(path.c_str(), SourceFlags::plain_path));
    System::create_emitter(field, c.position, 0.0f, false);
    frames(1);
    ASSERT_GT(System::get_num_active_particles(), 0u);
    EXPECT_EQ(System::get_particle(0).velocity, c.velocity);
  }
}

// Runs the same scene on a pool: particles in every direction, a cone, the noise field, gravity,
// damping and collisions with a floor; returns every particle after 40 frames.
std::vector<System::ParticleView> run_scene(Jobs::JobPool& pool, const std::string& noise)
{
  // Both runs start from a fresh system with the same field and effects, so any difference between
  // them comes from the pool alone.
  System::shutdown();
  System::init();
  // The return value is not checked here; the caller wrote the file just before.
  System::load_noise_field(noise.c_str(), SourceFlags::plain_path);
  Description sphere;
  sphere.emitter_flags = System::EmitterFlags::collide | System::EmitterFlags::vector_field;
  sphere.spawn_rate = 3000.0f;
  sphere.lifetime = 2.0f;
  sphere.linear_damping = 0.3f;
  sphere.vector_field_scale = 0.37f;
  sphere.vector_field_tightness = 0.2f;
  sphere.vector_field_intensity = 8.0f;
  Description cone = sphere;
  cone.emitter_type = 1;
  cone.emitter_flags = System::EmitterFlags::collide | System::EmitterFlags::die_on_collision;
  cone.emission_direction = glm::vec3(0.3f, -1.0f, 0.2f);
  cone.initial_velocity = 12.0f;
  const Ref sphere_effect = Effects::get_or_create(Name("ps_scene_sphere"), Name());
  Effects::set_description(sphere_effect, sphere);
  const Ref cone_effect = Effects::get_or_create(Name("ps_scene_cone"), Name());
  Effects::set_description(cone_effect, cone);
  const u32 moving = System::create_emitter(sphere_effect, glm::vec3(0.0f, 1.5f, 0.0f), 0.0f, false);
  System::create_emitter(cone_effect, glm::vec3(2.0f, 3.0f, -1.0f), 0.0f, false);
  for (u32 frame = 0; frame < 40; ++frame)
  {
    // The sphere emitter moves by the same amount each frame in both runs, so its spawn positions
    // match between the runs.
    System::set_emitter_position(moving, glm::vec3(0.05f * float(frame), 1.5f, 0.0f));
    System::update(System::step_length, pool);
  }
  std::vector<System::ParticleView> views;
  // Particles are collected in index order, so the byte-by-byte comparison also checks that both
  // runs store them in the same order.
  for (u32 i = 0; i < System::get_num_active_particles(); ++i)
    views.push_back(System::get_particle(i));
  return views;
}

class ParticlePhysicsTest : public ParticleSystemTest
{
protected:
  Array<Ref> entities;

  void SetUp() override
  {
    // The physics world and the shapes start after the particle system and stop before it, in
    // reverse order.
    ParticleSystemTest::SetUp();
    PhysicsWorld::init();
    Shapes::init();
    Voxels::PaletteManager::get_or_create(Name("ps_palette"), Name("default"));
  }
  void TearDown() override
  {
    // Pending rebuilds finish before the shape entities are destroyed.
    Shapes::wait_for_rebuilds();
    Entities::destroy_entities(entities.data(), u32(entities.size()));
    Shapes::shutdown();
    PhysicsWorld::shutdown();
    ParticleSystemTest::TearDown();
  }

  Ref make_shape(glm::u16vec3 size, u8 flags, const glm::vec3& position, const glm::vec3& pivot, bool fill)
  {
    const Ref entity = Entities::create_entity(Name("ps_shape"));
    entities.push_back(entity);
    const Ref node = Entities::get_node(entity);
    Nodes::set_world_position(node, position);
    Nodes::update_transforms(&node, 1);
    const Ref component = Shapes::create(entity);
    Shapes::set_custom_size(component, size);
    Shapes::set_palette_name(component, Name("ps_palette"));
    // Shapes start empty, so only the voxels written afterwards are solid.
    Shapes::set_flags(component, flags | Shapes::ShapeFlags::start_empty);
    Shapes::set_pivot(component, pivot);
    Shapes::init_from_resource(&component, 1);
    if (fill)
    {
      u8* grid = Shapes::get_grid_for_writing(component);
      // Filling writes palette value 1 into every voxel of the grid.
      std::fill(grid, grid + Voxels::voxel_count(size), 1);
    }
    return component;
  }
  // A static 16 x 1 x 16 voxel slab under the origin, its top at y = 0.5, in the physics scene.
  void make_floor()
  {
    // The pivot at the slab's centre puts its 16 x 16 footprint around the origin.
    make_shape({16, 1, 16}, 0, glm::vec3(0.0f), glm::vec3(7.5f, 0.0f, 7.5f), true);
    // Several rounds of shape updates and physics steps get the slab's collider into the scene;
    // the raycast afterwards confirms that it is there.
    for (int i = 0; i < 4; ++i)
    {
      if (PhysicsWorld::wait_for_results())
        Shapes::update_from_physics_results();
      Shapes::update();
      Shapes::wait_for_rebuilds();
      Nodes::update();
      PhysicsWorld::step(PhysicsWorld::step_length + 1e-5f);
    }
    PhysicsWorld::wait_for_results();
    SceneQueryHit hit;
    // A ray cast straight down from y = 3 over 5 units must hit the slab's top at 0.5.
    ASSERT_TRUE(PhysicsWorld::raycast(glm::vec3(0.0f, 3.0f, 0.0f), glm::vec3(0.0f, -1.0f, 0.0f), 5.0f, ~0u,
                                      QueryFlags::all, &hit));
    ASSERT_NEAR(hit.position.y, 0.5f, 1e-4f);
  }
};

TEST_F(ParticlePhysicsTest, TheSameParticlesAtOneAndTwoThreads)
{
  make_floor();
  const auto texel = [](u32 x, u32 y, u32 z, u32 c)
  { return int(((x * 73856093u) ^ (y * 19349663u) ^ (z * 83492791u)) >> (c * 3)) % 255 - 127; };
  const std::string noise = write_bytes("scene_noise.dds", noise_file(8, texel));
  Jobs::JobPool one_thread; // never started: every batch runs on the calling thread
  auto two_threads = std::make_unique<Jobs::JobPool>();
  // The jobs run on this pool's thread rather than only on the calling thread, unlike the
  // unstarted pool.
  Jobs::create(*two_threads, "ParticleTest", Jobs::ThreadPriority::Normal, 1);
  const std::vector<System::ParticleView> serial = run_scene(one_thread, noise);
  const std::vector<System::ParticleView> parallel = run_scene(*two_threads, noise);
  Jobs::destroy(*two_threads);

  // The two emitters together must leave more than 500 particles after 40 frames, so the
  // comparison covers a busy scene.
  ASSERT_GT(serial.size(), 500u);
  ASSERT_EQ(serial.size(), parallel.size());
  u32 bounced = 0;
  for (size_t i = 0; i < serial.size(); ++i)
  {
    // memcmp compares whole views, so every field must match bit for bit, not just within a
    // tolerance.
    ASSERT_EQ(std::memcmp(&serial[i], &parallel[i], sizeof(System::ParticleView)), 0) << i;
    // A particle low over the floor and moving up has bounced, which shows the collision path ran
    // in both runs.
    bounced += serial[i].position.y < 0.7f && serial[i].velocity.y > 0.0f;
  }
  EXPECT_GT(bounced, 0u);
}

TEST_F(ParticlePhysicsTest, BouncesOnAVoxelFloor)
{
  make_floor();
  const struct
  {
    const char* name;
    float speed;
    glm::vec3 after; // velocity once bounced
  } cases[] = {
      {"slow", 1.0f, {0.0f, 1.0f, 0.0f}},  // |v'|^2 = 0.25 < 2: leaves along the normal at speed 1
      {"fast", 10.0f, {0.0f, 5.0f, 0.0f}}, // reflected and halved by collisionDamping 0.5
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    System::shutdown();
    System::init();
    Description d = still_effect();
    d.emitter_flags = System::EmitterFlags::collide;
    d.emitter_type = 1;
    d.emission_spread = 0.0f;
    d.emission_direction = glm::vec3(0.0f, -1.0f, 0.0f);
    d.initial_velocity = c.speed;
    // The emitter stands over the slab, 0.5 above its top, and sends the particle straight down at
    // the case's speed.
    const u32 emitter = System::create_emitter(effect(c.name, d), glm::vec3(0.3f, 1.0f, -0.2f), 0.0f, false);
    frames(1);
    // Only the first frame's particles remain, so particle 0 is always the one launched in that
    // frame.
    System::stop_emitter(emitter);
    ASSERT_GT(System::get_num_active_particles(), 0u);
    bool bounced = false;
    for (u32 frame = 0; frame < 60 && !bounced; ++frame)
    {
      frames(1);
      const System::ParticleView p = System::get_particle(0);
      // A particle may sink at most 0.011 below the top before the bounce puts it back.
      EXPECT_GE(p.position.y, 0.5f - 0.011f);
      if (p.velocity.y > 0.0f)
      {
        bounced = true;
        EXPECT_NEAR(p.velocity.x, c.after.x, 1e-3f);
        EXPECT_NEAR(p.velocity.y, c.after.y, 1e-3f);
        EXPECT_NEAR(p.velocity.z, c.after.z, 1e-3f);
        // The bounce leaves the particle at the surface, within 0.02.
        EXPECT_NEAR(p.position.y, 0.5f, 0.02f);
      }
    }
    EXPECT_TRUE(bounced);
  }

  // With "dies when it collides" the particle goes at its first touch.
  System::shutdown();
  System::init();
  Description d = still_effect();
  d.emitter_flags = System::EmitterFlags::collide | System::EmitterFlags::die_on_collision;
  d.emitter_type = 1;
  d.emission_spread = 0.0f;
  d.emission_direction = glm::vec3(0.0f, -1.0f, 0.0f);
  d.initial_velocity = 10.0f;
  // From y = 1 at 10 m/s, the particle reaches the top at 0.5 after 0.05 s.
  const u32 dying = System::create_emitter(effect("ps_die", d), glm::vec3(0.0f, 1.0f, 0.0f), 0.0f, false);
  frames(1);
  System::stop_emitter(dying);
  ASSERT_GT(System::get_num_active_particles(), 0u);
  frames(6); // 0.5 m at 10 m/s: three steps
  EXPECT_EQ(System::get_num_active_particles(), 0u);
}

TEST_F(ParticlePhysicsTest, VoxelShapesAreSpawnSourcesWithTheirPaletteColours)
{
  const Ref palette = Voxels::PaletteManager::find(Name("ps_palette"));
  // Palette entry 4 holds voxel value 5, so index 4 is the entry the voxel written below reads.
  Voxels::PaletteManager::get_words(palette)[4] = 0xFF102030u; // value 5
  const Ref solid = make_shape({4, 4, 4}, Shapes::ShapeFlags::no_physics, glm::vec3(10.0f, 0.0f, 0.0f),
                               glm::vec3(0.0f), false);
  // Only voxel (2, 1, 3) of the 64 is solid.
  Shapes::get_grid_for_writing(solid)[Voxels::voxel_index({4, 4, 4}, 2, 1, 3)] = 5;
  const Ref empty = make_shape({4, 4, 4}, Shapes::ShapeFlags::no_physics, glm::vec3(-10.0f, 0.0f, 0.0f),
                               glm::vec3(0.0f), false);

  Description d = still_effect();
  d.emitter_flags = System::EmitterFlags::voxel_colour;
  d.spawn_rate = 600.0f;
  const Ref source = effect("ps_voxels", d);
  // The same effect drives both emitters; only the shapes they are attached to differ.
  const u32 from_solid = System::create_emitter(source, glm::vec3(0.0f), 0.0f, false);
  System::attach_emitter(from_solid, Shapes::get_node(solid));
  const u32 from_empty = System::create_emitter(source, glm::vec3(0.0f), 0.0f, false);
  System::attach_emitter(from_empty, Shapes::get_node(empty));
  // Ten frames at 600 a second give each emitter about one hundred spawn attempts.
  frames(10);

  // One voxel in 64: most particles find it in their 64 tries, the rest are not created.
  EXPECT_GT(System::get_emitter_particle_count(from_solid), 40u);
  // An empty shape has no voxel to find, so every attempt fails and nothing is created.
  EXPECT_EQ(System::get_emitter_particle_count(from_empty), 0u);
  ASSERT_EQ(System::get_num_active_particles(), System::get_emitter_particle_count(from_solid));
  for (u32 i = 0; i < System::get_num_active_particles(); ++i)
  {
    const System::ParticleView p = System::get_particle(i);
    // Every particle takes the colour of the one solid voxel.
    EXPECT_EQ(p.base_color, 0x302010u); // R in the low byte
    // Positions stay within half a voxel of (12, 1, 3), where the solid voxel lies in the shape
    // placed at x = 10.
    EXPECT_LE(glm::abs(p.position.x - 12.0f), 0.5f);
    EXPECT_LE(glm::abs(p.position.y - 1.0f), 0.5f);
    EXPECT_LE(glm::abs(p.position.z - 3.0f), 0.5f);
  }
}
} // namespace
