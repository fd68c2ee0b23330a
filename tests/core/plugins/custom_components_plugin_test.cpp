// A plugin library that defines a component type through "lb_custom_components_i": the type is
// registered while the plugin is loaded, its components are made and saved through the registry,
// and once the plugin is gone a world naming the type loads without it.
#include "core/components/custom_component_manager.h"
#include "core/components/world.h"
#include "core/file_system.h"
#include "core/json_file.h"
#include "core/plugins/api_registry.h"
#include "core/plugins/engine_apis.h"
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
using namespace Core::Components;
namespace Custom = CustomComponentManager;

// Searches every logged line of any kind, not only warnings, for the text.
bool logged(const LogMark& mark, const std::string& text)
{
  for (const LoggedLine& line : mark.lines())
    if (line.message.find(text) != std::string::npos)
      return true;
  return false;
}

class CustomComponentsPlugin : public ::testing::Test
{
protected:
  // Members are built in this order and destroyed in reverse: the temporary folder, then the
  // working directory inside it, then the managers, then the data source, which is made in SetUp
  // once the registry and pool exist.
  TempFolder data;
  ScopedWorkingDirectory in_data{data.path()};
  ScopedGameplayManagers managers;
  std::optional<ScopedDataSource> source;

  void SetUp() override
  {
    ApiRegistry::init();
    Custom::init_pool();
    source.emplace("plugin_source", true);
    // SetUp starts from an empty world, so the save below contains only what this test creates.
    Components::World::unload_world();
  }
  void TearDown() override
  {
    // Plugins are unloaded first, so their types are unregistered while the world and the custom
    // component pool still exist.
    PluginManager::unload_all_plugins();
    Components::World::unload_world();
    Custom::shutdown_pool();
  }

  // The instance the plugin's type runs on; no_instance when none does.
  static u16 instance_of(const char* type_name)
  {
    // Scans each pool instance for one whose type name matches; an instance with no type does not
    // match.
    for (u16 instance = 0; instance < Custom::pool_size; ++instance)
      if (Custom::get_type_name(instance) == Name(type_name))
        return instance;
    return Custom::no_instance;
  }
};

TEST_F(CustomComponentsPlugin, TypeLivesAsLongAsThePlugin)
{
  auto* table = static_cast<lb_custom_components_i*>(ApiRegistry::get_api("lb_custom_components_i"));
  ASSERT_EQ(table, ApiRegistry::custom_components_api());

  std::filesystem::copy_file(std::string(LUMBRA_PLUGIN_FIXTURE_DIR) + "/fixture_custom_type.so",
                             data.file("spinner.so"));
  // The listed filename has no ".so"; the manager adds it when it opens the copied library.
  ASSERT_TRUE(write_file(data.file("plugins.json"), R"([{"name": "spinner", "filename": "spinner"}])"));
  LogMark log;
  PluginManager::register_and_load_plugins();
  ASSERT_EQ(PluginManager::get_plugin(0).flags, PluginManager::Status::loaded);
  EXPECT_TRUE(logged(log, "Initializing 'FixtureSpinner' Component Manager..."));
  const ComponentOperations* operations = get_component_operations(Name("FixtureSpinner"));
  ASSERT_NE(operations, nullptr);
  const u16 instance = instance_of("FixtureSpinner");
  ASSERT_NE(instance, Custom::no_instance);

  // A component made through the registry, read and written through the plugin table.
  const Ref root = World::create_world_root();
  const Ref holder = EntityManager::create_entity(Name("holder"));
  NodeManager::attach(EntityManager::get_node(holder), EntityManager::get_node(root));
  const Ref spinner = operations->create(holder);
  // After reset, the component's properties read 2.5 for speed and (0, 1, 0) for axis.
  operations->reset(spinner);
  EXPECT_EQ(operations->get_component(holder), spinner);
  EXPECT_TRUE(table->is_alive(instance, spinner.value));
  EXPECT_EQ(*table->get_owner(instance, spinner.value), holder.value);
  // Property data is one array per property, indexed by the component's dense index.
  const u32 position = table->get_dense_index(instance, spinner.value);
  auto* speed = static_cast<float*>(table->get_property_data(instance, "speed"));
  const auto* axis = static_cast<const glm::vec3*>(table->get_property_data(instance, "axis"));
  ASSERT_TRUE(speed && axis);
  EXPECT_EQ(speed[position], 2.5f);
  EXPECT_EQ(axis[position], glm::vec3(0, 1, 0));
  // The value written here through the raw array appears as 8.0 in the saved world.
  speed[position] = 8.0f;
  lb_variant duplicate{Name("float").hash, {}};
  // Adding a property name that already exists returns 0.
  EXPECT_EQ(table->add_property(instance, "speed", duplicate, nullptr, 0), 0);

  ASSERT_TRUE(World::save_world(Name("spinners")));
  // The world file is saved under the data source's folder, in worlds/.
  const std::string text = read_file(data.file(source->name() + "/worlds/spinners.world.json"));
  EXPECT_NE(text.find(R"("type": "FixtureSpinner")"), std::string::npos) << text;
  JsonDocument document;
  ASSERT_TRUE(parse_json(text.data(), text.size(), document));
  bool found = false;
  // The saved world is an array of entities, and each entity lists its components under
  // propertyEntries.
  for (const JsonValue& entity : document.GetArray())
    for (const JsonValue& entry : entity["propertyEntries"].GetArray())
      if (std::string(entry["type"].GetString()) == "FixtureSpinner")
      {
        const JsonValue& properties = entry["properties"];
        EXPECT_STREQ(properties["speed"]["type"].GetString(), "float");
        EXPECT_EQ(properties["speed"]["value"].GetDouble(), 8.0);
        EXPECT_STREQ(properties["axis"]["type"].GetString(), "vec3");
        found = true;
      }
  EXPECT_TRUE(found);

  LogMark unload;
  // After unloading, the type and its operations are gone, and the instance it ran on reports no
  // active components.
  PluginManager::unload_plugin(Name("spinner"));
  EXPECT_TRUE(logged(unload, "Destryoing and unregistering 'FixtureSpinner' Component Manager..."));
  EXPECT_EQ(get_component_operations(Name("FixtureSpinner")), nullptr);
  EXPECT_EQ(instance_of("FixtureSpinner"), Custom::no_instance);
  EXPECT_EQ(table->get_num_active(instance), 0u) << "the instance went back to the pool";

  LogMark load;
  // A world that names the missing type still loads; the unknown entry is skipped and the holder
  // entity comes back.
  ASSERT_TRUE(World::load_world(Name("spinners")));
  EXPECT_TRUE(load.warned("Unknown component type FixtureSpinner encountered. Skipping..."))
      << load.joined_warnings();
  EXPECT_TRUE(EntityManager::find_entity(Name("holder")).valid());
}
} // namespace
} // namespace Lumbra::Test
