// The voxel shape table as a plugin uses it: grids, bodies, the voxel queries and the block's
// refresh, on the real voxel shape manager and physics world.
#include "core/components/entity_manager.h"
#include "core/components/node_manager.h"
#include "core/physics/physics_world.h"
#include "core/plugins/api_registry.h"
#include "core/voxels/palette_manager.h"
#include "core/voxels/voxel_destruction.h"
#include "core/voxels/voxel_shape_manager.h"
#include "tests/core/voxels/voxel_test_managers.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

namespace Lumbra::Test
{
namespace
{
using namespace Core;
namespace Shapes = Voxels::VoxelShapeManager;

class PluginVoxelShapeApi : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // The shape manager's dependencies are set up before the manager itself, and both the shape
    // manager and the physics world exist before any shape is made.
    init_voxel_shape_dependencies();
    Shapes::init();
    PhysicsWorld::init();
    Voxels::PaletteManager::get_or_create(Name("api_palette"), Name("default"));
    ApiRegistry::init();
    // The shape table is looked up through the registry, as a plugin would find it; the assertion
    // stops the test before any call through a null table.
    shapes =
        static_cast<const lb_component_voxel_shape_i*>(ApiRegistry::get_api("lb_component_voxel_shape_i"));
    ASSERT_NE(shapes, nullptr);
  }
  void TearDown() override
  {
    // Rebuilds are waited for before the entities and managers go away, so no rebuild is still
    // running on a shape that is being destroyed; entities are destroyed before the managers shut
    // down.
    Shapes::wait_for_rebuilds();
    Components::EntityManager::destroy_entities(entities.data(), static_cast<u32>(entities.size()));
    Shapes::shutdown();
    PhysicsWorld::shutdown();
  }

  // A shape of `size` voxels, all filled, without a body, at `position`.
  lb_ref make_shape(u32 size, const glm::vec3& position)
  {
    const Ref entity = Components::EntityManager::create_entity(Name("api_shape"));
    entities.push_back(entity);
    const Ref node = Components::EntityManager::get_node(entity);
    Components::NodeManager::set_world_position(node, position);
    Components::NodeManager::update_transforms(&node, 1);
    const lb_ref component = shapes->create(entity.value);
    // All three axes get the same size, so make_shape(4, ...) gives a 4×4×4 grid.
    Shapes::set_custom_size(Ref(component), glm::u16vec3(size));
    Shapes::set_palette_name(Ref(component), Name("api_palette"));
    // The shape starts with no voxels and no physics body; the fill_box call below is what fills
    // it.
    Shapes::set_flags(Ref(component), Shapes::ShapeFlags::start_empty | Shapes::ShapeFlags::no_physics);
    const Ref handle(component);
    Shapes::init_from_resource(&handle, 1);
    // The box bounds are inclusive, so for size 4 the high corner is (3, 3, 3) and every voxel
    // gets value 1.
    const u8 low[3] = {0, 0, 0}, high[3] = {u8(size - 1), u8(size - 1), u8(size - 1)};
    shapes->fill_box(component, low, high, 1);
    shapes->request_rebuild(component);
    // update runs on both sides of the wait, so the requested rebuild is started, finished and
    // then taken up before the caller reads the shape.
    Shapes::update();
    Shapes::wait_for_rebuilds();
    Shapes::update();
    return component;
  }

  const lb_component_voxel_shape_i* shapes = nullptr;
  Array<Ref> entities;
};

