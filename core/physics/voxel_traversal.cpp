// The grid walk and the grid box test. Both work in the cell frame (voxel_grid.h's local frame
// moved by half a voxel, so voxel v spans [v, v + 1)) because there a cell is just the floor of a
// coordinate. Crossing parameters are always measured from the ray's own origin, never accumulated
// step by step, so long walks do not drift and two axes that reach a boundary together compare
// exactly equal and step together.
#include "core/physics/voxel_traversal.h"

#include "core/finite.h"
#include "core/voxels/voxel_grid.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Lumbra::Core::VoxelTraversal
{
namespace
{
constexpr float infinity = std::numeric_limits<float>::infinity();

// Where the ray meets the grid's box [0, dimension) on every axis.
struct BoxSpan
{
  float enter = 0.0f; // parameter of the entry (negative when the origin is inside)
  float exit = 0.0f;
  glm::bvec3 entry_axes{false}; // the planes met at `enter` (several at an edge or corner)
  glm::bvec3 exit_axes{false};
};

// False when the ray misses the box or only touches it (a face, edge or corner, zero length), or
// when the box lies behind the origin. An axis the ray runs parallel to must hold the origin in its
// half-open range, so a ray along a face between two cells belongs to the higher one.
bool span_box(glm::u16vec3 dimensions, const LocalRay& ray, BoxSpan& span)
{
  glm::vec3 near_t(-infinity);
  glm::vec3 far_t(infinity);
  for (int i = 0; i < 3; ++i)
  {
    const float o = ray.origin[i];
    const float d = ray.direction[i];
    const float extent = static_cast<float>(dimensions[i]);
    if (d == 0.0f)
    {
      if (!(o >= 0.0f && o < extent))
        return false;
      continue;
    }
    const float inverse = 1.0f / d;
    const float t0 = (0.0f - o) * inverse;
    const float t1 = (extent - o) * inverse;
    near_t[i] = std::min(t0, t1);
    far_t[i] = std::max(t0, t1);
  }
  span.enter = std::max(near_t.x, std::max(near_t.y, near_t.z));
  span.exit = std::min(far_t.x, std::min(far_t.y, far_t.z));
  if (!(span.enter < span.exit) || !(span.exit > 0.0f))
    return false;
  for (int i = 0; i < 3; ++i)
  {
    span.entry_axes[i] = ray.direction[i] != 0.0f && near_t[i] == span.enter;
    span.exit_axes[i] = ray.direction[i] != 0.0f && far_t[i] == span.exit;
  }
  return true;
}

// The cell holding a point of the ray, kept inside the grid against rounding at the box faces.
glm::ivec3 cell_of(glm::u16vec3 dimensions, const glm::vec3& point)
{
  glm::ivec3 cell;
  for (int i = 0; i < 3; ++i)
  {
    const float f = std::floor(point[i]);
    const float last = static_cast<float>(dimensions[i]) - 1.0f;
    cell[i] = static_cast<int>(std::clamp(f, 0.0f, last));
  }
  return cell;
}

// The local normal -sign(d) on the given axes (the faces that look at the ray).
glm::vec3 facing_normal(const glm::vec3& direction, glm::bvec3 axes)
{
  glm::vec3 normal(0.0f);
  for (int i = 0; i < 3; ++i)
    if (axes[i])
      normal[i] = direction[i] > 0.0f ? -1.0f : 1.0f;
  return normal;
}

// A start inside a voxel crosses no face; the face most against the ray stands in for one.
glm::vec3 inside_normal(const glm::vec3& direction)
{
  const glm::vec3 a = glm::abs(direction);
  const int axis = a.x >= a.y && a.x >= a.z ? 0 : (a.y >= a.z ? 1 : 2);
  glm::bvec3 axes(false);
  axes[axis] = true;
  return facing_normal(direction, axes);
}

// Local face normals to the world. A face normal only flips under a mirroring size; a non-uniform
// size leaves the two faces of an edge at right angles, so their world bisector is the local one.
glm::vec3 world_normal(const LocalRay& ray, const glm::vec3& local)
{
  return ray.orientation * glm::normalize(local * ray.size_sign);
}

void fill(const LocalRay& ray, float t, const glm::vec3& local_normal, const glm::ivec3& voxel, GridHit* hit)
{
  if (!hit)
    return;
  hit->distance = t;
  hit->position = ray.world_origin + t * ray.world_direction;
  hit->normal = world_normal(ray, local_normal);
  hit->voxel = voxel;
}

// Parameter of the cell boundary the ray crosses next on one axis.
float next_crossing(const LocalRay& ray, int axis, int cell, int step, float inverse)
{
  if (step == 0)
    return infinity;
  const float boundary = static_cast<float>(step > 0 ? cell + 1 : cell);
  return (boundary - ray.origin[axis]) * inverse;
}
} // namespace

bool make_local_ray(const GridPlacement& placement, const glm::vec3& origin, const glm::vec3& direction,
                    LocalRay& ray)
{
  if (!all_finite(origin) || !all_finite(direction) || !all_finite(placement.position) ||
      !all_finite(placement.pivot))
    return false;
  const float length = glm::length(direction);
  if (!(length > 0.0f) || !std::isfinite(length))
    return false;
  const float quat_length = glm::length(placement.orientation);
  if (!(quat_length > 0.0f) || !std::isfinite(quat_length))
    return false;
  for (int i = 0; i < 3; ++i)
    if (!(placement.size[i] != 0.0f) || !std::isfinite(placement.size[i]))
      return false;

  ray.world_origin = origin;
  ray.world_direction = direction / length;
  ray.orientation = placement.orientation / quat_length;
  const glm::quat inverse = glm::conjugate(ray.orientation);
  const glm::vec3 cell_offset = -Voxels::voxel_cell_min(glm::ivec3(0));
  ray.origin = (inverse * (origin - placement.position)) / placement.size + placement.pivot + cell_offset;
  ray.direction = (inverse * ray.world_direction) / placement.size;
  for (int i = 0; i < 3; ++i)
  {
    ray.size_sign[i] = placement.size[i] < 0.0f ? -1.0f : 1.0f;
    // A component too small to invert moves the ray by nothing within any grid: treat it as parallel.
    if (!std::isfinite(1.0f / ray.direction[i]))
      ray.direction[i] = 0.0f;
  }
  return all_finite(ray.origin) && all_finite(ray.direction) && ray.direction != glm::vec3(0.0f);
}

bool raycast_grid(const GridView& grid, const LocalRay& ray, float max_distance, GridHit* hit)
{
  const glm::u16vec3 dimensions = grid.dimensions;
  if (!grid.voxels || !Voxels::has_voxels(dimensions) || !(max_distance > 0.0f))
    return false;
  BoxSpan span;
  if (!span_box(dimensions, ray, span))
    return false;
  const bool inside = span.enter < 0.0f;
  const float start = inside ? 0.0f : span.enter;
  if (!(start < max_distance))
    return false;

  glm::ivec3 step;
  glm::vec3 inverse;
  for (int i = 0; i < 3; ++i)
  {
    step[i] = ray.direction[i] > 0.0f ? 1 : (ray.direction[i] < 0.0f ? -1 : 0);
    inverse[i] = step[i] ? 1.0f / ray.direction[i] : 0.0f;
  }

  // The first cell is the one the ray occupies just after `start`. The entry point's coordinates
  // round either way on a cell boundary, so each axis is settled with the same crossing parameters
  // the walk compares: a boundary crossed at or before `start` has been passed. The entry plane fixes
  // its own axis exactly.
  glm::ivec3 cell = cell_of(dimensions, ray.origin + start * ray.direction);
  for (int i = 0; i < 3; ++i)
  {
    if (!inside && span.entry_axes[i])
      cell[i] = step[i] > 0 ? 0 : dimensions[i] - 1;
    else if (step[i] > 0 && next_crossing(ray, i, cell[i], step[i], inverse[i]) <= start)
      cell[i] = std::min(cell[i] + 1, dimensions[i] - 1);
    else if (step[i] > 0 && cell[i] > 0 && next_crossing(ray, i, cell[i] - 1, step[i], inverse[i]) > start)
      cell[i] -= 1;
    else if (step[i] < 0 && next_crossing(ray, i, cell[i], step[i], inverse[i]) <= start)
      cell[i] = std::max(cell[i] - 1, 0);
    else if (step[i] < 0 && cell[i] + 1 < dimensions[i] &&
             next_crossing(ray, i, cell[i] + 1, step[i], inverse[i]) > start)
      cell[i] += 1;
  }

  const i64 stride[3] = {1, i64(dimensions.x), i64(dimensions.x) * i64(dimensions.y)};
  i64 index = i64(Voxels::voxel_index(dimensions, cell.x, cell.y, cell.z));
  if (grid.voxels[index])
  {
    fill(ray, start, inside ? inside_normal(ray.direction) : facing_normal(ray.direction, span.entry_axes),
         cell, hit);
    return true;
  }

  glm::vec3 crossing;
  for (int i = 0; i < 3; ++i)
    crossing[i] = next_crossing(ray, i, cell[i], step[i], inverse[i]);

  // A ray crosses at most X + Y + Z cell boundaries inside the grid; the bound only guards the loop.
  const u32 limit = u32(dimensions.x) + u32(dimensions.y) + u32(dimensions.z);
  for (u32 n = 0; n < limit; ++n)
  {
    const float t = std::min(crossing.x, std::min(crossing.y, crossing.z));
    if (!(t < max_distance))
      return false;
    const glm::bvec3 advancing(crossing.x == t, crossing.y == t, crossing.z == t);
    for (int i = 0; i < 3; ++i)
    {
      if (!advancing[i])
        continue;
      cell[i] += step[i];
      if (cell[i] < 0 || cell[i] >= dimensions[i])
        return false;
      index += step[i] * stride[i];
    }
    if (grid.voxels[index])
    {
      fill(ray, t, facing_normal(ray.direction, advancing), cell, hit);
      return true;
    }
    for (int i = 0; i < 3; ++i)
      if (advancing[i])
        crossing[i] = next_crossing(ray, i, cell[i], step[i], inverse[i]);
  }
  return false;
}

bool raycast_grid(const GridView& grid, const GridPlacement& placement, const glm::vec3& origin,
                  const glm::vec3& direction, float max_distance, GridHit* hit)
{
  LocalRay ray;
  return make_local_ray(placement, origin, direction, ray) && raycast_grid(grid, ray, max_distance, hit);
}

bool raycast_grid_box(glm::u16vec3 dimensions, const LocalRay& ray, float max_distance, bool back_faces,
                      GridHit* hit)
{
  if (!Voxels::has_voxels(dimensions) || !(max_distance > 0.0f))
    return false;
  BoxSpan span;
  if (!span_box(dimensions, ray, span))
    return false;
  const bool inside = !back_faces && span.enter < 0.0f;
  const float t = back_faces ? span.exit : (inside ? 0.0f : span.enter);
  if (!(t < max_distance))
    return false;
  if (!hit)
    return true;

  glm::ivec3 cell = cell_of(dimensions, ray.origin + t * ray.direction);
  glm::vec3 normal;
  if (inside)
    normal = inside_normal(ray.direction);
  else
  {
    const glm::bvec3 axes = back_faces ? span.exit_axes : span.entry_axes;
    normal = facing_normal(ray.direction, axes);
    // The cell at the face: the first one inside on entry, the last one on exit.
    for (int i = 0; i < 3; ++i)
      if (axes[i])
        cell[i] = (ray.direction[i] > 0.0f) == back_faces ? dimensions[i] - 1 : 0;
  }
  fill(ray, t, normal, cell, hit);
  return true;
}

void grid_bounding_sphere(glm::u16vec3 dimensions, const GridPlacement& placement, glm::vec3& center,
                          float& radius)
{
  const Voxels::LocalBounds box = Voxels::local_bounds(dimensions);
  const glm::vec3 local_center = (box.min + box.max) * 0.5f;
  const glm::vec3 half = (box.max - box.min) * 0.5f;
  const float quat_length = glm::length(placement.orientation);
  const glm::quat orientation = quat_length > 0.0f && std::isfinite(quat_length)
                                    ? placement.orientation / quat_length
                                    : glm::quat(1, 0, 0, 0);
  center = placement.position + orientation * ((local_center - placement.pivot) * placement.size);
  radius = glm::length(half * placement.size);
}
} // namespace Lumbra::Core::VoxelTraversal
