// Joints: Bullet constraints behind `PhysicsJoint` handles, their insertion once both bodies are in
// the scene, and their removal before either body goes. Bullet has no distance joint with a
// minimum and a maximum, so that one is written here as a one-row constraint along the line
// between the two anchors.
#include "core/physics/physics_joints.h"

#include "core/log.h"
#include "core/physics/bullet_math.h"
#include "core/physics/physics_internal.h"

#include <btBulletDynamicsCommon.h>

#include <cmath>
#include <limits>

namespace Lumbra::Core::PhysicsWorld
{
namespace
{
using PhysicsMath::to_bullet;
using PhysicsMath::to_glm;
// Keeps the distance between two anchor points within [minimum, maximum]; rotation stays free.
class DistanceConstraint final : public btTypedConstraint
{
public:
  // Each anchor is given in its own body's frame, as build passes the world anchor through that
  // body's inverse transform; with limits_enabled false the constraint never produces a row and
  // holds nothing.
  DistanceConstraint(btRigidBody& a, btRigidBody& b, const btVector3& anchor_in_a,
                     const btVector3& anchor_in_b, btScalar minimum_distance, btScalar maximum_distance,
                     bool limits_enabled)
      : btTypedConstraint(GEAR_CONSTRAINT_TYPE, a, b), local_a(anchor_in_a), local_b(anchor_in_b),
        minimum(minimum_distance), maximum(maximum_distance), limited(limits_enabled)
  {
  }

  // The solver gets one row only while the anchors sit outside their allowed range, so a joint
  // within range adds no work; nub stays 0.
  void getInfo1(btConstraintInfo1* info) override
  {
    info->m_numConstraintRows = active_bound() != Bound::None ? 1 : 0;
    info->nub = 0;
  }

  // The anchors are placed in world space through each body's rotation and origin; when they
  // coincide (distance under SIMD_EPSILON) the direction falls back to +Y so the row stays finite.
  void getInfo2(btConstraintInfo2* info) override
  {
    const btVector3 arm_a = m_rbA.getWorldTransform().getBasis() * local_a;
    const btVector3 arm_b = m_rbB.getWorldTransform().getBasis() * local_b;
    btVector3 along =
        (m_rbB.getWorldTransform().getOrigin() + arm_b) - (m_rbA.getWorldTransform().getOrigin() + arm_a);
    const btScalar distance = along.length();
    along = distance > SIMD_EPSILON ? along / distance : btVector3(0, 1, 0);
    const Bound bound = active_bound();
    // The row's velocity is the rate at which the distance shrinks; a positive impulse pulls A to B.
    for (int i = 0; i < 3; ++i)
    {
      info->m_J1linearAxis[i] = along[i];
      info->m_J2linearAxis[i] = -along[i];
    }
    // The angular terms are each arm crossed with the line, so a spin that moves an anchor along
    // the line changes the distance too.
    const btVector3 angular_a = arm_a.cross(along);
    const btVector3 angular_b = -arm_b.cross(along);
    for (int i = 0; i < 3; ++i)
    {
      info->m_J1angularAxis[i] = angular_a[i];
      info->m_J2angularAxis[i] = angular_b[i];
    }
    // fps times erp turns a length error into a correcting velocity: with fps 60 and erp 0.2 the
    // factor is 12, so anchors 0.05 beyond the maximum ask for 0.6 per second.
    const btScalar bias = info->fps * info->erp;
    const btScalar infinity = std::numeric_limits<btScalar>::max();
    // Equal limits make a rigid rod: the error is measured to that one length and the impulse may
    // act both ways.
    if (bound == Bound::Both)
    {
      info->m_constraintError[0] = bias * (distance - minimum);
      info->m_lowerLimit[0] = -infinity;
      info->m_upperLimit[0] = infinity;
    }
    else if (bound == Bound::Maximum)
    {
      // Too far apart: the error is positive and the impulse is held at zero or above, so the row
      // may only pull the bodies together.
      info->m_constraintError[0] = bias * (distance - maximum);
      info->m_lowerLimit[0] = 0;
      info->m_upperLimit[0] = infinity;
    }
    else
    {
      // Too close: the error is negative and the impulse is held at zero or below, so the row may
      // only push the bodies apart.
      info->m_constraintError[0] = bias * (distance - minimum);
      info->m_lowerLimit[0] = -infinity;
      info->m_upperLimit[0] = 0;
    }
  }

  // The constraint has no tunable parameters: every set is ignored and every get answers 0.
  void setParam(int, btScalar, int) override {}
  btScalar getParam(int, int) const override { return 0; }

private:
  enum class Bound
  {
    None,
    Minimum,
    Maximum,
    Both,
  };

  // Recomputed from the full transforms on each call. With minimum 1 and maximum 2, a distance of
  // 2.5 gives Maximum, 0.5 gives Minimum and 1.5 gives None.
  Bound active_bound() const
  {
    if (!limited)
      return Bound::None;
    if (minimum == maximum)
      return Bound::Both;
    const btVector3 a = m_rbA.getWorldTransform() * local_a;
    const btVector3 b = m_rbB.getWorldTransform() * local_b;
    const btScalar distance = (b - a).length();
    if (distance > maximum)
      return Bound::Maximum;
    if (distance < minimum)
      return Bound::Minimum;
    return Bound::None;
  }

