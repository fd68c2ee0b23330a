// Spatial queries over real voxel shape components on real nodes: the all-shapes ray query against
// the nearest per-shape walk over every shape (random rays through a crowd of placed, turned and
// scaled shapes), the filters (excluded lists, the query flag, dense-form handles), the broad
// phases' distances, the one-shape and box forms, the no-hit results, and the physics queries on a
// real physics world.
#include "core/physics/spatial_queries.h"

#include "core/components/component_registry.h"
#include "core/components/entity_manager.h"
#include "core/components/node_manager.h"
#include "core/jobs.h"
#include "core/physics/voxel_traversal.h"
#include "core/voxels/voxel_shape_manager.h"
#include "tests/core/physics/physics_test_world.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace Lumbra::Core::Test
{
namespace
{
using Lumbra::Test::ScopedMainPool;

using namespace SpatialQueries;
namespace Shapes = Voxels::VoxelShapeManager;
namespace Nodes = Components::NodeManager;
namespace Entities = Components::EntityManager;

// Everything one test shape needs: its entity, the entity's node, its voxel shape component, and
// the placement kept to run the reference walk on its own.
struct Shape
{
  Ref entity;
  Ref node;
  Ref component;
  VoxelTraversal::GridPlacement placement;
};

class SpatialQueriesTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // The managers are process-wide; other test files may have started them already.
    if (!get_component_operations(Name("Entity")))
      Entities::init();
    // Each manager is started only if it is not registered yet.
    if (!get_component_operations(Name("Node")))
      Nodes::init();
    if (!get_component_operations(Name("VoxelShape")))
    {
      Shapes::init();
      // Remembers that this fixture started the shape manager, so TearDown shuts down only what
      // SetUp started.
      started_shapes = true;
    }
    // Shapes other tests left behind would take part in every query.
    ASSERT_EQ(Shapes::get_num_active(), 0u);
  }
  void TearDown() override
  {
    std::vector<Ref> entities;
    for (const Shape& shape : shapes)
      entities.push_back(shape.entity);
    // Destroys the entities of every shape added in this test in one call.
    Entities::destroy_entities(entities.data(), static_cast<u32>(entities.size()));
    if (started_shapes)
      Shapes::shutdown();
  }

  // A shape whose grid is filled by `fill(x, y, z)` and placed as given.
  // Returned by value: later shapes may move the list.
  template <typename Fill>
  Shape add_shape(glm::u16vec3 dimensions, const VoxelTraversal::GridPlacement& placement, const Fill& fill,
                  u8 flags = 0)
  {
    Shape shape;
    shape.entity = Entities::create_entity(Name("shape"));
    shape.node = Entities::get_node(shape.entity);
    shape.component = Shapes::create(shape.entity);
    shape.placement = placement;
    // no_physics is always added to the given flags.
    Shapes::set_flags(shape.component, flags | Shapes::ShapeFlags::no_physics);
    Shapes::set_pivot(shape.component, placement.pivot);
    Shapes::resize_grid(shape.component, dimensions);
    u8* grid = Shapes::get_grid_for_writing(shape.component);
    // Fills the grid one voxel at a time through voxel_index; a fill of 0 leaves the voxel empty.
    for (int z = 0; z < dimensions.z; ++z)
      for (int y = 0; y < dimensions.y; ++y)
        for (int x = 0; x < dimensions.x; ++x)
          grid[Voxels::voxel_index(dimensions, x, y, z)] = fill(x, y, z);
    Nodes::set_local_position(shape.node, placement.position);
    Nodes::set_local_orientation(shape.node, placement.orientation);
    Nodes::set_local_size(shape.node, placement.size);
    // The node's world transform is updated now, so queries made right after see the placement.
    Nodes::update_transforms(&shape.node, 1);
    // A copy goes into the list for the walk and for TearDown.
    shapes.push_back(shape);
    return shape;
  }

  Shape add_solid(glm::u16vec3 dimensions, const glm::vec3& position, u8 flags = 0)
  {
    VoxelTraversal::GridPlacement placement;
    placement.position = position;
    // Default placement apart from the position, with every voxel set to 1.
    return add_shape(
        dimensions, placement, [](int, int, int) { return u8(1); }, flags);
  }

  // The nearest hit over every shape the queries may see, shape by shape with the grid walk.
  bool nearest_by_walk(const Math::Ray& ray, float max_distance, const std::vector<Ref>& skipped,
                       VoxelTraversal::GridHit& best, Ref& best_component) const
  {
    bool found = false;
    for (const Shape& shape : shapes)
    {
      // Skips shapes in the excluded list and shapes flagged out of queries, as the all-shapes
      // query is expected to.
      if (std::find(skipped.begin(), skipped.end(), shape.component) != skipped.end() ||
          (Shapes::get_flags(shape.component) & Shapes::ShapeFlags::excluded_from_queries))
        continue;
      const VoxelTraversal::GridView view{Shapes::get_grid(shape.component),
                                          Shapes::get_dimensions(shape.component)};
      VoxelTraversal::GridHit hit;
      if (VoxelTraversal::raycast_grid(view, shape.placement, ray.origin, ray.direction, max_distance, &hit))
      {
        // Lowering the limit to the best hit so far means a later shape wins only with a nearer
        // hit.
        max_distance = hit.distance;
        best = hit;
        best_component = shape.component;
        found = true;
      }
    }
    return found;
  }

  std::vector<Shape> shapes;
  ScopedMainPool pool;
  bool started_shapes = false;
};

