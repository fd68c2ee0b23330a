// The bodies of voxel shape components: what kind of body a component's settings ask for, the
// triangle mesh of a static shape and the box compound of a dynamic one (both from the mesher's
// surface boxes, in the body's frame), mass from density, lock flags, kinematic targets and the
// collision filter. Body creation and filtering run on the main thread; shapes may be attached by
// a rebuild job while the body is outside the scene.
//
// A voxel coordinate c maps into the body's frame as (c -/+ 0.5 - pivot) * scale at a box's
// low/high side, following the cell convention of voxel_grid.h.
#pragma once
#include "core/memory.h"
#include "core/physics/physics_world.h"
#include "core/voxels/voxel_mesher.h"

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

namespace Lumbra::Core::Voxels::VoxelShapePhysics
{
// Friction of the material every voxel shape body shares (static and dynamic alike) and its
// restitution. Pairs average their values, as PhysX's default combine rule does.
constexpr float shared_friction = 0.5f;
constexpr float shared_restitution = 0.0f;

struct BodySettings
{
  bool dynamic = false;
  u16 rigid_body_flags = 0; // lock bits 0..5, kinematic bit 6, convex bit 7, visualisation bit 8
  float linear_damping = 0.1f;
  float angular_damping = 0.1f;
  float density = 1.0f;
  float depenetration_velocity_factor = 3.0f;
  u32 position_iterations = 4;
  u32 velocity_iterations = 1;
};

// The lock bits of rigidBodyFlags in LockFlags form (the same order).
inline u8 lock_flags_of(u16 rigid_body_flags)
{
  return static_cast<u8>(rigid_body_flags & 0x3F);
}
inline bool is_kinematic(u16 rigid_body_flags)
{
  return (rigid_body_flags & (1u << 6)) != 0;
}

// A new body outside the scene at the node's pose: static, or dynamic with damping, kinematic and
// lock flags from the settings. Its user data is the node's Ref value.
PhysicsBody create_body(const BodySettings& settings, const glm::vec3& position, const glm::quat& rotation,
                        u32 node_ref);

// Body-frame corners of a box.
glm::vec3 box_low_corner(const VoxelBox& box, const glm::vec3& pivot, const glm::vec3& scale);
glm::vec3 box_high_corner(const VoxelBox& box, const glm::vec3& pivot, const glm::vec3& scale);

// Two counter-clockwise (seen from outside) triangles per exposed box face; vertices shared by
// exact position.
void build_triangle_mesh(const VoxelBox* boxes, size_t count, const glm::vec3& pivot, const glm::vec3& scale,
                         Array<glm::vec3>& vertices, Array<u32>& indices);
// One box per surface box: half extents (max - min + 1) / 2 * |scale|, centred at the box centre.
void build_box_compound(const VoxelBox* boxes, size_t count, const glm::vec3& pivot, const glm::vec3& scale,
                        Array<PhysicsBox>& compound);

// Gives the body its shapes from the surface boxes (job side: the body is outside the scene).
// Dynamic bodies also get mass and inertia from density, the maximum depenetration velocity
// |scale| * factor and the solver iterations. False when there are no boxes (the body has no
// shapes and should be released).
bool attach_shapes(PhysicsBody body, const BodySettings& settings, const VoxelBox* boxes, size_t count,
                   const glm::vec3& pivot, const glm::vec3& scale);

// Group 4 with mask 0 when excluded; otherwise `group` with mask 7 (dynamic) or 0 (static).
void apply_collision_filter(PhysicsBody body, bool dynamic, u8 group, bool excluded);

// A node moved by gameplay: kinematic bodies in the scene get a target, others are placed.
void place_body(PhysicsBody body, const glm::vec3& position, const glm::quat& rotation);
} // namespace Lumbra::Core::Voxels::VoxelShapePhysics
