// The world, entity and node tables as a plugin uses them, on the real managers.
#include "core/frame_timing.h"
#include "core/plugins/api_registry.h"
#include "tests/core/components/gameplay_managers.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace Lumbra::Test
{
namespace
{
using namespace Core;

// The registry is initialized before every lookup, so tables can be fetched from the fixture's
// member initializers before any SetUp runs.
template <typename Table> const Table* table(const char* name)
{
  ApiRegistry::init();
  return static_cast<const Table*>(ApiRegistry::get_api(name));
}

class PluginWorldApis : public ::testing::Test
{
protected:
  void TearDown() override
  {
    // Every entity the test made is destroyed, including ones a test has already destroyed, so
    // destroying a stale handle is expected to do nothing.
    for (lb_ref entity : created)
      entity_api->destroy_entity(entity);
  }
  lb_ref make(const char* name)
  {
    // Each entity is remembered in creation order, which is why created[1] later refers to the
    // second entity made.
    created.push_back(entity_api->create_entity(base->name_from_text(name)));
    return created.back();
  }

  // managers is declared before the table pointers, so the gameplay managers are constructed
  // before the tables are fetched.
  ScopedGameplayManagers managers;
  const lb_base_i* base = table<lb_base_i>("lb_base_i");
  const lb_entity_i* entity_api = table<lb_entity_i>("lb_entity_i");
  const lb_component_node_i* nodes = table<lb_component_node_i>("lb_component_node_i");
  const lb_world_i* world = table<lb_world_i>("lb_world_i");
  std::vector<lb_ref> created;
};

TEST_F(PluginWorldApis, EntitiesAreCreatedNamedFoundAndDestroyed)
{
  ASSERT_NE(entity_api, nullptr);
  const lb_ref entity = make("plugin_entity");
  EXPECT_TRUE(entity_api->is_valid(entity));
  EXPECT_STREQ(base->name_get_text(entity_api->get_name(entity)), "plugin_entity");
  entity_api->set_name(entity, base->name_from_text("renamed_by_plugin"));
  EXPECT_EQ(entity_api->find_entity(base->name_from_text("renamed_by_plugin")), entity);
  entity_api->destroy_entity(entity);
  EXPECT_FALSE(entity_api->is_valid(entity));
  EXPECT_EQ(entity_api->get_name(entity), 0u) << "a stale handle reads as nothing";
  EXPECT_EQ(entity_api->find_entity(base->name_from_text("renamed_by_plugin")), LB_INVALID_REF);
}

TEST_F(PluginWorldApis, NodeTableWalksAndMovesTheHierarchy)
{
  ASSERT_NE(nodes, nullptr);
  EXPECT_STREQ(base->name_get_text(nodes->get_type()), "Node");
  // get_component on an entity returns that entity's node component.
  const lb_ref parent = nodes->get_component(make("parent"));
  const lb_ref child = nodes->get_component(make("child"));
  ASSERT_TRUE(nodes->is_alive(parent));
  EXPECT_EQ(nodes->get_entity(child), created[1]);
  // A node's index and get_component_at are inverses.
  EXPECT_EQ(nodes->get_component_at(nodes->get_index(child)), child);

  const float parent_position[3] = {1.0f, 2.0f, 3.0f};
  const float child_offset[3] = {0.0f, 10.0f, 0.0f};
  nodes->set_local_position(parent, parent_position);
  nodes->set_local_position(child, child_offset);
  ASSERT_TRUE(nodes->attach(child, parent));
  // Updating transforms from the parent carries the change down to the attached child, so the
  // child's world y is 2 + 10 = 12.
  nodes->update_transforms(&parent, 1);
  EXPECT_EQ(nodes->get_parent(child), parent);
  EXPECT_EQ(nodes->get_first_child(parent), child);
  EXPECT_EQ(nodes->get_depth(child), nodes->get_depth(parent) + 1);
  float world_position[3] = {};
  nodes->get_world_position(child, world_position);
  EXPECT_FLOAT_EQ(world_position[1], 12.0f);

  const float place[3] = {-5.0f, 0.0f, 4.0f};
  // With the parent at (1, 2, 3), placing the child at world (-5, 0, 4) gives a local position of
  // (-6, -2, 1) once transforms are updated.
  nodes->set_world_position(child, place);
  nodes->update_transforms(&child, 1);
  float local[3] = {};
  nodes->get_local_position(child, local);
  EXPECT_FLOAT_EQ(local[0], -6.0f);
  EXPECT_FLOAT_EQ(local[1], -2.0f);
  float matrix[16] = {};
  nodes->get_world_matrix(child, matrix);
  EXPECT_FLOAT_EQ(matrix[12], -5.0f) << "column-major: the translation is in the last column";

  nodes->detach(child);
  EXPECT_EQ(nodes->get_parent(child), LB_INVALID_REF);
}

TEST_F(PluginWorldApis, NodePropertiesByName)
{
  const lb_ref node = nodes->get_component(make("props"));
  const float position[3] = {7.0f, 8.0f, 9.0f};
  EXPECT_TRUE(nodes->set_property(node, "Position", base->variant_from_vec3(position)));
  float read[3] = {};
  EXPECT_TRUE(base->variant_get_vec3(nodes->get_property(node, "Position"), read));
  EXPECT_FLOAT_EQ(read[2], 9.0f);
  EXPECT_STREQ(base->name_get_text(nodes->get_property_type(node, "Position")), "vec3");
  EXPECT_TRUE(nodes->has_property(node, "Position"));
  EXPECT_FALSE(nodes->has_property(node, "noSuchProperty"));

  const char* names[32] = {};
  // The call writes at most 32 names and returns how many it wrote.
  const u32 count = nodes->get_property_names(node, names, 32);
  ASSERT_GT(count, 0u);
  ASSERT_LE(count, 32u);
  EXPECT_NE(
      std::find_if(names, names + count, [](const char* name) { return std::string(name) == "Position"; }),
      names + count);

  LogMark mark;
  nodes->get_property(node, "noSuchProperty");
  // 256 is one more than a byte can hold, so the flags are refused with a warning.
  nodes->set_flags(node, 256);
  EXPECT_TRUE(mark.warned("Failed to find property named 'noSuchProperty'!")) << mark.joined_warnings();
  EXPECT_TRUE(mark.warned("do not fit in a byte")) << mark.joined_warnings();
}

TEST_F(PluginWorldApis, StaleNodesReadAsZerosAndIgnoreWrites)
{
  const lb_ref entity = make("stale");
  const lb_ref node = nodes->get_component(entity);
  entity_api->destroy_entity(entity);
  const float position[3] = {1.0f, 1.0f, 1.0f};
  nodes->set_local_position(node, position);
  // The buffer is preset to 5 so the check can tell that the stale read wrote zeros into it.
  float read[3] = {5.0f, 5.0f, 5.0f};
  nodes->get_world_position(node, read);
  EXPECT_EQ(read[0], 0.0f);
  EXPECT_FALSE(nodes->is_alive(node));
  EXPECT_EQ(nodes->get_parent(node), LB_INVALID_REF);
  // A stale node has no index and reports UINT32_MAX.
  EXPECT_EQ(nodes->get_index(node), UINT32_MAX);
}

TEST_F(PluginWorldApis, WorldTimeScaleIsPushedAndPopped)
{
  ASSERT_NE(world, nullptr);
  const float before = world->get_time_scale();
  // A pushed scale multiplies the current one, and a pop restores the value from before the push.
  world->push_time_scale(0.5f);
  EXPECT_FLOAT_EQ(world->get_time_scale(), before * 0.5f);
  world->pop_time_scale();
  EXPECT_FLOAT_EQ(world->get_time_scale(), before);
  // Radius damage where no shape is, and without a centre, changes nothing.
  const float nowhere[3] = {1e6f, 0.0f, 0.0f};
  EXPECT_FALSE(world->apply_radius_damage(nowhere, 1.0f, 0, 255));
  EXPECT_FALSE(world->apply_radius_damage(nullptr, 1.0f, 0, 255));
  LogMark mark;
  // The mark gathers any warnings these refused spawns log; only the invalid results are checked.
  EXPECT_EQ(world->spawn_prefab(nullptr), LB_INVALID_REF);
  EXPECT_EQ(world->spawn_prefab("../outside"), LB_INVALID_REF);
}
TEST_F(PluginWorldApis, SaveDataRoundTrip)
{
  const auto* save_data = table<lb_save_data_i>("lb_save_data_i");
  ASSERT_NE(save_data, nullptr);
  const lb_ref root = make("plugin_save_root");
  const lb_ref child = make("plugin_save_child");
  ASSERT_TRUE(nodes->attach(nodes->get_component(child), nodes->get_component(root)));
  // The root is saved together with its attached child, and loading creates a new root entity.
  ASSERT_TRUE(save_data->save_data("plugin_api_save", root));
  const lb_ref loaded = save_data->load_data("plugin_api_save");
  ASSERT_TRUE(entity_api->is_valid(loaded));
  // The loaded root is added to created so TearDown destroys it too.
  created.push_back(loaded);
  EXPECT_STREQ(base->name_get_text(entity_api->get_name(loaded)), "plugin_save_root");
  const lb_ref loaded_child = nodes->get_first_child(nodes->get_component(loaded));
  EXPECT_STREQ(base->name_get_text(entity_api->get_name(nodes->get_entity(loaded_child))),
               "plugin_save_child");
  // A null save name is refused, and a null load name returns no entity.
  EXPECT_FALSE(save_data->save_data(nullptr, root));
  EXPECT_EQ(save_data->load_data(nullptr), LB_INVALID_REF);
}
} // namespace
} // namespace Lumbra::Test