// The slot form of what a query reported.
Ref slot_form(Ref component)
{
  // Dense handles are turned back into the manager's slot handle through their index; any other
  // handle is returned as it is.
  return component.is_dense() ? Shapes::get_component_at(component.index()) : component;
}

// A dense handle as the queries hand it out: generation 254 and type id 255, no manager's id.
bool is_query_dense(Ref component)
{
  // A dense handle with the manager's own type id, as made in the tests below, fails this check.
  return component.is_dense() && component.type_id() == dense_type_id;
}

TEST_F(SpatialQueriesTest, AllShapesQueryFindsTheNearestVoxelOfAnyShape)
{
  // A crowd of hollow-ish shapes, placed, turned and scaled, some overlapping each other's
  // bounding spheres; large far shapes make the nearest sphere a poor guess for the nearest voxel.
  std::mt19937 random(91);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (int i = 0; i < 40; ++i)
  {
    // Each side of the grid is 2 to 15 voxels.
    const glm::u16vec3 dimensions(2 + random() % 14, 2 + random() % 14, 2 + random() % 14);
    VoxelTraversal::GridPlacement placement;
    placement.position = glm::vec3(unit(random), unit(random), unit(random)) * 30.0f;
    placement.orientation =
        glm::angleAxis(unit(random) * 3.0f, glm::normalize(glm::vec3(unit(random), 1.0f, unit(random))));
    // Each axis is scaled between 0.3 and 1.3.
    placement.size = glm::vec3(0.3f) + glm::abs(glm::vec3(unit(random), unit(random), unit(random)));
    placement.pivot = glm::vec3(dimensions) * 0.5f;
    const u32 seed = random();
    add_shape(
        dimensions, placement,
        [seed](int x, int y, int z)
        { return u8((x * 7 + y * 13 + z * 29 + seed) % 5 == 0 ? 1 + (seed + x) % 200 : 0); },
        i % 9 == 4 ? Shapes::ShapeFlags::excluded_from_queries : 0);
  }

  u32 hits = 0;
  for (int r = 0; r < 300; ++r)
  {
    Math::Ray ray;
    ray.origin = glm::vec3(unit(random), unit(random), unit(random)) * 45.0f;
    // Each ray is aimed at a random point inside the ±30 cube where the shapes sit.
    ray.direction = glm::normalize(glm::vec3(unit(random), unit(random), unit(random)) * 30.0f - ray.origin);
    // Every fourth ray gets a limit of 25 instead of 200.
    const float max_distance = r % 4 == 0 ? 25.0f : 200.0f;
    // Every third ray excludes the nearest shape it would otherwise hit.
    std::vector<Ref> excluded;
    VoxelTraversal::GridHit expected;
    Ref expected_component;
    bool expect_hit = nearest_by_walk(ray, max_distance, excluded, expected, expected_component);
    if (expect_hit && r % 3 == 0)
    {
      excluded.push_back(expected_component);
      // The walk is rerun without the excluded shape, so the next nearest shape becomes the
      // expected one.
      expect_hit = nearest_by_walk(ray, max_distance, excluded, expected, expected_component);
    }

    VoxelRaycastHit hit;
    // The -1 marks whether a missing query still wrote to the record.
    hit.distance = -1.0f;
    const bool found =
        raycast_voxel_shapes(ray, max_distance, &hit, excluded.data(), static_cast<u32>(excluded.size()));
    ASSERT_EQ(found, expect_hit) << "ray " << r;
    if (!found)
    {
      EXPECT_EQ(hit.distance, -1.0f) << "a miss leaves the record alone";
      continue;
    }
    ++hits;
    EXPECT_TRUE(is_query_dense(hit.component)) << "ray " << r;
    EXPECT_EQ(slot_form(hit.component), expected_component) << "ray " << r;
    // Exact equality: the query has to reach the very floats that the walk gives.
    EXPECT_EQ(hit.distance, expected.distance);
    EXPECT_EQ(glm::ivec3(hit.voxel), expected.voxel);
    EXPECT_EQ(hit.normal, expected.normal);
    EXPECT_EQ(hit.position, expected.position);
  }
  EXPECT_GT(hits, 40u) << "the rays should often meet a shape";
}

