// The service tables as a plugin uses them: settings, files, physics queries, input and debug
// geometry and sound, on the real managers.
#include "core/audio/mixer.h"
#include "core/audio/sound_analysis.h"
#include "core/audio/sound_effects.h"
#include "core/components/entity_manager.h"
#include "core/file_system.h"
#include "core/particles/particle_effects.h"
#include "core/particles/particle_system.h"
#include "core/plugins/api_registry.h"
#include "core/ref.h"
#include "tests/core/audio/audio_test_clips.h"
#include "tests/core/physics/physics_test_world.h"
#include "tests/core/settings_fixture.h"
#include "tests/core/voxels/voxel_test_managers.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace Lumbra::Test
{
namespace
{
using namespace Core;

// Uses the service tables a plugin reaches by name, each against a real engine subsystem set up by
// its fixture: settings on defaults, files in a temporary folder's data source, physics queries on
// one box, input and debug geometry with nothing running, sound through the mixer, and particle
// emitters. Every table is looked up with the same helper, which starts the registry first. The
// tests check that valid calls reach the subsystem and that bad names, wrong types, escaping
// paths, null pointers and stale handles are refused or ignored, mostly with a warning that
// LogMark catches.
template <typename Table> const Table* table(const char* name)
{
  ApiRegistry::init();
  return static_cast<const Table*>(ApiRegistry::get_api(name));
}

class PluginSettingsApi : public DefaultSettingsTest
{
protected:
  // Fetched in a member initializer, so the table is ready before any test body runs.
  const lb_settings_i* settings = table<lb_settings_i>("lb_settings_i");
};

TEST_F(PluginSettingsApi, TypedReadsAndWritesByName)
{
  ASSERT_NE(settings, nullptr);
  EXPECT_TRUE(settings->set_uint("refresh_rate_limit", 30));
  EXPECT_EQ(settings->get_uint("refresh_rate_limit"), 30u);
  EXPECT_TRUE(settings->set_float("fov", 70.0f));
  EXPECT_FLOAT_EQ(settings->get_float("fov"), 70.0f);
  // get_setting fills a record with the type name and the raw value bits, and set_setting writes
  // it back, so a record that is read, altered and written changes fov.
  lb_setting record{};
  ASSERT_TRUE(settings->get_setting("fov", &record));
  EXPECT_STREQ(Name(record.type).text(), "float");
  record.value = 0x42C80000; // 100.0f
  EXPECT_TRUE(settings->set_setting(&record));
  EXPECT_FLOAT_EQ(settings->get_float("fov"), 100.0f);

  // Each case pairs a call that should be refused with the warning it should log; the lambdas
  // return true when the call behaved as refused, so one loop checks both.
  struct Case
  {
    bool (*call)(const lb_settings_i&);
    const char* warning;
  };
  const Case refused[] = {
      {[](const lb_settings_i& s) { return s.get_uint("no_such_setting") == 0; }, "Setting not found"},
      {[](const lb_settings_i& s) { return !s.set_bool("no_such_setting", 1); }, "Setting not found"},
      {[](const lb_settings_i& s) { return !s.set_float("refresh_rate_limit", 2.0f); },
       "is a 'uint32', not a 'float'"},
      {[](const lb_settings_i& s) { return s.get_bool("fov") == 0; }, "is a 'float', not a 'bool'"},
  };
  for (const Case& c : refused)
  {
    // A fresh LogMark for each case keeps one case's warning from passing another.
    LogMark mark;
    EXPECT_TRUE(c.call(*settings)) << c.warning;
    EXPECT_TRUE(mark.warned(c.warning)) << mark.joined_warnings();
  }
  EXPECT_EQ(settings->get_uint("refresh_rate_limit"), 30u) << "a refused write changes nothing";
}

class PluginFilesystemApi : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // The source's folder is created under the temporary folder before the source is made active.
    std::filesystem::create_directories(folder.file(source.name()));
    source.make_active();
  }

  TempFolder folder;
  // Members are built in declaration order, so the working directory moves into the temporary
  // folder before the data source is made, and relative paths resolve there.
  ScopedWorkingDirectory working_directory{folder.path()};
  ScopedDataSource source{"plugin_files_source"};
  const lb_filesystem_i* files = table<lb_filesystem_i>("lb_filesystem_i");
};

