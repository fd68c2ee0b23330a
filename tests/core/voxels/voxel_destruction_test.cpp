// Radius damage on real voxel shapes: which voxels a sphere removes, marks or recolours by the
// shape's transform, the flags and the materials' resistance; hostile spheres and transforms
// change nothing or stay inside the grid; the fracture patterns are cellular and repeat.
#include "core/components/entity_manager.h"
#include "core/components/node_manager.h"
#include "core/components/world.h"
#include "core/game_state.h"
#include "core/physics/physics_world.h"
#include "core/settings.h"
#include "core/voxels/palette_manager.h"
#include "core/voxels/voxel_destruction.h"
#include "core/voxels/voxel_grid.h"
#include "core/voxels/voxel_shape_manager.h"
#include "tests/core/voxels/voxel_test_managers.h"
#include "tests/test_support.h"

#include <glm/gtc/quaternion.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>

namespace Lumbra::Test
{
namespace
{
using Core::Name;
using Core::Ref;
namespace Entities = Core::Components::EntityManager;
namespace Nodes = Core::Components::NodeManager;
namespace Shapes = Core::Voxels::VoxelShapeManager;
namespace Palettes = Core::Voxels::PaletteManager;
namespace Destruction = Core::Voxels::Destruction;
using Core::Math::Sphere;

constexpr glm::u16vec3 size{11, 11, 11};

class VoxelDestructionTest : public ::testing::Test
{
protected:
  // Every entity that make_shape creates is recorded here so TearDown can destroy it. A test that
  // destroys one early must also remove it from this array.
  Core::Array<Ref> entities;

