// The table "lb_component_voxel_shape_i": voxel shapes, their grids and bodies, and the voxel ray
// and sphere queries.
#include "core/log.h"
#include "core/physics/spatial_queries.h"
#include "core/plugins/api_components.h"
#include "core/plugins/engine_apis.h"
#include "core/voxels/voxel_shape_manager.h"

namespace Lumbra::Core::ApiRegistry
{
namespace
{
namespace Shapes = Voxels::VoxelShapeManager;

bool live(lb_ref component)
{
  return Shapes::is_live(Ref(component));
}

glm::vec3 vec3_of(const float* values)
{
  return values ? glm::vec3(values[0], values[1], values[2]) : glm::vec3(0.0f);
}

void put(const glm::vec3& value, float* out)
{
  if (out)
    out[0] = value.x, out[1] = value.y, out[2] = value.z;
}

// Grid coordinates arrive as u32; a grid is at most 256 voxels an edge.
bool voxel_of(u32 x, u32 y, u32 z, glm::u8vec3& voxel)
{
  if (x > 255 || y > 255 || z > 255)
    return false;
  voxel = glm::u8vec3(x, y, z);
  return true;
}

// Queries over all shapes report dense-form handles; plugins get the slot form.
Ref slot_form(Ref component)
{
  return component.generation() == Ref::dense_generation ||
                 component.type_id() == SpatialQueries::dense_type_id
             ? Shapes::get_component_at(component.index())
             : component;
}

lb_bool put_hit(bool found, const SpatialQueries::VoxelRaycastHit& hit, lb_voxel_hit* out)
{
  if (found && out)
  {
    out->distance = hit.distance;
    put(hit.position, out->position);
    put(hit.normal, out->normal);
    out->component = slot_form(hit.component).value;
    out->voxel[0] = hit.voxel.x, out->voxel[1] = hit.voxel.y, out->voxel[2] = hit.voxel.z;
  }
  return found ? 1 : 0;
}

Math::Ray ray_of(const float* origin, const float* direction)
{
  return Math::Ray{vec3_of(origin), vec3_of(direction)};
}

lb_component_voxel_shape_i voxel_shape_table = {
    LB_COMPONENT_BLOCK_OF(Shapes, "VoxelShape", Shapes::get_component_at, LB_COMPONENT_REFRESH("VoxelShape"),
                          &Shapes::list_properties),
    [](lb_ref c, u32* out)
    {
      const glm::u16vec3 size = live(c) ? Shapes::get_dimensions(Ref(c)) : glm::u16vec3(0);
      if (out)
        out[0] = size.x, out[1] = size.y, out[2] = size.z;
    },
    [](lb_ref c, u32 x, u32 y, u32 z) -> u32
    {
      glm::u8vec3 voxel;
      return live(c) && voxel_of(x, y, z, voxel) ? Shapes::get_voxel(Ref(c), voxel) : 0;
    },
    [](lb_ref c, u32 x, u32 y, u32 z, u32 value)
    {
      glm::u8vec3 voxel;
      if (value > 255)
        LB_WARNING("Voxel value %u is not a palette index; the voxel stays as it was.", value);
      else if (live(c) && voxel_of(x, y, z, voxel))
        Shapes::set_voxel(Ref(c), voxel, static_cast<u8>(value));
    },
    [](lb_ref c, const u32* min, const u32* max, u32 value)
    {
      glm::u8vec3 low, high;
      if (value > 255)
        LB_WARNING("Voxel value %u is not a palette index; the voxels stay as they were.", value);
      else if (live(c) && min && max && voxel_of(min[0], min[1], min[2], low) &&
               voxel_of(max[0], max[1], max[2], high))
        Shapes::fill_box(Ref(c), low, high, static_cast<u8>(value));
    },
    [](lb_ref c) -> lb_bool { return live(c) && Shapes::crop(Ref(c)) ? 1 : 0; },
    [](lb_ref c)
    {
      if (live(c))
        Shapes::request_rebuild(Ref(c));
    },
    nullptr, // destruction is not built yet
    nullptr,
    nullptr,
    [](lb_ref c, const u32* size)
    {
      if (!live(c) || !size)
        return;
      if (size[0] == 0 || size[1] == 0 || size[2] == 0 || size[0] > 256 || size[1] > 256 || size[2] > 256)
      {
        LB_WARNING("A voxel grid of %u x %u x %u is refused; edges are 1 to 256 voxels.", size[0], size[1],
                   size[2]);
        return;
      }
      Shapes::resize_grid(Ref(c), glm::u16vec3(size[0], size[1], size[2]));
    },
    [](lb_ref c, const float* world, float* grid)
    { put(live(c) ? Shapes::world_to_grid(Ref(c), vec3_of(world)) : glm::vec3(0.0f), grid); },
    [](lb_ref c, const float* grid, float* world)
    { put(live(c) ? Shapes::grid_to_world(Ref(c), vec3_of(grid)) : glm::vec3(0.0f), world); },
    [](lb_ref c, float* out) { put(live(c) ? Shapes::get_linear_velocity(Ref(c)) : glm::vec3(0.0f), out); },
    [](lb_ref c, const float* velocity, lb_bool wake)
    {
      if (live(c) && velocity)
        Shapes::set_linear_velocity(Ref(c), vec3_of(velocity), wake != 0);
    },
    [](lb_ref c, float* out) { put(live(c) ? Shapes::get_angular_velocity(Ref(c)) : glm::vec3(0.0f), out); },
    [](lb_ref c, const float* velocity, lb_bool wake)
    {
      if (live(c) && velocity)
        Shapes::set_angular_velocity(Ref(c), vec3_of(velocity), wake != 0);
    },
    [](const float* origin, const float* direction, float max_distance, lb_voxel_hit* hit)
    {
      SpatialQueries::VoxelRaycastHit found;
      return put_hit(
          SpatialQueries::raycast_voxel_shapes(ray_of(origin, direction), max_distance, &found, nullptr, 0),
          found, hit);
    },
    [](lb_ref c, const float* origin, const float* direction, float max_distance, lb_voxel_hit* hit)
    {
      SpatialQueries::VoxelRaycastHit found;
      return put_hit(live(c) && SpatialQueries::raycast_voxel_shape(Ref(c), ray_of(origin, direction),
                                                                    max_distance, &found),
                     found, hit);
    },
    [](lb_ref c, const float* origin, const float* direction, float max_distance, lb_bool back_faces,
       lb_voxel_hit* hit)
    {
      SpatialQueries::VoxelRaycastHit found;
      return put_hit(live(c) && SpatialQueries::raycast_voxel_shape_box(
                                    Ref(c), ray_of(origin, direction), max_distance, back_faces != 0, &found),
                     found, hit);
    },
    [](const float* center, float radius, lb_ref* out, u32 capacity) -> u32
    {
      Array<Ref> found;
      SpatialQueries::collect_shapes_in_sphere(Math::Sphere{vec3_of(center), radius}, found);
      for (u32 i = 0; i < found.size() && i < capacity && out; ++i)
        out[i] = slot_form(found[i]).value;
      return static_cast<u32>(found.size());
    },
    [](lb_ref c) -> lb_ref { return live(c) ? Shapes::get_node(Ref(c)).value : LB_INVALID_REF; },
    [](lb_ref c) -> lb_ref { return live(c) ? Shapes::get_palette(Ref(c)).value : LB_INVALID_REF; },
    [](lb_ref c) -> lb_bool { return live(c) && Shapes::has_pending_rebuilds(Ref(c)) ? 1 : 0; },
    [](lb_ref c) -> u32 { return live(c) ? Shapes::get_flags(Ref(c)) : 0; },
    [](lb_ref c, u32 flags)
    {
      if (flags > 255)
        LB_WARNING("Voxel shape flags %u do not fit in a byte; the flags stay as they were.", flags);
      else if (live(c))
        Shapes::set_flags(Ref(c), static_cast<u8>(flags));
    },
    [](lb_ref c, lb_bool excluded)
    {
      if (live(c))
        Shapes::set_excluded_from_collisions(Ref(c), excluded != 0);
    },
    [](lb_ref c, float* out) { put(live(c) ? Shapes::get_pivot(Ref(c)) : glm::vec3(0.0f), out); },
    [](lb_ref c, const float* pivot)
    {
      if (live(c) && pivot)
        Shapes::set_pivot(Ref(c), vec3_of(pivot));
    },
};
} // namespace

lb_component_voxel_shape_i* voxel_shape_api()
{
  return &voxel_shape_table;
}
} // namespace Lumbra::Core::ApiRegistry