TEST_F(PluginVoxelShapeApi, GridsAreReadAndWrittenThroughTheTable)
{
  const lb_ref shape = make_shape(4, glm::vec3(0.0f));
  u16 size[3] = {};
  shapes->get_dimensions(shape, size);
  EXPECT_EQ(size[0], 4u);
  EXPECT_EQ(shapes->get_voxel(shape, 1, 2, 3), 1u);
  shapes->set_voxel(shape, 1, 2, 3, 0);
  EXPECT_EQ(shapes->get_voxel(shape, 1, 2, 3), 0u);
  // Coordinate 200 lies far outside the 4-voxel axis.
  EXPECT_EQ(shapes->get_voxel(shape, 200, 0, 0), 0u) << "outside the grid reads as empty";
  // A plain write outside the grid is expected to change nothing, while the clamped write on the
  // next line moves x from 200 down to 3.
  shapes->set_voxel(shape, 200, 0, 0, 7);
  shapes->set_voxel_clamped(shape, 200, 0, 0, 5);
  EXPECT_EQ(shapes->get_voxel(shape, 3, 0, 0), 5u) << "clamped to the last voxel of the axis";
  ASSERT_NE(shapes->get_grid(shape), nullptr);
  // Voxel (3, 0, 0) is byte 3, so x is the axis that varies fastest along the first row.
  EXPECT_EQ(shapes->get_grid(shape)[3], 5u) << "the grid bytes in storage order";
  EXPECT_EQ(shapes->get_palette(shape), Voxels::PaletteManager::find(Name("api_palette")).value);

  // Damage marks and bonds: the bond across a face belongs to the lower voxel; the low boundary
  // and coordinates outside the grid change nothing.
  EXPECT_TRUE(shapes->is_voxel_bonded(shape, 1, 1, 1, 1));
  // Face 0 is -x and face 1 is +x: breaking the -x bond of (2, 1, 1) clears the +x bond of (1, 1,
  // 1) and leaves its other faces bonded.
  shapes->break_voxel_bond(shape, 2, 1, 1, 0); // -x of (2, 1, 1) is +x of (1, 1, 1)
  EXPECT_FALSE(shapes->is_voxel_bonded(shape, 1, 1, 1, 1));
  EXPECT_TRUE(shapes->is_voxel_bonded(shape, 1, 1, 1, 3));
  // These three calls hit the low boundary, x = 9 outside the 4-voxel grid, and face number 7; the
  // check below only confirms that the boundary face still reads as unbonded.
  shapes->break_voxel_bond(shape, 0, 0, 0, 0);
  shapes->break_voxel_bond(shape, 9, 0, 0, 1);
  shapes->break_voxel_bond(shape, 1, 1, 1, 7);
  EXPECT_FALSE(shapes->is_voxel_bonded(shape, 0, 0, 0, 0)) << "no bond at the low boundary";
  shapes->mark_voxel_damaged(shape, 2, 2, 2);
  // A mark outside the grid is ignored; the next check reads the in-grid mark back through the
  // destruction module rather than through the table.
  shapes->mark_voxel_damaged(shape, 9, 9, 9);
  EXPECT_TRUE(Voxels::Destruction::is_damaged(Ref(shape), {2, 2, 2}));

  float grid[3] = {};
  const float world[3] = {0.5f, 0.5f, 0.5f};
  shapes->world_to_grid(shape, world, grid);
  i32 cell[3] = {};
  shapes->world_to_grid_integer(shape, world, cell);
  // For a point with positive coordinates, truncating the float grid position to an integer gives
  // the same cell as the integer query.
  EXPECT_EQ(cell[0], i32(grid[0]));
  EXPECT_EQ(Ref(shapes->get_entity(shape)).valid(), true);
  // refresh is a function pointer in the table, so it is checked for null before it is called.
  ASSERT_NE(shapes->refresh, nullptr);
  shapes->refresh(shape);
  EXPECT_TRUE(shapes->is_alive(shape));
}

