// Joints between the physics world's bodies: fixed, spherical, revolute and distance joints,
// behind `PhysicsJoint` handles. A joint enters the scene as soon as both of its bodies are in it
// and leaves it (and is destroyed) when it is released or when either body is released.
#pragma once
#include "core/physics/physics_world.h"

#include <glm/vec2.hpp>

namespace Lumbra::Core
{
// {slot index: low 20 bits, generation: high 12 bits}, like PhysicsBody.
struct PhysicsJoint
{
  u32 value = 0xFFFFFFFF;

  constexpr u32 index() const { return value & (PhysicsBody::max_bodies - 1); }
  constexpr u32 generation() const { return value >> PhysicsBody::index_bits; }
  constexpr bool valid() const { return value != 0xFFFFFFFF; }
  constexpr bool operator==(const PhysicsJoint&) const = default;
};

constexpr PhysicsJoint invalid_joint{};

enum class JointType : u8
{
  Fixed = 0,
  Spherical = 1,
  Revolute = 2,
  Distance = 3,
};

struct JointDesc
{
  JointType type = JointType::Fixed;
  PhysicsBody body_a;
  PhysicsBody body_b;     // the invalid body: jointed to the world
  glm::vec3 anchor{0.0f}; // world position of the joint
  glm::vec3 axis{1.0f, 0.0f,
                 0.0f}; // world axis: the hinge of a revolute joint, the cone axis of a spherical one
  // Spherical: cone half angles about the joint's Y and Z axes (radians). Revolute: lower and upper
  // angle about the axis (radians). Distance: minimum and maximum distance (metres).
  glm::vec2 limits{0.0f};
  bool limits_enabled = false;
  bool bodies_collide = false; // the jointed bodies keep colliding with each other
};
} // namespace Lumbra::Core

namespace Lumbra::Core::PhysicsWorld
{
// Main thread. The invalid joint (logged) when body A is not alive, body B is given and not alive,
// neither body is dynamic, or both are the same body.
PhysicsJoint create_joint(const JointDesc& desc);
// Leaves the scene at the next step (or flush). Releasing twice releases once.
void queue_joint_for_release(PhysicsJoint joint);
bool is_alive(PhysicsJoint joint);
bool is_in_scene(PhysicsJoint joint);
// The joint's btTypedConstraint (for plugins that use the library directly); null for a stale handle.
void* native_joint(PhysicsJoint joint);
u32 live_joint_count();
} // namespace Lumbra::Core::PhysicsWorld
