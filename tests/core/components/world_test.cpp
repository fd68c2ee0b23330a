// World, prefab and save-data files: round trips, the file layout, hostile files, failed saves and
// refused names. Every test works in its own temporary working directory with a data source folder
// of its own (the table of data sources lives as long as the process) and leaves no entities behind.
#include "core/components/world.h"

#include "core/app_hooks.h"
#include "core/component_storage.h"
#include "core/components/camera_manager.h"
#include "core/components/component_registry.h"
#include "core/components/custom_component_manager.h"
#include "core/components/entity_manager.h"
#include "core/components/mesh_manager.h"
#include "core/components/node_manager.h"
#include "core/components/properties.h"
#include "core/file_system.h"
#include "core/game_state.h"
#include "core/json_file.h"
#include "core/log.h"
#include "core/physics/character_controller_manager.h"
#include "core/physics/joint_manager.h"
#include "core/physics/physics_world.h"
#include "core/resource_registry.h"
#include "core/settings.h"
#include "core/voxels/palette_manager.h"
#include "core/voxels/voxel_shape_manager.h"
#include "core/voxels/voxel_shape_resources.h"
#include "tests/core/components/gameplay_managers.h"
#include "tests/test_support.h"

#include <glm/gtc/quaternion.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace
{
using namespace Lumbra;
using namespace Lumbra::Core;
using namespace Lumbra::Core::Components;
namespace fs = std::filesystem;
namespace Support = Lumbra::Test;

// ---- A small component type of the tests' own, to see other types travel through files ----

struct Probe
{
  // Holds every probe component of the process; `probe` is a global, so this storage lives across
  // all tests.
  ComponentStorage storage;
  // Field indices returned by add_field, used with field_at to read and write a probe's values.
  u32 value_field = 0;
  u32 offset_field = 0;
  std::vector<Ref> loaded; // entities, in the order their probes' resources were loaded
} probe;

// These functions forward to the generic storage helpers, so a probe is created, reset and looked
// up like any other table-backed component type.
Ref probe_create(Ref entity)
{
  return create_object(probe.storage, entity);
}
void probe_destroy(Ref component)
{
  destroy_object(probe.storage, component);
}
void probe_reset(Ref component)
{
  reset_object(probe.storage, component);
}
Ref probe_get(Ref entity)
{
  return component_of(probe.storage, entity);
}
u32 probe_count()
{
  return active_count(probe.storage);
}
u8 probe_type_id()
{
  return 200;
}
void probe_load_resources(const Ref* components, u32 count)
{
  // Records the owning entity of each component, in the order given. Tests compare this list with
  // the order of entities in the file.
  for (u32 i = 0; i < count; ++i)
    probe.loaded.push_back(field_at<Ref>(probe.storage, owner_field, components[i]));
}
void probe_write(Ref component, JsonValue& properties, JsonAllocator& allocator,
                 const SerializeOptions& options)
{
  // The generic writer and reader use the field names given to add_field, so files carry this
  // type's properties as "Value" and "Offset".
  write_properties_generic(probe.storage, component, properties, allocator, options);
}
void probe_read(Ref component, const JsonValue& properties, const SerializeOptions& options)
{
  read_properties_generic(probe.storage, component, properties, options);
}

void init_managers_once()
{
  // Managers are process-wide: whichever test file runs first starts them.
  if (!get_component_operations(Name("Entity")))
    EntityManager::init();
  if (!get_component_operations(Name("Node")))
    NodeManager::init();
  // Registration happens only once per process. Later tests find the type already registered and
  // reuse the same global storage.
  if (!get_component_operations(Name("WorldTestProbe")))
  {
    init_storage(probe.storage, Name("WorldTestProbe"), probe_type_id(), true);
    // The default 7 is what a probe read from a file holds when the file gives no "Value";
    // LoadResourcesRunsPerEntityInFileOrder checks it.
    probe.value_field = add_field(probe.storage, "Value", "uint", u32(7));
    probe.offset_field = add_field(probe.storage, "Offset", "vec3", glm::vec3(0.0f));
    ComponentOperations operations;
    operations.create = &probe_create;
    operations.destroy = &probe_destroy;
    operations.load_resources = &probe_load_resources;
    operations.get_num_active = &probe_count;
    operations.reset = &probe_reset;
    operations.get_type_id = &probe_type_id;
    operations.get_component = &probe_get;
    // Registering the serializer is what lets world, prefab and save-data files write and read
    // probes alongside Node entries.
    register_component_type(Name("WorldTestProbe"), operations,
                            ComponentSerializer{&probe_write, &probe_read});
  }
}

// Sets the fields straight in storage after creation, bypassing any file reading.
Ref add_probe(Ref entity, u32 value, glm::vec3 offset)
{
  const Ref component = probe_create(entity);
  field_at<u32>(probe.storage, probe.value_field, component) = value;
  field_at<glm::vec3>(probe.storage, probe.offset_field, component) = offset;
  return component;
}

// ---- What the log says ----

// The WARNING lines logged since the object was made.
using LogSince = Lumbra::Test::LogMark;

// ---- Describing a loaded tree ----

struct EntityRecord
{
  std::string name;
  u64 uuid = 0;
  u64 node_uuid = 0;
  int parent = -1;
  u8 flags = 0;
  glm::vec3 position{}, size{}, world_position{}, world_size{};
  glm::quat orientation{}, world_orientation{};
  bool has_probe = false;
  u32 probe_value = 0;
  glm::vec3 probe_offset{};
  u64 probe_uuid = 0;
};

// Lists the subtree in the order collect_subtree gives. Parents are stored as indices into the
// returned list. A parent is found only if it was recorded earlier: a root, or a node whose parent
// lies outside the subtree, gets -1. Example: a root at index 0 and its child at index 1 give the
// child parent 0.
std::vector<EntityRecord> describe(Ref root)
{
  Array<Ref> entities;
  EntityManager::collect_subtree(root, entities);
  std::map<u32, int> position_of_node;
  std::vector<EntityRecord> records;
  for (Ref entity : entities)
  {
    const Ref node = EntityManager::get_node(entity);
    EntityRecord record;
    record.name = EntityManager::get_name(entity).text();
    record.uuid = EntityManager::get_uuid(entity);
    record.node_uuid = NodeManager::get_uuid(node);
    const Ref parent = NodeManager::get_parent(node);
    record.parent =
        parent.valid() && position_of_node.count(parent.value) ? position_of_node[parent.value] : -1;
    record.flags = NodeManager::get_flags(node);
    record.position = NodeManager::get_local_position(node);
    record.orientation = NodeManager::get_local_orientation(node);
    record.size = NodeManager::get_local_size(node);
    record.world_position = NodeManager::get_world_position(node);
    record.world_orientation = NodeManager::get_world_orientation(node);
    record.world_size = NodeManager::get_world_size(node);
    const Ref component = probe_get(entity);
    record.has_probe = component.valid();
    if (record.has_probe)
    {
      record.probe_value = field_at<u32>(probe.storage, probe.value_field, component);
      record.probe_offset = field_at<glm::vec3>(probe.storage, probe.offset_field, component);
      record.probe_uuid = field_at<u64>(probe.storage, uuid_field, component);
    }
    // The node's index is stored only after its own parent lookup, so later children can find it.
    position_of_node[node.value] = static_cast<int>(records.size());
    records.push_back(record);
  }
  return records;
}

std::vector<std::string> names_of(const std::vector<EntityRecord>& records)
{
  std::vector<std::string> names;
  for (const auto& record : records)
    names.push_back(record.name);
  return names;
}

// Follows the first-child and next-sibling links, so the names come out in the node tree's sibling
// order.
std::vector<std::string> child_names(Ref entity)
{
  std::vector<std::string> names;
  for (Ref child = NodeManager::get_first_child(EntityManager::get_node(entity)); child.valid();
       child = NodeManager::get_next_sibling(child))
    names.push_back(EntityManager::get_name(NodeManager::get_entity(child)).text());
  return names;
}

void expect_near(const glm::vec3& a, const glm::vec3& b, const std::string& what)
{
  EXPECT_NEAR(a.x, b.x, 1e-5f) << what;
  EXPECT_NEAR(a.y, b.y, 1e-5f) << what;
  EXPECT_NEAR(a.z, b.z, 1e-5f) << what;
}

void expect_same_rotation(const glm::quat& a, const glm::quat& b, const std::string& what)
{
  // q and -q are the same rotation, so the check is that the absolute dot product is 1 rather than
  // that the components match.
  EXPECT_NEAR(std::abs(glm::dot(a, b)), 1.0f, 1e-5f) << what;
}

// Same tree, names, flags, transforms and probes; uuids too when asked.
void expect_same_tree(const std::vector<EntityRecord>& expected, const std::vector<EntityRecord>& actual,
                      bool uuids)
{
  // ASSERT stops the comparison when the name lists differ, so the loop never indexes past the
  // shorter list.
  ASSERT_EQ(names_of(actual), names_of(expected));
  for (size_t i = 0; i < expected.size(); ++i)
  {
    const auto& e = expected[i];
    const auto& a = actual[i];
    const std::string what = "entity " + e.name;
    EXPECT_EQ(a.parent, e.parent) << what;
    EXPECT_EQ(a.flags, e.flags) << what;
    EXPECT_EQ(a.position, e.position) << what; // floats survive JSON exactly
    EXPECT_EQ(a.size, e.size) << what;
    expect_same_rotation(a.orientation, e.orientation, what);
    expect_near(a.world_position, e.world_position, what);
    expect_near(a.world_size, e.world_size, what);
    expect_same_rotation(a.world_orientation, e.world_orientation, what);
    EXPECT_EQ(a.has_probe, e.has_probe) << what;
    EXPECT_EQ(a.probe_value, e.probe_value) << what;
    EXPECT_EQ(a.probe_offset, e.probe_offset) << what;
    // Uuids are optional because prefab spawns get fresh uuids while the tree itself must match.
    if (uuids)
    {
      EXPECT_EQ(a.uuid, e.uuid) << what;
      EXPECT_EQ(a.node_uuid, e.node_uuid) << what;
      EXPECT_EQ(a.probe_uuid, e.probe_uuid) << what;
    }
  }
}

// Entities created while this is alive are taken for objects spawned during play.
class ScopedPlayMode
{
public:
  // Pushes the "Main" game state on construction. The destructor sets an empty state rather than
  // popping, so anything outside the scope is created outside play.
  ScopedPlayMode() { push_game_state(LB_NAME("Main"), 0); }
  ~ScopedPlayMode() { set_game_state(Name(), 0); }
  ScopedPlayMode(const ScopedPlayMode&) = delete;
  ScopedPlayMode& operator=(const ScopedPlayMode&) = delete;
};

class WorldTest : public testing::Test
{
protected:
  // Member order matters: the folder exists before the working directory moves into it. On
  // destruction the directory is restored before the folder goes.
  Support::TempFolder folder;
  Support::ScopedWorkingDirectory working_directory{folder.path()};
  // Optional, so the data source is created in SetUp after the managers are initialised.
  std::optional<Support::ScopedDataSource> source;
  u32 entities_before = 0;

  void SetUp() override
  {
    init_managers_once();
    source.emplace("world_test_source", true);
    // The world is unloaded before the entity count is taken, so the baseline excludes any world
    // an earlier test left open.
    World::unload_world();
    entities_before = EntityManager::get_num_active();
    probe.loaded.clear();
  }

  void TearDown() override
  {
    World::unload_world();
    // Whatever a test spawned beside the world goes too, so the next test starts from the same count.
    Array<Ref> leftovers;
    const Array<Ref>& entities = EntityManager::get_entities();
    // Every entity at an index from the SetUp count upward is taken as made by the test and
    // destroyed.
    for (u32 i = entities_before; i < entities.size(); ++i)
      leftovers.push_back(entities[i]);
    EntityManager::destroy_entities(leftovers.data(), static_cast<u32>(leftovers.size()));
  }

  // Sets the position, attaches the node when a parent is given, then updates the transform so
  // world values are ready for describe.
  Ref make(const char* name, Ref parent, glm::vec3 position = glm::vec3(0.0f))
  {
    const Ref entity = EntityManager::create_entity(Name(name));
    const Ref node = EntityManager::get_node(entity);
    NodeManager::set_local_position(node, position);
    if (parent.valid())
      NodeManager::attach(node, EntityManager::get_node(parent));
    NodeManager::update_transforms(&node, 1);
    return entity;
  }

  std::string world_file(const std::string& name) const
  {
    // World files live at <folder>/<data source>/worlds/<name>.world.json.
    return folder.file(source->name() + "/worlds/" + name + ".world.json");
  }
  void write_world(const std::string& name, const std::string& contents) const
  {
    ASSERT_TRUE(Support::write_file(world_file(name), contents));
  }

  // EXPECT rather than ASSERT, so a parse failure is reported but the caller still gets the
  // document back, empty.
  JsonDocument read_json(const std::string& path) const
  {
    const std::string text = Support::read_file(path);
    JsonDocument document;
    EXPECT_TRUE(parse_json(text.data(), text.size(), document)) << path;
    return document;
  }

  // The A, B, C, D tree of the layout cases: A with children B and C, B with child D.
  Ref make_abdc()
  {
    // Builds the four-entity tree with B at (1,0,0), C at (0,2,0) and D at (0,0,3) relative to
    // their parents.
    const Ref a = World::create_world_root();
    const Ref b = make("B", a, {1, 0, 0});
    make("C", a, {0, 2, 0});
    make("D", b, {0, 0, 3});
    return a;
  }
};

using WorldFileTest = WorldTest;
using PrefabTest = WorldTest;
using SaveDataTest = WorldTest;

// ---- Round trips ----

TEST_F(WorldTest, RoundTripKeepsEveryNodePropertyAndTheTreeShape)
{
  const Ref root = World::create_world_root();
  NodeManager::set_local_position(EntityManager::get_node(root), {1.5f, -2.0f, 0.25f});
  const Ref body = make("body", root, {0.1f, 0.2f, 0.3f});
  const Ref arm = make("arm", body, {-4.0f, 5.5f, 1e-3f});
  const Ref hand = make("hand", arm, {0.0f, 0.0f, 7.0f});
  const Ref lamp = make("lamp", root, {10.0f, 0.0f, -10.0f});
  NodeManager::set_local_orientation(EntityManager::get_node(body),
                                     glm::angleAxis(0.7f, glm::normalize(glm::vec3(1, 2, 3))));
  NodeManager::set_local_euler_angles(EntityManager::get_node(arm), {0.1f, -0.4f, 1.2f});
  NodeManager::set_local_size(EntityManager::get_node(hand), {2.0f, 0.5f, 3.0f});
  NodeManager::set_flags(EntityManager::get_node(lamp), NodeManager::NodeFlags::disabled);
  add_probe(arm, 42, {1.0f, 2.0f, 3.0f});
  add_probe(lamp, 9, {-1.0f, 0.5f, 0.0f});
  Array<Ref> all;
  EntityManager::collect_subtree(root, all);
  Array<Ref> nodes;
  for (Ref entity : all)
    nodes.push_back(EntityManager::get_node(entity));
  // One update over all collected nodes after the orientation and size changes, so the world
  // values stored in the records are current.
  NodeManager::update_transforms(nodes.data(), static_cast<u32>(nodes.size()));

  ASSERT_TRUE(World::save_world(Name("wt_round_trip")));
  EXPECT_EQ(World::get_current_world_name(), Name("wt_round_trip"));
  // The tree is described after the save because saving renames the root to the world name; the
  // loaded root must match that.
  const auto saved = describe(World::get_world_root());

  ASSERT_TRUE(World::load_world(Name("wt_round_trip")));
  const Ref loaded = World::get_world_root();
  ASSERT_TRUE(loaded.valid());
  // The load builds a new root instead of refilling the old one.
  EXPECT_NE(loaded, root);
  EXPECT_FALSE(EntityManager::is_live(root)); // the old world is gone
  expect_same_tree(saved, describe(loaded), true);
  EXPECT_EQ(World::get_current_world_name(), Name("wt_round_trip"));
  EXPECT_TRUE(NodeManager::is_disabled(EntityManager::get_node(EntityManager::find_entity(Name("lamp")))));
  EXPECT_FALSE(NodeManager::is_spawned(EntityManager::get_node(loaded)));
  // Only the loaded tree remains beyond the baseline; no entity of the old world or of the load
  // survives.
  EXPECT_EQ(EntityManager::get_num_active(), entities_before + saved.size());
}

TEST_F(WorldTest, SavedFileIsTwoSpacePrettyJsonWithTheMembersInOrder)
{
  make("child", World::create_world_root());
  ASSERT_TRUE(World::save_world(Name("wt_pretty")));
  const std::string text = Support::read_file(world_file("wt_pretty"));
  // rfind at position 0 tests a prefix: the file opens with the array and the root entity, named
  // after the world, with a two-space indent.
  EXPECT_EQ(text.rfind("[\n  {\n    \"name\": \"wt_pretty\",\n    \"uuid\": {\n      \"value\": ", 0), 0u)
      << text;
  const size_t name = text.find("\"name\"");
  const size_t uuid = text.find("\"uuid\"");
  const size_t offset = text.find("\"offsetToParent\"");
  const size_t entries = text.find("\"propertyEntries\"");
  EXPECT_LT(name, uuid);
  EXPECT_LT(uuid, offset);
  EXPECT_LT(offset, entries);
  EXPECT_NE(text.find("\"type\": \"Node\""), std::string::npos);
  // No temporary file is left beside the saved one.
  EXPECT_FALSE(fs::exists(world_file("wt_pretty") + ".tmp"));
}

// One tree to save, and the names and offsets expected in the file.
struct LayoutCase
{
  const char* label;
  // Each entity: name and the index of its parent in this list (-1 for the root).
  std::vector<std::pair<const char*, int>> tree;
  std::vector<std::string> file_order;
  // Each offset is the parent's file index minus the entity's own. In "two branches" the file
  // order is A, B, D, C: D at 2 has parent B at 1, giving -1; C at 3 has parent A at 0, giving -3.
  std::vector<i64> offsets;
};

TEST_F(WorldFileTest, EntitiesAreWrittenInPreOrderWithOffsetsToTheirParents)
{
  const LayoutCase cases[] = {
      {"chain", {{"A", -1}, {"B", 0}, {"C", 1}}, {"A", "B", "C"}, {0, -1, -1}},
      {"two branches", {{"A", -1}, {"B", 0}, {"C", 0}, {"D", 1}}, {"A", "B", "D", "C"}, {0, -1, -1, -3}},
      {"single", {{"A", -1}}, {"A"}, {0}},
      {"wide",
       {{"A", -1}, {"B", 0}, {"C", 0}, {"D", 0}, {"E", 3}},
       {"A", "B", "C", "D", "E"},
       {0, -1, -2, -3, -1}},
  };
  int round = 0;
  for (const LayoutCase& layout : cases)
  {
    SCOPED_TRACE(layout.label);
    World::unload_world();
    std::vector<Ref> made;
    for (const auto& [name, parent] : layout.tree)
    {
      if (parent < 0)
      {
        // The root comes from create_world_root and is renamed, though the save writes the world
        // name in its place.
        made.push_back(World::create_world_root());
        EntityManager::set_name(made.back(), Name(name));
      }
      else
      {
        made.push_back(make(name, made[parent]));
      }
    }
    // The world name replaces the root's name in the file.
    const std::string world = "wt_layout_" + std::to_string(++round);
    ASSERT_TRUE(World::save_world(Name(world.c_str())));
    const JsonDocument document = read_json(world_file(world));
    ASSERT_TRUE(document.IsArray());
    ASSERT_EQ(document.Size(), layout.file_order.size());
    for (rapidjson::SizeType i = 0; i < document.Size(); ++i)
    {
      // Entry 0 carries the world name rather than the tree's, so only later names are compared.
      if (i > 0)
      {
        EXPECT_STREQ(document[i]["name"].GetString(), layout.file_order[i].c_str());
      }
      EXPECT_EQ(document[i]["offsetToParent"].GetInt64(), layout.offsets[i]) << "entity " << i;
    }
  }
}

TEST_F(WorldFileTest, LoadingKeepsTheFileOrderOfSiblings)
{
  // The offsets make B and C children of A and D a child of B. The root sits at depth 0, so D must
  // be at depth 2.
  write_world("wt_siblings", R"([
    {"name": "A", "offsetToParent": 0, "propertyEntries": [{"type": "Node", "properties": {}}]},
    {"name": "B", "offsetToParent": -1, "propertyEntries": []},
    {"name": "D", "offsetToParent": -1, "propertyEntries": []},
    {"name": "C", "offsetToParent": -3, "propertyEntries": []}
  ])");
  ASSERT_TRUE(World::load_world(Name("wt_siblings")));
  const Ref a = World::get_world_root();
  EXPECT_EQ(child_names(a), (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(child_names(EntityManager::find_entity(Name("B"))), (std::vector<std::string>{"D"}));
  EXPECT_EQ(NodeManager::get_depth(EntityManager::get_node(EntityManager::find_entity(Name("D")))), 2u);
}

TEST_F(WorldFileTest, TransformsAreUpdatedAfterLoading)
{
  // A is rotated a quarter turn about y and scaled by 2. B's local (1,0,0) becomes (2,0,0), then
  // (0,0,-2) after the turn, then (0,0,3) once A's position (0,0,5) is added. The worldPos in the
  // file plays no part.
  write_world("wt_transforms", R"([
    {"name": "A", "offsetToParent": 0, "propertyEntries": [{"type": "Node", "properties": {
      "localPos": {"values": [0, 0, 5]}, "localOrient": {"values": [0, 1.5707963, 0]}, "localSize": {"values": [2, 2, 2]}}}]},
    {"name": "B", "offsetToParent": -1, "propertyEntries": [{"type": "Node", "properties": {
      "localPos": {"values": [1, 0, 0]}, "worldPos": {"values": [99, 99, 99]}}}]}
  ])");
  ASSERT_TRUE(World::load_world(Name("wt_transforms")));
  const Ref b = EntityManager::get_node(EntityManager::find_entity(Name("B")));
  // World values in the file are ignored; the child lands where its parent's transform puts it.
  expect_near(NodeManager::get_world_position(b), {0.0f, 0.0f, 3.0f}, "B");
  expect_near(NodeManager::get_world_size(b), {2.0f, 2.0f, 2.0f}, "B");
}

TEST_F(WorldTest, LoadResourcesRunsPerEntityInFileOrder)
{
  // The probes on A, B and D load in file order even though D comes after C. A's name in the list
  // is the world name because the root is renamed to it.
  write_world("wt_resources", R"([
    {"name": "A", "offsetToParent": 0, "propertyEntries": [{"type": "WorldTestProbe", "properties": {"Value": {"value": 1}}}]},
    {"name": "B", "offsetToParent": -1, "propertyEntries": [{"type": "WorldTestProbe", "properties": {}}]},
    {"name": "C", "offsetToParent": -1, "propertyEntries": []},
    {"name": "D", "offsetToParent": -3, "propertyEntries": [{"type": "WorldTestProbe"}]}
  ])");
  ASSERT_TRUE(World::load_world(Name("wt_resources")));
  std::vector<std::string> order;
  for (Ref entity : probe.loaded)
    order.push_back(EntityManager::get_name(entity).text());
  EXPECT_EQ(order, (std::vector<std::string>{"wt_resources", "B", "D"}));
  // A probe read from a file starts from its reset values.
  EXPECT_EQ(field_at<u32>(probe.storage, probe.value_field, probe_get(EntityManager::find_entity(Name("B")))),
            7u);
}

