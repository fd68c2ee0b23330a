// Scene queries against the physics world's bodies: raycasts, shape sweeps and overlaps, and the
// penetrations a kinematic character needs to push itself out of what it stands in.
//
// A body is seen when the query's group mask has its query bit (1 << its collision group) and the
// query asks for its kind (static, or dynamic including kinematic). Queries take the scene lock:
// they are safe from any thread, and one made while a step runs waits for the step to end.
#pragma once
#include "core/physics/physics_world.h"

namespace Lumbra::Core
{
struct SceneQueryHit
{
  bool hit = false;
  float distance = 3.4028235e38f; // the largest float when nothing was hit
  glm::vec3 position{0.0f};
  glm::vec3 normal{0.0f};
  PhysicsBody body;
  u32 user_data = 0x00FFFFFF; // the body's user data (a node Ref), invalid when nothing was hit
};

namespace QueryFlags
{
constexpr u8 statics = 1u << 0;
constexpr u8 dynamics = 1u << 1;
constexpr u8 all = statics | dynamics;
} // namespace QueryFlags

enum class QueryShapeType : u8
{
  Sphere,
  Capsule, // along its local Y axis
  Box,
};

struct QueryShape
{
  QueryShapeType type = QueryShapeType::Sphere;
  float radius = 0.5f;          // sphere and capsule
  float half_height = 0.5f;     // capsule: half the length of the straight section
  glm::vec3 half_extents{0.5f}; // box
};

struct Penetration
{
  PhysicsBody body;
  glm::vec3 normal{0.0f}; // unit: the direction that moves the query shape out of the body
  float depth = 0.0f;     // how far along the normal
};
} // namespace Lumbra::Core

namespace Lumbra::Core::PhysicsWorld
{
// The closest hit along a unit direction within `distance`.
bool raycast(const glm::vec3& origin, const glm::vec3& direction, float distance, u32 group_mask,
             u8 query_flags, SceneQueryHit* hit);
// The closest hit of a shape moved from its pose along a unit direction; `ignore` is skipped.
bool sweep(const QueryShape& shape, const glm::vec3& position, const glm::quat& rotation,
           const glm::vec3& direction, float distance, u32 group_mask, u8 query_flags, SceneQueryHit* hit,
           PhysicsBody ignore = invalid_body);
// The same, but hits on surfaces the shape only grazes or leaves (the hit normal does not face
// against the direction) are skipped: a shape resting on a floor or against a wall slides along
// it instead of being stopped where it starts, which is what collide-and-slide movement needs.
bool sweep_approaching(const QueryShape& shape, const glm::vec3& position, const glm::quat& rotation,
                       const glm::vec3& direction, float distance, u32 group_mask, u8 query_flags,
                       SceneQueryHit* hit, PhysicsBody ignore = invalid_body);
// The approaching sweep against one body alone, whatever its group and without the broad phase:
// for comparisons with the scene-wide sweep. False for a dead body or one outside the scene.
bool sweep_approaching_body(const QueryShape& shape, const glm::vec3& position, const glm::quat& rotation,
                            const glm::vec3& direction, float distance, PhysicsBody body, SceneQueryHit* hit);
// The first body the shape touches at its pose, or the invalid body.
PhysicsBody overlap(const QueryShape& shape, const glm::vec3& position, const glm::quat& rotation,
                    u32 group_mask, u8 query_flags, PhysicsBody ignore = invalid_body);
// Every penetration of the shape at its pose, deepest per body, at most `capacity` written; returns
// how many were found.
u32 collect_penetrations(const QueryShape& shape, const glm::vec3& position, const glm::quat& rotation,
                         u32 group_mask, u8 query_flags, PhysicsBody ignore, Penetration* out, u32 capacity);
} // namespace Lumbra::Core::PhysicsWorld
