// The collision filter: which pairs of bodies exist, which of them are solved, and the contact
// rules every pair shares (internal mesh edges, how friction and restitution combine).
//
// Bullet's own pair test is an AND of group and mask bits and answers only "pair or no pair"; our
// rule is an OR of the two masks and has pairs that are detected but never solved (triggers and
// group 3). The pair test runs in the broad phase's callback, the "solved or not" half in the
// dispatcher, which Bullet asks for every contact manifold.
#include "core/physics/physics_internal.h"

#include <BulletCollision/BroadphaseCollision/btOverlappingPairCache.h>
#include <BulletCollision/CollisionDispatch/btCollisionDispatcher.h>
#include <BulletCollision/CollisionDispatch/btCollisionObject.h>
#include <BulletCollision/CollisionDispatch/btCollisionObjectWrapper.h>
#include <BulletCollision/CollisionDispatch/btInternalEdgeUtility.h>
#include <BulletCollision/CollisionDispatch/btManifoldResult.h>
#include <BulletCollision/CollisionShapes/btCollisionShape.h>

namespace Lumbra::Core
{
PairDecision decide_pair(const CollisionFilter& a, const CollisionFilter& b)
{
  // Two bodies that never move cannot meet; Bullet would pair a kinematic body with statics.
  if (a.static_or_kinematic && b.static_or_kinematic)
    return PairDecision::Suppressed;
  if (a.trigger || b.trigger)
    return PairDecision::Trigger;
  if (a.group == CollisionGroups::no_contact_response || b.group == CollisionGroups::no_contact_response)
    return PairDecision::NoResponse;
  const u32 bit_a = a.group < 32 ? 1u << a.group : 0u;
  const u32 bit_b = b.group < 32 ? 1u << b.group : 0u;
  if ((b.mask & bit_a) != 0 || (a.mask & bit_b) != 0)
    return PairDecision::Contact;
  return PairDecision::Suppressed;
}
} // namespace Lumbra::Core

namespace Lumbra::Core::PhysicsWorld::Internal
{
namespace
{
const BodyRecord* engine_record(const btCollisionObject* object)
{
  if (object->getUserIndex2() != engine_body_marker)
    return nullptr;
  return record_at(slot_of(object));
}

bool engine_pair(const btCollisionObject* a, const btCollisionObject* b, PairDecision& decision)
{
  const BodyRecord* record_a = engine_record(a);
  const BodyRecord* record_b = engine_record(b);
  if (!record_a || !record_b)
    return false;
  decision = decide_pair(filter_of(*record_a), filter_of(*record_b));
  return true;
}

struct PairFilter final : btOverlapFilterCallback
{
  bool needBroadphaseCollision(btBroadphaseProxy* proxy0, btBroadphaseProxy* proxy1) const override
  {
    const auto* a = static_cast<const btCollisionObject*>(proxy0->m_clientObject);
    const auto* b = static_cast<const btCollisionObject*>(proxy1->m_clientObject);
    PairDecision decision = PairDecision::Suppressed;
    if (a && b && engine_pair(a, b, decision))
      return decision != PairDecision::Suppressed;
    // Anything else keeps Bullet's own rule.
    return (proxy0->m_collisionFilterGroup & proxy1->m_collisionFilterMask) != 0 &&
           (proxy1->m_collisionFilterGroup & proxy0->m_collisionFilterMask) != 0;
  }
};

class FilteringDispatcher final : public btCollisionDispatcher
{
public:
  explicit FilteringDispatcher(btCollisionConfiguration* configuration) : btCollisionDispatcher(configuration)
  {
  }

  bool needsResponse(const btCollisionObject* body0, const btCollisionObject* body1) override
  {
    if (!btCollisionDispatcher::needsResponse(body0, body1))
      return false;
    PairDecision decision = PairDecision::Contact;
    if (engine_pair(body0, body1, decision))
      return decision == PairDecision::Contact;
    return true;
  }
};

bool is_mesh(const btCollisionObjectWrapper* wrapper)
{
  return wrapper->getCollisionObject()->getCollisionShape()->getShapeType() == TRIANGLE_MESH_SHAPE_PROXYTYPE;
}

// Contacts against a static mesh get their normals bent back to the face normal where the
// neighbouring triangle continues the surface, so boxes sliding over a floor of many triangles
// do not trip on the seams.
bool adjust_internal_edges(btManifoldPoint& point, const btCollisionObjectWrapper* wrapper0, int part0,
                           int index0, const btCollisionObjectWrapper* wrapper1, int part1, int index1)
{
  if (is_mesh(wrapper1))
    btAdjustInternalEdgeContacts(point, wrapper1, wrapper0, part1, index1);
  else if (is_mesh(wrapper0))
    btAdjustInternalEdgeContacts(point, wrapper0, wrapper1, part0, index0);
  return true;
}

btScalar average_friction(const btCollisionObject* body0, const btCollisionObject* body1)
{
  return (body0->getFriction() + body1->getFriction()) * btScalar(0.5);
}

btScalar average_restitution(const btCollisionObject* body0, const btCollisionObject* body1)
{
  return (body0->getRestitution() + body1->getRestitution()) * btScalar(0.5);
}
} // namespace

btCollisionDispatcher* create_dispatcher(btCollisionConfiguration* configuration)
{
  return make<FilteringDispatcher>(configuration);
}

void destroy_dispatcher(btCollisionDispatcher* dispatcher)
{
  unmake(static_cast<FilteringDispatcher*>(dispatcher));
}

btOverlapFilterCallback* create_pair_filter()
{
  return make<PairFilter>();
}

void destroy_pair_filter(btOverlapFilterCallback* filter)
{
  unmake(static_cast<PairFilter*>(filter));
}

void install_contact_callbacks()
{
  gContactAddedCallback = &adjust_internal_edges;
  gCalculateCombinedFrictionCallback = &average_friction;
  gCalculateCombinedRestitutionCallback = &average_restitution;
}
} // namespace Lumbra::Core::PhysicsWorld::Internal