TEST_F(WorldTest, SpawnedSubtreesAreNotSaved)
{
  const Ref root = World::create_world_root();
  const Ref kept = make("kept", root);
  {
    // Everything created inside this scope, bullet and its child trail, counts as spawned during
    // play.
    ScopedPlayMode playing;
    const Ref bullet = make("bullet", kept);
    make("trail", bullet);
    EXPECT_TRUE(NodeManager::is_spawned(EntityManager::get_node(bullet)));
  }
  make("kept_too", root);
  ASSERT_TRUE(World::save_world(Name("wt_spawned")));
  const std::string text = Support::read_file(world_file("wt_spawned"));
  // Neither spawned entity appears anywhere in the file, so their whole subtree was skipped.
  EXPECT_EQ(text.find("bullet"), std::string::npos);
  EXPECT_EQ(text.find("trail"), std::string::npos);
  ASSERT_TRUE(World::load_world(Name("wt_spawned")));
  EXPECT_EQ(names_of(describe(World::get_world_root())),
            (std::vector<std::string>{"wt_spawned", "kept", "kept_too"}));
}

TEST_F(WorldTest, WorldLoadReplacesTheWorldBetweenLeavingAndEnteringTheGameState)
{
  // Static, so the captureless lambdas passed as callbacks can reach it.
  static std::vector<std::string> events;
  events.clear();
  register_game_state({Name("WorldTestState"), 0,
                       [](u32 argument) { events.push_back("enter " + std::to_string(argument)); },
                       [](u32 argument) { events.push_back("leave " + std::to_string(argument)); }, nullptr});
  set_game_state(Name("WorldTestState"), 0);
  const auto previous_hook = app_hooks().on_world_unloaded;
  // The hook records whether "wt_old" still exists when it runs. "unloaded 0" shows the old world
  // is gone before the hook fires.
  app_hooks().on_world_unloaded = []
  { events.push_back("unloaded " + std::to_string(EntityManager::find_entity(Name("wt_old")).valid())); };

  const Ref old_root = World::create_world_root();
  EntityManager::set_name(old_root, Name("wt_old"));
  make("editing_camera", old_root);
  // The "editing_camera" entity in the file becomes the editor camera, a child of the loaded root.
  write_world("wt_hooked", R"([{"name": "R"}, {"name": "editing_camera", "offsetToParent": -1}])");
  events.clear();
  EXPECT_TRUE(World::load_world(Name("wt_hooked")));
  EXPECT_EQ(events, (std::vector<std::string>{"leave 1", "unloaded 0", "enter 1"}));
  const Ref camera = World::get_editor_camera();
  ASSERT_TRUE(camera.valid());
  EXPECT_EQ(NodeManager::get_parent(EntityManager::get_node(camera)),
            EntityManager::get_node(World::get_world_root()));

  // A world that cannot load changes nothing, so nothing is left or entered.
  events.clear();
  // The failed load produces no leave, unload or enter events.
  EXPECT_FALSE(World::load_world(Name("wt_missing")));
  EXPECT_TRUE(events.empty());

  // The saved hook is put back and the game state cleared, so later tests run without these
  // callbacks.
  app_hooks().on_world_unloaded = previous_hook;
  set_game_state(Name(), 0);
}

