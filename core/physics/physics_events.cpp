// Contact events: the pairs that started touching during a step, found by comparing the contact
// manifolds after every sub-step with those after the one before, written as "physics_contact"
// user events into a buffer that the main thread hands to its listeners once per frame.
#include "core/log.h"
#include "core/physics/bullet_math.h"
#include "core/physics/physics_internal.h"

#include <btBulletDynamicsCommon.h>

#include <algorithm>
#include <cstring>

namespace Lumbra::Core
{
void summarize_contact_points(const glm::vec3* positions, const glm::vec3* impulses, u32 count,
                              glm::vec3& position, glm::vec3& impulse)
{
  position = glm::vec3(0.0f);
  impulse = glm::vec3(0.0f);
  count = std::min(count, max_contact_points);
  if (count == 0)
    return;
  // A running halving, not the mean: later points weigh more. Plugins rely on these numbers.
  position = positions[0];
  impulse = impulses[0];
  for (u32 i = 1; i < count; ++i)
  {
    position = (position + positions[i]) * 0.5f;
    impulse += impulses[i];
  }
}
} // namespace Lumbra::Core

namespace Lumbra::Core::PhysicsWorld
{
namespace
{
using PhysicsMath::to_bullet;
using PhysicsMath::to_glm;
struct Touch
{
  u64 key;
  int manifold;
};

struct Listener
{
  UserEventListener function;
  void* user;
};

struct State
{
  Array<u8> buffer;     // written by the step, read by the main thread after collecting it
  Array<Touch> touches; // of the current sub-step
  Array<u64> touching;  // pair keys after the previous sub-step, sorted
  Array<u64> now_touching;
  Array<Listener> listeners;
} state;

u64 pair_key(PhysicsBody a, PhysicsBody b)
{
  const u32 low = std::min(a.value, b.value);
  const u32 high = std::max(a.value, b.value);
  return (static_cast<u64>(high) << 32) | low;
}

void append_event(const ContactEventPayload& payload)
{
  const u32 header[2] = {contact_event_name, static_cast<u32>(sizeof(payload))};
  const size_t at = state.buffer.size();
  state.buffer.resize(at + sizeof(header) + sizeof(payload));
  std::memcpy(state.buffer.data() + at, header, sizeof(header));
  std::memcpy(state.buffer.data() + at + sizeof(header), &payload, sizeof(payload));
}

// One event for the manifolds [first, last) of one pair.
void report_touch(btCollisionDispatcher& dispatcher, const Touch* first, const Touch* last)
{
  const btPersistentManifold* lead = dispatcher.getInternalManifoldPointer()[first->manifold];
  const btCollisionObject* body_a = lead->getBody0();
  glm::vec3 positions[max_contact_points];
  glm::vec3 impulses[max_contact_points];
  u32 count = 0;
  for (const Touch* touch = first; touch != last && count < max_contact_points; ++touch)
  {
    const btPersistentManifold* manifold = dispatcher.getInternalManifoldPointer()[touch->manifold];
    // Bullet's normal points from body 1 towards body 0: the impulse body 0 received.
    const float towards_a = manifold->getBody0() == body_a ? 1.0f : -1.0f;
    for (int i = 0; i < manifold->getNumContacts() && count < max_contact_points; ++i)
    {
      const btManifoldPoint& point = manifold->getContactPoint(i);
      positions[count] = (to_glm(point.getPositionWorldOnA()) + to_glm(point.getPositionWorldOnB())) * 0.5f;
      impulses[count] = to_glm(point.m_normalWorldOnB) * (point.getAppliedImpulse() * towards_a);
      ++count;
    }
  }
  glm::vec3 position;
  glm::vec3 impulse;
  summarize_contact_points(positions, impulses, count, position, impulse);
  const btCollisionObject* body_b = lead->getBody0() == body_a ? lead->getBody1() : lead->getBody0();
  ContactEventPayload payload;
  payload.node_a = Internal::record_at(Internal::slot_of(body_a))->user_data;
  payload.node_b = Internal::record_at(Internal::slot_of(body_b))->user_data;
  std::memcpy(payload.position, &position, sizeof(payload.position));
  std::memcpy(payload.impulse, &impulse, sizeof(payload.impulse));
  append_event(payload);
}
} // namespace

namespace Internal
{
void init_events()
{
  state.buffer.clear();
  state.buffer.reserve(event_buffer_bytes);
  state.touches.clear();
  state.touching.clear();
  state.now_touching.clear();
}

void shutdown_events()
{
  state.buffer = Array<u8>();
  state.touches = Array<Touch>();
  state.touching = Array<u64>();
  state.now_touching = Array<u64>();
}

void record_contacts()
{
  auto& dispatcher = *static_cast<btCollisionDispatcher*>(scene()->getDispatcher());
  state.touches.clear();
  const int manifolds = dispatcher.getNumManifolds();
  for (int m = 0; m < manifolds; ++m)
  {
    const btPersistentManifold* manifold = dispatcher.getInternalManifoldPointer()[m];
    if (manifold->getNumContacts() == 0)
      continue;
    const btCollisionObject* a = manifold->getBody0();
    const btCollisionObject* b = manifold->getBody1();
    if (a->getUserIndex2() != engine_body_marker || b->getUserIndex2() != engine_body_marker)
      continue;
    const BodyRecord* record_a = record_at(slot_of(a));
    const BodyRecord* record_b = record_at(slot_of(b));
    // Triggers and group 3 touch without being reported.
    if (decide_pair(filter_of(*record_a), filter_of(*record_b)) != PairDecision::Contact)
      continue;
    state.touches.push_back(Touch{pair_key(handle_of(slot_of(a)), handle_of(slot_of(b))), m});
  }
  std::sort(state.touches.begin(), state.touches.end(),
            [](const Touch& x, const Touch& y)
            { return x.key != y.key ? x.key < y.key : x.manifold < y.manifold; });

  state.now_touching.clear();
  for (size_t first = 0; first < state.touches.size();)
  {
    size_t last = first + 1;
    while (last < state.touches.size() && state.touches[last].key == state.touches[first].key)
      ++last;
    const u64 key = state.touches[first].key;
    state.now_touching.push_back(key);
    if (!std::binary_search(state.touching.begin(), state.touching.end(), key))
      report_touch(dispatcher, &state.touches[first], state.touches.data() + last);
    first = last;
  }
  state.touching.swap(state.now_touching);
}
} // namespace Internal

void add_event_listener(UserEventListener listener, void* user)
{
  if (!listener)
    return;
  for (const Listener& existing : state.listeners)
    if (existing.function == listener && existing.user == user)
      return;
  state.listeners.push_back(Listener{listener, user});
}

void remove_event_listener(UserEventListener listener, void* user)
{
  std::erase_if(state.listeners, [&](const Listener& existing)
                { return existing.function == listener && existing.user == user; });
}

u32 dispatch_events()
{
  // The buffer is the step's until the step was collected.
  Internal::wait_for_step();
  const u32 size = static_cast<u32>(state.buffer.size());
  if (size != 0)
  {
    // A listener may remove itself while it runs.
    const Array<Listener> listeners = state.listeners;
    for (const Listener& listener : listeners)
      listener.function(state.buffer.data(), state.buffer.data() + size, listener.user);
  }
  state.buffer.clear();
  return size;
}
} // namespace Lumbra::Core::PhysicsWorld