TEST_F(PluginFilesystemApi, WritesIntoTheActiveSourceAndReadsBack)
{
  ASSERT_NE(files, nullptr);
  const char text[] = "written by a plugin";
  // Paths are relative to the active source, so the file lands in the source folder under notes, a
  // folder that write_file has to create.
  ASSERT_TRUE(files->write_file("notes/plugin.txt", text, sizeof(text) - 1));
  EXPECT_EQ(read_file(folder.file(source.name() + "/notes/plugin.txt")), text);
  void* data = nullptr;
  u64 size = 0;
  ASSERT_TRUE(files->load_file("notes/plugin.txt", &data, &size));
  EXPECT_EQ(size, sizeof(text) - 1);
  EXPECT_STREQ(static_cast<const char*>(data), text) << "a zero byte follows the bytes";
  // Memory from load_file is returned through free_file.
  files->free_file(data);

  // The three paths leave the source with "..", are absolute, or are empty; both calls refuse each
  // one, with one warning per refusal and two per path.
  for (const char* hostile : {"../outside.txt", "/tmp/outside.txt", ""})
  {
    LogMark mark;
    EXPECT_FALSE(files->write_file(hostile, text, 1)) << hostile;
    EXPECT_FALSE(files->load_file(hostile, &data, &size)) << hostile;
    EXPECT_EQ(mark.warnings().size(), 2u) << mark.joined_warnings();
  }
}

class PluginPhysicsApi : public Core::Test::PhysicsTest
{
protected:
  const lb_physics_i* physics = table<lb_physics_i>("lb_physics_i");
};

TEST_F(PluginPhysicsApi, QueriesFindTheNodeOfTheBody)
{
  ASSERT_NE(physics, nullptr);
  // A node handle built directly from index 4, generation 1 and the node type id is stored on the
  // box, and the queries must report it back.
  const Ref node = Ref::make(4, 1, TypeIds::node);
  // With gravity off and a zero-length step, the box stays at the origin while the world produces
  // results the queries can read.
  PhysicsWorld::set_gravity(glm::vec3(0.0f));
  make_box(glm::vec3(0.0f), node.value);
  PhysicsWorld::step(0.0f);
  PhysicsWorld::wait_for_results();

  const float from[3] = {0.0f, 0.0f, 10.0f};
  const float towards[3] = {0.0f, 0.0f, -1.0f};
  const float away[3] = {0.0f, 0.0f, 1.0f};
  lb_physics_hit hit{};
  ASSERT_TRUE(physics->raycast(from, towards, 50.0f, &hit));
  EXPECT_EQ(hit.node, node.value);
  // From z 10 toward -Z the hit is 9.5 away, so the box face is at z 0.5, with its normal along
  // +Z.
  EXPECT_NEAR(hit.distance, 9.5f, 1e-3f);
  EXPECT_NEAR(hit.normal[2], 1.0f, 1e-3f);
  EXPECT_FALSE(physics->raycast(from, away, 50.0f, &hit));

  ASSERT_TRUE(physics->sweep_sphere(from, 0.25f, towards, 50.0f, &hit));
  // A sphere of radius 0.25 touches that face 0.25 sooner: 9.5 - 0.25 = 9.25.
  EXPECT_NEAR(hit.distance, 9.25f, 1e-2f);
  // A 0.5 sphere at (0, 0.6, 0) reaches down to 0.1, inside the box, while one at the ray's start
  // touches nothing.
  const float inside[3] = {0.0f, 0.6f, 0.0f};
  EXPECT_EQ(physics->overlap_sphere(inside, 0.5f), node.value);
  EXPECT_EQ(physics->overlap_sphere(from, 0.5f), LB_INVALID_REF);

  // The box shape with 0.25 in each extent stops 0.25 short of the face, just as the sphere did.
  const lb_query_shape box = {2, 0.0f, 0.0f, {0.25f, 0.25f, 0.25f}};
  const float identity[4] = {1.0f, 0.0f, 0.0f, 0.0f};
  ASSERT_TRUE(physics->sweep(&box, from, identity, towards, 50.0f, &hit));
  EXPECT_NEAR(hit.distance, 9.25f, 1e-2f);
  EXPECT_EQ(physics->overlap(&box, inside, identity), node.value);
  // A shape type the table does not know makes overlap return LB_INVALID_REF and log a warning.
  const lb_query_shape unknown = {9, 0.0f, 0.0f, {0.0f, 0.0f, 0.0f}};
  LogMark mark;
  EXPECT_EQ(physics->overlap(&unknown, inside, identity), LB_INVALID_REF);
  EXPECT_TRUE(mark.warned("unknown shape type")) << mark.joined_warnings();

  const auto* physx = table<lb_physx_i>("lb_physx_i");
  // The scene and physics pointers are the engine's own native objects, and they differ from each
  // other.
  EXPECT_EQ(physx->get_scene(), PhysicsWorld::native_scene());
  EXPECT_EQ(physx->get_physics(), PhysicsWorld::native_dispatcher());
  EXPECT_NE(physx->get_physics(), physx->get_scene());
  EXPECT_EQ(physx->get_actor(LB_INVALID_REF), nullptr) << "no voxel shape, no body";
}