  // Shape dependencies, the shape manager and physics are brought up in this order. The palette is
  // then reset to resistance 0 so that each test starts from the same material.
  void SetUp() override
  {
    init_voxel_shape_dependencies();
    Shapes::init();
    Core::PhysicsWorld::init();
    set_resistance(0);
  }
  // Outstanding rebuilds are awaited before the entities are destroyed and the managers are shut
  // down.
  void TearDown() override
  {
    Shapes::wait_for_rebuilds();
    Entities::destroy_entities(entities.data(), u32(entities.size()));
    Shapes::shutdown();
    Core::PhysicsWorld::shutdown();
  }
  // Writes one palette colour word and puts `resistance` into the top byte of word 256, keeping
  // that word's low 24 bits. The palette is then uploaded so the new value takes effect.
  static void set_resistance(u32 resistance)
  {
    const Ref palette = Palettes::get_or_create(Name("vd_palette"), Name("default"));
    u32* words = Palettes::get_words(palette);
    words[0] = 0xFF8899AA; // value 1
    // Only values 0 to 255 fit after the shift by 24; any higher bits of `resistance` are shifted
    // out.
    words[256] = (words[256] & 0x00FFFFFFu) | (resistance << 24);
    Palettes::upload(palette);
  }
  // An 11^3 solid shape at `position` with pivot 0 and the node's `size_factor` as scale.
  Ref make_shape(const glm::vec3& position = glm::vec3(0.0f), const glm::vec3& scale = glm::vec3(1.0f))
  {
    const Ref entity = Entities::create_entity(Name("vd_shape"));
    entities.push_back(entity);
    const Ref node = Entities::get_node(entity);
    Nodes::set_local_position(node, position);
    Nodes::set_local_size(node, scale);
    Nodes::update_transforms(&node, 1);
    const Ref component = Shapes::create(entity);
    Shapes::set_custom_size(component, size);
    Shapes::set_pivot(component, glm::vec3(0.0f));
    Shapes::set_palette_name(component, Name("vd_palette"));
    // The shape starts empty and without physics, and the grid is then filled by hand with value
    // 1. A value of 0 later means removed and a value above 1 means recoloured.
    Shapes::set_flags(component, Shapes::ShapeFlags::start_empty | Shapes::ShapeFlags::no_physics);
    Shapes::init_from_resource(&component, 1);
    u8* grid = Shapes::get_grid_for_writing(component);
    std::fill(grid, grid + Core::Voxels::voxel_count(size), u8(1));
    // Update, wait and update again so that queued rebuild work for the filled grid has finished
    // before the shape is returned.
    Shapes::update(true);
    Shapes::wait_for_rebuilds();
    Shapes::update(true);
    return component;
  }
  // The voxels within squared distance `d2` of (5, 5, 5).
  static u32 within(i64 d2)
  {
    // The counting is done with signed 64-bit coordinates so that `x - 5` can go negative. For
    // example, within(4) is 33 and within(16) is 257.
    u32 count = 0;
    for (i64 z = 0; z < size.z; ++z)
      for (i64 y = 0; y < size.y; ++y)
        for (i64 x = 0; x < size.x; ++x)
          count += (x - 5) * (x - 5) + (y - 5) * (y - 5) + (z - 5) * (z - 5) <= d2 ? 1 : 0;
    return count;
  }
  struct Count
  {
    u32 empty = 0;
    u32 recoloured = 0;
  };
  // Returns zero counts when the shape has no grid, because the null check stops the loop before
  // any read.
  static Count count(Ref shape)
  {
    Count result;
    const u8* grid = Shapes::get_grid(shape);
    for (u64 i = 0; grid && i < Core::Voxels::voxel_count(size); ++i)
    {
      result.empty += grid[i] == 0 ? 1 : 0;
      result.recoloured += grid[i] > 1 ? 1 : 0;
    }
    return result;
  }
};

TEST_F(VoxelDestructionTest, TheSphereRemovesMarksOrRecoloursByFlagsAndResistance)
{
  struct Case
  {
    const char* what;
    u32 resistance;
    u8 flags;
    u8 max_resistance;
    u32 removed;
    bool recolours;
    bool marks;
  };
  const Case cases[] = {
      {"radius 1 removes up to squared distance 16", 0, 0, 255, within(16), false, false},
      {"scorch removes up to 4 and may recolour out to 16", 0, Destruction::RadiusDamageFlag::scorch, 255,
       within(4), true, false},
      {"mark keeps every voxel and marks them", 0, Destruction::RadiusDamageFlag::mark, 255, 0, false, true},
      {"resistance 0 lets a maximum of 0 through", 0, 0, 0, within(16), false, false},
      {"resistance 100 holds against 99", 100, 0, 99, 0, false, false},
      {"resistance 100 gives way to 100", 100, 0, 100, within(16), false, false},
      {"a maximum of 255 damages everything", 255, 0, 255, within(16), false, false},
  };
  // Each case gets a fresh full shape and the same sphere, of radius 1 centred on voxel (5, 5, 5).
  for (const Case& c : cases)
  {
    set_resistance(c.resistance);
    const Ref shape = make_shape();
    const bool changed =
        Destruction::apply_radius_damage(Sphere{glm::vec3(5.0f), 1.0f}, c.flags, c.max_resistance);
    const Count after = count(shape);
    EXPECT_EQ(after.empty, c.removed) << c.what;
    // The call should report a change exactly when something was removed, marked or recoloured.
    EXPECT_EQ(changed, c.removed > 0 || c.marks || after.recoloured > 0) << c.what;
    if (c.recolours)
    {
      EXPECT_GT(after.recoloured, 0u) << c.what;
      // Recolouring may only reach the shell between squared distances 4 and 16, that is, at most
      // 257 - 33 = 224 voxels.
      EXPECT_LE(after.recoloured, within(16) - within(4)) << c.what;
    }
    // Voxel (5, 5, 9) lies at squared distance 16, on the outer edge of the reach, so it should be
    // marked only in the mark case.
    EXPECT_EQ(Destruction::is_damaged(shape, {5, 5, 9}), c.marks) << c.what;
    EXPECT_FALSE(Destruction::is_damaged(shape, {5, 5, 10})) << c.what; // squared distance 25
    // The case's shape is destroyed and dropped from `entities` so the next case's sphere meets
    // only the newly made shape.
    Entities::destroy_entities(&entities.back(), 1);
    entities.pop_back();
  }
}

TEST_F(VoxelDestructionTest, TheShapesTransformPlacesTheSphere)
{
  // Twice the size: a world radius of 2 is 1 voxel; the centre (10, 10, 10) is voxel (5, 5, 5).
  const Ref scaled = make_shape(glm::vec3(0.0f), glm::vec3(2.0f));
  // World (10, 10, 10) divided by scale 2 gives voxel (5, 5, 5), and the radius of 2 shrinks to 1
  // voxel, so the count matches the unscaled case.
  EXPECT_TRUE(Destruction::apply_radius_damage(Sphere{glm::vec3(10.0f), 2.0f}, 0, 255));
  EXPECT_EQ(count(scaled).empty, within(16));
  // A mirrored axis counts by its magnitude.
  const Ref mirrored = make_shape(glm::vec3(100.0f, 0.0f, 0.0f), glm::vec3(-1.0f, 1.0f, 1.0f));
  // With x scaled by -1 from position 100, voxel x = 5 lies at world x = 95. The sphere therefore
  // hits the same centre voxel as in the unscaled case.
  EXPECT_TRUE(Destruction::apply_radius_damage(Sphere{glm::vec3(95.0f, 5.0f, 5.0f), 1.0f}, 0, 255));
  EXPECT_EQ(count(mirrored).empty, within(16));
}

TEST_F(VoxelDestructionTest, HostileSpheresAndTransformsStayInsideTheGrid)
{
  // A zero y scale flattens the shape, so no world sphere can be mapped back into its grid.
  const Ref flat = make_shape(glm::vec3(0.0f), glm::vec3(1.0f, 0.0f, 1.0f));
  EXPECT_FALSE(Destruction::apply_radius_damage(Sphere{glm::vec3(5.0f, 0.0f, 5.0f), 3.0f}, 0, 255));
  EXPECT_EQ(count(flat).empty, 0u) << "a zero scale skips the shape";
  // The flat shape is removed before the second part so that only the fresh shape can be hit.
  Entities::destroy_entities(entities.data(), u32(entities.size()));
  entities.clear();

  const Ref shape = make_shape();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A NaN centre or NaN radius must change nothing and report false.
  EXPECT_FALSE(Destruction::apply_radius_damage(Sphere{glm::vec3(nan), 1.0f}, 0, 255));
  EXPECT_FALSE(Destruction::apply_radius_damage(Sphere{glm::vec3(5.0f), nan}, 0, 255));
  EXPECT_EQ(count(shape).empty, 0u);
  // A radius of 1e30 must be clamped to the grid rather than overflow, and it removes all 1331
  // voxels.
  EXPECT_TRUE(Destruction::apply_radius_damage(Sphere{glm::vec3(5.0f), 1e30f}, 0, 255));
  EXPECT_EQ(count(shape).empty, u32(Core::Voxels::voxel_count(size))) << "a huge radius empties the grid";
  // Both coordinates lie outside the 11^3 grid, since 11 is one past the last index. These marks
  // must be ignored.
  Destruction::mark_damaged(shape, {11, 0, 0});
  Destruction::mark_damaged(shape, {0, 4000, 0});
  EXPECT_FALSE(Destruction::is_damaged(shape, {11, 0, 0}));
}

// Fracturing while the game plays: a cut static slab keeps its anchored lower part and drops a
// dynamic "_chunk" whose voxels stay where they were, for a rotated and scaled source; a shape
// whose bottom layer is all damaged loses its anchor and falls as a whole.
class FractureTest : public VoxelDestructionTest
{
protected:
  void SetUp() override
  {
    VoxelDestructionTest::SetUp();
    Core::Components::World::create_world_root();
    Core::push_game_state(LB_NAME("Main"), 0);
  }
  void TearDown() override
  {
    Core::set_game_state(Name(), 0);
    Shapes::wait_for_rebuilds();
    // Fragments live under the world root.
    Core::Components::World::unload_world();
    VoxelDestructionTest::TearDown();
  }
  // Builds a solid shape, rotates its node, refreshes the transform and adds the destructible flag
  // on top of the existing flags.
  Ref make_destructible(const glm::vec3& position, const glm::quat& rotation, const glm::vec3& scale)
  {
    const Ref shape = make_shape(position, scale);
    const Ref node = Shapes::get_node(shape);
    Nodes::set_local_orientation(node, rotation);
    Nodes::update_transforms(&node, 1);
    Shapes::set_flags(shape, Shapes::get_flags(shape) | Shapes::ShapeFlags::destructible);
    return shape;
  }
  // Runs three update-and-wait rounds so that fracturing and any shapes it creates are fully
  // rebuilt.
  static void rebuild()
  {
    for (int i = 0; i < 3; ++i)
    {
      Shapes::update(true);
      Shapes::wait_for_rebuilds();
    }
  }
  // Collects every active shape whose entity is named "_chunk", which is how this fixture
  // recognises fragments.
  static Core::Array<Ref> chunks()
  {
    Core::Array<Ref> found;
    for (u32 i = 0; i < Shapes::get_num_active(); ++i)
    {
      const Ref component = Shapes::get_component_at(i);
      if (Entities::get_name(Shapes::get_entity(component)) == Name("_chunk"))
        found.push_back(component);
    }
    return found;
  }
};

TEST_F(FractureTest, ACutSlabDropsItsUpperPartAndEveryVoxelStaysInPlace)
{
  // Rotates 0.5 radians about a tilted axis so that no grid axis lines up with a world axis.
  const glm::quat turned = glm::angleAxis(0.5f, glm::normalize(glm::vec3(0.2f, 1.0f, 0.1f)));
  const Ref shape = make_destructible({3.0f, 1.0f, -2.0f}, turned, glm::vec3(2.0f));
  // Every solid voxel's world position before the cut, by its value (unique per voxel above it).
  u8* grid = Shapes::get_grid_for_writing(shape);
  std::map<u8, glm::vec3> before;
  u8 next = 2;
  for (u32 z = 0; z < size.z; ++z)
    for (u32 y = 0; y < size.y; ++y)
      for (u32 x = 0; x < size.x; ++x)
      {
        u8& value = grid[Core::Voxels::voxel_index(size, x, y, z)];
        // Layer y = 4 is emptied to cut the slab. Voxels above it get the unique values 2 to 249
        // until `next` reaches 250, and every other voxel keeps value 1. That yields 248 tracked
        // voxels out of the 726 in layers 5 to 10.
        value = y == 4 ? 0 : (y > 4 && next < 250 ? next++ : 1);
        if (value > 1)
          before[value] = Shapes::grid_to_world(shape, glm::vec3(x, y, z));
      }
  LogMark mark;
  // A rebuild is requested so the cut grid is relabelled and fractured during `rebuild()`.
  Shapes::request_rebuild(shape);
  rebuild();

  const Core::Array<Ref> found = chunks();
  // Exactly one fragment is expected: the part above the cut.
  ASSERT_EQ(found.size(), 1u);
  bool logged = false;
  for (const LoggedLine& line : mark.lines())
    logged |= line.message.find("Voxel shape 'vd_shape' fractured into 1 fragments...") != std::string::npos;
  EXPECT_TRUE(logged);
  const Ref chunk = found[0];
  EXPECT_TRUE(Shapes::get_flags(chunk) & Shapes::ShapeFlags::dynamic_body);
  // The fracture is told to plugins: "shape_fractured" with the source and the fragment.
  size_t bytes = 0;
  const u8* events = Shapes::get_events(&bytes);
  bool told = false;
  // Event records are an 8-byte header followed by a payload. The header holds the name hash and
  // the payload length, so each step advances by 8 plus that length.
  for (size_t at = 0; at + 8 <= bytes;)
  {
    u32 header[2];
    std::memcpy(header, events + at, 8);
    if (header[0] == Core::hash_name("shape_fractured") && header[1] == 8)
    {
      Ref pair[2];
      std::memcpy(pair, events + at + 8, 8);
      // The 8-byte payload is read as the source ref and the fragment ref. When several records
      // match, the last one decides.
      told = pair[0] == shape && pair[1] == chunk;
    }
    at += 8 + header[1];
  }
  EXPECT_TRUE(told);
  Shapes::clear_events();
  EXPECT_FALSE(Shapes::get_flags(shape) & Shapes::ShapeFlags::dynamic_body)
      << "the lower part stays anchored";
  // Six layers, y = 5 to 10, move into the fragment, so its height is 6 while its width and depth
  // stay 11.
  EXPECT_EQ(Shapes::get_dimensions(chunk), glm::u16vec3(11, 6, 11));
  u32 checked = 0;
  const u8* moved = Shapes::get_grid(chunk);
  ASSERT_NE(moved, nullptr);
  for (u32 z = 0; z < 11; ++z)
    for (u32 y = 0; y < 6; ++y)
      for (u32 x = 0; x < 11; ++x)
      {
        const u8 value = moved[Core::Voxels::voxel_index(glm::u16vec3(11, 6, 11), x, y, z)];
        if (value <= 1)
          continue;
        // Each tracked value must sit at the same world position after the move, to within 1e-3,
        // despite the rotation and scale.
        EXPECT_LT(glm::distance(Shapes::grid_to_world(chunk, glm::vec3(x, y, z)), before[value]), 1e-3f)
            << int(value);
        ++checked;
      }
  // Every one of the 248 tracked voxels must be found in the fragment.
  EXPECT_EQ(checked, before.size());
  // The source lost exactly the moved voxels.
  const u8* kept = Shapes::get_grid(shape);
  // The source column at x = 5, z = 5 is empty from the cut upward, while y = 3 below the cut
  // still holds value 1.
  for (u32 y = 4; y < size.y; ++y)
    EXPECT_EQ(kept[Core::Voxels::voxel_index(size, 5, y, 5)], 0u) << y;
  EXPECT_EQ(kept[Core::Voxels::voxel_index(size, 5, 3, 5)], 1u);
}

TEST_F(FractureTest, ADamagedBottomLayerDropsTheWholeShapeAndNothingFracturesOutsidePlay)
{
  const Ref shape = make_destructible(glm::vec3(0.0f), glm::quat(1.0f, 0.0f, 0.0f, 0.0f), glm::vec3(1.0f));
  // Marks every voxel of the bottom layer y = 0 as damaged, without removing any of them.
  for (u32 z = 0; z < size.z; ++z)
    for (u32 x = 0; x < size.x; ++x)
      Destruction::mark_damaged(shape, {x, 0, z});
  Shapes::request_rebuild(shape);
  rebuild();
  // Without an intact bottom layer the shape itself becomes a dynamic body instead of staying
  // static.
  EXPECT_TRUE(Shapes::get_flags(shape) & Shapes::ShapeFlags::dynamic_body);
  // The marked layer is a region of its own: it splits off as a dynamic chunk.
  EXPECT_EQ(chunks().size(), 1u);

  // In the editor a cut grid keeps its voxels together.
  Core::set_game_state(LB_NAME("Editing"), 0);
  const Ref other =
      make_destructible({40.0f, 0.0f, 0.0f}, glm::quat(1.0f, 0.0f, 0.0f, 0.0f), glm::vec3(1.0f));
  u8* grid = Shapes::get_grid_for_writing(other);
  for (u32 z = 0; z < size.z; ++z)
    for (u32 x = 0; x < size.x; ++x)
      grid[Core::Voxels::voxel_index(size, x, 4, z)] = 0;
  Shapes::request_rebuild(other);
  rebuild();
  // The count stays at the one chunk left over from the first part, so no new fragment appeared in
  // the editor.
  EXPECT_EQ(chunks().size(), 1u);
}

// A fully marked 16^3 cube breaks along the 8-voxel cells of fracture type 1 and stays whole with
// type 0; every fragment has its own uuid.
TEST_F(FractureTest, AMarkedCubeBreaksAlongItsPatternCellsOnlyWithAFractureType)
{
  ScopedMainPool pool;
  // Patterns are computed before any fracture type is used.
  Destruction::precompute_fracture_patterns();
  for (u8 fracture_type : {u8(0), u8(1)})
  {
    // Type 0 and type 1 cubes are placed 40 units apart.
    const Ref cube = make_destructible({float(fracture_type) * 40.0f, 0.0f, 0.0f},
                                       glm::quat(1.0f, 0.0f, 0.0f, 0.0f), glm::vec3(1.0f));
    Shapes::BodySettings settings = Shapes::get_body_settings(cube);
    settings.fracture_type = fracture_type;
    Shapes::set_body_settings(cube, settings);
    // The dynamic_body flag is set in addition to the destructible flag already present.
    Shapes::set_flags(cube, Shapes::get_flags(cube) | Shapes::ShapeFlags::dynamic_body);
    for (u32 z = 0; z < size.z; ++z)
      for (u32 y = 0; y < size.y; ++y)
        for (u32 x = 0; x < size.x; ++x)
          Destruction::mark_damaged(cube, {x, y, z});
    Shapes::request_rebuild(cube);
    rebuild();
    if (fracture_type == 0)
      EXPECT_TRUE(chunks().empty()) << "marked alike and bonded: one region";
    else
      EXPECT_GT(chunks().size(), 2u) << "one region per pattern cell the cube crosses";
  }
  // Uuids are gathered from every fragment that exists after both cubes have been rebuilt.
  std::set<u64> uuids;
  for (Ref chunk : chunks())
    uuids.insert(Entities::get_uuid(Shapes::get_entity(chunk)));
  EXPECT_EQ(uuids.size(), chunks().size()) << "every fragment has its own uuid";
}

// Labels stop after 255 regions (the rest stays in the shape) and labels of a grid resized before
// the rebuild finishes are dropped.
TEST_F(FractureTest, AtMost255RegionsAndNoFractureOfAResizedGrid)
{
  Destruction::Labels labels;
  // A 32^3 grid of zeros with a solid voxel at every even coordinate. No two solid voxels touch,
  // so there are 4096 regions.
  Core::Array<u8> grid(size_t(Core::Voxels::voxel_count({32, 32, 32})), 0);
  // Single voxels two apart: 16^3 = 4096 separate regions.
  for (u32 z = 0; z < 32; z += 2)
    for (u32 y = 0; y < 32; y += 2)
      for (u32 x = 0; x < 32; x += 2)
        grid[Core::Voxels::voxel_index({32, 32, 32}, x, y, z)] = 1;
  // The labelling is applied to a bare grid, without any shape.
  Destruction::compute_fracture_regions(grid.data(), {32, 32, 32}, Destruction::DamageState{}, 0, true,
                                        labels);
  EXPECT_EQ(labels.regions.size(), 255u);
  // Labels run from 0 to 254, giving 255 regions.
  EXPECT_EQ(labels.regions.back().label, 254u);
  // Voxel (30, 30, 30) is the last solid voxel in x-fastest order, so it is reached after the
  // limit and stays unlabelled.
  EXPECT_EQ(labels.label[Core::Voxels::voxel_index({32, 32, 32}, 30, 30, 30)], Destruction::unlabelled);

  const Ref shape = make_destructible(glm::vec3(0.0f), glm::quat(1.0f, 0.0f, 0.0f, 0.0f), glm::vec3(1.0f));
  Destruction::Labels two;
  // A full 11^3 grid with layer y = 4 emptied gives two regions: the part below the cut and the
  // part above it.
  Core::Array<u8> split(size_t(Core::Voxels::voxel_count(size)), 1);
  for (u32 z = 0; z < size.z; ++z)
    for (u32 x = 0; x < size.x; ++x)
      split[Core::Voxels::voxel_index(size, x, 4, z)] = 0;
  Destruction::compute_fracture_regions(split.data(), size, Destruction::DamageState{}, 0, true, two);
  ASSERT_EQ(two.regions.size(), 2u);
  // Widening the shape to 12 makes the labels from `split` stale, so fracturing with them must
  // produce nothing.
  Shapes::resize_grid(shape, {12, 11, 11});
  EXPECT_TRUE(Destruction::fracture(shape, two).empty()) << "the grid changed size since labelling";
  EXPECT_TRUE(chunks().empty());
}

TEST(FracturePatterns, CellsAreLargerForLargerTypesAndRepeatEvery64Voxels)
{
  ScopedMainPool pool;
  Destruction::precompute_fracture_patterns();
  ASSERT_TRUE(Destruction::patterns_ready());
  u32 previous_cells = 0;
  // Every type is sampled at every second voxel of a 64^3 tile, and the distinct cell values are
  // collected.
  for (u32 type = 1; type <= Destruction::pattern_count; ++type)
  {
    std::set<u8> cells;
    for (u32 z = 0; z < 64; z += 2)
      for (u32 y = 0; y < 64; y += 2)
        for (u32 x = 0; x < 64; x += 2)
          cells.insert(Destruction::pattern_value(type, x, y, z));
    EXPECT_GT(cells.size(), 1u) << type;
    if (type > 1)
    {
      // Each larger type must show strictly fewer distinct cells than the type before it.
      EXPECT_LT(cells.size(), previous_cells) << "larger cells, fewer of them";
    }
    previous_cells = u32(cells.size());
    // 70 = 64 + 6 and 129 = 2 * 64 + 1, so both points fall in the same place in the 64-voxel
    // tile.
    EXPECT_EQ(Destruction::pattern_value(type, 3, 70, 129), Destruction::pattern_value(type, 3, 6, 1));
  }
  // Types 0 and 4 both read 0 here.
  EXPECT_EQ(Destruction::pattern_value(0, 1, 2, 3), 0u);
  EXPECT_EQ(Destruction::pattern_value(4, 1, 2, 3), 0u);
}
} // namespace
} // namespace Lumbra::Test
