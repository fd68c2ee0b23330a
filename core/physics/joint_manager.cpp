// Joint components: the attachment search, the building of physics joints between voxel shape
// bodies, and keeping them on their voxels through rebuilds, fractures and destroyed shapes.
#include "core/physics/joint_manager.h"

#include "core/components/component_family.h"
#include "core/components/entity_manager.h"
#include "core/components/node_manager.h"
#include "core/finite.h"
#include "core/log.h"
#include "core/voxels/voxel_grid.h"
#include "core/voxels/voxel_shape_manager.h"

#include <glm/gtc/quaternion.hpp>

#include <cmath>

namespace Lumbra::Core::Components::JointManager
{
namespace
{
namespace Nodes = NodeManager;
namespace Shapes = Voxels::VoxelShapeManager;

struct Fields
{
  u32 type = 0;
  u32 flags = 0;
  u32 limits = 0;
  u32 axis = 0;
  u32 attachment = 0;
  u32 physics_joint = 0;
  u32 pending = 0;
};

constexpr u8 pending_bit = 1u << 0;

ComponentFamily family;
Fields field;

template <typename T> T& at(u32 index, Ref joint)
{
  return family_field<T>(family, index, joint);
}

// The physics joint leaves the scene at the next step (or flush), never during one.
void release_physics_joint(Ref joint)
{
  PhysicsJoint& physics_joint = at<PhysicsJoint>(field.physics_joint, joint);
  if (physics_joint.valid() && PhysicsWorld::is_initialized())
    PhysicsWorld::queue_joint_for_release(physics_joint);
  physics_joint = invalid_joint;
}

void on_destroy(Ref joint)
{
  release_physics_joint(joint);
}

// Reset writes the properties' defaults; the run-time state (and with it the physics joint this
// component owns) stays.
void reset(Ref joint)
{
  family_reset_properties(family, joint);
}

// The world position of a voxel's cell centre.
glm::vec3 voxel_centre(Ref shape, glm::u8vec3 voxel)
{
  return Shapes::grid_to_world(shape, Voxels::voxel_cell_center(glm::ivec3(voxel)));
}

bool is_solid(Ref shape, glm::u8vec3 voxel)
{
  return Shapes::get_voxel(shape, voxel) != 0;
}

// Builds the physics joint of a component from its attachment record (the record must be
// filled). An attachment voxel that is gone dissolves the joint: the record is emptied.
bool build(Ref joint)
{
  release_physics_joint(joint);
  Attachment& attachment = at<Attachment>(field.attachment, joint);
  if (!attachment.shape_a.valid() || !attachment.shape_b.valid())
    return false;
  if (!is_solid(attachment.shape_a, attachment.voxel_a) || !is_solid(attachment.shape_b, attachment.voxel_b))
  {
    attachment = Attachment{};
    return false;
  }
  const PhysicsBody body_a = Shapes::get_physics_body(attachment.shape_a);
  const PhysicsBody body_b = Shapes::get_physics_body(attachment.shape_b);
  for (const Ref shape : {attachment.shape_a, attachment.shape_b})
    if (Shapes::get_flags(shape) & Shapes::ShapeFlags::no_physics)
    {
      LB_WARNING("Joint %08x hangs on voxel shape %08x, which has no body; no joint was built.", joint.value,
                 shape.value);
      return false;
    }
  // A shape whose body is not built yet: the joint is built with the body (reattach_after_rebuild).
  if (!PhysicsWorld::is_alive(body_a) || !PhysicsWorld::is_alive(body_b))
    return false;
  if (body_a == body_b)
  {
    LB_WARNING("Joint %08x found the same body above and below its node; no joint was built.", joint.value);
    return false;
  }
  if (!PhysicsWorld::is_dynamic(body_a) && !PhysicsWorld::is_dynamic(body_b))
  {
    LB_WARNING("Joint %08x connects two static voxel shapes; no joint was built.", joint.value);
    return false;
  }
  const u8 type = at<u8>(field.type, joint);
  if (type > Type::distance)
  {
    LB_WARNING("Joint %08x has the unknown type %u; no joint was built.", joint.value, u32(type));
    return false;
  }
  const Ref node = EntityManager::get_node(family_entity_of(family, joint));
  if (!Nodes::is_live(node))
    return false;

  const u32 flags = at<u32>(field.flags, joint);
  const glm::vec3 limits = at<glm::vec3>(field.limits, joint);
  JointDesc desc;
  desc.type = static_cast<JointType>(type);
  desc.body_a = body_a;
  desc.body_b = body_b;
  desc.anchor = 0.5f * (voxel_centre(attachment.shape_a, attachment.voxel_a) +
                        voxel_centre(attachment.shape_b, attachment.voxel_b));
  desc.axis = Nodes::get_world_orientation(node) * at<glm::vec3>(field.axis, joint);
  const bool angular = type == Type::spherical || type == Type::revolute;
  desc.limits = glm::vec2(limits) * (angular ? degrees_to_radians : 1.0f);
  desc.limits_enabled = (flags & Flags::limits_enabled) != 0;
  desc.bodies_collide = (flags & Flags::bodies_collide) != 0;
  if (!all_finite(desc.anchor) || !all_finite(desc.axis) || !std::isfinite(desc.limits.x) ||
      !std::isfinite(desc.limits.y))
  {
    LB_WARNING("Joint %08x has a non-finite anchor, axis or limit; no joint was built.", joint.value);
    return false;
  }
  const PhysicsJoint physics_joint = PhysicsWorld::create_joint(desc);
  if (!physics_joint.valid())
    return false;
  at<PhysicsJoint>(field.physics_joint, joint) = physics_joint;
  // Pairs the two bodies already had were found under the old filter: drop them so the joint's
  // collision rule holds from the next step on.
  for (const PhysicsBody body : {body_a, body_b})
    if (PhysicsWorld::is_in_scene(body))
      PhysicsWorld::refilter(body);
  at<u8>(field.pending, joint) &= u8(~pending_bit);
  return true;
}

// Fills the record from the probes above and below the joint's node; false when either probe
// finds no solid voxel.
bool attach(Ref joint)
{
  const Ref node = EntityManager::get_node(family_entity_of(family, joint));
  if (!Nodes::is_live(node))
    return false;
  const glm::vec3 position = Nodes::get_world_position(node);
  const glm::vec3 up = Nodes::get_world_orientation(node) * glm::vec3(0.0f, 1.0f, 0.0f);
  VoxelHit above;
  VoxelHit below;
  if (!find_voxel_at(position + probe_distance * up, above) ||
      !find_voxel_at(position - probe_distance * up, below))
    return false;
  Attachment& attachment = at<Attachment>(field.attachment, joint);
  attachment.shape_a = above.shape;
  attachment.shape_b = below.shape;
  attachment.joint = joint;
  attachment.voxel_a = glm::u8vec3(above.voxel);
  attachment.voxel_b = glm::u8vec3(below.voxel);
  return true;
}

// A filled record whose shapes or own slot no longer hold the generation it was made with.
bool is_stale(Ref joint, const Attachment& attachment)
{
  if (!attachment.filled())
    return false;
  return !Shapes::is_live(attachment.shape_a) || !Shapes::is_live(attachment.shape_b) ||
         attachment.joint != joint;
}
} // namespace

void init()
{
  if (!begin_family(family, "Joint", TypeIds::joint, "Initializing Joint Component Manager..."))
    return;
  ComponentStorage& storage = family.storage;
  field.type = add_field(storage, "type", "uint", Type::fixed);
  field.flags = add_field(storage, "flags", "uint", u32(0));
  field.limits = add_field(storage, "limits", "vec3", glm::vec3(0.0f));
  field.axis = add_field(storage, "axis", "vec3", glm::vec3(0.0f, 1.0f, 0.0f));
  field.attachment = add_internal_field(storage, Attachment{});
  field.physics_joint = add_internal_field(storage, invalid_joint);
  field.pending = add_internal_field(storage, u8(0));
  family.on_destroy = &on_destroy;
  ComponentOperations operations = family_operations<family>();
  operations.create = &create;
  operations.load_resources = &load_resources;
  operations.release_resources = &release_resources;
  operations.reset = &reset;
  register_family(family, operations, family_serializer<family>());
}

void shutdown()
{
  for (u32 i = 0; i < family_count(family); ++i)
    release_physics_joint(family_component_at(family, i));
  shutdown_family(family);
}

bool is_running()
{
  return family.initialized;
}

// A joint made at run time (by a plugin or the editor) looks for its shapes at the next update,
// like one loaded with a world.
Ref create(Ref entity)
{
  const Ref joint = family_create(family, entity);
  if (is_live(joint))
    at<u8>(field.pending, joint) |= pending_bit;
  return joint;
}
void destroy(Ref joint)
{
  family_destroy(family, joint);
}
Ref get_component(Ref entity)
{
  return family_component_of(family, entity);
}
bool is_live(Ref joint)
{
  return family_live(family, joint);
}
u32 get_num_active()
{
  return family_count(family);
}
Ref get_entity(Ref joint)
{
  return family_entity_of(family, joint);
}
Ref get_component_at(u32 dense_position)
{
  return family_component_at(family, dense_position);
}

Variant get_property(Ref joint, const char* name)
{
  return family_get_property(family, joint, name);
}
bool set_property(Ref joint, const char* name, const Variant& value)
{
  return family_set_property(family, joint, name, value);
}

void load_resources(const Ref* joints, u32 count)
{
  for (u32 i = 0; i < count; ++i)
    if (is_live(joints[i]))
      at<u8>(field.pending, joints[i]) |= pending_bit;
}

void release_resources(const Ref* joints, u32 count)
{
  for (u32 i = 0; i < count; ++i)
    if (is_live(joints[i]))
    {
      release_physics_joint(joints[i]);
      at<Attachment>(field.attachment, joints[i]) = Attachment{};
    }
}

void update()
{
  for (u32 i = 0; i < family_count(family); ++i)
  {
    const Ref joint = family_component_at(family, i);
    Attachment& attachment = at<Attachment>(field.attachment, joint);
    if (is_stale(joint, attachment))
    {
      release_physics_joint(joint);
      attachment = Attachment{};
    }
    // A joint whose record is filled waits for its bodies (reattach_after_rebuild), not a search.
    if (!(at<u8>(field.pending, joint) & pending_bit) || attachment.filled())
      continue;
    if (attach(joint))
      build(joint);
  }
}

void reattach_after_rebuild(Ref voxel_shape)
{
  if (!family.initialized || !voxel_shape.valid())
    return;
  for (u32 i = 0; i < family_count(family); ++i)
  {
    const Ref joint = family_component_at(family, i);
    const Attachment& attachment = at<Attachment>(field.attachment, joint);
    if (attachment.shape_a == voxel_shape || attachment.shape_b == voxel_shape)
      build(joint);
  }
}

void move_attachments_to_fragment(Ref source, Ref fragment, glm::u16vec3 box_min, glm::u16vec3 box_max)
{
  if (!family.initialized || !source.valid())
    return;
  const auto inside = [&](glm::u8vec3 voxel)
  {
    const glm::u16vec3 v(voxel);
    return glm::all(glm::greaterThanEqual(v, box_min)) && glm::all(glm::lessThanEqual(v, box_max));
  };
  for (u32 i = 0; i < family_count(family); ++i)
  {
    const Ref joint = family_component_at(family, i);
    Attachment& attachment = at<Attachment>(field.attachment, joint);
    bool moved = false;
    if (attachment.shape_a == source && inside(attachment.voxel_a))
    {
      attachment.shape_a = fragment;
      attachment.voxel_a = glm::u8vec3(glm::u16vec3(attachment.voxel_a) - box_min);
      moved = true;
    }
    if (attachment.shape_b == source && inside(attachment.voxel_b))
    {
      attachment.shape_b = fragment;
      attachment.voxel_b = glm::u8vec3(glm::u16vec3(attachment.voxel_b) - box_min);
      moved = true;
    }
    // The source's body is about to be replaced and the fragment has none yet.
    if (moved)
      release_physics_joint(joint);
  }
}

PhysicsJoint get_physics_joint(Ref joint)
{
  return is_live(joint) ? at<PhysicsJoint>(field.physics_joint, joint) : invalid_joint;
}

Attachment get_attachment(Ref joint)
{
  return is_live(joint) ? at<Attachment>(field.attachment, joint) : Attachment{};
}

bool is_pending(Ref joint)
{
  return is_live(joint) && (at<u8>(field.pending, joint) & pending_bit);
}

bool find_voxel_at(const glm::vec3& world_point, VoxelHit& hit)
{
  if (!all_finite(world_point))
    return false;
  for (u32 i = 0; i < Shapes::get_num_active(); ++i)
  {
    const Ref shape = Shapes::get_component_at(i);
    const Ref node = Shapes::get_node(shape);
    if (!Nodes::is_live(node))
      continue;
    // A collapsed axis holds no volume (and would divide by zero).
    const glm::vec3 size = Nodes::get_world_size(node);
    if (!all_finite(size) || glm::any(glm::lessThan(glm::abs(size), glm::vec3(1e-12f))))
      continue;
    const glm::vec3 local = Shapes::world_to_grid(shape, world_point);
    const Voxels::LocalBounds bounds = Voxels::local_bounds(Shapes::get_dimensions(shape));
    // Outside the grid's box (or not a number): no cell, and nothing for voxel_at to round.
    if (!all_finite(local) || glm::any(glm::lessThan(local, bounds.min)) ||
        glm::any(glm::greaterThanEqual(local, bounds.max)))
      continue;
    // Inside the grid's box, so the cell lies in the grid.
    const glm::ivec3 voxel = Voxels::voxel_at(local);
    if (!is_solid(shape, glm::u8vec3(voxel)))
      continue;
    hit.shape = shape;
    hit.voxel = voxel;
    return true;
  }
  return false;
}
} // namespace Lumbra::Core::Components::JointManager
