// Spatial queries: the parallel broad phase over the voxel shapes' bounding spheres, the voxel ray
// queries built on the grid walk of voxel_traversal.h, and the plugin-facing physics queries on the
// physics layer. No state of its own: everything is read from the voxel shape and node managers.
#include "core/physics/spatial_queries.h"

#include "core/components/node_manager.h"
#include "core/jobs.h"
#include "core/physics/physics_queries.h"
#include "core/physics/voxel_traversal.h"
#include "core/voxels/voxel_shape_manager.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace Lumbra::Core::SpatialQueries
{
namespace
{
namespace Shapes = Voxels::VoxelShapeManager;
namespace Nodes = Components::NodeManager;
using VoxelTraversal::GridHit;
using VoxelTraversal::GridPlacement;
using VoxelTraversal::LocalRay;

// Query words of the plugin interface: 1 reaches collision group 0 (voxel shape bodies), 3 also
// group 1; characters (group 2) and switched-off shapes (group 4) are never reported.
constexpr u32 overlap_group_mask = 1;
constexpr u32 sweep_group_mask = 1;
constexpr u32 raycast_group_mask = 3;

// A batch's records start on the stack-sized capacity most batches never outgrow.
constexpr size_t batch_records = 64;

// Collects the node's world position, orientation and size and the shape's pivot; the bounding
// spheres of the broad phase and the local rays of the voxel tests are both built from it, so they
// always agree on where a shape is.
GridPlacement placement_of(Ref component, Ref node)
{
  GridPlacement placement;
  placement.position = Nodes::get_world_position(node);
  placement.orientation = Nodes::get_world_orientation(node);
  placement.size = Nodes::get_world_size(node);
  placement.pivot = Shapes::get_pivot(component);
  return placement;
}

// Rejects a zero, NaN or infinite length; `!(length > 0.0f)` is also true for NaN. For example,
// (0, 3, 4) has length 5 and becomes (0, 0.6, 0.8). Callers answer "no hit" on false.
bool unit_direction(const glm::vec3& direction, glm::vec3& unit)
{
  const float length = glm::length(direction);
  if (!(length > 0.0f) || !std::isfinite(length))
    return false;
  unit = direction / length;
  return true;
}

// Runs `test(component, node, center, radius, distance)` over every shape that may take part in a
// query, in parallel on "Main"; records of a batch are reserved in the output with one atomic add.
template <typename Test> void broad_phase(Array<BroadPhaseIntersection>& intersections, const Test& test)
{
  // Each active slot gives at most one record, so sizing the output to `count` guarantees every
  // batch's reserved slice fits.
  const u32 count = Shapes::get_num_active();
  intersections.clear();
  intersections.resize(count);
  std::atomic<u32> used{0};
  if (count)
  {
    Jobs::run_parallel(
        Jobs::main_pool(), count,
        [&](glm::uvec2 range, u32, u32)
        {
          // Records are gathered per batch so that the shared counter is touched once per batch,
          // not once per shape.
          TempArray<BroadPhaseIntersection> records;
          records.reserve(batch_records);
          for (u32 position = range.x; position < range.y; ++position)
          {
            const Ref component = Shapes::get_component_at(position);
            const Ref owner = Shapes::get_entity(component);
            // Shapes without an owning entity, shapes flagged out of queries and shapes whose node
            // is dead never reach the test.
            if (!owner.valid() || (Shapes::get_flags(component) & Shapes::ShapeFlags::excluded_from_queries))
              continue;
            const Ref node = Shapes::get_node(component);
            if (!Nodes::is_live(node))
              continue;
            glm::vec3 center;
            float radius;
            VoxelTraversal::grid_bounding_sphere(Shapes::get_dimensions(component),
                                                 placement_of(component, node), center, radius);
            float distance = 0.0f;
            // A non-finite radius drops the shape before the test runs; the test both decides the
            // hit and sets `distance`.
            if (!std::isfinite(radius) || !test(center, radius, distance))
              continue;
            // The record carries a dense handle made from the slot position with `dense_type_id`,
            // not the manager's handle; `manager_handle` turns it back.
            records.push_back({Ref::make(static_cast<u16>(position), Ref::dense_generation, dense_type_id),
                               node, distance});
          }
          if (records.empty())
            return;
          // The returned value is the start of this batch's slice. Batches of 3 and 5 records get
          // [0, 3) and [3, 8) in whichever order they finish, so the output order is not fixed.
          const u32 first = used.fetch_add(static_cast<u32>(records.size()), std::memory_order_relaxed);
          std::copy(records.begin(), records.end(), intersections.begin() + first);
        });
  }
  // Trims the output to the records actually written and gives back the unused capacity.
  intersections.resize(used.load());
  intersections.shrink_to_fit();
}

// A null `out` makes this do nothing, so callers may ask only whether something was hit.
void fill(const GridHit& grid_hit, Ref component, VoxelRaycastHit* out)
{
  if (!out)
    return;
  out->distance = grid_hit.distance;
  out->position = grid_hit.position;
  out->normal = grid_hit.normal;
  out->component = component;
  // Meshable grids have at most 256 cells per axis, so a voxel coordinate fits one byte.
  out->voxel = glm::u8vec3(grid_hit.voxel);
}

// The voxel shape manager's own handle for `component`: the dense handles of the queries carry
// type id 255, which the manager does not take for its own.
Ref manager_handle(Ref component)
{
  // Only a dense handle with the query type id is rewritten; any other handle passes through
  // unchanged, so both forms are accepted.
  if (component.is_dense() && component.type_id() == dense_type_id)
    return Ref::make(component.index(), Ref::dense_generation, Shapes::get_type_id());
  return component;
}

// The shape's grid and its ray in the grid's frame; false when the shape cannot be hit.
bool prepare(Ref query_component, const Math::Ray& ray, VoxelTraversal::GridView& grid, LocalRay& local)
{
  const Ref component = manager_handle(query_component);
  if (!Shapes::is_live(component))
    return false;
  grid.dimensions = Shapes::get_dimensions(component);
  grid.voxels = Shapes::get_grid(component);
  // A null grid or a grid with no voxels cannot be hit, so no traversal is started.
  if (!grid.voxels || !Voxels::has_voxels(grid.dimensions))
    return false;
  const Ref node = Shapes::get_node(component);
  if (!Nodes::is_live(node))
    return false;
  return VoxelTraversal::make_local_ray(placement_of(component, node), ray.origin, ray.direction, local);
}

// A miss gives a default hit. On a hit, the node is rebuilt from the body's user data, the value
// its creator stored.
PhysicsQueryHit to_query_hit(const SceneQueryHit& scene_hit)
{
  PhysicsQueryHit hit;
  if (!scene_hit.hit)
    return hit;
  hit.hit = true;
  hit.distance = scene_hit.distance;
  hit.position = scene_hit.position;
  hit.normal = scene_hit.normal;
  hit.node = Ref(scene_hit.user_data);
  return hit;
}
} // namespace

void collect_intersecting_shapes(const Math::Ray& ray, Array<BroadPhaseIntersection>& intersections)
{
  glm::vec3 direction;
  if (!unit_direction(ray.direction, direction))
  {
    // An unusable direction leaves the output empty and frees its storage.
    intersections.clear();
    intersections.shrink_to_fit();
    return;
  }
  const glm::vec3 origin = ray.origin;
  broad_phase(intersections,
              [&](const glm::vec3& center, float radius, float& distance)
              {
                // If the ray starts inside the sphere, the entry distance is 0. Otherwise the
                // nearer root of |offset + t·dir|² = r² is taken. Origin (0,0,-10), centre 0, r =
                // 2, dir (0,0,1): offset2 = 100, b = -10, q = 100 - 96 = 4, distance = 10 - 2 = 8.
                // A negative result means the sphere lies behind the origin and is rejected.
                const glm::vec3 offset = origin - center;
                const float offset2 = glm::dot(offset, offset);
                const float radius2 = radius * radius;
                if (offset2 < radius2)
                {
                  distance = 0.0f;
                  return true;
                }
                const float b = glm::dot(offset, direction);
                const float q = b * b - (offset2 - radius2);
                if (q < 0.0f)
                  return false;
                distance = -b - std::sqrt(q);
                return distance >= 0.0f;
              });
}

void collect_intersecting_shapes(const Math::Sphere& sphere, Array<BroadPhaseIntersection>& intersections)
{
  broad_phase(intersections,
              [&](const glm::vec3& center, float radius, float& distance)
              {
                // The comparison is strict, so spheres that only touch are not reported. The
                // distance is always 0, which gives sphere queries no order.
                const glm::vec3 offset = sphere.center - center;
                const float reach = radius + sphere.radius;
                distance = 0.0f;
                return glm::dot(offset, offset) < reach * reach;
              });
}

bool raycast_voxel_shapes(const Math::Ray& ray, float max_distance, VoxelRaycastHit* out, const Ref* excluded,
                          u32 excluded_count)
{
  // A zero, negative or NaN limit ends the query before the broad phase runs.
  if (!(max_distance > 0.0f))
    return false;
  Array<BroadPhaseIntersection> candidates;
  collect_intersecting_shapes(ray, candidates);
  if (excluded && excluded_count)
  {
    const auto is_excluded = [&](const BroadPhaseIntersection& candidate)
    {
      // The excluded handles are compared in the manager's slot form, so each candidate's dense
      // handle is mapped back first. The search is linear, costing candidates × excluded_count.
      const Ref slot_form = Shapes::get_component_at(candidate.component.index());
      return std::find(excluded, excluded + excluded_count, slot_form) != excluded + excluded_count;
    };
    candidates.erase(std::remove_if(candidates.begin(), candidates.end(), is_excluded), candidates.end());
  }
  // Sorting by bounding-sphere entry distance is what lets the loop below stop early.
  std::sort(candidates.begin(), candidates.end(),
            [](const BroadPhaseIntersection& a, const BroadPhaseIntersection& b)
            { return a.distance < b.distance; });

  // `best` shrinks with each hit, because `raycast_voxel_shape` writes the hit distance back into
  // it. Each later shape is therefore tested only up to the nearest hit found so far. For example,
  // hits at 12 and then 7 leave `best` at 7.
  float best = max_distance;
  bool hit = false;
  for (const BroadPhaseIntersection& candidate : candidates)
  {
    // No voxel of this or any later shape lies nearer than its bounding sphere.
    if (best <= candidate.distance)
      break;
    // Any hit makes the result true. `out` is written by every call that reports a hit within the
    // current `best`.
    hit |= raycast_voxel_shape(candidate.component, ray, best, out);
  }
  return hit;
}

bool raycast_voxel_shape(Ref component, const Math::Ray& ray, float& max_distance, VoxelRaycastHit* out)
{
  VoxelTraversal::GridView grid;
  LocalRay local;
  GridHit grid_hit;
  if (!(max_distance > 0.0f) || !prepare(component, ray, grid, local) ||
      !VoxelTraversal::raycast_grid(grid, local, max_distance, &grid_hit))
    return false;
  // Writes the hit distance back so that callers can chain calls with a shrinking bound.
  max_distance = grid_hit.distance;
  fill(grid_hit, component, out);
  return true;
}

// Tests the shape's whole grid box from its dimensions alone, so the voxel data is not read.
// `back_faces` is passed through unchanged.
bool raycast_voxel_shape_box(Ref query_component, const Math::Ray& ray, float& max_distance, bool back_faces,
                             VoxelRaycastHit* out)
{
  const Ref component = manager_handle(query_component);
  if (!(max_distance > 0.0f) || !Shapes::is_live(component))
    return false;
  const Ref node = Shapes::get_node(component);
  if (!Nodes::is_live(node))
    return false;
  LocalRay local;
  GridHit grid_hit;
  if (!VoxelTraversal::make_local_ray(placement_of(component, node), ray.origin, ray.direction, local) ||
      !VoxelTraversal::raycast_grid_box(Shapes::get_dimensions(component), local, max_distance, back_faces,
                                        &grid_hit))
    return false;
  max_distance = grid_hit.distance;
  // Reports the handle exactly as the caller passed it, not the manager form.
  fill(grid_hit, query_component, out);
  return true;
}

// Appends to `components` without clearing it; the handles added are in the dense query form.
void collect_shapes_in_sphere(const Math::Sphere& sphere, Array<Ref>& components)
{
  Array<BroadPhaseIntersection> candidates;
  collect_intersecting_shapes(sphere, candidates);
  components.reserve(components.size() + candidates.size());
  for (const BroadPhaseIntersection& candidate : candidates)
    components.push_back(candidate.component);
}

void set_gravity(const glm::vec3& gravity)
{
  PhysicsWorld::set_gravity(gravity);
}

glm::vec3 get_gravity()
{
  return PhysicsWorld::get_gravity();
}

PhysicsOverlapHit overlap_sphere(const glm::vec3& center, float radius)
{
  PhysicsOverlapHit result;
  // A negative, NaN or infinite radius gives no hit. A radius of 0 is accepted.
  if (!(radius >= 0.0f) || !std::isfinite(radius))
    return result;
  QueryShape shape;
  shape.type = QueryShapeType::Sphere;
  shape.radius = radius;
  // A sphere needs no rotation, so the identity is passed. Only one body is reported, and it is
  // turned into a node through its user data.
  const PhysicsBody body = PhysicsWorld::overlap(shape, center, glm::quat(1.0f, 0.0f, 0.0f, 0.0f),
                                                 overlap_group_mask, QueryFlags::all);
  if (!body.valid())
    return result;
  result.hit = true;
  result.node = Ref(PhysicsWorld::get_user_data(body));
  return result;
}

PhysicsQueryHit sweep_sphere(const glm::vec3& center, float radius, const glm::vec3& direction,
                             float distance)
{
  glm::vec3 unit;
  // Only the radius and the direction are checked here; `distance` goes to the sweep as given.
  if (!(radius >= 0.0f) || !std::isfinite(radius) || !unit_direction(direction, unit))
    return PhysicsQueryHit{};
  QueryShape shape;
  shape.type = QueryShapeType::Sphere;
  shape.radius = radius;
  SceneQueryHit scene_hit;
  PhysicsWorld::sweep(shape, center, glm::quat(1.0f, 0.0f, 0.0f, 0.0f), unit, distance, sweep_group_mask,
                      QueryFlags::all, &scene_hit);
  return to_query_hit(scene_hit);
}

PhysicsQueryHit raycast_physics(const glm::vec3& origin, const glm::vec3& direction, float distance)
{
  glm::vec3 unit;
  // The physics raycast always receives a unit direction; a zero or non-finite one gives an empty
  // hit.
  if (!unit_direction(direction, unit))
    return PhysicsQueryHit{};
  SceneQueryHit scene_hit;
  PhysicsWorld::raycast(origin, unit, distance, raycast_group_mask, QueryFlags::all, &scene_hit);
  return to_query_hit(scene_hit);
}
} // namespace Lumbra::Core::SpatialQueries
