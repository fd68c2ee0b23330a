// Scene queries: Bullet's ray, sweep and contact tests with the engine's query filter (group mask
// and static/dynamic kinds), under the scene lock because Bullet's broad phase keeps per-world
// scratch stacks that two queries at once would share.
#include "core/physics/physics_queries.h"

#include "core/physics/bullet_math.h"
#include "core/physics/physics_internal.h"

#include <btBulletDynamicsCommon.h>

#include <algorithm>
#include <cmath>
#include <variant>

namespace Lumbra::Core::PhysicsWorld
{
namespace
{
using PhysicsMath::to_bullet;
using PhysicsMath::to_glm;

// Decides which collision objects a query sees; every callback below holds one and uses it in
// place of Bullet's own group and mask test.
struct QueryFilter
{
  // One bit per collision group: a body in group g is seen when bit (1 << g) is set.
  u32 group_mask;
  u8 flags;
  // Skipped object; null when nothing is to be skipped.
  const btCollisionObject* ignore;

  bool accepts(const btCollisionObject* object) const
  {
    // Objects without the engine's marker in user index 2 are rejected before their slot is looked
    // up, so only engine bodies reach `record_at`.
    if (!object || object == ignore || object->getUserIndex2() != Internal::engine_body_marker)
      return false;
    const Internal::BodyRecord* record = Internal::record_at(Internal::slot_of(object));
    if (!record || !record->live)
      return false;
    // The body's kind picks which query flag must be set: a dynamic body needs `dynamics`,
    // anything else needs `statics`.
    const bool dynamic = (record->flags & Internal::BodyFlags::dynamic) != 0;
    if (!(flags & (dynamic ? QueryFlags::dynamics : QueryFlags::statics)))
      return false;
    // Groups 32 and above are never seen, because a u32 mask has no bit for them. Example: group 3
    // needs mask bit 0x8.
    return record->group < 32 && (group_mask & (1u << record->group)) != 0;
  }
};

// Null for a stale or invalid handle, which leaves the filter ignoring nothing.
const btCollisionObject* object_of(PhysicsBody body)
{
  const Internal::BodyRecord* record = Internal::find_body(body);
  return record ? record->body : nullptr;
}

void fill_hit(SceneQueryHit* hit, const btCollisionObject* object, float distance, const btVector3& position,
              const btVector3& normal)
{
  if (!hit)
    return;
  hit->hit = true;
  hit->distance = distance;
  hit->position = to_glm(position);
  // A zero-length normal stays zero instead of being normalised into NaNs.
  hit->normal = glm::length(to_glm(normal)) > 0.0f ? glm::normalize(to_glm(normal)) : glm::vec3(0.0f);
  // The body handle and user data come from the hit object's slot.
  hit->body = Internal::handle_of(Internal::slot_of(object));
  hit->user_data = Internal::record_at(Internal::slot_of(object))->user_data;
}

// Closest-hit ray whose broad-phase test is the engine filter.
struct RayCallback final : btCollisionWorld::ClosestRayResultCallback
{
  RayCallback(const btVector3& from, const btVector3& to, const QueryFilter& query_filter)
      : ClosestRayResultCallback(from, to), filter(query_filter)
  {
  }
  bool needsCollision(btBroadphaseProxy* proxy) const override
  {
    return filter.accepts(static_cast<const btCollisionObject*>(proxy->m_clientObject));
  }
  QueryFilter filter;
};

// Below this the hit normal is taken as perpendicular to the sweep: a surface grazed, not met.
constexpr float approach_threshold = 1e-3f;

// Closest-hit convex sweep that can also drop hits the shape does not move into.
struct SweepCallback final : btCollisionWorld::ClosestConvexResultCallback
{
  SweepCallback(const btVector3& from, const btVector3& to, const QueryFilter& query_filter,
                bool only_approaching = false)
      : ClosestConvexResultCallback(from, to), filter(query_filter), approaching(only_approaching),
        direction((to - from).normalized())
  {
  }
  bool needsCollision(btBroadphaseProxy* proxy) const override
  {
    return filter.accepts(static_cast<const btCollisionObject*>(proxy->m_clientObject));
  }
  btScalar addSingleResult(btCollisionWorld::LocalConvexResult& result, bool normal_in_world) override
  {
    if (approaching)
    {
      // When Bullet reports the normal in the hit object's local frame, it is rotated into world
      // space by that object's basis before the test.
      const btVector3 normal = normal_in_world ? result.m_hitNormalLocal
                                               : result.m_hitCollisionObject->getWorldTransform().getBasis() *
                                                     result.m_hitNormalLocal;
      // Returning the closest fraction so far keeps the search going without taking this hit.
      if (normal.dot(direction) > -approach_threshold)
        return m_closestHitFraction;
    }
    // Hits that remain are kept only if closer than the current best.
    return ClosestConvexResultCallback::addSingleResult(result, normal_in_world);
  }
  QueryFilter filter;
  bool approaching;
  btVector3 direction;
};

// Collects the deepest contact per body into a caller array, counting in `found` even past
// `capacity`.
struct PenetrationCallback final : btCollisionWorld::ContactResultCallback
{
  PenetrationCallback(const btCollisionObject* probe_object, const QueryFilter& query_filter,
                      Penetration* output, u32 output_capacity)
      : probe(probe_object), filter(query_filter), out(output), capacity(output_capacity)
  {
  }
  bool needsCollision(btBroadphaseProxy* proxy) const override
  {
    return filter.accepts(static_cast<const btCollisionObject*>(proxy->m_clientObject));
  }
  btScalar addSingleResult(btManifoldPoint& point, const btCollisionObjectWrapper* wrapper0, int, int,
                           const btCollisionObjectWrapper* wrapper1, int, int) override
  {
    // Bullet gives a negative distance for overlap; touching or separated points have depth 0 or
    // less and are ignored.
    const float depth = -point.getDistance();
    if (depth <= 0.0f)
      return 0;
    // Bullet's normal points from object 1 towards object 0: out of the other body when the probe is 0.
    const bool probe_first = wrapper0->getCollisionObject() == probe;
    const btCollisionObject* other =
        probe_first ? wrapper1->getCollisionObject() : wrapper0->getCollisionObject();
    const btVector3 normal = probe_first ? point.m_normalWorldOnB : -point.m_normalWorldOnB;
    const PhysicsBody body = Internal::handle_of(Internal::slot_of(other));
    // Only written entries are searched, hence the min: `found` can exceed `capacity`.
    for (u32 i = 0; i < std::min(found, capacity); ++i)
      if (out[i].body == body)
      {
        // A deeper point on a body already listed replaces its entry, so each body keeps its
        // deepest normal.
        if (depth > out[i].depth)
          out[i] = Penetration{body, to_glm(normal), depth};
        return 0;
      }
    // Past capacity, or with no output array, the contact is only counted.
    if (found < capacity && out)
      out[found] = Penetration{body, to_glm(normal), depth};
    ++found;
    return 0;
  }
  const btCollisionObject* probe;
  QueryFilter filter;
  Penetration* out;
  u32 capacity;
  u32 found = 0;
};

// The query's Bullet shape, on the stack.
class ConvexProbe
{
public:
  // Sizes are clamped so no axis collapses to zero: a radius below 1e-3 becomes 1e-3, and a
  // negative half height becomes 0.
  explicit ConvexProbe(const QueryShape& shape)
  {
    const float radius = std::max(shape.radius, 1e-3f);
    switch (shape.type)
    {
    case QueryShapeType::Sphere:
      held.emplace<btSphereShape>(radius);
      break;
    case QueryShapeType::Capsule:
      // Bullet's capsule takes the full straight length, so half_height 0.5 gives height 1.
      held.emplace<btCapsuleShape>(radius, 2.0f * std::max(shape.half_height, 0.0f));
      break;
    case QueryShapeType::Box:
      held.emplace<btBoxShape>(to_bullet(glm::max(shape.half_extents, glm::vec3(1e-3f))));
      break;
    }
  }
  btConvexShape* get()
  {
    // The pointer targets the variant's storage and stays valid only while this probe lives.
    return std::visit([](auto& shape) -> btConvexShape* { return &shape; }, held);
  }

private:
  // Starts as a 0.5 sphere, so a type value outside the switch still yields a usable shape.
  std::variant<btSphereShape, btCapsuleShape, btBoxShape> held{std::in_place_type<btSphereShape>, 0.5f};
};
} // namespace

// The hit distance is the ray fraction times `distance`, which is metres only for a unit
// direction. Example: fraction 0.25 over 8 gives 2.
bool raycast(const glm::vec3& origin, const glm::vec3& direction, float distance, u32 group_mask,
             u8 query_flags, SceneQueryHit* hit)
{
  if (hit)
    *hit = SceneQueryHit{};
  // Written as !(distance > 0) so NaN is rejected too.
  if (!Internal::scene() || !(distance > 0.0f) || !std::isfinite(distance))
    return false;
  const btVector3 from = to_bullet(origin);
  const btVector3 to = from + to_bullet(direction) * distance;
  // Bullet's ray test is made under the scene lock, so it never runs alongside a step or another
  // query.
  std::lock_guard<std::recursive_mutex> hold(Internal::scene_lock());
  RayCallback callback(from, to, QueryFilter{group_mask, query_flags, nullptr});
  Internal::scene()->rayTest(from, to, callback);
  if (!callback.hasHit())
    return false;
  fill_hit(hit, callback.m_collisionObject, callback.m_closestHitFraction * distance,
           callback.m_hitPointWorld, callback.m_hitNormalWorld);
  return true;
}

namespace
{
// What every sweep shares: the checks, the probe on its path, the scene lock and the closest hit.
// `run` makes the query into the callback under the lock; false when there is nothing to sweep.
template <typename Run>
bool closest_sweep(const QueryShape& shape, const glm::vec3& position, const glm::quat& rotation,
                   const glm::vec3& direction, float distance, u32 group_mask, u8 query_flags,
                   PhysicsBody ignore, bool approaching, SceneQueryHit* hit, Run run)
{
  // The hit is reset first so every false return leaves a default, unhit result.
  if (hit)
    *hit = SceneQueryHit{};
  if (!Internal::scene() || !(distance > 0.0f) || !std::isfinite(distance))
    return false;
  ConvexProbe probe(shape);
  // Both ends share one orientation: the shape moves without turning.
  const btQuaternion orientation = to_bullet(glm::normalize(rotation));
  const btTransform from(orientation, to_bullet(position));
  const btTransform to(orientation, to_bullet(position + direction * distance));
  std::lock_guard<std::recursive_mutex> hold(Internal::scene_lock());
  SweepCallback callback(from.getOrigin(), to.getOrigin(),
                         QueryFilter{group_mask, query_flags, object_of(ignore)}, approaching);
  // `run` returns false when there is nothing to sweep against, which reports no hit.
  if (!run(probe.get(), from, to, callback) || !callback.hasHit())
    return false;
  fill_hit(hit, callback.m_hitCollisionObject, callback.m_closestHitFraction * distance,
           callback.m_hitPointWorld, callback.m_hitNormalWorld);
  return true;
}

bool sweep_scene(const QueryShape& shape, const glm::vec3& position, const glm::quat& rotation,
                 const glm::vec3& direction, float distance, u32 group_mask, u8 query_flags,
                 SceneQueryHit* hit, PhysicsBody ignore, bool approaching)
{
  return closest_sweep(
      shape, position, rotation, direction, distance, group_mask, query_flags, ignore, approaching, hit,
      [](btConvexShape* probe, const btTransform& from, const btTransform& to, SweepCallback& callback)
      {
        // Sweeps against every object the broad phase passes through the callback's filter.
        Internal::scene()->convexSweepTest(probe, from, to, callback);
        return true;
      });
}
} // namespace

bool sweep(const QueryShape& shape, const glm::vec3& position, const glm::quat& rotation,
           const glm::vec3& direction, float distance, u32 group_mask, u8 query_flags, SceneQueryHit* hit,
           PhysicsBody ignore)
{
  return sweep_scene(shape, position, rotation, direction, distance, group_mask, query_flags, hit, ignore,
                     false);
}

bool sweep_approaching(const QueryShape& shape, const glm::vec3& position, const glm::quat& rotation,
                       const glm::vec3& direction, float distance, u32 group_mask, u8 query_flags,
                       SceneQueryHit* hit, PhysicsBody ignore)
{
  return sweep_scene(shape, position, rotation, direction, distance, group_mask, query_flags, hit, ignore,
                     true);
}

bool sweep_approaching_body(const QueryShape& shape, const glm::vec3& position, const glm::quat& rotation,
                            const glm::vec3& direction, float distance, PhysicsBody body, SceneQueryHit* hit)
{
  return closest_sweep(
      shape, position, rotation, direction, distance, 0xFFFFFFFFu, QueryFlags::all, invalid_body, true, hit,
      [body](btConvexShape* probe, const btTransform& from, const btTransform& to, SweepCallback& callback)
      {
        // Looked up inside `run`, so under the scene lock, and rejected unless it is alive and in
        // the scene.
        const Internal::BodyRecord* record = Internal::find_body(body);
        if (!record || !record->body || !(record->flags & Internal::BodyFlags::in_scene))
          return false;
        // Tests the probe's path against this one object with an allowed penetration of 0.
        btCollisionWorld::objectQuerySingle(probe, from, to, record->body, record->body->getCollisionShape(),
                                            record->body->getWorldTransform(), callback, 0.0f);
        return true;
      });
}

// No hit struct is reset here; with no scene the count is 0 and `out` is untouched.
u32 collect_penetrations(const QueryShape& shape, const glm::vec3& position, const glm::quat& rotation,
                         u32 group_mask, u8 query_flags, PhysicsBody ignore, Penetration* out, u32 capacity)
{
  if (!Internal::scene())
    return 0;
  ConvexProbe probe(shape);
  // A stack object only carries the probe and its pose for `contactTest`; it is never added to the
  // world.
  btCollisionObject object;
  object.setCollisionShape(probe.get());
  object.setWorldTransform(btTransform(to_bullet(glm::normalize(rotation)), to_bullet(position)));
  std::lock_guard<std::recursive_mutex> hold(Internal::scene_lock());
  PenetrationCallback callback(&object, QueryFilter{group_mask, query_flags, object_of(ignore)}, out,
                               out ? capacity : 0);
  Internal::scene()->contactTest(&object, callback);
  // May exceed `capacity`; only the first `capacity` bodies were written.
  return callback.found;
}

PhysicsBody overlap(const QueryShape& shape, const glm::vec3& position, const glm::quat& rotation,
                    u32 group_mask, u8 query_flags, PhysicsBody ignore)
{
  // Capacity 1: the first penetrating body Bullet reports is returned, not the deepest one
  // overall; a shape that only touches with depth 0 gives the invalid body.
  Penetration first;
  return collect_penetrations(shape, position, rotation, group_mask, query_flags, ignore, &first, 1)
             ? first.body
             : invalid_body;
}
} // namespace Lumbra::Core::PhysicsWorld
