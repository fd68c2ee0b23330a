// Script components with real plugin libraries: activation on load and spawn, one batch a play
// frame, no ticks while editing, only the first implementation called, null slots skipped, and
// arrays that stay put while a script destroys and spawns scripted entities.
#include "core/plugins/script_manager.h"

#include "core/builtin_game_states.h"
#include "core/components/world.h"
#include "core/file_system.h"
#include "core/game_state.h"
#include "core/plugins/api_registry.h"
#include "core/plugins/plugin_manager.h"
#include "core/settings.h"
#include "tests/core/components/gameplay_managers.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace Lumbra::Test
{
namespace
{
using namespace Core;
namespace World = Components::World;

// Mirrors the interface the fixture library registers under "lb_fixture_scripts_i" (and the
// "_second" variant). probe() casts the registry pointer straight to this struct, so the fields
// must keep the library's order and signatures.
struct ScriptProbe
{
  // Counts how often the fixture's implementation of one lb_user_script_i entry ran. The argument
  // is a Slot value.
  u32 (*calls)(u32 slot);
  u32 (*last_count)();
  u32 (*last_interval_sum)();
  u32 (*unactivated_seen)();
  u32 (*nested)();
  // Non-zero when a batch handed to on_tick changed while that call was still running. The
  // destroy-and-spawn test expects 0.
  u32 (*changed_under_call)();
  // Arms the fixture for its next on_tick, as the last test uses it: destroy the first batch
  // entity and spawn `spawns` instances of `prefab`, all inside the call.
  void (*destroy_first_and_spawn)(const char* prefab, u32 spawns);
  const char* (*last_script)();
};

// The 1-based positions of the entries in lb_user_script_i. NullSlotsAreSkipped fills only the
// third entry with the tick, which matches tick = 3. The loop at the end of the two-plugin test
// walks activate..deactivate_all, so these values must stay contiguous.
enum Slot : u32
{
  activate = 1,
  deactivate = 2,
  tick = 3,
  activate_all = 4,
  deactivate_all = 5,
};

// Three scripted entities: the interval directly, under "value", and left to its default.
constexpr const char* scripted_world = R"([
  {"name": "root", "propertyEntries": []},
  {"name": "a", "offsetToParent": -1, "propertyEntries": [
    {"type": "Script", "properties": {"scriptName": {"value": "Walker"}, "updateInterval": 250}}]},
  {"name": "b", "offsetToParent": -2, "propertyEntries": [
    {"type": "Script", "properties": {"scriptName": "Walker", "updateInterval": {"value": 40}}}]},
  {"name": "c", "offsetToParent": -3, "propertyEntries": [
    {"type": "Script", "properties": {"scriptName": {"value": "Walker"}}}]}
])";
// One entity with a "Thing" script and an interval of 5. The destroy-and-spawn test instantiates
// it eight times during a tick.
constexpr const char* scripted_prefab = R"([
  {"name": "thing", "propertyEntries": [
    {"type": "Script", "properties": {"scriptName": {"value": "Thing"}, "updateInterval": 5}}]}
])";

// Each test runs in a fresh temporary folder that is also the working directory. A data source
// there holds the scripted world and the prefab. The game states are reset to the built-in ones
// plus "Editing".
class ScriptManagerTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    ApiRegistry::init();
    // Members are built in declaration order, so the working directory already points into `data`
    // when the source is emplaced here. As the last member, the source is also destroyed first.
    const std::string& folder = source.emplace("scripts_source", true).name();
    namespace fs = std::filesystem;
    fs::create_directories(data.file(folder + "/worlds"));
    fs::create_directories(data.file(folder + "/prefabs"));
    ASSERT_TRUE(write_file(data.file(folder + "/worlds/scripted.world.json"), scripted_world));
    ASSERT_TRUE(write_file(data.file(folder + "/prefabs/thing.prefab.json"), scripted_prefab));
    clear_game_states();
    register_builtin_game_states();
    // All callbacks are null, so pushing this state over "Main" adds no behaviour of its own. The
    // editing test relies on that.
    register_game_state(GameState{LB_NAME("Editing"), 0, nullptr, nullptr, nullptr});
  }
  void TearDown() override
  {
    // Leaving play runs Main's deactivation first, and unload_world then calls each script's
    // deactivate. Plugins go last so those calls still reach loaded code.
    set_game_state(Name(), 0);
    clear_game_states();
    World::unload_world();
    PluginManager::unload_all_plugins();
  }

  // Installs the fixture libraries as plugins, in this order.
  void load_plugins(std::initializer_list<const char*> fixtures)
  {
    // Builds plugins.json as a JSON array with one {"name", "filename"} object per fixture. The
    // separator test is false only while `list` is still "[", so {"a", "b"} gives [{"name": "a",
    // "filename": "a"}, {"name": "b", "filename": "b"}].
    std::string list = "[";
    for (const char* fixture : fixtures)
    {
      // Copies each built library next to plugins.json in the working directory.
      std::filesystem::copy_file(std::string(LUMBRA_PLUGIN_FIXTURE_DIR) + "/" + fixture + ".so",
                                 data.file(std::string(fixture) + ".so"));
      list += std::string(list.size() > 1 ? ", " : "") + R"({"name": ")" + fixture + R"(", "filename": ")" +
              fixture + R"("})";
    }
    ASSERT_TRUE(write_file(data.file("plugins.json"), list + "]"));
    // Plugins load in list order, and that order decides which implementation counts as the first.
    PluginManager::register_and_load_plugins();
  }
  // The callers check the result for null before using it.
  static const ScriptProbe* probe(const char* name = "lb_fixture_scripts_i")
  {
    return static_cast<const ScriptProbe*>(ApiRegistry::get_api(name));
  }
  static void play_frames(u32 frames)
  {
    // Every frame advances game time by 1/60 s.
    for (u32 i = 0; i < frames; ++i)
      update_game_state(1.0f / 60.0f, false);
  }

  TempFolder data;
  ScopedWorkingDirectory in_data{data.path()};
  ScopedGameplayManagers managers;
  // Kept optional so it can be constructed in SetUp, after the working directory has moved.
  std::optional<ScopedDataSource> source;
};

