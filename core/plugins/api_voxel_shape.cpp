// The table "lb_component_voxel_shape_i": voxel shapes, their grids and bodies, and the voxel ray
// and sphere queries.
#include "core/log.h"
#include "core/physics/physics_world.h"
#include "core/physics/spatial_queries.h"
#include "core/plugins/api_components.h"
#include "core/plugins/engine_apis.h"
#include "core/voxels/voxel_destruction.h"
#include "core/voxels/voxel_shape_manager.h"

#include <algorithm>

namespace Lumbra::Core::ApiRegistry
{
namespace
{
namespace Shapes = Voxels::VoxelShapeManager;

// Every table entry checks this before touching a shape. For a dead or invalid handle, setters do
// nothing and getters return zero, null or LB_INVALID_REF.
bool live(lb_ref component)
{
  return Shapes::is_live(Ref(component));
}

// A null pointer reads as the zero vector. Otherwise exactly three floats are read.
glm::vec3 vec3_of(const float* values)
{
  return values ? glm::vec3(values[0], values[1], values[2]) : glm::vec3(0.0f);
}

// A null out pointer silently drops the value, so callers can pass null for results they do not
// want.
void put(const glm::vec3& value, float* out)
{
  if (out)
    out[0] = value.x, out[1] = value.y, out[2] = value.z;
}

// Queries over all shapes report dense-form handles; plugins get the slot form.
Ref slot_form(Ref component)
{
  // Either marker is enough to treat the handle as dense. Its index is then mapped back through
  // get_component_at, while a handle already in slot form passes through unchanged.
  return component.generation() == Ref::dense_generation ||
                 component.type_id() == SpatialQueries::dense_type_id
             ? Shapes::get_component_at(component.index())
             : component;
}

// The hit is copied out only when something was found and out is non-null. The return value
// depends on found alone, so a caller passing null still learns whether there was a hit.
lb_bool put_hit(bool found, const SpatialQueries::VoxelRaycastHit& hit, lb_voxel_hit* out)
{
  if (found && out)
  {
    out->distance = hit.distance;
    put(hit.position, out->position);
    put(hit.normal, out->normal);
    // Hits from the all-shapes query carry dense handles, so the component goes through slot_form
    // before it reaches the plugin.
    out->component = slot_form(hit.component).value;
    out->voxel[0] = hit.voxel.x, out->voxel[1] = hit.voxel.y, out->voxel[2] = hit.voxel.z;
  }
  return found ? 1 : 0;
}

Math::Ray ray_of(const float* origin, const float* direction)
{
  // The direction is passed on exactly as given; nothing here normalises it.
  return Math::Ray{vec3_of(origin), vec3_of(direction)};
}

// Shared by the plain force entry and both positional ones. at_position picks
// add_force_at_position, otherwise position is ignored, and the mode is always ForceMode::Force.
void force_request(lb_ref c, const float* force, bool at_position, const glm::vec3& position)
{
  if (!live(c) || !force)
    return;
  if (at_position)
    PhysicsWorld::add_force_at_position(Ref(c), vec3_of(force), ForceMode::Force, position, true);
  else
    PhysicsWorld::add_force(Ref(c), vec3_of(force), ForceMode::Force, true);
}

// The struct is filled positionally, so the lambdas must stay in the field order of
// lb_component_voxel_shape_i. Moving or inserting one silently binds plugin calls to the wrong
// entry.
lb_component_voxel_shape_i voxel_shape_table = {
    LB_COMPONENT_BLOCK_OF(Shapes, "VoxelShape", Shapes::get_component_at, LB_COMPONENT_REFRESH("VoxelShape"),
                          &Shapes::list_properties),
    [](lb_ref c) -> lb_ref { return live(c) ? Shapes::get_palette(Ref(c)).value : LB_INVALID_REF; },
    [](lb_ref c, const float* world, float* grid)
    { put(live(c) ? Shapes::world_to_grid(Ref(c), vec3_of(world)) : glm::vec3(0.0f), grid); },
    [](lb_ref c, const float* world, i32* grid)
    {
      // A dead shape reports cell (0,0,0).
      const glm::ivec3 cell = live(c) ? Shapes::world_to_grid_integer(Ref(c), vec3_of(world)) : glm::ivec3(0);
      if (grid)
        grid[0] = cell.x, grid[1] = cell.y, grid[2] = cell.z;
    },
    [](lb_ref c, const float* grid, float* world)
    { put(live(c) ? Shapes::grid_to_world(Ref(c), vec3_of(grid)) : glm::vec3(0.0f), world); },
    [](lb_ref c, u8 x, u8 y, u8 z, u8 value)
    {
      // The two setters differ only in calling set_voxel_clamped or set_voxel. The u8 parameters
      // already hold each axis to 0..255 before either call.
      if (live(c))
        Shapes::set_voxel_clamped(Ref(c), glm::u8vec3(x, y, z), value);
    },
    [](lb_ref c, u8 x, u8 y, u8 z, u8 value)
    {
      if (live(c))
        Shapes::set_voxel(Ref(c), glm::u8vec3(x, y, z), value);
    },
    [](lb_ref c, u8 x, u8 y, u8 z)
    {
      // The u8 coordinates widen to glm::uvec3 for the destruction calls, which is also why face
      // is a separate u32.
      if (live(c))
        Voxels::Destruction::mark_damaged(Ref(c), glm::uvec3(x, y, z));
    },
    [](lb_ref c, u8 x, u8 y, u8 z, u32 face)
    {
      if (live(c))
        Voxels::Destruction::break_bond(Ref(c), glm::uvec3(x, y, z), face);
    },
    [](lb_ref c, u8 x, u8 y, u8 z, u32 face) -> lb_bool
    { return live(c) && Voxels::Destruction::is_bonded(Ref(c), glm::uvec3(x, y, z), face) ? 1 : 0; },
    [](lb_ref c, const u8* min, const u8* max, u8 value)
    {
      // If either bound is null, nothing is filled. Each bound is read as three bytes.
      if (live(c) && min && max)
        Shapes::fill_box(Ref(c), glm::u8vec3(min[0], min[1], min[2]), glm::u8vec3(max[0], max[1], max[2]),
                         value);
    },
    [](lb_ref c) -> lb_bool { return live(c) && Shapes::crop(Ref(c)) ? 1 : 0; },
    [](lb_ref c, u8 x, u8 y, u8 z) -> u8
    { return live(c) ? Shapes::get_voxel(Ref(c), glm::u8vec3(x, y, z)) : 0; },
    [](lb_ref c, u16* out)
    {
      // A dead shape reports dimensions 0,0,0.
      const glm::u16vec3 size = live(c) ? Shapes::get_dimensions(Ref(c)) : glm::u16vec3(0);
      if (out)
        out[0] = size.x, out[1] = size.y, out[2] = size.z;
    },
    [](lb_ref c) -> u8* { return live(c) ? Shapes::get_grid_for_writing(Ref(c)) : nullptr; },
    [](lb_ref c)
    {
      if (live(c))
        Shapes::request_rebuild(Ref(c));
    },
    [](lb_ref c) -> lb_bool { return live(c) && Shapes::has_pending_rebuilds(Ref(c)) ? 1 : 0; },
    [](lb_ref c, const float* origin, const float* direction, float max_distance, lb_voxel_hit* hit)
    {
      // found is filled only by a query that runs. Short-circuiting skips the query for a dead
      // shape, and put_hit reads found only when the condition is true.
      SpatialQueries::VoxelRaycastHit found;
      return put_hit(live(c) && SpatialQueries::raycast_voxel_shape(Ref(c), ray_of(origin, direction),
                                                                    max_distance, &found),
                     found, hit);
    },
    [](lb_ref c, const float* origin, const float* direction, float max_distance, i32 back_faces,
       lb_voxel_hit* hit)
    {
      SpatialQueries::VoxelRaycastHit found;
      // Any nonzero back_faces counts as true.
      return put_hit(live(c) && SpatialQueries::raycast_voxel_shape_box(
                                    Ref(c), ray_of(origin, direction), max_distance, back_faces != 0, &found),
                     found, hit);
    },
    [](const float* origin, const float* direction, float max_distance, lb_voxel_hit* hit,
       const lb_ref* excluded, u32 excluded_count)
    {
      // The excluded handles are converted to engine Refs. A null excluded pointer yields an empty
      // list whatever excluded_count says. This query spans all shapes, so there is no liveness
      // check.
      Array<Ref> skipped;
      for (u32 i = 0; excluded && i < excluded_count; ++i)
        skipped.push_back(Ref(excluded[i]));
      SpatialQueries::VoxelRaycastHit found;
      return put_hit(SpatialQueries::raycast_voxel_shapes(ray_of(origin, direction), max_distance, &found,
                                                          skipped.data(), u32(skipped.size())),
                     found, hit);
    },
    [](const float* center, float radius, lb_ref* out, u32* count)
    {
      // Two-call pattern: with out null, *count receives the full number found; otherwise *count
      // is the capacity going in and the number written coming out. For example, capacity 4 with 7
      // shapes found writes 4 and sets *count to 4.
      if (!count)
        return;
      Array<Ref> found;
      SpatialQueries::collect_shapes_in_sphere(Math::Sphere{vec3_of(center), radius}, found);
      if (!out)
      {
        *count = u32(found.size());
        return;
      }
      const u32 written = std::min(*count, u32(found.size()));
      for (u32 i = 0; i < written; ++i)
        out[i] = slot_form(found[i]).value;
      *count = written;
    },
    [](lb_ref c, const float* force) { force_request(c, force, false, glm::vec3(0.0f)); },
    [](lb_ref c, const float* torque)
    {
      // Torque bypasses force_request but keeps the same liveness and null checks.
      if (live(c) && torque)
        PhysicsWorld::add_torque(Ref(c), vec3_of(torque), ForceMode::Force, true);
    },
    [](lb_ref c, const float* force, const float* world) { force_request(c, force, true, vec3_of(world)); },
    [](lb_ref c, const float* force, const float* grid)
    {
      // Liveness is checked here because grid_to_world needs the shape. The grid point becomes a
      // world position before the positional force is applied.
      if (live(c))
        force_request(c, force, true, Shapes::grid_to_world(Ref(c), vec3_of(grid)));
    },
    [](lb_ref c, const float* velocity, lb_bool wake)
    {
      // Any nonzero wake value counts as true.
      if (live(c) && velocity)
        Shapes::set_linear_velocity(Ref(c), vec3_of(velocity), wake != 0);
    },
    [](lb_ref c, float* out) { put(live(c) ? Shapes::get_linear_velocity(Ref(c)) : glm::vec3(0.0f), out); },
    [](lb_ref c, const float* velocity, lb_bool wake)
    {
      if (live(c) && velocity)
        Shapes::set_angular_velocity(Ref(c), vec3_of(velocity), wake != 0);
    },
    [](lb_ref c, float* out) { put(live(c) ? Shapes::get_angular_velocity(Ref(c)) : glm::vec3(0.0f), out); },
};
} // namespace

// Returns the address of the file-local table, which exists for the whole run.
lb_component_voxel_shape_i* voxel_shape_api()
{
  return &voxel_shape_table;
}
} // namespace Lumbra::Core::ApiRegistry