TEST_F(WorldTest, UpdateAddsTimeAndBoundsLeaveOutNodesWithoutExtent)
{
  // World time is read first and only the increase is checked, so time added by earlier tests does
  // not matter.
  const float before = World::get_world_time();
  World::update(0.25f);
  World::update(0.5f);
  EXPECT_FLOAT_EQ(World::get_world_time(), before + 0.75f);
  // Nodes with nothing to show have a zero-size box: they add nothing to the world bounds.
  make("empty", World::create_world_root(), {4, 5, 6});
  World::update(0.0f);
  const NodeManager::Bounds bounds = World::get_world_bounds();
  // A minimum above the maximum is an empty box: the node with no extent added nothing to the
  // bounds.
  EXPECT_GT(bounds.min.x, bounds.max.x);
}

TEST_F(WorldTest, CreateWorldRootMakesOneRootNamedWorldRoot)
{
  const Ref root = World::create_world_root();
  ASSERT_TRUE(root.valid());
  EXPECT_EQ(EntityManager::get_name(root), Name("WorldRoot"));
  // A second call returns the existing root instead of making another.
  EXPECT_EQ(World::create_world_root(), root);
  EXPECT_EQ(World::get_world_root(), root);
  EXPECT_EQ(World::get_current_world_name(), Name("WorldRoot"));
  World::unload_world();
  EXPECT_FALSE(World::get_world_root().valid());
  EXPECT_FALSE(World::get_current_world_name().valid());
  EXPECT_EQ(EntityManager::get_num_active(), entities_before);
}