TEST_F(SpatialQueriesTest, FiltersDecideWhichShapesAreSeen)
{
  // Three solid cubes in a row along +x; the ray comes from the left.
  const Ref near = add_solid(glm::u16vec3(2), glm::vec3(0, 0, 0)).component;
  const Ref middle = add_solid(glm::u16vec3(2), glm::vec3(10, 0, 0)).component;
  const Ref hidden =
      add_solid(glm::u16vec3(2), glm::vec3(5, 0, 0), Shapes::ShapeFlags::excluded_from_queries).component;
  const Ref dense_near = Ref::make(0, Ref::dense_generation, dense_type_id);
  // Both dense forms point at slot 0, which the assert below shows to be the near cube.
  const Ref manager_dense_near = Ref::make(0, Ref::dense_generation, Shapes::get_type_id());
  ASSERT_EQ(Shapes::get_component_at(0), near);
  Math::Ray ray;
  // The ray runs through the centres of all three cubes.
  ray.origin = glm::vec3(-10.0f, 0.5f, 0.5f);
  ray.direction = glm::vec3(1, 0, 0);

  struct Case
  {
    const char* name;
    std::vector<Ref> excluded;
    bool hit;
    Ref expected;
    float distance;
  };
  const Case cases[] = {
      {"nothing excluded: the nearest", {}, true, near, 9.5f},
      {"the nearest excluded: the next one, never the flagged one between", {near}, true, middle, 19.5f},
      {"both excluded", {middle, near}, false, {}, 0},
      {"dense-form handles exclude nothing", {dense_near, manager_dense_near}, true, near, 9.5f},
      {"unrelated handles exclude nothing", {invalid_ref, Ref::make(3, 0, 200)}, true, near, 9.5f},
  };
  for (const Case& test : cases)
  {
    SCOPED_TRACE(test.name);
    VoxelRaycastHit hit;
    ASSERT_EQ(
        raycast_voxel_shapes(ray, 100.0f, &hit, test.excluded.data(), static_cast<u32>(test.excluded.size())),
        test.hit);
    if (!test.hit)
      continue;
    EXPECT_EQ(slot_form(hit.component), test.expected);
    EXPECT_FLOAT_EQ(hit.distance, test.distance);
    // Each hit is on the face that looks back at the ray.
    EXPECT_EQ(hit.normal, glm::vec3(-1, 0, 0));
  }

  // The flagged shape is invisible to both broad phases but still answers a direct query.
  Array<BroadPhaseIntersection> candidates;
  collect_intersecting_shapes(ray, candidates);
  // The flagged cube is missing, so only two candidates.
  EXPECT_EQ(candidates.size(), 2u);
  Array<Ref> in_sphere;
  // A sphere centred on the flagged cube finds nothing.
  collect_shapes_in_sphere(Math::Sphere{glm::vec3(5.5f, 0.5f, 0.5f), 1.0f}, in_sphere);
  EXPECT_TRUE(in_sphere.empty());
  float max_distance = 100.0f;
  // A direct query by handle ignores the flag, takes a null record, and still lowers the limit to
  // the hit at 14.5.
  EXPECT_TRUE(raycast_voxel_shape(hidden, ray, max_distance, nullptr));
  EXPECT_FLOAT_EQ(max_distance, 14.5f);
}