TEST_F(PluginVoxelShapeApi, VoxelQueriesFindTheShape)
{
  const lb_ref shape = make_shape(4, glm::vec3(0.0f, 0.0f, 0.0f));
  // The ray starts 20 units up z and points back at the shape at the origin.
  const float origin[3] = {0.0f, 0.0f, 20.0f};
  const float towards[3] = {0.0f, 0.0f, -1.0f};
  const float away[3] = {0.0f, 0.0f, 1.0f};
  lb_voxel_hit hit{};
  ASSERT_TRUE(shapes->raycast_voxel_shapes(origin, towards, 100.0f, &hit, nullptr, 0));
  EXPECT_EQ(hit.component, shape) << "the handle a plugin holds";
  // The hit is on the shape's +z face, the face that looks toward the ray's origin.
  EXPECT_NEAR(hit.normal[2], 1.0f, 1e-4f);
  EXPECT_FALSE(shapes->raycast_voxel_shapes(origin, away, 100.0f, &hit, nullptr, 0));
  // The exclusion list is a pointer plus a count; listing the only shape leaves nothing to hit.
  EXPECT_FALSE(shapes->raycast_voxel_shapes(origin, towards, 100.0f, &hit, &shape, 1)) << "excluded";
  ASSERT_TRUE(shapes->raycast_voxel_shape(shape, origin, towards, 100.0f, &hit));
  ASSERT_TRUE(shapes->raycast_voxel_shape_box(shape, origin, towards, 100.0f, 0, &hit));

  const float center[3] = {0.0f, 0.0f, 0.0f};
  lb_ref found[4] = {};
  u32 count = 0;
  // Calling with a null array and a count pointer returns only the number of shapes found.
  shapes->shapes_in_sphere(center, 1.0f, nullptr, &count);
  EXPECT_EQ(count, 1u) << "a null array asks for the number";
  // Before a call with an array, count is set to the array's capacity, and the call replaces it
  // with the number written.
  count = 4;
  shapes->shapes_in_sphere(center, 1.0f, found, &count);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(found[0], shape);
  const float far[3] = {100.0f, 0.0f, 0.0f};
  count = 4;
  shapes->shapes_in_sphere(far, 1.0f, found, &count);
  EXPECT_EQ(count, 0u);

  float grid[3] = {};
  shapes->world_to_grid(shape, center, grid);
  float world[3] = {};
  // Converting the world origin to grid space and back should give the origin again.
  shapes->grid_to_world(shape, grid, world);
  EXPECT_NEAR(world[0], 0.0f, 1e-4f);
}
TEST_F(PluginVoxelShapeApi, PaletteEntriesAreReadAndWritten)
{
  const auto* palettes =
      static_cast<const lb_resource_palette_i*>(ApiRegistry::get_api("lb_resource_palette_i"));
  ASSERT_NE(palettes, nullptr);
  // Palettes are found by the hash of their name.
  const lb_ref palette = palettes->find(Name("api_palette").hash);
  ASSERT_TRUE(palettes->is_alive(palette));
  EXPECT_EQ(palettes->get_palette_at(0) != LB_INVALID_REF, true);
  EXPECT_STREQ(Name(palettes->get_name(palette)).text(), "api_palette");
  palettes->set_color(palette, 3, 0xFF112233);
  palettes->set_material(palette, 3, 0x000080FF);
  palettes->set_emission(palette, 3, 2.5f);
  // upload runs after the three writes; the reads below check that entry 3 still holds the values
  // that were set.
  palettes->upload(palette);
  EXPECT_EQ(palettes->get_color(palette, 3), 0xFF112233u);
  EXPECT_EQ(palettes->get_material(palette, 3), 0x000080FFu);
  EXPECT_FLOAT_EQ(palettes->get_emission(palette, 3), 2.5f);
  // The words buffer holds 3 × 256 entries; the checks show that colors start at 0 and materials
  // start at 256.
  u32 words[768] = {};
  ASSERT_TRUE(palettes->get_words(palette, words));
  EXPECT_EQ(words[3], 0xFF112233u);
  EXPECT_EQ(words[256 + 3], 0x000080FFu);
  // Index 256 is one past the last of the 256 entries.
  EXPECT_EQ(palettes->get_color(palette, 256), 0u) << "past the last entry reads as zero";
  EXPECT_EQ(palettes->get_damage_mapping(palette, 9, 0), -1);
  LogMark mark;
  // A path that leaves the data folder is refused with a warning instead of being written.
  EXPECT_FALSE(palettes->save_all("../elsewhere"));
  EXPECT_TRUE(mark.warned("not a folder inside the data folder")) << mark.joined_warnings();
}
} // namespace
} // namespace Lumbra::Test
