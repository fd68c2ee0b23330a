// Voxel shape components: initialisation, the rebuild queue and its budget, finalisation against
// destroyed components, size limits, world snapshots and the plugin-facing conversions.
#include "core/voxels/voxel_shape_manager.h"

#include "core/components/component_registry.h"
#include "core/components/entity_manager.h"
#include "core/components/node_manager.h"
#include "core/components/world.h"
#include "core/file_system.h"
#include "core/physics/physics_world.h"
#include "core/resource_registry.h"
#include "core/settings.h"
#include "core/voxels/palette_manager.h"
#include "core/voxels/snapshot_store.h"
#include "core/voxels/vox_writer.h"
#include "core/voxels/voxel_shape_resources.h"
#include "tests/core/voxels/voxel_test_managers.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cstring>

#include <climits>
#include <filesystem>
#include <optional>
#include <string>

namespace Lumbra::Core::Voxels
{
namespace
{
namespace Shapes = VoxelShapeManager;
namespace Entities = Components::EntityManager;
namespace Nodes = Components::NodeManager;
namespace World = Components::World;
namespace Support = Lumbra::Test;
namespace fs = std::filesystem;

// Fixture for the shape manager tests: it brings up the manager's dependencies, the shape manager
// and the physics world, creates the palette that `make_shape` assigns, and pins the per-frame
// rebuild budget to 8, restoring the previous value afterwards.
class VoxelShapeManagerTest : public testing::Test
{
protected:
  // Every entity made by `make_shape` is recorded here so that `TearDown` destroys them all in one
  // call.
  Array<Ref> entities;
  // The budget setting's value before the test, written back in `TearDown`.
  u32 budget = 8;
  // `get_setting_or` reads a missing setting as 0, so whether the setting existed is recorded
  // separately; if it did not, `TearDown` writes 8 instead.
  bool had_budget = false;

  void SetUp() override
  {
    Lumbra::Test::init_voxel_shape_dependencies();
    Shapes::init();
    PhysicsWorld::init();
    // Components made by `make_shape` name this palette; the queue-dropping test shows a shape
    // whose palette cannot be found is never rebuilt.
    PaletteManager::get_or_create(Name("vsm_palette"), Name("default"));
    had_budget = get_setting(Name("vs_num_to_voxelize_per_frame")) != nullptr;
    budget = get_setting_or(Name("vs_num_to_voxelize_per_frame"), 0u);
    set_setting_uint32("vs_num_to_voxelize_per_frame", 8);
  }
  void TearDown() override
  {
    // Rebuild jobs still running are waited for before their components' entities are destroyed
    // and the manager shuts down.
    Shapes::wait_for_rebuilds();
    Entities::destroy_entities(entities.data(), static_cast<u32>(entities.size()));
    Shapes::shutdown();
    PhysicsWorld::shutdown();
    set_setting_uint32("vs_num_to_voxelize_per_frame", had_budget ? budget : 8);
  }

  // A component with a grid of `size` filled solid, or `fill` bytes when given.
  Ref make_shape(glm::u16vec3 size, u8 flags = 0, const glm::vec3& position = glm::vec3(0.0f), u8 fill = 1)
  {
    // The node's world position is set and its transforms updated before the component is created,
    // so the shape starts at its final place.
    const Ref entity = Entities::create_entity(Name("vsm_shape"));
    entities.push_back(entity);
    Nodes::set_world_position(Entities::get_node(entity), position);
    const Ref node = Entities::get_node(entity);
    Nodes::update_transforms(&node, 1);
    const Ref component = Shapes::create(entity);
    Shapes::set_custom_size(component, size);
    Shapes::set_palette_name(component, Name("vsm_palette"));
    // `start_empty` together with `init_from_resource` gives a grid of the custom size, which is
    // then filled by hand below.
    Shapes::set_flags(component, flags | Shapes::ShapeFlags::start_empty);
    Shapes::init_from_resource(&component, 1);
    // The returned grid can be null, as it is for a {0,0,0} size, in which case filling is
    // skipped.
    if (u8* grid = Shapes::get_grid_for_writing(component))
      std::fill(grid, grid + voxel_count(Shapes::get_dimensions(component)), fill);
    return component;
  }