TEST(PluginInputAndDebugApis, OutOfRangeInputAndDrawingWithoutARendererDoNothing)
{
  const auto* input = table<lb_input_system_i>("lb_input_system_i");
  // Key and axis indexes out of range read as 0 rather than failing.
  EXPECT_EQ(input->get_key_state(100000, 0), 0u);
  EXPECT_EQ(input->get_key_state(0, 99), 0u);
  EXPECT_EQ(input->get_axis_state(99, 0), 0.0f);
  const auto* debug = table<lb_debug_geometry_i>("lb_debug_geometry_i");
  const float a[3] = {0.0f, 0.0f, 0.0f}, b[3] = {1.0f, 0.0f, 0.0f}, red[4] = {1.0f, 0.0f, 0.0f, 1.0f};
  // With no renderer, add_line reports false; the other draw calls return nothing and must not
  // fail, nor must a null culling position.
  EXPECT_FALSE(debug->add_line(a, b, red));
  debug->add_sphere(a, 1.0f, red);
  debug->add_arrow(a, b, 2.0f, red);
  debug->set_culling_position(nullptr);
}
TEST(PluginSoundApi, PlaysPositionsStopsAndReadsTheSpectrum)
{
  namespace Mixer = Audio::Mixer;
  // Effects are cleared and the mixer and analysis started before the effect is added; the same
  // steps run in reverse at the end.
  Audio::clear_sound_effects();
  Mixer::init();
  Audio::init_sound_analysis();
  Audio::SoundEffect effect;
  effect.name = Name("plugin_beep");
  // Marked spatial, so its volume depends on the position set below.
  effect.spatial = true;
  effect.samplers[0].clips[0] = wav_clip(100000, 8000, 8000);
  effect.samplers[0].clip_count = 1;
  effect.sampler_count = 1;
  Audio::add_sound_effect(std::move(effect));

  const auto* sound = table<lb_sound_i>("lb_sound_i");
  ASSERT_NE(sound, nullptr);
  // UINT64_MAX is the failure id for an unknown or null name, and calls given it, or a null
  // position, must do nothing.
  EXPECT_EQ(sound->play_sound_effect("no_such_effect"), UINT64_MAX);
  EXPECT_EQ(sound->play_sound_effect(nullptr), UINT64_MAX);
  sound->stop_sound_effect(UINT64_MAX);
  sound->set_sound_effect_position(UINT64_MAX, nullptr);

  const u64 id = sound->play_sound_effect("plugin_beep");
  ASSERT_NE(id, UINT64_MAX);
  // Far beyond the attenuation range the voice is at its minimum; at the listener it is full.
  const float far[3] = {0.0f, 0.0f, 500.0f};
  sound->set_sound_effect_position(id, far);
  std::vector<float> master(Mixer::block_samples);
  Mixer::BlockStatistics statistics;
  // A block is mixed after each position change so its first sample reflects the gain at that
  // position.
  Mixer::mix_block(master.data(), statistics);
  EXPECT_EQ(Mixer::instance_state(id), Mixer::playing);
  const float quiet = std::abs(master[0]);
  const float near_listener[3] = {0.0f, 0.0f, 0.0f};
  sound->set_sound_effect_position(id, near_listener);
  Mixer::mix_block(master.data(), statistics);
  EXPECT_GT(std::abs(master[0]), 10.0f * quiet);
  sound->stop_sound_effect(id);
  // The stop shows up at the next mixed block, which leaves the instance finished.
  Mixer::mix_block(master.data(), statistics);
  EXPECT_EQ(Mixer::instance_state(id), Mixer::finished);

  float* bins = nullptr;
  i32 count = 0;
  // The pointer handed out is the analysis' own smoothed bins, 50 of them, not a copy.
  sound->get_spectrum(&bins, &count);
  EXPECT_EQ(count, 50);
  EXPECT_EQ(bins, Audio::smoothed_spectrum_bins());
  Audio::shutdown_sound_analysis();
  Mixer::shutdown();
  Audio::clear_sound_effects();
}

