// What the physics layer's own source files share: the body records behind the handles, the
// scene lock and the Bullet objects. Only core/physics/*.cpp includes this; it names Bullet types
// without including Bullet, so no header outside the layer ever pulls Bullet in.
#pragma once
#include "core/memory.h"
#include "core/physics/physics_world.h"

#include <atomic>
#include <mutex>
#include <new>
#include <utility>

class btRigidBody;
class btCollisionShape;
class btCollisionObject;
class btDiscreteDynamicsWorld;
class btTriangleIndexVertexArray;
struct btTriangleInfoMap;
class btCollisionDispatcher;
class btCollisionConfiguration;
struct btOverlapFilterCallback;

namespace Lumbra::Core::PhysicsWorld::Internal
{
// Every Bullet object the layer creates lives on the "PhysX" heap, like Bullet's own allocations.
template <typename T, typename... Arguments> T* make(Arguments&&... arguments)
{
  void* memory =
      Memory::allocate_aligned(Memory::physics_heap(), sizeof(T), alignof(T) < 16 ? 16 : alignof(T));
  return new (memory) T(std::forward<Arguments>(arguments)...);
}

template <typename T> void unmake(T* object)
{
  if (!object)
    return;
  object->~T();
  Memory::free(Memory::physics_heap(), object);
}

// User index 2 of every engine body; user index 1 is its slot.
constexpr int engine_body_marker = 0x4C42;

namespace BodyFlags
{
constexpr u16 dynamic = 1u << 0;
constexpr u16 kinematic = 1u << 1;
constexpr u16 trigger = 1u << 2;
constexpr u16 in_scene = 1u << 3;
constexpr u16 add_queued = 1u << 4;
constexpr u16 release_queued = 1u << 5;
constexpr u16 has_target = 1u << 6;
} // namespace BodyFlags

// One body. Records live in chunks that never move, so a worker building a body's shapes keeps a
// valid record while the main thread creates others.
struct BodyRecord
{
  std::atomic<u32> generation{0};
  bool live = false;
  std::atomic<u16> flags{0}; // BodyFlags; the deferred lists set theirs from any thread
  u8 group = 0;
  u8 lock_flags = 0;
  u32 mask = 0;
  u32 user_data = 0x00FFFFFF;
  btRigidBody* body = nullptr;
  btCollisionShape* shape = nullptr;          // owned: a compound (dynamic) or a mesh (static)
  btTriangleIndexVertexArray* mesh = nullptr; // owned, over `vertices` and `indices`
  btTriangleInfoMap* edge_info = nullptr;     // owned: the mesh's internal edges
  float* vertices = nullptr;                  // physics heap
  i32* indices = nullptr;                     // physics heap
  u32 shape_count = 0;
  // The centre of mass in the body's frame: Bullet's origin = body pose * (offset, rotation).
  glm::vec3 com_offset{0.0f};
  glm::quat com_rotation{1.0f, 0.0f, 0.0f, 0.0f};
  float mass = 1.0f;
  glm::vec3 inertia{1.0f}; // principal moments, for mass 1 until computed
  float friction = 0.5f;
  float restitution = 0.0f;
  float max_depenetration_velocity = 1e32f;
  u32 position_iterations = 4;
  u32 velocity_iterations = 1;
};

// The record of a live handle, or nullptr for a stale or invalid one.
BodyRecord* find_body(PhysicsBody body);
// The record of a slot (live or not) and the handle it has now.
BodyRecord* record_at(u32 index);
PhysicsBody handle_of(u32 index);
// The slot of a Bullet object (its user index).
u32 slot_of(const btCollisionObject* object);

btDiscreteDynamicsWorld* scene();
// Held by the simulation job for a whole step and by everything that touches the scene.
std::recursive_mutex& scene_lock();
// Waits (helping) for a running simulation job; must not be called while holding scene_lock().
void wait_for_step();

CollisionFilter filter_of(const BodyRecord& record);

// Body records and their Bullet objects (physics_bodies.cpp).
void init_bodies();
void shutdown_bodies();       // destroys every remaining body (scene lock held, no step running)
void destroy_body(u32 index); // takes the body out of the scene first; frees the slot
void insert_body(u32 index);  // into the scene
void apply_pose_to_bullet(BodyRecord& record, const glm::vec3& position, const glm::quat& rotation);
void bullet_to_pose(const BodyRecord& record, glm::vec3& position, glm::quat& rotation);

// The filter (physics_filter.cpp): the pair callback and dispatcher the scene is built with.
// Our dispatcher decides per pair whether contacts get a response (triggers and group 3 do not).
btCollisionDispatcher* create_dispatcher(btCollisionConfiguration* configuration);
void destroy_dispatcher(btCollisionDispatcher* dispatcher);
btOverlapFilterCallback* create_pair_filter();
void destroy_pair_filter(btOverlapFilterCallback* filter);
void install_contact_callbacks(); // internal edges of meshes, the friction and restitution rule

// Contact events (physics_events.cpp).
void init_events();
void shutdown_events();
// After every sub-step, on the thread that steps: pairs that touch now and did not after the
// previous sub-step are reported. Pairs are keyed by both handles, so a slot reused by a new body
// starts untouched.
void record_contacts();

// Joints (physics_joints.cpp).
void init_joints();
void shutdown_joints();                   // scene lock held, no step running
void release_joints_of(PhysicsBody body); // before the body leaves the scene
void flush_joints();                      // releases queued joints and inserts ready ones

// Bullet's allocations on the "PhysX" heap (physics_allocator.cpp). Installed once per process,
// before the first Bullet allocation, and never changed afterwards.
void install_allocator();
} // namespace Lumbra::Core::PhysicsWorld::Internal
