// Joint components ("Joint"): a physics joint between the bodies of two voxel shapes. The joint's
// node places it; at run time the manager probes just above and just below the node along its
// local Y axis, remembers the voxel found on each side and builds the joint between the two
// shapes' bodies at the midpoint of those voxels. Because the attachment is a voxel and not a
// body, the joint is rebuilt when a shape's body is replaced by a rebuild, follows its voxel into
// a fragment when the shape fractures, and dissolves when an attachment voxel is gone.
//
// Main thread only. Joints are built in the game update and released through the physics
// world's release list, so neither happens while a physics step runs.
#pragma once
#include "core/components/variant.h"
#include "core/physics/physics_joints.h"
#include "core/ref.h"

#include <glm/ext/vector_uint3_sized.hpp>
#include <glm/glm.hpp>

namespace Lumbra::Core::Components::JointManager
{
// `type` values; any other value builds no joint.
namespace Type
{
constexpr u8 fixed = 0;
constexpr u8 spherical = 1;
constexpr u8 revolute = 2;
constexpr u8 distance = 3;
} // namespace Type

// `flags` bits.
namespace Flags
{
constexpr u32 bodies_collide = 1u << 0; // the two jointed bodies keep colliding with each other
constexpr u32 limits_enabled = 1u << 1; // `limits` bind (cone, angle range or distance range)
} // namespace Flags

// How far above and below the node (along its Y axis, world units) the two shapes are looked for.
constexpr float probe_distance = 0.05f;
constexpr float degrees_to_radians = 0.017453292f;

// The two voxels a joint hangs on. Empty: every handle invalid and every coordinate 0; `joint`
// (the component's own handle) marks a filled record.
struct Attachment
{
  Ref shape_a; // the voxel shape found above the node
  Ref shape_b; // the voxel shape found below it
  Ref joint;
  glm::u8vec3 voxel_a{0};
  glm::u8vec3 voxel_b{0};

  bool filled() const { return joint.valid(); }
};

// A solid voxel of a voxel shape, found at a world point.
struct VoxelHit
{
  Ref shape;
  glm::ivec3 voxel{0};
};

// Logs "Initializing Joint Component Manager..." and registers "Joint" (TypeIds::joint) with its
// properties `type`, `flags`, `limits` and `axis`. Needs the physics world, the entity and node
// managers and the voxel shape manager.
void init();
// Queues every physics joint for release and drops every component.
void shutdown();
bool is_running();

Ref create(Ref entity);
void destroy(Ref joint);
Ref get_component(Ref entity);
bool is_live(Ref joint);
u32 get_num_active();
Ref get_entity(Ref joint);
Ref get_component_at(u32 dense_position); // slot-form handle

// Reflected names: "type", "flags", "limits", "axis". A change takes effect when the joint is
// built again (its resources are loaded again, or one of its shapes is rebuilt).
Variant get_property(Ref joint, const char* name);
bool set_property(Ref joint, const char* name, const Variant& value);

// The component operations of the same name: loading marks the joints pending (looked for at the
// next update); releasing queues their physics joints for release and empties their records.
void load_resources(const Ref* joints, u32 count);
void release_resources(const Ref* joints, u32 count);

// Once per frame in play, after the character controllers: drops joints whose shapes (or own
// slot) are gone and looks for the shapes of pending joints, building their physics joints.
void update();
// A voxel shape's body was replaced (or dropped) by a rebuild: every joint attached to it is
// built again on the new body. Nothing while the manager is not running.
void reattach_after_rebuild(Ref voxel_shape);
// A fracture moved the voxels of `source` inside the inclusive box [box_min, box_max] (source grid
// coordinates) into `fragment`, whose grid starts at box_min: attachments on those voxels move
// with them and their physics joints are released; the joint comes back when the fragment's
// body is built. Nothing while the manager is not running.
void move_attachments_to_fragment(Ref source, Ref fragment, glm::u16vec3 box_min, glm::u16vec3 box_max);

PhysicsJoint get_physics_joint(Ref joint); // the invalid joint when none is built
Attachment get_attachment(Ref joint);
bool is_pending(Ref joint);

// The first voxel shape (dense order) with a solid voxel whose cell holds the world point. False
// for points outside every grid and for shapes whose node has a zero (or non-finite) world size.
bool find_voxel_at(const glm::vec3& world_point, VoxelHit& hit);
} // namespace Lumbra::Core::Components::JointManager