// ---- Prefabs and save data ----

TEST_F(PrefabTest, SavedWithoutUuidsAndEverySpawnGetsFreshUuids)
{
  // Made with no parent, so the prefab's tree is a free root outside the world.
  const Ref tree = make("tree", invalid_ref, {3, 0, 0});
  const Ref trunk = make("trunk", tree);
  make("leaves", trunk, {0, 4, 0});
  add_probe(trunk, 5, {0, 1, 0});
  const auto original = describe(tree);
  ASSERT_TRUE(World::save_prefab(tree, "media/prefabs/tree"));
  const std::string path = folder.file(source->name() + "/media/prefabs/tree.prefab.json");
  const std::string text = Support::read_file(path);
  ASSERT_FALSE(text.empty());
  // A prefab file holds no uuid at all.
  EXPECT_EQ(text.find("uuid"), std::string::npos);

  const Ref first = World::spawn_prefab("media/prefabs/tree");
  const Ref second = World::spawn_prefab("media/prefabs/tree");
  ASSERT_TRUE(first.valid());
  ASSERT_TRUE(second.valid());
  const auto a = describe(first);
  const auto b = describe(second);
  expect_same_tree(original, a, false);
  expect_same_tree(original, b, false);
  // Each manager draws its own uuids, so they are compared within one kind of object.
  std::set<u64> entity_uuids, node_uuids, probe_uuids;
  for (const auto* records : {&original, &a, &b})
  {
    for (const auto& record : *records)
    {
      entity_uuids.insert(record.uuid);
      node_uuids.insert(record.node_uuid);
      if (record.has_probe)
        probe_uuids.insert(record.probe_uuid);
    }
  }
  // Three trees of three entities each, all distinct, give 9 entity and 9 node uuids. With one
  // probe per tree there are 3 probe uuids.
  EXPECT_EQ(entity_uuids.size(), 9u);
  EXPECT_EQ(node_uuids.size(), 9u);
  EXPECT_EQ(probe_uuids.size(), 3u);
  // Spawned prefabs come back unattached, for the caller to place.
  EXPECT_FALSE(NodeManager::get_parent(EntityManager::get_node(first)).valid());
}