  // One frame of the manager: finalise what ran, start the next batch and wait for it.
  static void frame()
  {
    // `update` finalises finished jobs and starts the next batch; waiting here makes the batch's
    // jobs complete, ready for the next `update` to finalise.
    Shapes::update();
    Shapes::wait_for_rebuilds();
  }
};

TEST_F(VoxelShapeManagerTest, RegistersTheComponentType)
{
  const ComponentOperations* operations = get_component_operations(Name("VoxelShape"));
  ASSERT_NE(operations, nullptr);
  EXPECT_EQ(operations->get_type_id(), TypeIds::voxel_shape);
  const Ref component = make_shape({2, 2, 2});
  EXPECT_EQ(component.type_id(), TypeIds::voxel_shape);
  EXPECT_EQ(operations->get_component(Shapes::get_entity(component)), component);
  EXPECT_EQ(Shapes::get_component_of_node(Shapes::get_node(component)), component);
  EXPECT_EQ(Shapes::get_component_at(0), component);
  // Voxel centres sit on integer grid coordinates with unit cubes around them, so a 2x2x2 grid
  // spans -0.5 to 1.5 on each axis.
  EXPECT_EQ(Shapes::get_local_bounds(component).max, glm::vec3(1.5f));
}

TEST_F(VoxelShapeManagerTest, BudgetLimitsRebuildsPerFrameWhileImmediateRequestsBypassIt)
{
  // With a budget of 1, each of the ten freshly made shapes holds one pending rebuild, and frame n
  // leaves 10 - n of them pending.
  set_setting_uint32("vs_num_to_voxelize_per_frame", 1);
  Array<Ref> queued;
  for (int i = 0; i < 10; ++i)
    queued.push_back(make_shape({2, 2, 2}, Shapes::ShapeFlags::no_physics));
  for (u32 frame_number = 1; frame_number <= 10; ++frame_number)
  {
    frame();
    u32 pending = 0;
    for (Ref component : queued)
      pending += Shapes::get_pending_rebuilds(component);
    // Each frame takes one (finalised here by waiting for its job).
    EXPECT_EQ(pending, 10 - frame_number) << "frame " << frame_number;
  }
  // One more frame finalises the job started by the tenth frame, after which every shape has a
  // surface.
  frame();
  for (Ref component : queued)
  {
    EXPECT_FALSE(Shapes::has_pending_rebuilds(component));
    EXPECT_TRUE(Shapes::get_state(component) & Shapes::StateBits::has_surface);
  }

  // Ten fragments of a fracture are all taken in one frame.
  for (Ref component : queued)
    Shapes::request_immediate_rebuild(component);
  frame();
  for (Ref component : queued)
    EXPECT_FALSE(Shapes::has_pending_rebuilds(component));
  size_t bytes = 0;
  const u8* events = Shapes::get_events(&bytes);
  // Ten budgeted rebuilds plus ten immediate ones give 20 completion events, each 12 bytes; the
  // first 4 bytes of an event hold the hashed event name.
  EXPECT_EQ(Shapes::count_events(), 20u);
  EXPECT_EQ(bytes, 20u * 12u) << "type, payload size and a 4-byte Ref each";
  u32 type = 0;
  std::memcpy(&type, events, 4);
  EXPECT_EQ(type, hash_name("shape_voxelization_completed"));
  // Events pile up until cleared, so they are cleared here once they have been checked.
  Shapes::clear_events();
}

TEST_F(VoxelShapeManagerTest, ComponentsWithoutPaletteOrVoxelsAreDroppedFromTheQueue)
{
  const Ref no_palette = make_shape({2, 2, 2});
  Shapes::set_palette_name(no_palette, Name("vsm_no_such_palette"));
  const Ref empty = make_shape({0, 0, 0});
  // `make_shape` leaves each new component with one pending rebuild; the frame below drops both
  // shapes instead of rebuilding them.
  const u8 before = Shapes::get_pending_rebuilds(no_palette);
  EXPECT_EQ(before, 1);
  frame();
  for (Ref component : {no_palette, empty})
  {
    EXPECT_EQ(Shapes::get_pending_rebuilds(component), 0);
    EXPECT_EQ(Shapes::get_state(component) & (Shapes::StateBits::queued | Shapes::StateBits::has_surface), 0);
  }
  EXPECT_EQ(Shapes::get_grid(empty), nullptr);
}

TEST_F(VoxelShapeManagerTest, RebuildReadsTheGridAsItWasWhenPrepared)
{
  const Ref component = make_shape({4, 4, 4}, Shapes::ShapeFlags::no_physics);
  // This starts the rebuild job; the `fill_box` below zeroes all 64 voxels while the job may still
  // be reading.
  Shapes::update();
  // Damage writes while the job may run: the rebuild still meshes the full cube.
  Shapes::fill_box(component, {0, 0, 0}, {3, 3, 3}, 0);
  Shapes::wait_for_rebuilds();
  const Shapes::RenderData data = Shapes::get_render_data(component);
  ASSERT_EQ(data.surface_boxes->size(), 1u);
  EXPECT_EQ(data.surface_indices->size(), 36u);
  // The render data holds the grid as the job saw it: 64 voxels, the first still 1, and for 4x4x4
  // voxels eight brick masks, of which brick 0 has all eight bits set.
  EXPECT_EQ(data.grid->size(), 64u);
  EXPECT_EQ((*data.grid)[0], 1);
  EXPECT_EQ(data.brick_masks->size(), 8u);
  EXPECT_EQ((*data.brick_masks)[0], 0xFF);
  EXPECT_EQ(Shapes::get_local_bounds(component).min, glm::vec3(-0.5f));

  // The next rebuild sees the emptied grid: no surface, zero bounds.
  Shapes::request_rebuild(component);
  frame();
  EXPECT_TRUE(Shapes::get_render_data(component).surface_indices->empty());
  EXPECT_FALSE(Shapes::get_state(component) & Shapes::StateBits::has_surface);
  EXPECT_EQ(Shapes::get_local_bounds(component).max, glm::vec3(0.0f));
}

TEST_F(VoxelShapeManagerTest, DestroyedDuringItsRebuildLeaksNoBody)
{
  const Ref kept = make_shape({3, 3, 3}, Shapes::ShapeFlags::dynamic_body);
  const Ref destroyed = make_shape({3, 3, 3}, Shapes::ShapeFlags::dynamic_body);
  // Both dynamic shapes get physics bodies once this update starts their rebuilds, before any job
  // is finalised.
  Shapes::update();
  EXPECT_EQ(PhysicsWorld::live_body_count(), 2u);
  Shapes::destroy(destroyed);
  Shapes::wait_for_rebuilds();
  // A zero-length step flushes the physics world's deferred lists, so only after it does the live
  // body count show that the destroyed shape left no body behind.
  PhysicsWorld::step(0.0f); // flush the deferred lists
  PhysicsWorld::wait_for_results();
  EXPECT_EQ(PhysicsWorld::live_body_count(), 1u);
  EXPECT_TRUE(PhysicsWorld::is_in_scene(Shapes::get_physics_body(kept)));

  // A forced update waits for running jobs and finalises them at once.
  Shapes::request_rebuild(kept);
  // `update(true)` waits for running jobs and finalises them in the same call, leaving no rebuild
  // in progress or pending.
  EXPECT_TRUE(Shapes::update(true));
  EXPECT_FALSE(Shapes::rebuild_in_progress());
  EXPECT_FALSE(Shapes::has_pending_rebuilds(kept));
  PhysicsWorld::step(0.0f);
  PhysicsWorld::wait_for_results();
  EXPECT_EQ(PhysicsWorld::live_body_count(), 1u);
}

TEST_F(VoxelShapeManagerTest, OversizedGridsAreClampedWithAWarning)
{
  const Support::LogMark mark;
  const Ref component = make_shape({300, 1, 2}, Shapes::ShapeFlags::no_physics);
  EXPECT_TRUE(mark.warned("exceeds 256 voxels per axis"));
  // 300 on x is clamped to 256; the other axes are kept.
  EXPECT_EQ(Shapes::get_dimensions(component), glm::u16vec3(256, 1, 2));
  // The first frame runs the rebuild and the second finalises it, so two frames are needed before
  // the surface appears.
  frame();
  frame();
  EXPECT_TRUE(Shapes::get_state(component) & Shapes::StateBits::has_surface);
  const Shapes::RenderData data = Shapes::get_render_data(component);
  ASSERT_EQ(data.surface_boxes->size(), 1u);
  EXPECT_EQ((*data.surface_boxes)[0].max[0], 255);
}

TEST_F(VoxelShapeManagerTest, VoxelEditingHelpers)
{
  const Ref component = make_shape({4, 3, 2}, Shapes::ShapeFlags::no_physics, glm::vec3(0.0f), 0);
  // Coordinates beyond the grid are clamped to its last voxel, (3, 2, 1) for a 4x3x2 grid.
  Shapes::set_voxel_clamped(component, {200, 200, 200}, 5);
  EXPECT_EQ(Shapes::get_voxel(component, {3, 2, 1}), 5);
  Shapes::set_voxel(component, {4, 0, 0}, 6); // outside: ignored
  EXPECT_EQ(Shapes::get_voxel(component, {4, 0, 0}), 0);
  // The box is clipped to the grid, so it fills x 1..3 and y 1..2 on layer z = 0.
  Shapes::fill_box(component, {1, 1, 0}, {9, 9, 0}, 2);
  EXPECT_EQ(Shapes::get_voxel(component, {3, 2, 0}), 2);
  EXPECT_EQ(Shapes::get_voxel(component, {0, 1, 0}), 0);

  // Crop keeps the voxels where they are in the world.
  const glm::vec3 before = Shapes::grid_to_world(component, glm::vec3(3, 2, 1));
  // Solid voxels span x 1..3, y 1..2, z 0..1, so crop leaves 3x2x2 and voxel (3,2,1) becomes
  // (2,1,1); the node moves so that its world position is unchanged.
  ASSERT_TRUE(Shapes::crop(component));
  EXPECT_EQ(Shapes::get_dimensions(component), glm::u16vec3(3, 2, 2));
  EXPECT_EQ(Shapes::get_custom_size(component), glm::u16vec3(3, 2, 2));
  EXPECT_EQ(Shapes::get_voxel(component, {2, 1, 1}), 5);
  EXPECT_EQ(Shapes::grid_to_world(component, glm::vec3(2, 1, 1)), before);

  // An empty grid: clamping has no voxel to clamp to, crop finds nothing.
  const Ref empty = make_shape({0, 0, 0});
  // On a {0,0,0} grid there is no voxel to clamp to, and neither the write nor the fill stores
  // anything.
  Shapes::set_voxel_clamped(empty, {0, 0, 0}, 1);
  Shapes::fill_box(empty, {0, 0, 0}, {1, 1, 1}, 1);
  EXPECT_FALSE(Shapes::crop(empty));
  EXPECT_EQ(Shapes::get_voxel(empty, {0, 0, 0}), 0);
}

TEST_F(VoxelShapeManagerTest, WorldToGridConversions)
{
  const Ref component = make_shape({4, 4, 4}, Shapes::ShapeFlags::no_physics, glm::vec3(10.0f, 0.0f, 0.0f));
  // With the node at x = 10, pivot x = 2 and world size 2 on x, world x 13 maps to (13 - 10) / 2 +
  // 2 = 3.5 on the grid.
  Shapes::set_pivot(component, glm::vec3(2.0f, 0.0f, 0.0f));
  const Ref node = Shapes::get_node(component);
  // The size on z is zero, so every world z maps onto the pivot's z of 0.
  Nodes::set_world_size(node, glm::vec3(2.0f, 1.0f, 0.0f));
  Nodes::update_transforms(&node, 1);
  const struct
  {
    glm::vec3 world;
    glm::vec3 grid;
    glm::ivec3 integer;
  } cases[] = {
      {{10.0f, 0.0f, 0.0f}, {2.0f, 0.0f, 0.0f}, {2, 0, 0}},
      {{13.0f, -1.5f, 5.0f}, {3.5f, -1.5f, 0.0f}, {3, -1, 0}}, // zero scale on z maps onto the pivot
      {{-1e30f, 1e30f, 0.0f}, {-5e29f, 1e30f, 0.0f}, {INT32_MIN, INT32_MIN, 0}},
  };
  for (const auto& c : cases)
  {
    const glm::vec3 grid = Shapes::world_to_grid(component, c.world);
    // The tolerance grows with the magnitude so that the 1e30 case can pass; z is checked exactly
    // because it always lands on the pivot.
    EXPECT_NEAR(grid.x, c.grid.x, std::abs(c.grid.x) * 1e-6f + 1e-5f);
    EXPECT_NEAR(grid.y, c.grid.y, std::abs(c.grid.y) * 1e-6f + 1e-5f);
    EXPECT_EQ(grid.z, c.grid.z);
    EXPECT_EQ(Shapes::world_to_grid_integer(component, c.world), c.integer);
  }
}

// ---- Worlds with resources and snapshots ----

class VoxelShapeWorldTest : public VoxelShapeManagerTest
{
protected:
  // Members are built in declaration order, so the temporary folder exists before the working
  // directory is switched to its path.
  Support::TempFolder folder;
  Support::ScopedWorkingDirectory working_directory{folder.path()};
  // The data source is emplaced in `SetUp` and reset in `TearDown` before the base teardown runs.
  std::optional<Support::ScopedDataSource> source;