  btVector3 local_a;
  btVector3 local_b;
  btScalar minimum;
  btScalar maximum;
  bool limited;
};

// A slot in state.joints. The generation changes whenever the slot is destroyed, so older handles
// stop matching in find; an invalid body_b means the joint holds body_a to the world.
struct JointRecord
{
  u32 generation = 0;
  bool live = false;
  bool in_scene = false;
  bool release_queued = false;
  bool bodies_collide = false;
  PhysicsBody body_a;
  PhysicsBody body_b;
  btTypedConstraint* constraint = nullptr;
};

// free_slots is used last-in first-out; to_release holds handles queued until flush_joints.
struct State
{
  Array<JointRecord> joints;
  Array<u32> free_slots;
  Array<PhysicsJoint> to_release;
  u32 live_count = 0;
} state;

// The shortest rotation that turns `from` into `to` (both unit length).
btQuaternion rotation_between(const btVector3& from, const btVector3& to)
{
  // (from × to, 1 + cos) normalized is the rotation by the angle between them: from X to Y gives
  // (0,0,1,1), a quarter turn about Z. Near-opposite vectors make that degenerate, so a half turn
  // about some perpendicular is used, Z × from, or Y × from when from lies along Z.
  const btScalar cosine = from.dot(to);
  if (cosine < btScalar(-0.999999))
  {
    btVector3 side = btVector3(0, 0, 1).cross(from);
    if (side.length2() < btScalar(1e-6))
      side = btVector3(0, 1, 0).cross(from);
    return btQuaternion(side.normalized(), SIMD_PI);
  }
  const btVector3 cross = from.cross(to);
  return btQuaternion(cross.x(), cross.y(), cross.z(), 1 + cosine).normalized();
}

PhysicsJoint handle(u32 index)
{
  // Joint handles use the same index and generation layout as body handles.
  return PhysicsJoint{index | (state.joints[index].generation << PhysicsBody::index_bits)};
}

JointRecord* find(PhysicsJoint joint)
{
  // Null for an invalid handle, an index past the array, a dead slot or a generation that no
  // longer matches.
  if (!joint.valid() || joint.index() >= state.joints.size())
    return nullptr;
  JointRecord& record = state.joints[joint.index()];
  return record.live && record.generation == joint.generation() ? &record : nullptr;
}

btTypedConstraint* build(const JointDesc& desc, btRigidBody& a, btRigidBody& b)
{
  // A zero axis falls back to X.
  btVector3 axis = to_bullet(desc.axis);
  axis = axis.length2() > SIMD_EPSILON ? axis.normalized() : btVector3(1, 0, 0);
  const btVector3 anchor = to_bullet(desc.anchor);
  // Bullet's hinge turns about the frames' Z axis, its cone about their X axis.
  const btTransform frame(rotation_between(btVector3(1, 0, 0), axis), anchor);
  const btTransform hinge_frame(rotation_between(btVector3(0, 0, 1), axis), anchor);
  // The frames are built in world space, then moved into each body's frame, so the joint holds the
  // bodies' pose at creation as its rest pose.
  const btTransform inverse_a = a.getWorldTransform().inverse();
  const btTransform inverse_b = b.getWorldTransform().inverse();
  switch (desc.type)
  {
  case JointType::Fixed:
  {
    auto* fixed = Internal::make<btFixedConstraint>(a, b, inverse_a * frame, inverse_b * frame);
    // Bullet's default stop error reduction lets a long lever sag visibly; a weld should not.
    for (int row = 0; row < 6; ++row)
      fixed->setParam(BT_CONSTRAINT_STOP_ERP, 0.9f, row);
    return fixed;
  }
  case JointType::Spherical:
    if (!desc.limits_enabled)
      return Internal::make<btPoint2PointConstraint>(a, b, inverse_a * anchor, inverse_b * anchor);
    else
    {
      auto* cone = Internal::make<btConeTwistConstraint>(a, b, inverse_a * frame, inverse_b * frame);
      // Bullet's first swing turns about Z, the second about Y; the twist about the axis stays free.
      cone->setLimit(desc.limits.y, desc.limits.x, SIMD_PI);
      return cone;
    }
  case JointType::Revolute:
  {
    auto* hinge = Internal::make<btHingeConstraint>(a, b, inverse_a * hinge_frame, inverse_b * hinge_frame);
    // limits.x is the lower angle and limits.y the upper.
    if (desc.limits_enabled)
      hinge->setLimit(desc.limits.x, desc.limits.y);
    return hinge;
  }
  case JointType::Distance:
    // limits.x is the minimum distance and limits.y the maximum.
    return Internal::make<DistanceConstraint>(a, b, inverse_a * anchor, inverse_b * anchor, desc.limits.x,
                                              desc.limits.y, desc.limits_enabled);
  }
  // An unknown type builds nothing, and create_joint then returns invalid_joint.
  return nullptr;
}

void destroy(u32 index)
{
  // The constraint leaves the scene only if it was inserted, then it is freed, the record is reset
  // and the slot goes back to the free list.
  JointRecord& record = state.joints[index];
  if (record.in_scene)
    Internal::scene()->removeConstraint(record.constraint);
  Internal::unmake(record.constraint);
  // The generation wraps to 0 after max_generation.
  const u32 generation = record.generation >= PhysicsBody::max_generation ? 0 : record.generation + 1;
  record = JointRecord{};
  record.generation = generation;
  state.free_slots.push_back(index);
  --state.live_count;
}

void insert_if_ready(JointRecord& record)
{
  // A world joint waits only for body_a. Bullet's second argument disables collisions between the
  // linked bodies, hence the negation of bodies_collide.
  if (record.in_scene || record.release_queued)
    return;
  if (!is_in_scene(record.body_a) || (record.body_b.valid() && !is_in_scene(record.body_b)))
    return;
  Internal::scene()->addConstraint(record.constraint, !record.bodies_collide);
  record.in_scene = true;
}
} // namespace

namespace Internal
{
void init_joints()
{
  state.joints.clear();
  state.free_slots.clear();
  state.to_release.clear();
  state.live_count = 0;
}

void shutdown_joints()
{
  // Destroys every live joint at once; the release queue would only name freed slots.
  for (u32 i = 0; i < state.joints.size(); ++i)
    if (state.joints[i].live)
      destroy(i);
  state.to_release.clear();
}

void release_joints_of(PhysicsBody body)
{
  // Destroys at once rather than queueing, whether the body is body_a or body_b.
  for (u32 i = 0; i < state.joints.size(); ++i)
  {
    const JointRecord& record = state.joints[i];
    if (record.live && (record.body_a == body || record.body_b == body))
      destroy(i);
  }
}

void flush_joints()
{
  // find skips handles whose joints were already destroyed by release_joints_of, and the insertion
  // pass then adds every joint whose bodies have since entered the scene.
  for (PhysicsJoint joint : state.to_release)
    if (find(joint))
      destroy(joint.index());
  state.to_release.clear();
  for (JointRecord& record : state.joints)
    if (record.live)
      insert_if_ready(record);
}
} // namespace Internal

PhysicsJoint create_joint(const JointDesc& desc)
{
  if (!Internal::scene())
    return invalid_joint;
  std::lock_guard<std::recursive_mutex> hold(Internal::scene_lock());
  Internal::BodyRecord* a = Internal::find_body(desc.body_a);
  Internal::BodyRecord* b = desc.body_b.valid() ? Internal::find_body(desc.body_b) : nullptr;
  // Rejects a missing body_a, a stale body_b and a joint of a body with itself.
  if (!a || (desc.body_b.valid() && !b) || desc.body_a == desc.body_b)
  {
    LB_WARNING(
        "(Physics) A joint needs two different living bodies (or one and the world); none was created!");
    return invalid_joint;
  }
  if (!(a->flags & Internal::BodyFlags::dynamic) && !(b && (b->flags & Internal::BodyFlags::dynamic)))
  {
    LB_WARNING("(Physics) A joint needs at least one dynamic body; none was created!");
    return invalid_joint;
  }
  // A joint to the world uses Bullet's shared fixed body as its second body.
  btTypedConstraint* constraint = build(desc, *a->body, b ? *b->body : btTypedConstraint::getFixedBody());
  if (!constraint)
    return invalid_joint;

  u32 index = 0;
  // Freed slots are reused first; the capacity check only applies when the array grows, and the
  // built constraint is freed if it fails.
  if (!state.free_slots.empty())
  {
    index = state.free_slots.back();
    state.free_slots.pop_back();
  }
  else
  {
    if (state.joints.size() >= PhysicsBody::max_bodies)
    {
      Internal::unmake(constraint);
      LB_WARNING("(Physics) The physics world holds too many joints; none was created!");
      return invalid_joint;
    }
    index = static_cast<u32>(state.joints.size());
    state.joints.emplace_back();
  }
  JointRecord& record = state.joints[index];
  record.live = true;
  record.body_a = desc.body_a;
  record.body_b = desc.body_b;
  record.bodies_collide = desc.bodies_collide;
  record.constraint = constraint;
  ++state.live_count;
  // The joint enters the scene now if both bodies are in it, otherwise at a later flush_joints.
  insert_if_ready(record);
  return handle(index);
}

void queue_joint_for_release(PhysicsJoint joint)
{
  JointRecord* record = find(joint);
  // Queueing twice is ignored; the joint stays alive and in the scene until flush_joints.
  if (!record || record->release_queued)
    return;
  record->release_queued = true;
  state.to_release.push_back(joint);
}

bool is_alive(PhysicsJoint joint)
{
  return find(joint) != nullptr;
}

bool is_in_scene(PhysicsJoint joint)
{
  const JointRecord* record = find(joint);
  return record && record->in_scene;
}

void* native_joint(PhysicsJoint joint)
{
  const JointRecord* record = find(joint);
  return record ? record->constraint : nullptr;
}

u32 live_joint_count()
{
  return state.live_count;
}
} // namespace Lumbra::Core::PhysicsWorld