TEST_F(PrefabTest, MissingPrefabGivesTheInvalidHandle)
{
  LogSince log;
  // The entity count is taken before the failed spawn to show the spawn created nothing.
  const u32 before = EntityManager::get_num_active();
  EXPECT_FALSE(World::spawn_prefab("media/prefabs/nothing_here").valid());
  EXPECT_TRUE(log.warned("not found")) << log.joined_warnings();
  EXPECT_EQ(EntityManager::get_num_active(), before);
}

TEST_F(SaveDataTest, RoundTripKeepsUuidsInTheUserFolder)
{
  const Ref player = make("player", invalid_ref, {1, 2, 3});
  make("backpack", player, {0, 1, 0});
  add_probe(player, 100, {5, 5, 5});
  const auto saved = describe(player);
  ASSERT_TRUE(World::save_data("slot_1", player));
  // Save data goes to the user folder's "save_data" area with the ".save_data.json" suffix, and
  // unlike prefabs it keeps uuids.
  EXPECT_TRUE(fs::exists(get_user_folder("save_data") + "slot_1.save_data.json"));
  EXPECT_NE(Support::read_file(World::save_data_path("slot_1")).find("\"uuid\""), std::string::npos);
  const Ref loaded = World::load_data("slot_1");
  ASSERT_TRUE(loaded.valid());
  expect_same_tree(saved, describe(loaded), true);
}

TEST_F(SaveDataTest, MissingSaveDataGivesTheInvalidHandle)
{
  EXPECT_FALSE(World::load_data("wt_never_saved").valid());
}

// ---- Unknown types and hostile files ----

TEST_F(WorldFileTest, UnknownComponentTypeWarnsAndTheEntityStillLoads)
{
  // The unknown "Teleporter" entry comes first; the Node and probe entries after it must still be
  // read.
  write_world("wt_unknown", R"([
    {"name": "R", "offsetToParent": 0, "propertyEntries": []},
    {"name": "odd", "offsetToParent": -1, "propertyEntries": [
      {"type": "Teleporter", "properties": {"target": {"value": 3}}},
      {"type": "Node", "properties": {"localPos": {"values": [1, 2, 3]}}},
      {"type": "WorldTestProbe", "properties": {"Value": {"value": 12}}}]}
  ])");
  LogSince log;
  ASSERT_TRUE(World::load_world(Name("wt_unknown")));
  EXPECT_TRUE(log.warned("Unknown component type Teleporter encountered. Skipping..."))
      << log.joined_warnings();
  const Ref odd = EntityManager::find_entity(Name("odd"));
  ASSERT_TRUE(odd.valid());
  EXPECT_EQ(NodeManager::get_local_position(EntityManager::get_node(odd)), glm::vec3(1, 2, 3));
  EXPECT_EQ(field_at<u32>(probe.storage, probe.value_field, probe_get(odd)), 12u);
}

struct RefusedFile
{
  const char* label;
  // Empty contents means the loop writes no file, so the load meets a missing file.
  std::string contents; // empty: no file at all
  const char* warning;
};

std::string repeated(const std::string& part, size_t count)
{
  std::string text;
  text.reserve(part.size() * count);
  for (size_t i = 0; i < count; ++i)
    text += part;
  return text;
}