TEST_F(ScriptManagerTest, ScriptsActivateOnLoadAndTickAsOneBatchWhilePlaying)
{
  ASSERT_NO_FATAL_FAILURE(load_plugins({"fixture_scripts"}));
  const ScriptProbe* scripts = probe();
  ASSERT_NE(scripts, nullptr);
  ASSERT_TRUE(World::load_world(LB_NAME("scripted")));
  // The counter goes up per component, not per world. Three Script entries give three calls.
  EXPECT_EQ(scripts->calls(activate), 3u) << "one on_activate per component as the world loads";
  EXPECT_STREQ(scripts->last_script(), "Walker");
  EXPECT_EQ(ScriptManager::get_num_active(), 3u);

  set_game_state(LB_NAME("Main"), 0);
  // Entering "Main" calls the activate-all entry once, whatever the number of scripts.
  EXPECT_EQ(scripts->calls(activate_all), 1u);
  play_frames(2);
  // Two frames give two tick calls, not six: each frame hands all three scripts over as one batch.
  EXPECT_EQ(scripts->calls(tick), 2u);
  EXPECT_EQ(scripts->last_count(), 3u);
  // Entity a sets 250 as a bare number, b sets 40 under "value", and c falls back to
  // ScriptManager::default_update_interval.
  EXPECT_EQ(scripts->last_interval_sum(), 250u + 40u + ScriptManager::default_update_interval)
      << "the interval as a bare number, under \"value\" and by default";
  EXPECT_EQ(scripts->unactivated_seen(), 0u) << "the batch carries the user data on_activate wrote";

  World::unload_world();
  EXPECT_EQ(scripts->calls(deactivate), 3u) << "unloading deactivates every component";
  // nested counts activate or deactivate calls that arrived while another script callback was
  // still running.
  EXPECT_EQ(scripts->nested(), 0u);
}

TEST_F(ScriptManagerTest, EditingStopsTheTicksAndPlayingAgainActivatesAll)
{
  ASSERT_NO_FATAL_FAILURE(load_plugins({"fixture_scripts"}));
  const ScriptProbe* scripts = probe();
  ASSERT_TRUE(World::load_world(LB_NAME("scripted")));
  set_game_state(LB_NAME("Main"), 0);
  play_frames(1);
  push_game_state(LB_NAME("Editing"), 0);
  // Covering "Main" with "Editing" calls deactivate-all once.
  EXPECT_EQ(scripts->calls(deactivate_all), 1u);
  play_frames(3);
  // The single tick is from the frame played before "Editing" was pushed.
  EXPECT_EQ(scripts->calls(tick), 1u) << "nothing ticks in the editor";
  set_game_state(LB_NAME("Main"), 0);
  // Returning to "Main" activates all three scripts again in one call.
  EXPECT_EQ(scripts->calls(activate_all), 2u);
  EXPECT_EQ(scripts->last_count(), 3u);
  play_frames(1);
  EXPECT_EQ(scripts->calls(tick), 2u);
}