  void SetUp() override
  {
    VoxelShapeManagerTest::SetUp();
    source.emplace("vsm_test_source", true);
    // Snapshots and any world left by an earlier test are cleared, so the save below writes into
    // an empty state.
    SnapshotStore::clear();
    World::unload_world();

    VoxContent content;
    VoxModel& model = content.models.emplace_back();
    // A 3x4x5 model of palette index 2 gives the 60-voxel grid checked in the snapshot test.
    model.dimensions = glm::u16vec3(3, 4, 5);
    model.voxels.assign(voxel_count(model.dimensions), 2);
    content.palette[2] = 0xFF00FF00;
    Array<u8> bytes;
    ASSERT_TRUE(write_vox(content, bytes));
    fs::create_directories(folder.file(source->name() + "/vsm_shapes"));
    ASSERT_TRUE(Support::write_file(folder.file(source->name() + "/vsm_shapes/vsm_rock.vox"),
                                    std::string(bytes.begin(), bytes.end())));
    VoxelShapeResources::clear();
    // Exactly the one written `.vox` file must load as a shape named after its file.
    ASSERT_EQ(VoxelShapeResources::load_all("vsm_shapes/", ".vox").shapes, 1u);
    ASSERT_TRUE(VoxelShapeResources::find(Name("vsm_rock")).valid());
  }
  void TearDown() override
  {
    World::unload_world();
    VoxelShapeResources::clear();
    source.reset();
    VoxelShapeManagerTest::TearDown();
  }