TEST_F(WorldFileTest, UnusableFilesLeaveTheOpenWorldIntact)
{
  // Each case must fail the load, log its own warning plus the note that the open world stays. The
  // depth cap is 64 levels; the last two arrays are larger than the loader accepts.
  const RefusedFile cases[] = {
      {"missing", "", "not found"},
      {"not JSON", "this is not a world",
       "Failed to parse JSON file with the following error: 'Invalid value.'"},
      {"cut short", R"([{"name": "A", "propertyEntries": [)",
       "Failed to parse JSON file with the following error:"},
      {"root is an object", R"({"name": "A"})", "does not hold an array of entities"},
      {"root is a string", R"("A")", "does not hold an array of entities"},
      {"empty array", "[]", "holds no entities"},
      {"element is a number", R"([{"name": "A"}, 5])", "Entity 1 of the file"},
      {"element is an array", R"([[{"name": "A"}]])", "is not an object"},
      {"numbers", "[1, 2, 3]", "is not an object"},
      {"nesting beyond the cap", R"([{"name": "A", "deep": )" + repeated("[", 70) + repeated("]", 70) + "}]",
       "nest deeper than 64 levels"},
      {"nesting a hundred thousand deep", repeated("[", 100000), "nest deeper than 64 levels"},
      {"a huge array of numbers", "[" + repeated("0,", 200000) + "0]", "more than the"},
      {"more entities than the manager holds", "[" + repeated("{},", 65535) + "{}]", "more than the"},
  };
  const Ref root = World::create_world_root();
  make("house", root, {1, 2, 3});
  make("editing_camera", root);
  // The open world is saved and loaded back so it has a loaded root and an editor camera for the
  // failed loads to leave alone.
  ASSERT_TRUE(World::save_world(Name("wt_open")));
  ASSERT_TRUE(World::load_world(Name("wt_open")));
  const Ref open_root = World::get_world_root();
  const auto open_world = describe(open_root);
  const Ref camera = World::get_editor_camera();
  ASSERT_TRUE(camera.valid());
  const u32 count = EntityManager::get_num_active();

  int round = 0;
  for (const RefusedFile& refused : cases)
  {
    SCOPED_TRACE(refused.label);
    const std::string world = "wt_refused_" + std::to_string(++round);
    if (!refused.contents.empty())
      write_world(world, refused.contents);
    LogSince log;
    EXPECT_FALSE(World::load_world(Name(world.c_str())));
    EXPECT_TRUE(log.warned(refused.warning)) << log.joined_warnings();
    EXPECT_TRUE(log.warned("the open world stays as it was")) << log.joined_warnings();
    // After each refused file the root, the camera, the entity count and the whole tree, uuids
    // included, are unchanged.
    EXPECT_EQ(World::get_world_root(), open_root);
    EXPECT_EQ(World::get_editor_camera(), camera);
    EXPECT_EQ(EntityManager::get_num_active(), count);
    expect_same_tree(open_world, describe(World::get_world_root()), true);
  }
}

struct DamagedFile
{
  const char* label;
  const char* contents;
  const char* warning;
  size_t world_entities; // in the root's subtree after the load
};

TEST_F(WorldFileTest, DamagedMembersAreSkippedWithAWarningAndTheRestLoads)
{
  // Each file loads, with a warning. world_entities counts only the root's subtree. In "offset
  // points forward", B's bad offset leaves B as a separate root, while C's -2 leads to A, so the
  // subtree is A and C. "first offset not zero" still loads A as root and B under it.
  const DamagedFile cases[] = {
      {"name is a number", R"([{"name": 5}, {"name": "B", "offsetToParent": -1}])",
       "\"name\" that is not text", 2},
      {"name holds a zero byte", R"([{"name": "A"}, {"name": "B\u0000C", "offsetToParent": -1}])",
       "zero byte", 2},
      {"propertyEntries is an object", R"([{"name": "A", "propertyEntries": {"type": "Node"}}])",
       "are not an array", 1},
      {"entry is a number", R"([{"name": "A", "propertyEntries": [5]}])", "without a \"type\" text", 1},
      {"type is a number", R"([{"name": "A", "propertyEntries": [{"type": 7}]}])", "without a \"type\" text",
       1},
      {"properties are an array",
       R"([{"name": "A", "propertyEntries": [{"type": "Node", "properties": []}]}])",
       "are not an object; defaults are used", 1},
      {"second node entry", R"([{"name": "A", "propertyEntries": [{"type": "Node"}, {"type": "Node"}]}])",
       "has a second \"Node\" entry", 1},
      {"entity entry", R"([{"name": "A", "propertyEntries": [{"type": "Entity"}]}])",
       "cannot be created from a file", 1},
      {"uuid is text", R"([{"name": "A", "uuid": "abc"}])", "\"uuid\" is not a whole number", 1},
      {"uuid value is negative", R"([{"name": "A", "uuid": {"value": -4}}])",
       "\"uuid\" is not a whole number", 1},
      {"offset points forward",
       R"([{"name": "A"}, {"name": "B", "offsetToParent": 1}, {"name": "C", "offsetToParent": -2}])",
       "does not lead to an earlier entity", 2},
      {"offset before the start", R"([{"name": "A"}, {"name": "B", "offsetToParent": -5}])",
       "does not lead to an earlier entity", 1},
      {"offset to itself", R"([{"name": "A"}, {"name": "B", "offsetToParent": 0}])",
       "does not lead to an earlier entity", 1},
      {"offset huge", R"([{"name": "A"}, {"name": "B", "offsetToParent": -9223372036854775808}])",
       "does not lead to an earlier entity", 1},
      {"offset is a fraction", R"([{"name": "A"}, {"name": "B", "offsetToParent": -0.5}])", "no whole-number",
       1},
      {"offset is text", R"([{"name": "A"}, {"name": "B", "offsetToParent": "-1"}])", "no whole-number", 1},
      {"offset is missing", R"([{"name": "A"}, {"name": "B"}])", "no whole-number", 1},
      {"first offset not zero",
       R"([{"name": "A", "offsetToParent": -1}, {"name": "B", "offsetToParent": -1}])", "other than 0", 2},
      {"short values",
       R"([{"name": "A", "propertyEntries": [{"type": "Node", "properties": {"localPos": {"values": [1]}}}]}])",
       "needs \"values\" with 3 numbers", 1},
      {"values of the wrong kind",
       R"([{"name": "A", "propertyEntries": [{"type": "Node", "properties": {"localSize": {"values": ["a", "b", "c"]}}}]}])",
       "wrong kind", 1},
      {"values is a number",
       R"([{"name": "A", "propertyEntries": [{"type": "Node", "properties": {"localPos": {"values": 3}}}]}])",
       "needs \"values\"", 1},
      {"probe value is text",
       R"([{"name": "A", "propertyEntries": [{"type": "WorldTestProbe", "properties": {"Value": {"value": "x"}}}]}])",
       "wrong kind", 1},
  };
  // Every case must return the entity count to this baseline after the unload, including entities
  // left as loose roots.
  const u32 baseline = EntityManager::get_num_active();
  int round = 0;
  for (const DamagedFile& damaged : cases)
  {
    SCOPED_TRACE(damaged.label);
    const std::string world = "wt_damaged_" + std::to_string(++round);
    write_world(world, damaged.contents);
    LogSince log;
    EXPECT_TRUE(World::load_world(Name(world.c_str())));
    EXPECT_TRUE(log.warned(damaged.warning)) << log.joined_warnings();
    EXPECT_EQ(describe(World::get_world_root()).size(), damaged.world_entities);
    // Entities left as roots belong to the world all the same and go with it.
    World::unload_world();
    EXPECT_EQ(EntityManager::get_num_active(), baseline);
  }
}