// Both fixture plugins register lb_user_script_i. Only the one loaded first receives calls, and
// none are made after it unloads.
TEST_F(ScriptManagerTest, OnlyTheFirstImplementationIsCalledAndAnUnloadedOneNever)
{
  ASSERT_NO_FATAL_FAILURE(load_plugins({"fixture_scripts", "fixture_scripts_second"}));
  const ScriptProbe* second = probe("lb_fixture_scripts_second_i");
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(World::load_world(LB_NAME("scripted")));
  set_game_state(LB_NAME("Main"), 0);
  play_frames(2);
  EXPECT_EQ(probe()->calls(tick), 2u);
  // Every entry of the second implementation stayed untouched, activation and deactivation
  // included.
  for (u32 slot = activate; slot <= deactivate_all; ++slot)
    EXPECT_EQ(second->calls(slot), 0u) << "slot " << slot;

  // Each call looks the interface up again: with the first plugin gone the second is called.
  PluginManager::unload_plugin(LB_NAME("fixture_scripts"));
  play_frames(1);
  // The tick after the first plugin unloads is the second implementation's first call of any kind.
  EXPECT_EQ(second->calls(tick), 1u);
  PluginManager::unload_all_plugins();
  play_frames(1); // nothing left to call, and no old pointer is used
  // Unloading the world with no implementation left has nothing to deactivate through.
  World::unload_world();
}

TEST_F(ScriptManagerTest, DestroyingAndSpawningInsideATickWaitsUntilItReturns)
{
  ASSERT_NO_FATAL_FAILURE(load_plugins({"fixture_scripts"}));
  const ScriptProbe* scripts = probe();
  ASSERT_TRUE(World::load_world(LB_NAME("scripted")));
  set_game_state(LB_NAME("Main"), 0);
  play_frames(1);
  // The refs are taken after one frame, before the tick that destroys and spawns. They identify
  // the entities at batch positions 0, 1 and 2.
  const Ref first = ScriptManager::get_entity(ScriptManager::get_component_at(0));
  const Ref second = ScriptManager::get_entity(ScriptManager::get_component_at(1));
  const Ref third = ScriptManager::get_entity(ScriptManager::get_component_at(2));

  // Eight spawns outgrow the storage during the call: the batch must stay readable.
  constexpr u32 spawns = 8;
  // Only arms the fixture. The destroying and spawning happen inside the on_tick of the frame that
  // follows.
  scripts->destroy_first_and_spawn("prefabs/thing", spawns);
  play_frames(1);
  EXPECT_EQ(scripts->changed_under_call(), 0u) << "the batch changed under the plugin";
  EXPECT_EQ(scripts->nested(), 0u) << "activations and deactivations wait until on_tick returns";
  // Only the destroyed entity's script is deactivated. Each of the eight spawns is activated, on
  // top of the three from loading.
  EXPECT_EQ(scripts->calls(deactivate), 1u);
  EXPECT_EQ(scripts->calls(activate), 3u + spawns);
  // No remaining component belongs to the destroyed entity.
  for (u32 i = 0; i < ScriptManager::get_num_active(); ++i)
    EXPECT_NE(ScriptManager::get_entity(ScriptManager::get_component_at(i)), first)
        << "its script went with it";
  // 3 - 1 + 8 = 10 scripts remain active.
  EXPECT_EQ(ScriptManager::get_num_active(), 2u + spawns);
  // The fixture wrote 7001 and 7002 into the batch arrays during the tick. The manager's own
  // storage must hold those values even though the spawns made it move.
  EXPECT_EQ(ScriptManager::get_user_data(ScriptManager::get_component(second)), 7001u)
      << "user data written through the handed arrays is kept after they moved";
  EXPECT_EQ(ScriptManager::get_user_data(ScriptManager::get_component(third)), 7002u);

  // The next frame ticks all ten in one batch, and every one of them has already been through
  // activation.
  play_frames(1);
  EXPECT_EQ(scripts->last_count(), 2u + spawns);
  EXPECT_EQ(scripts->unactivated_seen(), 0u) << "every spawned script was activated before its first tick";
}

// The tick is a captureless lambda so that it converts to a plain function pointer. That is why it
// writes to this global instead of a captured string.
std::string null_slot_calls;

TEST_F(ScriptManagerTest, NullSlotsAreSkipped)
{
  // Only the third entry, the tick, is set. Activation, deactivation and both batch entries stay
  // null.
  lb_user_script_i only_tick = {nullptr, nullptr,
                                [](float, lb_script_batch*, u32 count)
                                { null_slot_calls += "tick " + std::to_string(count) + " "; },
                                nullptr, nullptr};
  null_slot_calls.clear();
  // Registered directly without any plugin, so this table is the only lb_user_script_i.
  ApiRegistry::register_api("lb_user_script_i", &only_tick);
  ASSERT_TRUE(World::load_world(LB_NAME("scripted")));
  set_game_state(LB_NAME("Main"), 0);
  play_frames(1);
  // Leaving "Main" and unloading the world pass through the null entries. The expected string
  // shows that only the one tick ran, with all three scripts.
  set_game_state(Name(), 0);
  World::unload_world();
  ApiRegistry::unregister_api(&only_tick);
  EXPECT_EQ(null_slot_calls, "tick 3 ");
}
} // namespace
} // namespace Lumbra::Test