TEST_F(SpatialQueriesTest, BroadPhaseDistancesAndSpheres)
{
  // A 2x2x2 cube centred on (0.5, 0.5, 0.5) has a bounding sphere of radius sqrt(3).
  const Ref cube = add_solid(glm::u16vec3(2), glm::vec3(0.0f)).component;
  add_solid(glm::u16vec3(2), glm::vec3(100.0f, 0.0f, 0.0f));
  // Half the diagonal of the 2-unit cube: √(1 + 1 + 1) = √3.
  const float radius = std::sqrt(3.0f);

  struct RayCase
  {
    const char* name;
    glm::vec3 origin;
    glm::vec3 direction;
    u32 count;
    float distance; // of the cube's record
  };
  const RayCase rays[] = {
      {"towards the cube", {-9.5f, 0.5f, 0.5f}, {1, 0, 0}, 2, 10.0f - radius},
      {"non-unit direction", {-9.5f, 0.5f, 0.5f}, {4, 0, 0}, 2, 10.0f - radius},
      {"from inside the cube's sphere", {0.5f, 0.5f, 1.5f}, {1, 0, 0}, 2, 0.0f},
      {"away from both", {-9.5f, 0.5f, 0.5f}, {-1, 0, 0}, 0, 0},
      {"beside both", {-9.5f, 5.0f, 0.5f}, {1, 0, 0}, 0, 0},
      {"zero direction", {-9.5f, 0.5f, 0.5f}, {0, 0, 0}, 0, 0},
  };
  for (const RayCase& test : rays)
  {
    SCOPED_TRACE(test.name);
    Array<BroadPhaseIntersection> candidates(5); // overwritten
    collect_intersecting_shapes(Math::Ray{test.origin, test.direction}, candidates);
    ASSERT_EQ(candidates.size(), test.count);
    for (const BroadPhaseIntersection& candidate : candidates)
    {
      EXPECT_TRUE(is_query_dense(candidate.component));
      // A candidate's node is the node of the shape it names.
      EXPECT_EQ(candidate.node, Shapes::get_node(slot_form(candidate.component)));
      if (slot_form(candidate.component) == cube)
      {
        EXPECT_NEAR(candidate.distance, test.distance, 1e-5f);
      }
    }
  }

  // The ray starting inside the far shape's sphere is tested there first and finds it, though the
  // cube's sphere is entered too.
  VoxelRaycastHit hit;
  // The ray starts inside the far cube and points back towards the cube at the origin.
  EXPECT_TRUE(raycast_voxel_shapes(Math::Ray{glm::vec3(100.5f, 0.5f, 0.5f), glm::vec3(-1, 0, 0)}, 1000.0f,
                                   &hit, nullptr, 0));
  // Distance 0: the voxel the ray starts in counts as the hit.
  EXPECT_EQ(hit.distance, 0.0f);
  EXPECT_EQ(hit.normal, glm::vec3(1, 0, 0)) << "inside a voxel: the face most against the ray";

  struct SphereCase
  {
    const char* name;
    Math::Sphere sphere;
    u32 count;
  };
  const SphereCase spheres[] = {
      {"overlapping the cube's sphere", {{0.5f + radius + 0.9f, 0.5f, 0.5f}, 1.0f}, 1},
      {"just short of it", {{0.5f + radius + 1.1f, 0.5f, 0.5f}, 1.0f}, 0},
      {"around both", {{50.0f, 0.0f, 0.0f}, 60.0f}, 2},
  };
  for (const SphereCase& test : spheres)
  {
    SCOPED_TRACE(test.name);
    Array<BroadPhaseIntersection> candidates;
    collect_intersecting_shapes(test.sphere, candidates);
    EXPECT_EQ(candidates.size(), test.count);
    for (const BroadPhaseIntersection& candidate : candidates)
      EXPECT_EQ(candidate.distance, 0.0f);
    // Pre-filled with one entry to check that results are appended after it.
    Array<Ref> components(1, invalid_ref);
    collect_shapes_in_sphere(test.sphere, components);
    ASSERT_EQ(components.size(), test.count + 1) << "appended after what was there";
    EXPECT_TRUE(std::all_of(components.begin() + 1, components.end(), is_query_dense));
  }
}