TEST_F(WorldFileTest, HugeValueArraysLoadTheirFirstValues)
{
  // The values array holds 100003 numbers; only the first three are used for the position.
  std::string file =
      R"([{"name": "A", "propertyEntries": [{"type": "Node", "properties": {"localPos": {"values": [4, 5, 6)";
  file += repeated(", 1", 100000) + "]}}}]}]";
  write_world("wt_huge_values", file);
  ASSERT_TRUE(World::load_world(Name("wt_huge_values")));
  EXPECT_EQ(NodeManager::get_local_position(EntityManager::get_node(World::get_world_root())),
            glm::vec3(4, 5, 6));
}

TEST_F(WorldFileTest, ManyProblemsInOneFileDoNotFloodTheLog)
{
  // 1000 entries of the unknown type "Nope". At most 40 warning lines may appear, and a summary
  // must report 968 further problems in one line.
  write_world("wt_flood", "[{\"name\": \"A\", \"propertyEntries\": [" +
                              repeated("{\"type\": \"Nope\"},", 999) + "{\"type\": \"Nope\"}]}]");
  LogSince log;
  ASSERT_TRUE(World::load_world(Name("wt_flood")));
  EXPECT_LE(log.warnings().size(), 40u);
  EXPECT_TRUE(log.warned("968 more problems in")) << log.joined_warnings();
}

// ---- Failed saves and refused names ----

struct FailedSave
{
  const char* label;
  // Called after a good save, to make the next save to the same target fail.
  void (*spoil)(const std::string& target); // makes the next save of `target` fail
};

TEST_F(WorldTest, FailedSaveReturnsFalseAndKeepsTheOldFile)
{
  // The first case makes the temporary path a folder so writing it fails. The second puts a NaN
  // position into the world, which JSON cannot represent.
  const FailedSave cases[] = {
      {"temporary path is a folder",
       [](const std::string& target) { fs::create_directories(target + ".tmp"); }},
      {"a number JSON cannot hold",
       [](const std::string&)
       {
         const Ref node = EntityManager::get_node(EntityManager::find_entity(Name("spoiled")));
         NodeManager::set_local_position(node, glm::vec3(std::numeric_limits<float>::quiet_NaN()));
       }},
  };
  for (const FailedSave& failure : cases)
  {
    SCOPED_TRACE(failure.label);
    World::unload_world();
    make("spoiled", World::create_world_root());
    // A successful first save gives the old file whose text must survive the failed save.
    ASSERT_TRUE(World::save_world(Name("wt_keep")));
    const std::string target = world_file("wt_keep");
    const std::string before = Support::read_file(target);
    ASSERT_FALSE(before.empty());
    failure.spoil(target);
    LogSince log;
    EXPECT_FALSE(World::save_world(Name("wt_keep")));
    EXPECT_TRUE(log.warned("Failed to write file '" + source->name() + "/worlds/wt_keep.world.json'"))
        << log.joined_warnings();
    EXPECT_EQ(Support::read_file(target), before);
    std::error_code ignored;
    // Removes the temporary folder from the first case so the next case starts clean; errors are
    // ignored.
    fs::remove_all(target + ".tmp", ignored);
  }
}

TEST_F(WorldTest, SaveOverAFolderOrIntoAFileFails)
{
  World::create_world_root();
  // The target is an existing folder: the folder and what it holds stay.
  fs::create_directories(world_file("wt_folder"));
  Support::write_file(world_file("wt_folder") + "/inside.txt", "keep me");
  EXPECT_FALSE(World::save_world(Name("wt_folder")));
  EXPECT_EQ(Support::read_file(world_file("wt_folder") + "/inside.txt"), "keep me");
  EXPECT_FALSE(fs::exists(world_file("wt_folder") + ".tmp"));
  // The data source folder is a file: nothing can be created below it.
  Support::write_file(folder.file("plain_file"), "x");
  // The active data source now names a plain file, so no folder can be made beneath it for the
  // save.
  set_setting_text("ed_active_data_source", "plain_file");
  EXPECT_FALSE(World::save_world(Name("wt_nowhere")));
  EXPECT_EQ(Support::read_file(folder.file("plain_file")), "x");
  // The root keeps its name when the save fails.
  EXPECT_EQ(World::get_current_world_name(), Name("WorldRoot"));
}

TEST_F(WorldTest, SaveIntoAReadOnlyFolderFailsAndKeepsTheOldFile)
{
  World::create_world_root();
  ASSERT_TRUE(World::save_world(Name("wt_read_only")));
  const std::string target = world_file("wt_read_only");
  const std::string before = Support::read_file(target);
  const fs::path worlds = fs::path(target).parent_path();
  // Only read and execute remain for the owner, so new files cannot be created in the worlds
  // folder.
  fs::permissions(worlds, fs::perms::owner_read | fs::perms::owner_exec);
  // Whoever may write into a read-only folder anyway (root) cannot see this failure.
  const bool enforced = !Support::write_file((worlds / "probe").string(), "x");
  if (enforced)
  {
    EXPECT_FALSE(World::save_world(Name("wt_read_only")));
    EXPECT_EQ(Support::read_file(target), before);
  }
  // Write permission is restored before any skip so the temporary folder can still be removed.
  fs::permissions(worlds, fs::perms::owner_all);
  if (!enforced)
    GTEST_SKIP() << "read-only folders are writable for this user";
}

// The component managers the sample world uses, for the scope.
class SampleWorldManagers
{
  // Constructed before the constructor body runs, so the gameplay managers start first and stop
  // last.
  Support::ScopedGameplayManagers gameplay;

public:
  SampleWorldManagers()
  {
    // The palette and voxel shape resource types are set up only when not already registered in
    // the process.
    if (!get_resource_operations(Name("Palette")))
      Voxels::PaletteManager::init();
    if (!get_resource_operations(Name("VoxelShape")))
      Voxels::VoxelShapeResources::init();
    PhysicsWorld::init();
    Voxels::VoxelShapeManager::init();
    CharacterControllerManager::init();
    JointManager::init();
    MeshManager::init();
    CameraManager::init();
  }
  ~SampleWorldManagers()
  {
    // The world is unloaded before the managers shut down, so its components are destroyed while
    // their managers still exist.
    World::unload_world();
    CameraManager::shutdown();
    MeshManager::shutdown();
    JointManager::shutdown();
    CharacterControllerManager::shutdown();
    Voxels::VoxelShapeManager::shutdown();
    PhysicsWorld::shutdown();
  }
};

