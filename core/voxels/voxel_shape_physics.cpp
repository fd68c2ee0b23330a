// Bodies of voxel shape components on the engine's physics layer: static triangle meshes and
// dynamic box compounds built from the mesher's surface boxes.
#include "core/voxels/voxel_shape_physics.h"

#include "core/log.h"

#include <glm/common.hpp>
#include <glm/geometric.hpp>

#include <cmath>

namespace Lumbra::Core::Voxels::VoxelShapePhysics
{
namespace
{
// Subtracts the pivot and then scales each axis on its own, so pivot and scale both work in voxel
// units. For example, local (3,0,0) with pivot (1,0,0) and scale (2,2,2) gives (4,0,0).
glm::vec3 to_body_frame(const glm::vec3& local, const glm::vec3& pivot, const glm::vec3& scale)
{
  return (local - pivot) * scale;
}
} // namespace

PhysicsBody create_body(const BodySettings& settings, const glm::vec3& position, const glm::quat& rotation,
                        u32 node_ref)
{
  // Static bodies get only the shared material; damping, the kinematic bit and the lock bits are
  // applied only when the settings ask for a dynamic body.
  if (!settings.dynamic)
  {
    const PhysicsBody body = PhysicsWorld::create_static_body(position, rotation, node_ref);
    PhysicsWorld::set_material(body, shared_friction, shared_restitution);
    return body;
  }
  const PhysicsBody body = PhysicsWorld::create_dynamic_body(position, rotation, node_ref);
  PhysicsWorld::set_material(body, shared_friction, shared_restitution);
  PhysicsWorld::set_damping(body, settings.linear_damping, settings.angular_damping);
  // Both values come from the same flag word. For example, flags 0x45 give a kinematic body (bit
  // 6) with lock bits 0x05.
  PhysicsWorld::set_kinematic(body, is_kinematic(settings.rigid_body_flags));
  PhysicsWorld::set_lock_flags(body, lock_flags_of(settings.rigid_body_flags));
  return body;
}

glm::vec3 box_low_corner(const VoxelBox& box, const glm::vec3& pivot, const glm::vec3& scale)
{
  // The low corner uses the minimum side of the box's first cell, and the high corner below uses
  // the maximum side of its last cell, so a one-voxel box spans a full cell.
  return to_body_frame(voxel_cell_min(glm::ivec3(box.min[0], box.min[1], box.min[2])), pivot, scale);
}
glm::vec3 box_high_corner(const VoxelBox& box, const glm::vec3& pivot, const glm::vec3& scale)
{
  return to_body_frame(voxel_cell_max(glm::ivec3(box.max[0], box.max[1], box.max[2])), pivot, scale);
}

void build_triangle_mesh(const VoxelBox* boxes, size_t count, const glm::vec3& pivot, const glm::vec3& scale,
                         Array<glm::vec3>& vertices, Array<u32>& indices)
{
  // The outputs are cleared first, so the caller's arrays are replaced rather than appended to.
  vertices.clear();
  indices.clear();
  // Lattice points are at most 256 per axis: nine bits each make an exact key.
  HashMap<u32, u32> shared;
  for (size_t i = 0; i < count; ++i)
    for (u32 bit = 0; bit < 6; ++bit)
    {
      // Only face bits that are set produce triangles; a box with a faces mask of 0 adds nothing.
      if (!(boxes[i].faces & (1u << bit)))
        continue;
      const u32 face = face_of_mask_bit[bit];
      u32 corner[4];
      for (u32 c = 0; c < 4; ++c)
      {
        const glm::uvec3 point = face_corner_point(boxes[i], face, c);
        // Packs the three lattice coordinates into nine-bit fields (x in bits 0–8, y in 9–17, z in
        // 18–26). For example, point (1,2,3) gives 1 + 1024 + 786432 = 787457.
        const u32 key = point.x | (point.y << 9) | (point.z << 18);
        // The next vertex index is stored only for a new key; an existing key returns the index it
        // already has, so corners shared by neighbouring faces reuse one vertex.
        const auto [found, inserted] = shared.try_emplace(key, static_cast<u32>(vertices.size()));
        if (inserted)
          vertices.push_back(to_body_frame(glm::vec3(point) - 0.5f, pivot, scale));
        corner[c] = found->second;
      }
      // The quad is split along its corner 0–2 diagonal, giving six indices per exposed face.
      indices.insert(indices.end(), {corner[2], corner[1], corner[0], corner[3], corner[2], corner[0]});
    }
}

void build_box_compound(const VoxelBox* boxes, size_t count, const glm::vec3& pivot, const glm::vec3& scale,
                        Array<PhysicsBox>& compound)
{
  compound.clear();
  // Exactly one physics box is made per surface box, so the final size is known in advance.
  compound.reserve(count);
  for (size_t i = 0; i < count; ++i)
  {
    const glm::vec3 low = box_low_corner(boxes[i], pivot, scale);
    const glm::vec3 high = box_high_corner(boxes[i], pivot, scale);
    PhysicsBox box;
    box.centre = (low + high) * 0.5f;
    // The absolute value matters because a negative scale axis swaps low and high. For example, a
    // one-voxel box at 0 with pivot 0 and scale (2,-1,1) gives half extents (1,0.5,0.5).
    box.half_extents = glm::abs(high - low) * 0.5f;
    compound.push_back(box);
  }
}

bool attach_shapes(PhysicsBody body, const BodySettings& settings, const VoxelBox* boxes, size_t count,
                   const glm::vec3& pivot, const glm::vec3& scale)
{
  // With no boxes nothing is attached and the body is left without shapes.
  if (!count)
    return false;
  if (!settings.dynamic)
  {
    Array<glm::vec3> vertices;
    Array<u32> indices;
    build_triangle_mesh(boxes, count, pivot, scale, vertices, indices);
    return PhysicsWorld::set_triangle_mesh(body, vertices.data(), static_cast<u32>(vertices.size()),
                                           indices.data(), static_cast<u32>(indices.size()));
  }
  // The physics layer has no convex hulls; a convex decomposition request gets the box compound,
  // which has the same volume and mass.
  Array<PhysicsBox> compound;
  build_box_compound(boxes, count, pivot, scale, compound);
  if (!PhysicsWorld::set_box_compound(body, compound.data(), static_cast<u32>(compound.size())))
    return false;
  // A NaN, infinite, zero or negative density falls back to 1.
  const float density = std::isfinite(settings.density) && settings.density > 0.0f ? settings.density : 1.0f;
  PhysicsWorld::update_mass_and_inertia(body, density);
  // For example, scale (1,1,1) with factor 3 gives about 5.196.
  PhysicsWorld::set_max_depenetration_velocity(body,
                                               glm::length(scale) * settings.depenetration_velocity_factor);
  PhysicsWorld::set_solver_iterations(body, settings.position_iterations, settings.velocity_iterations);
  return true;
}

void apply_collision_filter(PhysicsBody body, bool dynamic, u8 group, bool excluded)
{
  if (excluded)
  {
    // An excluded body sits in the non-colliding group with an empty mask, whatever group the
    // component holds.
    PhysicsWorld::set_collision_group(body, CollisionGroups::not_colliding);
    PhysicsWorld::set_collision_mask(body, 0);
    return;
  }
  // Only the low five bits of the group are kept. For example, 37 becomes 5.
  PhysicsWorld::set_collision_group(body, static_cast<u8>(group & 31));
  PhysicsWorld::set_collision_mask(body,
                                   dynamic ? CollisionGroups::dynamic_mask : CollisionGroups::static_mask);
}

void place_body(PhysicsBody body, const glm::vec3& position, const glm::quat& rotation)
{
  // A kinematic target is used only for a body that is dynamic, kinematic and already in the
  // scene; every other body has its pose set directly.
  if (PhysicsWorld::is_dynamic(body) && PhysicsWorld::is_kinematic(body) && PhysicsWorld::is_in_scene(body))
    PhysicsWorld::set_kinematic_target(body, position, rotation);
  else
    PhysicsWorld::set_pose(body, position, rotation, true);
}
} // namespace Lumbra::Core::Voxels::VoxelShapePhysics