  Ref make_resource_shape(const char* name)
  {
    const Ref entity = Entities::create_entity(Name(name));
    // The entity is attached under the world root, the same root from which the save and load
    // below work.
    Nodes::attach(Entities::get_node(entity), Entities::get_node(World::get_world_root()));
    const Ref component = Shapes::create(entity);
    Shapes::set_voxel_shape_name(component, Name("vsm_rock"));
    Shapes::init_from_resource(&component, 1);
    return component;
  }
  std::string snapshot_folder() const
  {
    // The snapshot folder is named after the world, here vsm_world, under the data source's worlds
    // folder.
    return folder.file(source->name() + "/worlds/vsm_world.world.snapshots");
  }
};

TEST_F(VoxelShapeWorldTest, ChangedVoxelIsSavedAsOneSnapshotAndRestoredOnLoad)
{
  World::create_world_root();
  const Ref edited = make_resource_shape("vsm_edited");
  make_resource_shape("vsm_untouched");
  ASSERT_EQ(voxel_count(Shapes::get_dimensions(edited)), 60u);
  ASSERT_NE(Shapes::get_grid(edited), nullptr);
  EXPECT_NE(Shapes::get_grid(edited)[0], 0);
  EXPECT_TRUE(Shapes::get_palette(edited).valid()); // the resource's palette

  Shapes::set_voxel(edited, {1, 1, 1}, 0);
  const glm::u16vec3 edited_size = Shapes::get_dimensions(edited);
  const Array<u8> edited_grid(Shapes::get_grid(edited),
                              Shapes::get_grid(edited) + voxel_count(Shapes::get_dimensions(edited)));
  ASSERT_TRUE(World::save_world(Name("vsm_world")));
  u32 files = 0;
  for (const auto& entry : fs::directory_iterator(snapshot_folder()))
    files += entry.path().extension() == ".lvs";
  EXPECT_EQ(files, 1u);

  ASSERT_TRUE(World::load_world(Name("vsm_world")));
  const Ref loaded = Shapes::get_component(Entities::find_entity(Name("vsm_edited")));
  ASSERT_TRUE(loaded.valid());
  ASSERT_EQ(Shapes::get_dimensions(loaded), edited_size);
  const Array<u8> loaded_grid(Shapes::get_grid(loaded),
                              Shapes::get_grid(loaded) + voxel_count(Shapes::get_dimensions(loaded)));
  EXPECT_EQ(loaded_grid, edited_grid);
  // After loading, the restored shape is queued for one rebuild.
  EXPECT_EQ(Shapes::get_pending_rebuilds(loaded), 1);
  const Ref untouched = Shapes::get_component(Entities::find_entity(Name("vsm_untouched")));
  // The shape that was never edited has no snapshot and keeps the resource's uniform voxels.
  EXPECT_EQ(Shapes::get_snapshot_uuid(untouched), SnapshotStore::no_snapshot);
  EXPECT_EQ(Shapes::get_voxel(untouched, {1, 1, 1}), Shapes::get_voxel(untouched, {0, 0, 0}));
}
} // namespace
} // namespace Lumbra::Core::Voxels