TEST_F(WorldTest, SampleWorldLoadsWithoutWarnings)
{
  // Switches into the sample data folder for this test; the fixture's temporary folder is restored
  // afterwards.
  Support::ScopedWorkingDirectory sample_data(LUMBRA_SAMPLE_DATA_DIR);
  load_data_package("base");
  SampleWorldManagers managers;
  // The sample plugin's "Spinner" type, declared as the plugin declares it.
  CustomComponentManager::init_pool();
  const u16 spinner = CustomComponentManager::allocate();
  ASSERT_TRUE(CustomComponentManager::init(spinner, "Spinner"));
  CustomComponentManager::add_property(spinner, "speed", Variant::of(ValueTypes::float_type(), 45.0f));
  CustomComponentManager::add_property(spinner, "axis", Variant::of(ValueTypes::vec3(), glm::vec3(0, 1, 0)));
  Voxels::VoxelShapeResources::load_all("media/voxels/", ".vox");
  LogSince log;
  ASSERT_TRUE(World::load_world(Name("sample")));
  EXPECT_TRUE(log.warnings().empty()) << log.joined_warnings();
  const auto records = describe(World::get_world_root());
  EXPECT_GE(records.size(), 5u);
  EXPECT_EQ(World::get_current_world_name(), Name("sample"));
  EXPECT_TRUE(World::get_editor_camera().valid());
  // Every loaded entity has a nonzero uuid.
  for (const auto& record : records)
    EXPECT_NE(record.uuid, 0u) << record.name;
  World::unload_world();
  CustomComponentManager::release(spinner);
}

TEST_F(WorldTest, NamesThatLeaveTheirFolderAreRefused)
{
  const Ref root = World::create_world_root();
  // Each name is refused by all four calls with an "is refused" warning. The list includes the
  // empty name.
  const char* bad_names[] = {"..", "../escape", "a/b", "a\\b", "/absolute", "C:evil", "worlds/../../x", ""};
  for (const char* name : bad_names)
  {
    SCOPED_TRACE(name);
    LogSince log;
    EXPECT_FALSE(World::save_world(Name(name)));
    EXPECT_FALSE(World::load_world(Name(name)));
    EXPECT_FALSE(World::save_data(name, root));
    EXPECT_FALSE(World::load_data(name).valid());
    EXPECT_TRUE(log.warned("is refused")) << log.joined_warnings();
  }
  // The refusals left the open world and its name untouched, and no file escaped the folder.
  EXPECT_EQ(World::get_world_root(), root);
  EXPECT_EQ(World::get_current_world_name(), Name("WorldRoot"));
  EXPECT_FALSE(fs::exists(folder.file("escape.world.json")));

  const char* bad_prefabs[] = {"../x", "media/../../x", "/tmp/x", "media\\..\\x", "media/prefabs/",
                               "",     nullptr};
  for (const char* path : bad_prefabs)
  {
    SCOPED_TRACE(path ? path : "null");
    LogSince log;
    EXPECT_FALSE(World::save_prefab(root, path));
    EXPECT_FALSE(World::spawn_prefab(path).valid());
    EXPECT_TRUE(log.warned("is refused")) << log.joined_warnings();
  }
  // Dots that stay inside the folder are fine.
  EXPECT_TRUE(World::save_world(Name("level..2")));
  EXPECT_TRUE(World::save_prefab(root, "media/prefabs/sub/a..b"));
}

TEST_F(WorldTest, ActiveDataSourceOutsideTheWorkingDirectoryIsRefused)
{
  World::create_world_root();
  // The settings refuse such a value, so it is written into the table the way damage would.
  for (Setting& setting : settings_table())
    if (setting.name == Name("ed_active_data_source"))
      setting.value = Name("../outside").hash;
  LogSince log;
  EXPECT_FALSE(World::save_world(Name("wt_outside")));
  EXPECT_TRUE(log.warned("is not a folder inside the working directory")) << log.joined_warnings();
  // Nothing was created two levels above the temporary folder.
  EXPECT_FALSE(fs::exists(fs::path(folder.path()).parent_path().parent_path() / "outside"));
}

// ---- The JSON helpers ----

TEST(WorldJsonFileTest, WritesPrettyJsonAndReplacesTheOldFile)
{
  Support::TempFolder folder;
  // The parent folders "sub/dir" do not exist yet; the write must create them.
  const std::string path = folder.file("sub/dir/file.json");
  JsonDocument document;
  document.SetObject();
  document.AddMember("a", 1, document.GetAllocator());
  ASSERT_TRUE(write_json_file(path, document));
  // Output is two-space indented and ends with a newline. The second write replaces the first file
  // and leaves no temporary file.
  EXPECT_EQ(Support::read_file(path), "{\n  \"a\": 1\n}\n");
  document["a"] = 2;
  ASSERT_TRUE(write_json_file(path, document));
  EXPECT_EQ(Support::read_file(path), "{\n  \"a\": 2\n}\n");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST(WorldJsonFileTest, TextLongerThanTheWriteBufferRoundTrips)
{
  Support::TempFolder folder;
  const std::string path = folder.file("long.json");
  // 20000 repetitions of 12 characters give 240000 characters. The quote and backslash in each
  // repetition are written escaped, adding 40000 more on disk.
  const std::string text = repeated("0123456789\"\\", 20000); // escapes make it longer still on disk
  JsonDocument document;
  document.SetArray();
  document.PushBack(JsonValue(text.c_str(), document.GetAllocator()), document.GetAllocator());
  document.PushBack(JsonValue(rapidjson::StringRef("tail")), document.GetAllocator());
  ASSERT_TRUE(write_json_file(path, document));
  const std::string written = Support::read_file(path);
  JsonDocument read;
  ASSERT_TRUE(parse_json(written.data(), written.size(), read));
  EXPECT_EQ(std::string(read[0].GetString(), read[0].GetStringLength()), text);
  EXPECT_STREQ(read[1].GetString(), "tail");
}

TEST(WorldJsonFileTest, ParseCapsTheDepthAndAcceptsAByteOrderMark)
{
  JsonDocument document;
  // 64 nested arrays parse; 65 fail, and the failed parse leaves the document null.
  const std::string deep_ok = repeated("[", 64) + repeated("]", 64);
  const std::string too_deep = repeated("[", 65) + repeated("]", 65);
  EXPECT_TRUE(parse_json(deep_ok.data(), deep_ok.size(), document));
  EXPECT_FALSE(parse_json(too_deep.data(), too_deep.size(), document));
  EXPECT_TRUE(document.IsNull());
  // The text starts with the UTF-8 byte order mark, which the parser skips.
  const std::string with_mark = "\xEF\xBB\xBF{\"x\": [1, 2]}";
  ASSERT_TRUE(parse_json(with_mark.data(), with_mark.size(), document));
  EXPECT_EQ(document["x"].Size(), 2u);
  // No terminator is needed: only the given bytes are read.
  const std::string cut = "[1, 2]garbage";
  // Only the first 6 bytes, "[1, 2]", are parsed; the trailing text beyond the given length is
  // never read.
  EXPECT_TRUE(parse_json(cut.data(), 6, document));
}
} // namespace
