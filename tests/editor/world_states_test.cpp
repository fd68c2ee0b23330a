// The editor's world states on a real world: "Game Mode" stores the world and the return to the
// editor restores it, stored states come back newest first with their files removed, and states
// that cannot be written or read leave world, count and files alone.
#include "core/components/component_registry.h"
#include "core/components/entity_manager.h"
#include "core/components/node_manager.h"
#include "core/components/world.h"
#include "core/game_state.h"
#include "core/settings.h"
#include "editor/editor.h"
#include "editor/world_states.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace Lumbra::Test
{
namespace
{
namespace fs = std::filesystem;
using Core::Name;
using Core::Ref;
namespace Entities = Core::Components::EntityManager;
namespace World = Core::Components::World;
namespace WorldStates = Editor::WorldStates;

class WorldStatesTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    if (!Core::get_component_operations(Name("Entity")))
      Entities::init();
    if (!Core::get_component_operations(Name("Node")))
      Core::Components::NodeManager::init();
    Editor::init();
    World::unload_world();
    WorldStates::reset();
    fs::remove_all(Core::get_user_folder("editor"));
    World::create_world_root();
    add("first");
  }
  void TearDown() override
  {
    Core::set_game_state(Name(), 0);
    World::unload_world();
    WorldStates::reset();
    fs::remove_all(Core::get_user_folder("editor"));
  }

  static Ref add(const char* name)
  {
    const Ref entity = Entities::create_entity(Name(name));
    Core::Components::NodeManager::attach(Entities::get_node(entity),
                                          Entities::get_node(World::get_world_root()));
    return entity;
  }
  static bool exists(const char* name) { return Entities::find_entity(Name(name)).valid(); }
  static bool stored(u32 n)
  {
    const std::string file = WorldStates::file_of(n);
    return fs::exists(file) || fs::exists(file.substr(0, file.size() - 5) + ".snapshots");
  }
};

TEST_F(WorldStatesTest, PlayingAndReturningRestoresTheWorldTheEditorLeft)
{
  Core::push_game_state(LB_NAME("Editing"), 0);
  ASSERT_TRUE(Editor::start_game_mode(false));
  EXPECT_EQ(Core::get_game_state(), LB_NAME("Main"));
  EXPECT_EQ(WorldStates::count(), 1u);
  EXPECT_TRUE(fs::exists(WorldStates::file_of(1)));
  add("spawned_in_play");

  Core::push_game_state(LB_NAME("Editing"), 0);
  EXPECT_TRUE(exists("first"));
  EXPECT_FALSE(exists("spawned_in_play"));
  EXPECT_EQ(WorldStates::count(), 0u);
  EXPECT_FALSE(stored(1));

  // Ctrl on the click keeps what play made.
  ASSERT_TRUE(Editor::start_game_mode(true));
  add("kept");
  Core::push_game_state(LB_NAME("Editing"), 0);
  EXPECT_TRUE(exists("kept"));
  EXPECT_EQ(WorldStates::count(), 1u);
}

TEST_F(WorldStatesTest, StatesComeBackNewestFirstAndTheirFilesGo)
{
  ASSERT_TRUE(WorldStates::store());
  add("second");
  ASSERT_TRUE(WorldStates::store());
  add("third");
  EXPECT_TRUE(stored(1) && stored(2));

  ASSERT_TRUE(WorldStates::restore());
  EXPECT_TRUE(exists("second"));
  EXPECT_FALSE(exists("third"));
  EXPECT_FALSE(stored(2));
  EXPECT_TRUE(stored(1));

  ASSERT_TRUE(WorldStates::restore());
  EXPECT_TRUE(exists("first"));
  EXPECT_FALSE(exists("second"));
  EXPECT_FALSE(stored(1));
  EXPECT_EQ(WorldStates::count(), 0u);
  LogMark mark;
  EXPECT_FALSE(WorldStates::restore());
  EXPECT_TRUE(mark.warned("no stored world state"));
}

TEST_F(WorldStatesTest, StatesThatCannotBeWrittenOrReadLeaveEverythingAlone)
{
  // Something in the way of state 1's file: the store fails and the count stays.
  fs::create_directories(WorldStates::file_of(1));
  EXPECT_FALSE(WorldStates::store());
  EXPECT_EQ(WorldStates::count(), 0u);
  fs::remove_all(WorldStates::file_of(1));

  // A state damaged on disk: the world, the count and the file stay.
  ASSERT_TRUE(WorldStates::store());
  add("after_store");
  ASSERT_TRUE(write_file(WorldStates::file_of(1), "{ not json"));
  EXPECT_FALSE(WorldStates::restore());
  EXPECT_TRUE(exists("after_store"));
  EXPECT_EQ(WorldStates::count(), 1u);
  EXPECT_TRUE(fs::exists(WorldStates::file_of(1)));

  // A state removed behind the editor's back: the same.
  fs::remove(WorldStates::file_of(1));
  EXPECT_FALSE(WorldStates::restore());
  EXPECT_TRUE(exists("after_store"));
  EXPECT_EQ(WorldStates::count(), 1u);
}
} // namespace
} // namespace Lumbra::Test
