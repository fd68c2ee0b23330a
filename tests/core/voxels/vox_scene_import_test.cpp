// Scene import: the entity tree built from a generated multi-node ".vox" file, every voxel placed
// where MagicaVoxel's own scene rules put it (worked out here in file axes), voxel shape
// components named after the models, refused files and names, and the sample scene.
#include "core/voxels/vox_scene_import.h"

#include "core/component_storage.h"
#include "core/components/component_registry.h"
#include "core/components/entity_manager.h"
#include "core/components/node_manager.h"
#include "core/components/properties.h"
#include "core/file_system.h"
#include "core/json_file.h"
#include "core/physics/physics_world.h"
#include "core/resource_registry.h"
#include "core/voxels/palette_manager.h"
#include "core/voxels/vox_writer.h"
#include "core/voxels/voxel_shape_manager.h"
#include "core/voxels/voxel_shape_resources.h"
#include "tests/test_support.h"

#include <glm/gtc/quaternion.hpp>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace
{
using namespace Lumbra;
using namespace Lumbra::Core;
using namespace Lumbra::Core::Components;
using namespace Lumbra::Core::Voxels;
namespace Support = Lumbra::Test;

void init_managers_once()
{
  // Registers each manager only when its component type is not yet known, so every test can call
  // this and each manager is set up once per process.
  if (!get_component_operations(Name("Entity")))
    EntityManager::init();
  if (!get_component_operations(Name("Node")))
    NodeManager::init();
}

// ---- The scene in file terms ----

struct FileModel
{
  // Edge lengths in file axes, with z up.
  glm::ivec3 size;
  // Each voxel as x, y, z and colour index, in file axes.
  std::vector<std::array<u8, 4>> voxels;
};

struct FileTransform
{
  u32 rotation_byte = 4; // identity
  // In file units and file axes.
  glm::ivec3 translation{0};
};

glm::mat3 file_matrix(u32 byte) // glm: [column][row]
{
  // Uses the same decoding as the reader test: bits 0-1 and 2-3 pick the columns of rows 0 and 1,
  // row 2 takes the remaining column, and bits 4-6 negate rows. glm indexes [column][row], so
  // m[columns[row]][row] lies in row `row`. Byte 57 gives rows (0, -1, 0), (0, 0, -1) and (1, 0,
  // 0), with determinant +1.
  const u32 columns[3] = {byte & 3u, (byte >> 2) & 3u, 3u - (byte & 3u) - ((byte >> 2) & 3u)};
  glm::mat3 m(0.0f);
  for (u32 row = 0; row < 3; ++row)
    m[columns[row]][row] = (byte >> (4 + row)) & 1u ? -1.0f : 1.0f;
  return m;
}

glm::vec3 file_to_engine(glm::vec3 file)
{
  // Uses the same map as the reader: x is mirrored, file z goes to engine Y, and file y to engine
  // Z.
  return {-file.x, file.z, file.y};
}

Array<u8> words(std::initializer_list<u32> list)
{
  Array<u8> out;
  for (u32 word : list)
    put_u32(out, word);
  return out;
}

void put_transform(Array<u8>& children, u32 id, u32 child, const FileTransform& transform)
{
  // nTRN content is the id, an empty attribute dictionary, the child, a reserved word, layer 0,
  // and one frame whose dictionary carries _r and _t as decimal text.
  Array<u8> content = words({id});
  put_dictionary(content, {});
  put_u32(content, child);
  put_u32(content, 0xFFFFFFFFu);
  put_u32(content, 0);
  put_u32(content, 1);
  const std::string r = std::to_string(transform.rotation_byte);
  const std::string t = std::to_string(transform.translation.x) + " " +
                        std::to_string(transform.translation.y) + " " +
                        std::to_string(transform.translation.z);
  put_dictionary(content, {{"_r", r}, {"_t", t}});
  put_chunk(children, "nTRN", content);
}

class VoxSceneImport : public testing::Test
{
protected:
  // Declared before working_directory because members are built in order, so the folder exists
  // before it becomes the working directory and is removed only after the switch back.
  Support::TempFolder folder;
  Support::ScopedWorkingDirectory working_directory{folder.path()};
  // Built in SetUp, after the managers are registered.
  std::optional<Support::ScopedDataSource> source;
  std::vector<Ref> roots;
  u32 entities_before = 0;

  void SetUp() override
  {
    init_managers_once();
    source.emplace("vox_scene_source");
    // TearDown requires this same count after destroying the roots, so an import must leave
    // nothing outside its own tree.
    entities_before = EntityManager::get_num_active();
  }
  void TearDown() override
  {
    EntityManager::destroy_entities(roots.data(), static_cast<u32>(roots.size()));
    EXPECT_EQ(EntityManager::get_num_active(), entities_before);
  }

  void write_vox(const std::string& name, const Array<u8>& bytes)
  {
    // Files go to <source>/media/voxels/<name>.vox inside the temporary folder, and
    // import_vox_scene then finds them by name.
    const std::string path = folder.file(source->name() + "/media/voxels/" + name + ".vox");
    ASSERT_TRUE(save_vox_file(path.c_str(), bytes));
  }

  Ref import(const char* name)
  {
    const Ref root = import_vox_scene(Name(name));
    // Only valid roots are kept, so a failed import leaves nothing to destroy.
    if (root.valid())
      roots.push_back(root);
    return root;
  }

  static std::vector<Ref> children_of(Ref entity)
  {
    std::vector<Ref> children;
    // Walks the first-child and next-sibling links of the entity's node, giving its direct
    // children in sibling order.
    for (Ref node = NodeManager::get_first_child(EntityManager::get_node(entity)); node.valid();
         node = NodeManager::get_next_sibling(node))
      children.push_back(NodeManager::get_entity(node));
    return children;
  }
};

TEST_F(VoxSceneImport, ModelsLandWhereTheSceneGraphPutsThem)
{
  const FileModel models[] = {
      {{3, 4, 5}, {{0, 0, 0, 1}, {2, 3, 4, 2}, {1, 2, 0, 3}, {2, 0, 1, 4}}},
      {{2, 2, 2}, {{0, 0, 0, 5}, {1, 1, 1, 6}, {1, 0, 1, 7}}},
  };
  // Root (turned, moved) -> group -> {turned and moved -> model 1, moved -> model 0,
  // transform -> group -> turned -> model 0}.
  const FileTransform root{57, {10, 0, 0}};
  const FileTransform first{98, {1, 2, 3}};
  const FileTransform second{4, {-5, 6, 7}};
  const FileTransform third_outer{4, {0, 0, -3}};
  const FileTransform third_inner{17, {2, 2, 2}};
  // The three turning bytes must be rotations, not mirrors, since a mirror cannot become an
  // orientation.
  for (u32 byte : {root.rotation_byte, first.rotation_byte, third_inner.rotation_byte})
    ASSERT_GT(glm::determinant(file_matrix(byte)), 0.0f) << byte;

  Array<u8> children;
  for (const FileModel& model : models)
  {
    put_chunk(children, "SIZE", words({u32(model.size.x), u32(model.size.y), u32(model.size.z)}));
    Array<u8> xyzi = words({static_cast<u32>(model.voxels.size())});
    for (const auto& voxel : model.voxels)
      xyzi.insert(xyzi.end(), voxel.begin(), voxel.end());
    put_chunk(children, "XYZI", xyzi);
  }
  put_transform(children, 0, 1, root);
  // Group 1 has an empty dictionary and three children: transforms 2, 4 and 6.
  put_chunk(children, "nGRP", words({1, 0, 3, 2, 4, 6}));
  put_transform(children, 2, 3, first);
  // Shape 3 has an empty dictionary, one model, model 1, and an empty model dictionary.
  put_chunk(children, "nSHP", words({3, 0, 1, 1, 0}));
  put_transform(children, 4, 5, second);
  put_chunk(children, "nSHP", words({5, 0, 1, 0, 0}));
  put_transform(children, 6, 7, third_outer);
  put_chunk(children, "nGRP", words({7, 0, 1, 8}));
  put_transform(children, 8, 9, third_inner);
  put_chunk(children, "nSHP", words({9, 0, 1, 0, 0}));
  Array<u8> file;
  put_file(file, children);
  write_vox("placed", file);

  const Ref root_entity = import("placed");
  ASSERT_TRUE(root_entity.valid());
  EXPECT_EQ(EntityManager::get_name(root_entity), Name("placed"));
  const std::vector<Ref> entities = children_of(root_entity);
  // The tree is flattened to one entity per shape, directly under the root; the groups and
  // transforms make no entity of their own.
  ASSERT_EQ(entities.size(), 3u);

  struct Expected
  {
    const char* name;
    u32 model;
    std::vector<const FileTransform*> path; // outermost first
  } expected[] = {
      {"placed_model_0", 1, {&root, &first}},
      {"placed_model_1", 0, {&root, &second}},
      {"placed_model_2", 0, {&root, &third_outer, &third_inner}},
  };
  for (size_t i = 0; i < entities.size(); ++i)
  {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(EntityManager::get_name(entities[i]), Name(expected[i].name));
    const Ref node = EntityManager::get_node(entities[i]);
    const glm::vec3 position = NodeManager::get_world_position(node);
    const glm::quat orientation = NodeManager::get_world_orientation(node);
    const FileModel& model = models[expected[i].model];
    for (const auto& voxel : model.voxels)
    {
      // MagicaVoxel: the model's centre voxel corner floor(size / 2) sits at the shape node,
      // then every transform up the path turns and moves it.
      glm::vec3 point = glm::vec3(voxel[0], voxel[1], voxel[2]) + 0.5f - glm::vec3(model.size / 2);
      // Applies the innermost transform first and walks outward. For example, voxel (2, 3, 4) of
      // the 3 × 4 × 5 model starts at (2.5, 3.5, 4.5) - (1, 2, 2) = (1.5, 1.5, 2.5) before any
      // transform.
      for (size_t t = expected[i].path.size(); t-- > 0;)
        point = file_matrix(expected[i].path[t]->rotation_byte) * point +
                glm::vec3(expected[i].path[t]->translation);
      const glm::vec3 engine_expected = file_to_engine(point);
      // The engine: grid voxel (X - 1 - x, z, y) fills [g, g + 1) in the node's frame.
      const glm::vec3 grid(model.size.x - 1 - voxel[0], voxel[2], voxel[1]);
      // For that same voxel the grid cell is (3 - 1 - 2, 4, 3) = (0, 4, 3). The entity's world
      // position is the grid's corner, turned by its world orientation.
      const glm::vec3 engine_actual = position + orientation * (grid + 0.5f);
      EXPECT_LT(glm::length(engine_actual - engine_expected), 1e-4f)
          << "voxel " << int(voxel[0]) << "," << int(voxel[1]) << "," << int(voxel[2]);
    }
  }
}

// ---- Voxel shape components ----

// The voxel shape component manager (and the physics world it builds bodies in) for the scope.
class ScopedShapeManager
{
public:
  ScopedShapeManager()
  {
    // Palette and voxel shape resources are registered once per process, while physics and the
    // shape manager start for each scope and stop in reverse order.
    if (!get_resource_operations(Name("Palette")))
      PaletteManager::init();
    if (!get_resource_operations(Name("VoxelShape")))
      VoxelShapeResources::init();
    PhysicsWorld::init();
    VoxelShapeManager::init();
  }
  ~ScopedShapeManager()
  {
    VoxelShapeManager::shutdown();
    PhysicsWorld::shutdown();
  }
};

TEST_F(VoxSceneImport, ChildrenGetVoxelShapesNamedAfterTheirModels)
{
  VoxContent content;
  for (int m = 0; m < 3; ++m)
  {
    VoxModel& model = content.models.emplace_back();
    model.dimensions = glm::u16vec3(1, 1, 1);
    model.voxels.assign(1, 1);
  }
  // Root -> group -> three shapes showing models 2, 0, 2.
  content.nodes.push_back({VoxNodeType::transform, 0, "", {1}, {0, 0, 0}, glm::quat(1, 0, 0, 0), 0});
  content.nodes.push_back({VoxNodeType::group, 1, "", {2, 4, 6}, {}, glm::quat(1, 0, 0, 0), 0});
  const u32 models[] = {2, 0, 2};
  for (u32 i = 0; i < 3; ++i)
  {
    content.nodes.push_back(
        {VoxNodeType::transform, 2 + 2 * i, "", {3 + 2 * i}, {int(i) * 4, 0, 0}, glm::quat(1, 0, 0, 0), 0});
    content.nodes.push_back({VoxNodeType::shape, 3 + 2 * i, "", {}, {}, glm::quat(1, 0, 0, 0), models[i]});
  }
  Array<u8> bytes;
  ASSERT_TRUE(Voxels::write_vox(content, bytes));
  write_vox("crate", bytes);

  ScopedShapeManager shape_manager;
  const Ref root = import("crate");
  ASSERT_TRUE(root.valid());
  const ComponentOperations* operations = get_component_operations(Name("VoxelShape"));
  const ComponentSerializer* serializer = get_component_serializer(Name("VoxelShape"));
  const std::vector<Ref> entities = children_of(root);
  ASSERT_EQ(entities.size(), 3u);
  // Model 0 takes the file's own name, and other models add _index, so models 2, 0 and 2 give
  // these names.
  const char* names[] = {"crate_2", "crate", "crate_2"};
  for (size_t i = 0; i < 3; ++i)
  {
    SCOPED_TRACE(i);
    // The generic component operations and the manager must return the same component.
    const Ref component = operations->get_component(entities[i]);
    ASSERT_TRUE(component.valid());
    EXPECT_EQ(component, VoxelShapeManager::get_component(entities[i]));
    JsonDocument written(rapidjson::kObjectType);
    // The serializer's JSON keeps the shape name under voxelShapeName.value.
    serializer->write(component, written, written.GetAllocator(), SerializeOptions{});
    ASSERT_TRUE(written.HasMember("voxelShapeName"));
    EXPECT_STREQ(written["voxelShapeName"]["value"].GetString(), names[i]);
  }
  // The root carries no voxel shape.
  EXPECT_FALSE(operations->get_component(root).valid());
  // Destroyed while the manager still runs, so its components leave with their entities.
  EntityManager::destroy_entities(&root, 1);
  // Cleared so that TearDown, which runs after shape_manager is gone, does not destroy the root
  // again.
  roots.clear();
}

TEST_F(VoxSceneImport, UnusableFilesAndNamesCreateNothing)
{
  // This file has models but no nodes, so it has no scene to import.
  VoxContent no_scene;
  VoxModel& model = no_scene.models.emplace_back();
  model.dimensions = glm::u16vec3(1, 1, 1);
  model.voxels.assign(1, 3);
  Array<u8> bytes;
  ASSERT_TRUE(Voxels::write_vox(no_scene, bytes));
  write_vox("no_scene", bytes);

  Array<u8> children;
  put_chunk(children, "SIZE", words({1, 1, 1}));
  put_chunk(children, "XYZI", words({0}));
  // Groups 0 and 1 each list the other as their only child.
  put_chunk(children, "nGRP", words({0, 0, 1, 1}));
  put_chunk(children, "nGRP", words({1, 0, 1, 0}));
  Array<u8> cycle;
  put_file(cycle, children);
  write_vox("cycle", cycle);

  struct Case
  {
    const char* name;
    const char* warning;
  } cases[] = {
      {"missing", "Failed to locate '.vox' file!"},
      {"no_scene", "has no scene to import"},
      {"cycle", "form a cycle"},
      {"../escape", "not a file name inside"},
      {"", "not a file name inside"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    Support::LogMark log;
    // Each failure must return an invalid Ref and leave the entity count unchanged.
    EXPECT_FALSE(import(c.name).valid());
    EXPECT_TRUE(log.warned(c.warning)) << log.joined_warnings();
    EXPECT_EQ(EntityManager::get_num_active(), entities_before);
  }
}

TEST_F(VoxSceneImport, SampleScene)
{
  // Makes the sample data root the working directory and loads the base package, so "scene"
  // resolves to the generated sample.
  Support::ScopedWorkingDirectory sample_data(LUMBRA_SAMPLE_DATA_DIR);
  load_data_package("base");
  Support::LogMark log;
  const Ref root = import("scene");
  ASSERT_TRUE(root.valid());
  EXPECT_TRUE(log.warnings().empty()) << log.joined_warnings();
  const std::vector<Ref> entities = children_of(root);
  ASSERT_EQ(entities.size(), 5u);
  for (size_t i = 0; i < entities.size(); ++i)
    EXPECT_EQ(EntityManager::get_name(entities[i]), Name(("scene_model_" + std::to_string(i)).c_str()));
  // The grove is turned a quarter: its trees are not aligned with the house.
  const glm::quat house = NodeManager::get_world_orientation(EntityManager::get_node(entities[0]));
  const glm::quat tree = NodeManager::get_world_orientation(EntityManager::get_node(entities[1]));
  // q and -q are the same rotation, hence the absolute dot product. |dot| is the cosine of half
  // the angle between the two orientations, so staying below 0.99 needs about 16 degrees of
  // difference; a quarter turn gives cos 45° ≈ 0.71.
  EXPECT_LT(std::fabs(glm::dot(house, tree)), 0.99f);
}
} // namespace