TEST(PluginParticleApi, EmittersByEffectNameWithCheckedHandles)
{
  namespace System = Particles::ParticleSystem;
  namespace Effects = Particles::ParticleEffects;
  // Emitters need the main job pool and the voxel shape dependencies; the effects library is
  // started only if it is not already running.
  ScopedMainPool pool;
  init_voxel_shape_dependencies();
  if (!Effects::is_initialized())
    Effects::init();
  System::init();
  Effects::EffectDescription quiet;
  // A spawn rate of 0 keeps the effect from emitting, so only emitter state changes are under
  // test.
  quiet.spawn_rate = 0.0f;
  Effects::set_description(Effects::get_or_create(Name("plugin_sparks"), Name()), quiet);

  const auto* particles = table<lb_particle_system_i>("lb_particle_system_i");
  ASSERT_NE(particles, nullptr);
  // The table is read as a plain array of pointers to check that all seven slots are filled.
  const void* const* slots = reinterpret_cast<const void* const*>(particles);
  for (size_t i = 0; i < sizeof(lb_particle_system_i) / sizeof(void*); ++i)
    EXPECT_NE(slots[i], nullptr) << "slot " << i + 1;
  EXPECT_EQ(sizeof(lb_particle_system_i) / sizeof(void*), 7u);

  LogMark unknown;
  const float place[3] = {1.0f, 2.0f, 3.0f};
  // An unknown effect hash gives UINT32_MAX, the invalid emitter, along with a warning that names
  // the effect.
  EXPECT_EQ(particles->spawn_particle_emitter(Name("plugin_no_such_effect").hash, place, 0.0f, 0),
            UINT32_MAX);
  EXPECT_TRUE(unknown.warned("'plugin_no_such_effect', which does not exist")) << unknown.joined_warnings();

  const lb_particle_emitter burst =
      particles->spawn_particle_emitter(Name("plugin_sparks").hash, place, 2.0f, 1);
  ASSERT_TRUE(System::is_emitter_live(burst));
  // A null position is accepted when spawning too.
  const lb_particle_emitter emitter =
      particles->spawn_particle_emitter(Name("plugin_sparks").hash, nullptr, 0.0f, 0);
  ASSERT_TRUE(System::is_emitter_live(emitter));
  particles->set_particle_emitter_spawn_rate(emitter, 40.0f);
  EXPECT_FLOAT_EQ(System::get_emitter_spawn_rate(emitter), 40.0f);
  LogMark refused;
  // A negative or NaN spawn rate and a NaN scale are each refused with one warning, and the rate
  // stays at 40.
  particles->set_particle_emitter_spawn_rate(emitter, -1.0f);
  particles->set_particle_emitter_spawn_rate(emitter, std::nanf(""));
  particles->set_particle_emitter_scale(emitter, std::nanf(""));
  EXPECT_EQ(refused.warnings().size(), 3u) << refused.joined_warnings();
  EXPECT_FLOAT_EQ(System::get_emitter_spawn_rate(emitter), 40.0f);
  particles->set_particle_emitter_position(emitter, nullptr);
  particles->set_particle_emitter_direction(emitter, nullptr);
  const Ref entity = Components::EntityManager::create_entity(Name("plugin_emitter_node"));
  particles->attach_particle_emitter(emitter, Components::EntityManager::get_node(entity).value);
  EXPECT_EQ(System::get_emitter_owner(emitter), Components::EntityManager::get_node(entity));

  // A destroyed emitter's handle goes stale: it reaches nothing, not even the slot's next emitter.
  particles->destroy_particle_emitter(emitter);
  // One update of step_length runs before the liveness check, so a destroy that only finishes
  // during an update is also covered.
  System::update(System::step_length);
  ASSERT_FALSE(System::is_emitter_live(emitter));
  // A new emitter may take the freed slot, and the stale handle must still miss it.
  const lb_particle_emitter next =
      particles->spawn_particle_emitter(Name("plugin_sparks").hash, place, 0.0f, 0);
  ASSERT_TRUE(System::is_emitter_live(next));
  // Every call through the stale handle and through UINT32_MAX must leave next untouched: its rate
  // stays 0 and it has no owner.
  for (lb_particle_emitter stale : {emitter, lb_particle_emitter(UINT32_MAX)})
  {
    particles->set_particle_emitter_spawn_rate(stale, 99.0f);
    particles->set_particle_emitter_scale(stale, 3.0f);
    particles->set_particle_emitter_position(stale, place);
    particles->set_particle_emitter_direction(stale, place);
    particles->attach_particle_emitter(stale, Components::EntityManager::get_node(entity).value);
    particles->destroy_particle_emitter(stale);
  }
  EXPECT_TRUE(System::is_emitter_live(next));
  EXPECT_FLOAT_EQ(System::get_emitter_spawn_rate(next), 0.0f);
  EXPECT_FALSE(System::get_emitter_owner(next).valid());
  Components::EntityManager::destroy_entities(&entity, 1);
  System::shutdown();
}
} // namespace
} // namespace Lumbra::Test