TEST_F(SpatialQueriesTest, ParallelBroadPhaseKeepsEveryCandidate)
{
  // Enough shapes for many batches on every worker: each one on the ray's line is found once.
  for (int i = 0; i < 600; ++i)
    add_solid(glm::u16vec3(1), glm::vec3(static_cast<float>(i) * 3.0f, i % 2 ? 0.0f : 50.0f, 0.0f));
  Array<BroadPhaseIntersection> candidates;
  collect_intersecting_shapes(Math::Ray{glm::vec3(-5.0f, 0.0f, 0.0f), glm::vec3(1, 0, 0)}, candidates);
  ASSERT_EQ(candidates.size(), 300u);
  std::vector<u16> positions;
  for (const BroadPhaseIntersection& candidate : candidates)
  {
    positions.push_back(candidate.component.index());
    EXPECT_EQ(Nodes::get_world_position(candidate.node).y, 0.0f) << "only the shapes on the line";
  }
  std::sort(positions.begin(), positions.end());
  // No duplicates, so no candidate is counted twice across batches.
  EXPECT_EQ(std::unique(positions.begin(), positions.end()), positions.end());
  EXPECT_EQ(candidates.capacity(), candidates.size()) << "spare capacity released";
}

TEST_F(SpatialQueriesTest, OneShapeQueriesAndTheirNoHitResults)
{
  VoxelTraversal::GridPlacement placement;
  placement.position = glm::vec3(0, 0, 5);
  // Each voxel is 2 units, so the 3x3x3 grid spans z 4 to 10.
  placement.size = glm::vec3(2.0f);
  const Shape shape = add_shape(glm::u16vec3(3, 3, 3), placement,
                                [](int x, int y, int z) { return u8(x == 1 && y == 1 && z == 2 ? 9 : 0); });
  // Slot 0 is this shape, since the fixture starts with no active shapes.
  const Ref dense = Ref::make(0, Ref::dense_generation, Shapes::get_type_id());
  const Ref query_dense = Ref::make(0, Ref::dense_generation, dense_type_id);
  const Math::Ray ray{glm::vec3(2, 2, 0), glm::vec3(0, 0, 1)}; // world x, y = 2 is the grid's column 1

  // The voxel at z = 2 spans world z 8 .. 10; the box spans 4 .. 10. A handle that an all-shapes
  // query reported goes straight back into the per-shape queries.
  for (const Ref handle : {shape.component, dense, query_dense})
  {
    float max_distance = 50.0f;
    VoxelRaycastHit hit;
    ASSERT_TRUE(raycast_voxel_shape(handle, ray, max_distance, &hit));
    EXPECT_EQ(max_distance, 8.0f) << "lowered to the hit";
    EXPECT_EQ(hit.distance, 8.0f);
    EXPECT_EQ(hit.position, glm::vec3(2, 2, 8));
    EXPECT_EQ(hit.normal, glm::vec3(0, 0, -1));
    EXPECT_EQ(hit.component, handle) << "the handle as passed";
    EXPECT_EQ(hit.voxel, glm::u8vec3(1, 1, 2));
    EXPECT_FALSE(raycast_voxel_shape(handle, ray, max_distance, &hit)) << "not below the lowered maximum";
  }
  float box_distance = 50.0f;
  VoxelRaycastHit box_hit;
  // With false the box form stops where the ray enters the box, at z = 4, in cell (1, 1, 0),
  // whether it is solid or not.
  ASSERT_TRUE(raycast_voxel_shape_box(shape.component, ray, box_distance, false, &box_hit));
  EXPECT_EQ(box_distance, 4.0f);
  EXPECT_EQ(box_hit.voxel, glm::u8vec3(1, 1, 0));
  box_distance = 50.0f;
  // With true it gives the far side of the box, z = 10, in cell (1, 1, 2).
  ASSERT_TRUE(raycast_voxel_shape_box(shape.component, ray, box_distance, true, &box_hit));
  EXPECT_EQ(box_distance, 10.0f);
  EXPECT_EQ(box_hit.voxel, glm::u8vec3(1, 1, 2));
  box_distance = 50.0f;
  ASSERT_TRUE(raycast_voxel_shape_box(query_dense, ray, box_distance, false, &box_hit));
  EXPECT_EQ(box_distance, 4.0f);
  EXPECT_EQ(box_hit.component, query_dense) << "the handle as passed";

  // Queries that cannot hit leave both the maximum and the record alone.
  const Shape flat = add_solid(glm::u16vec3(2), glm::vec3(2, 2, 20));
  // A zero y size flattens this shape's node to nothing.
  Nodes::set_local_size(flat.node, glm::vec3(1.0f, 0.0f, 1.0f));
  Nodes::update_transforms(&flat.node, 1);
  const Ref stale_component = add_solid(glm::u16vec3(2), glm::vec3(0.0f)).component;
  // Created and then destroyed, so its handle is stale.
  Shapes::destroy(stale_component);
  struct Case
  {
    const char* name;
    Ref component;
    Math::Ray ray;
    float max_distance;
    // For the stale and invalid handles the ray still hits the first shape, so the all-shapes
    // query is skipped for them.
    bool all_shapes_miss; // the ray misses every shape, not only this one
  };
  const Case cases[] = {
      {"zero maximum", shape.component, ray, 0.0f, true},
      {"negative maximum", shape.component, ray, -3.0f, true},
      {"maximum short of the box", shape.component, ray, 3.9f, true},
      {"zero direction", shape.component, Math::Ray{ray.origin, glm::vec3(0.0f)}, 50.0f, true},
      {"zero node size", flat.component, Math::Ray{glm::vec3(2.5f, 2.0f, 15.0f), glm::vec3(0, 0, 1)}, 50.0f,
       true},
      {"destroyed component", stale_component, ray, 50.0f, false},
      {"invalid handle", invalid_ref, ray, 50.0f, false},
  };
  for (const Case& test : cases)
  {
    SCOPED_TRACE(test.name);
    VoxelRaycastHit hit;
    hit.distance = -1.0f;
    float max_distance = test.max_distance;
    EXPECT_FALSE(raycast_voxel_shape(test.component, test.ray, max_distance, &hit));
    // The same limit goes to the box form after the first query failed, so neither form may write
    // it.
    EXPECT_FALSE(raycast_voxel_shape_box(test.component, test.ray, max_distance, false, &hit));
    EXPECT_EQ(max_distance, test.max_distance);
    EXPECT_EQ(hit.distance, -1.0f);
    if (test.all_shapes_miss)
    {
      EXPECT_FALSE(raycast_voxel_shapes(test.ray, test.max_distance, &hit, nullptr, 0));
      EXPECT_EQ(hit.distance, -1.0f);
    }
  }
}

TEST_F(SpatialQueriesTest, NoShapesNoCandidates)
{
  // Pre-sized so that the empty result is seen to replace what was there.
  Array<BroadPhaseIntersection> candidates(3);
  collect_intersecting_shapes(Math::Ray{glm::vec3(0.0f), glm::vec3(1, 0, 0)}, candidates);
  EXPECT_TRUE(candidates.empty());
  collect_intersecting_shapes(Math::Sphere{glm::vec3(0.0f), 100.0f}, candidates);
  EXPECT_TRUE(candidates.empty());
  VoxelRaycastHit hit;
  hit.distance = -1.0f;
  EXPECT_FALSE(
      raycast_voxel_shapes(Math::Ray{glm::vec3(0.0f), glm::vec3(1, 0, 0)}, 100.0f, &hit, nullptr, 0));
  EXPECT_EQ(hit.distance, -1.0f);
}

class PhysicsSceneQueriesTest : public PhysicsTest
{
};

TEST_F(PhysicsSceneQueriesTest, PluginQueriesSeeTheirGroupsAndReportNoHitsExactly)
{
  // Node handles are stored as the bodies' user data, so the queries below can report which node
  // they hit.
  const Ref shape_node = Ref::make(4, 1, TypeIds::node);
  const Ref moved_node = Ref::make(5, 1, TypeIds::node);
  const Ref character_node = Ref::make(6, 1, TypeIds::node);
  PhysicsWorld::set_gravity(glm::vec3(0.0f));
  // Left in the default group 0.
  make_box(glm::vec3(0, 0, 0), shape_node.value);
  const PhysicsBody moved = make_box(glm::vec3(0, 0, 10), moved_node.value);
  PhysicsWorld::set_collision_group(moved, 1);
  const PhysicsBody character = make_box(glm::vec3(0, 0, 20), character_node.value);
  PhysicsWorld::set_collision_group(character, 2);
  PhysicsWorld::step(0.0f);
  // The zero step inserts the three boxes before the queries run.
  PhysicsWorld::wait_for_results();

  // Group 0 is seen by all three; the raycast also sees group 1; nothing sees group 2.
  EXPECT_EQ(overlap_sphere(glm::vec3(0, 0.8f, 0), 0.5f).node, shape_node);
  EXPECT_FALSE(overlap_sphere(glm::vec3(0, 0, 10), 0.5f).hit);
  EXPECT_FALSE(overlap_sphere(glm::vec3(0, 0, 20), 0.5f).hit);

  const PhysicsQueryHit swept = sweep_sphere(glm::vec3(0, 0, 30), 0.25f, glm::vec3(0, 0, -1), 50.0f);
  EXPECT_TRUE(swept.hit);
  EXPECT_EQ(swept.node, shape_node) << "past groups 2 and 1";
  // The sweep from z = 30 meets the +z face at 0.5 with radius 0.25: 30 - 0.5 - 0.25 = 29.25.
  EXPECT_NEAR(swept.distance, 29.25f, 1e-2f);

  const PhysicsQueryHit ray = raycast_physics(glm::vec3(0, 0, 30), glm::vec3(0, 0, -3), 50.0f);
  EXPECT_TRUE(ray.hit);
  EXPECT_EQ(ray.node, moved_node) << "group 1, past group 2";
  // The moved box's +z face is at 10.5, so 30 - 10.5 = 19.5.
  EXPECT_NEAR(ray.distance, 19.5f, 1e-3f) << "a non-unit direction is normalised";
  EXPECT_NEAR(glm::length(ray.normal - glm::vec3(0, 0, 1)), 0.0f, 1e-4f);

  // Two queries upward from above every box and one with a zero direction all miss.
  for (const PhysicsQueryHit& miss : {raycast_physics(glm::vec3(0, 5, 0), glm::vec3(0, 1, 0), 50.0f),
                                      sweep_sphere(glm::vec3(0, 5, 0), 0.5f, glm::vec3(0, 1, 0), 50.0f),
                                      raycast_physics(glm::vec3(0, 0, 30), glm::vec3(0.0f), 50.0f)})
  {
    EXPECT_FALSE(miss.hit);
    // The largest finite float marks a miss.
    EXPECT_EQ(miss.distance, 3.4028235e38f);
    EXPECT_EQ(miss.position, glm::vec3(0.0f));
    EXPECT_EQ(miss.normal, glm::vec3(0.0f));
    // The same value make_box takes by default as user data.
    EXPECT_EQ(miss.node.value, 0x00FFFFFFu);
  }

  set_gravity(glm::vec3(0, -3, 1));
  // The gravity comes back exactly as it was set, off axis and not unit length.
  EXPECT_EQ(get_gravity(), glm::vec3(0, -3, 1));
}
} // namespace
} // namespace Lumbra::Core::Test
