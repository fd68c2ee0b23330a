// Rigid bodies behind `PhysicsBody` handles: the chunked slot table, creation and destruction of
// the Bullet objects, their shapes (box compounds and triangle meshes), mass, the offset between
// the caller's body origin and Bullet's centre-of-mass origin, and every per-body setting.
//
// A body outside the scene belongs to whoever builds it (a rebuild job on a worker, say) and is
// touched without the scene lock; a body in the scene is touched only under the scene lock.
#include "core/log.h"
#include "core/physics/bullet_math.h"
#include "core/physics/physics_internal.h"
#include "core/spin_lock.h"

#include <BulletCollision/CollisionDispatch/btInternalEdgeUtility.h>
#include <BulletCollision/CollisionShapes/btTriangleInfoMap.h>
#include <btBulletDynamicsCommon.h>

#include <glm/gtc/quaternion.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Lumbra::Core::PhysicsWorld::Internal
{
namespace
{
using PhysicsMath::to_bullet;
using PhysicsMath::to_glm;
// Each chunk holds 4096 records, and a slot index splits into a chunk number (index >> 12) and a
// position inside it (index & 4095). For example, slot 5000 is record 904 of chunk 1.
constexpr u32 chunk_bits = 12;
constexpr u32 chunk_size = 1u << chunk_bits;
constexpr u32 max_chunks = PhysicsBody::max_bodies / chunk_size;
constexpr float default_box_margin = 0.04f;

// Chunk pointers are atomic so that record_at can read them without the spin lock. Freed slots are
// reused last-in first-out. used_slots is the high-water mark of slots ever handed out, and
// live_count counts the bodies that exist now.
struct Storage
{
  std::atomic<BodyRecord*> chunks[max_chunks] = {};
  RecursiveSpinLock lock; // slot allocation
  Array<u32> free_slots;
  u32 used_slots = 0;
  std::atomic<u32> live_count{0};
} storage;

// Locks the scene for the duration of a scope when the body is in it.
class BodyAccess
{
public:
  // The record is looked up first. The scene lock is taken only when the body is in the scene, and
  // the lookup is then repeated under the lock, so a body that left the scene while this thread
  // waited yields null rather than a dead record.
  explicit BodyAccess(PhysicsBody body) : record(find_body(body))
  {
    if (record && (record->flags & BodyFlags::in_scene))
    {
      hold = std::unique_lock<std::recursive_mutex>(scene_lock());
      // It may have been released while this thread waited for the lock.
      record = find_body(body);
    }
  }
  // The accessors dereference the record without a check, so callers test the object as a bool
  // first.
  BodyRecord* operator->() const { return record; }
  explicit operator bool() const { return record != nullptr; }
  BodyRecord& get() const { return *record; }

private:
  BodyRecord* record;
  // Owns no mutex for a body outside the scene. Not a std::optional: GCC 12 at -O3 cannot see that
  // an empty optional's lock is never read and warns in every caller.
  std::unique_lock<std::recursive_mutex> hold;
};

// Records are 64-byte aligned and each one is default-constructed in place. The release store
// pairs with the acquire load in take_slot and record_at, so a thread that sees the chunk pointer
// also sees constructed records. take_slot calls this under storage.lock.
BodyRecord* allocate_chunk(u32 chunk)
{
  void* memory = Memory::allocate_aligned(Memory::physics_heap(), sizeof(BodyRecord) * chunk_size, 64);
  auto* records = static_cast<BodyRecord*>(memory);
  for (u32 i = 0; i < chunk_size; ++i)
    new (&records[i]) BodyRecord();
  storage.chunks[chunk].store(records, std::memory_order_release);
  return records;
}

// Returns max_bodies when the table is full.
u32 take_slot()
{
  // Freed slots come first. Otherwise the next never-used slot is taken, and its chunk is
  // allocated when the slot is the first of a new chunk. For example, with used_slots at 4096,
  // slot 4096 allocates chunk 1.
  ScopedSpinLock hold(storage.lock);
  if (!storage.free_slots.empty())
  {
    const u32 slot = storage.free_slots.back();
    storage.free_slots.pop_back();
    return slot;
  }
  if (storage.used_slots >= PhysicsBody::max_bodies)
    return PhysicsBody::max_bodies;
  const u32 slot = storage.used_slots;
  if (!storage.chunks[slot >> chunk_bits].load(std::memory_order_acquire))
    allocate_chunk(slot >> chunk_bits);
  ++storage.used_slots;
  return slot;
}

// destroy_body calls this once per body, after marking the record dead and bumping its generation.
void give_back_slot(u32 slot)
{
  ScopedSpinLock hold(storage.lock);
  storage.free_slots.push_back(slot);
}

// Compound children are deleted before their compound. Any other shape is taken to be a BVH
// triangle mesh, the only other kind this file builds. After the call every pointer is null and
// shape_count is 0. Callers either delete the body first or give it a new shape right after.
void destroy_shape(BodyRecord& record)
{
  if (record.shape && record.shape->getShapeType() == COMPOUND_SHAPE_PROXYTYPE)
  {
    auto* compound = static_cast<btCompoundShape*>(record.shape);
    for (int i = compound->getNumChildShapes() - 1; i >= 0; --i)
      unmake(static_cast<btBoxShape*>(compound->getChildShape(i)));
    unmake(compound);
  }
  else if (record.shape)
    unmake(static_cast<btBvhTriangleMeshShape*>(record.shape));
  unmake(record.edge_info);
  unmake(record.mesh);
  Memory::free(Memory::physics_heap(), record.vertices);
  Memory::free(Memory::physics_heap(), record.indices);
  record.shape = nullptr;
  record.edge_info = nullptr;
  record.mesh = nullptr;
  record.vertices = nullptr;
  record.indices = nullptr;
  record.shape_count = 0;
}

// Static bodies are left alone. Kinematic bodies get zero mass and the kinematic flag and are
// never put to sleep. A body leaving kinematic mode gets back its stored mass and inertia and may
// sleep again. updateInertiaTensor then refreshes Bullet's world-space inverse inertia.
void apply_mass(BodyRecord& record)
{
  btRigidBody& body = *record.body;
  if (!(record.flags & BodyFlags::dynamic))
    return;
  if (record.flags & BodyFlags::kinematic)
  {
    body.setMassProps(0.0f, btVector3(0.0f, 0.0f, 0.0f));
    body.setCollisionFlags(body.getCollisionFlags() | btCollisionObject::CF_KINEMATIC_OBJECT);
    body.forceActivationState(DISABLE_DEACTIVATION);
  }
  else
  {
    body.setCollisionFlags(body.getCollisionFlags() & ~btCollisionObject::CF_KINEMATIC_OBJECT);
    body.setMassProps(record.mass, to_bullet(record.inertia));
    if (body.getActivationState() == DISABLE_DEACTIVATION)
      body.forceActivationState(ACTIVE_TAG);
  }
  body.updateInertiaTensor();
}

// A locked axis gets factor 0 and a free one factor 1. For example, with only linear_y set the
// linear factor is (1, 0, 1).
void apply_lock_flags(BodyRecord& record)
{
  const u8 flags = record.lock_flags;
  auto free_axis = [flags](u8 bit) { return (flags & bit) ? 0.0f : 1.0f; };
  record.body->setLinearFactor(btVector3(free_axis(LockFlags::linear_x), free_axis(LockFlags::linear_y),
                                         free_axis(LockFlags::linear_z)));
  record.body->setAngularFactor(btVector3(free_axis(LockFlags::angular_x), free_axis(LockFlags::angular_y),
                                          free_axis(LockFlags::angular_z)));
}

// Changes that Bullet only takes on insertion (static/kinematic lists, broad-phase pairs).
template <typename Change> void reinsert_around(BodyRecord& record, Change change)
{
  // A body outside the scene just gets the change, with no removal or re-adding.
  const bool in_scene = (record.flags & BodyFlags::in_scene) != 0;
  if (in_scene)
    scene()->removeRigidBody(record.body);
  change();
  if (in_scene)
    scene()->addRigidBody(record.body);
}

// The body is created outside the scene and goes in only through insert_body, which also needs a
// real shape. A static body is built with zero mass and zero inertia, which is how Bullet marks it
// static.
PhysicsBody create_body(bool dynamic, const glm::vec3& position, const glm::quat& rotation, u32 user_data)
{
  if (!scene())
  {
    LB_WARNING("(Physics) A body was requested before the physics world was initialised!");
    return invalid_body;
  }
  const u32 slot = take_slot();
  if (slot >= PhysicsBody::max_bodies)
  {
    LB_WARNING("(Physics) The physics world holds %u bodies already; no body was created!",
               PhysicsBody::max_bodies);
    return invalid_body;
  }
  BodyRecord& record = *record_at(slot);
  // The generation is not bumped here; destroy_body bumps it, so the new handle carries whatever
  // value the slot holds now.
  const u32 generation = record.generation.load(std::memory_order_acquire);
  record.flags = dynamic ? BodyFlags::dynamic : 0;
  record.group = CollisionGroups::voxel_shape;
  record.mask = dynamic ? CollisionGroups::dynamic_mask : CollisionGroups::static_mask;
  record.lock_flags = 0;
  record.user_data = user_data;
  record.com_offset = glm::vec3(0.0f);
  record.com_rotation = glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
  record.mass = 1.0f;
  record.inertia = glm::vec3(1.0f);
  record.friction = 0.5f;
  record.restitution = 0.0f;
  record.max_depenetration_velocity = 1e32f;
  record.position_iterations = 4;
  record.velocity_iterations = 1;
  record.shape_count = 0;

  // An empty compound until the real shape arrives; Bullet wants a shape from the start.
  record.shape = make<btCompoundShape>(true, 0);
  // An empty compound leaves shape_count at 0, so insert_body refuses the body until
  // set_triangle_mesh or set_box_compound gives it a shape.
  btRigidBody::btRigidBodyConstructionInfo info(dynamic ? record.mass : 0.0f, nullptr, record.shape,
                                                dynamic ? to_bullet(record.inertia) : btVector3(0, 0, 0));
  info.m_friction = record.friction;
  info.m_restitution = record.restitution;
  record.body = make<btRigidBody>(info);
  // slot_of reads this index back from Bullet objects. The second index marks the object as one of
  // this engine's bodies.
  record.body->setUserIndex(static_cast<int>(slot));
  record.body->setUserIndex2(engine_body_marker);
  apply_pose_to_bullet(record, position, rotation);
  // live is set only once the Bullet body exists, so find_body never hands out a half-built
  // record.
  record.live = true;
  storage.live_count.fetch_add(1, std::memory_order_relaxed);
  return PhysicsBody::make(slot, generation);
}
} // namespace

// This checks only range and chunk presence, not liveness, so it can return a dead record. Slots
// in chunks that were never allocated give null.
BodyRecord* record_at(u32 index)
{
  if (index >= PhysicsBody::max_bodies)
    return nullptr;
  BodyRecord* chunk = storage.chunks[index >> chunk_bits].load(std::memory_order_acquire);
  return chunk ? &chunk[index & (chunk_size - 1)] : nullptr;
}

// A handle matches only while the slot is live and has the same generation. For example, a handle
// with generation 3 stops resolving once destroy_body moves the slot to generation 4, even if the
// slot is reused.
BodyRecord* find_body(PhysicsBody body)
{
  if (!body.valid())
    return nullptr;
  BodyRecord* record = record_at(body.index());
  if (!record || !record->live || record->generation.load(std::memory_order_acquire) != body.generation())
    return nullptr;
  return record;
}

// This rebuilds the current handle of a live slot from its raw index. A dead slot gives the
// invalid handle.
PhysicsBody handle_of(u32 index)
{
  const BodyRecord* record = record_at(index);
  if (!record || !record->live)
    return invalid_body;
  return PhysicsBody::make(index, record->generation.load(std::memory_order_acquire));
}

// This only has meaning for objects built by create_body, whose user index is their slot.
u32 slot_of(const btCollisionObject* object)
{
  return static_cast<u32>(object->getUserIndex());
}

// Kinematic bodies count as static_or_kinematic even though they carry the dynamic flag.
CollisionFilter filter_of(const BodyRecord& record)
{
  CollisionFilter filter;
  filter.group = record.group;
  filter.mask = record.mask;
  filter.trigger = (record.flags & BodyFlags::trigger) != 0;
  filter.static_or_kinematic =
      !(record.flags & BodyFlags::dynamic) || (record.flags & BodyFlags::kinematic) != 0;
  return filter;
}

// Callers pass the body's own origin, while Bullet's transform sits at the centre of mass. For
// example, with com_offset (0,1,0), a 90° turn about Z and position (5,0,0), the offset becomes
// (-1,0,0) and Bullet's origin is (4,0,0).
void apply_pose_to_bullet(BodyRecord& record, const glm::vec3& position, const glm::quat& rotation)
{
  const glm::quat bullet_rotation = glm::normalize(rotation * record.com_rotation);
  const glm::vec3 bullet_position = position + rotation * record.com_offset;
  const btTransform transform(to_bullet(bullet_rotation), to_bullet(bullet_position));
  record.body->setWorldTransform(transform);
  // The interpolation transform is set too, so interpolated poses start from the new place instead
  // of blending from the old one.
  record.body->setInterpolationWorldTransform(transform);
  if (record.flags & BodyFlags::in_scene)
    scene()->updateSingleAabb(record.body);
}

// This is the exact inverse of apply_pose_to_bullet: the centre-of-mass rotation is undone first,
// and the rotated offset is then subtracted.
void bullet_to_pose(const BodyRecord& record, glm::vec3& position, glm::quat& rotation)
{
  const btTransform& transform = record.body->getWorldTransform();
  rotation = glm::normalize(to_glm(transform.getRotation()) * glm::inverse(record.com_rotation));
  position = to_glm(transform.getOrigin()) - rotation * record.com_offset;
}

// Only the counter is reset; chunks and free slots are left as they are.
void init_bodies()
{
  storage.live_count.store(0);
}

// Slots past used_slots were never handed out. destroy_body skips dead slots, so freed slots are
// not destroyed twice.
void shutdown_bodies()
{
  for (u32 slot = 0; slot < storage.used_slots; ++slot)
    if (record_at(slot)->live)
      destroy_body(slot);
}

// This takes a raw slot index and does nothing if the slot is already dead.
void destroy_body(u32 index)
{
  BodyRecord& record = *record_at(index);
  if (!record.live)
    return;
  // The handle is taken while the slot is still live, since handle_of returns the invalid handle
  // for dead slots and the joints are looked up by it.
  const PhysicsBody handle = handle_of(index);
  // Joints hold the body: they leave the scene first, then the body, then both are freed.
  release_joints_of(handle);
  if (record.flags & BodyFlags::in_scene)
    scene()->removeRigidBody(record.body);
  unmake(record.body);
  record.body = nullptr;
  destroy_shape(record);
  record.flags = 0;
  record.live = false;
  const u32 generation = record.generation.load(std::memory_order_relaxed);
  // The generation wraps to 0 after max_generation. Every handle already handed out for this slot
  // stops resolving.
  record.generation.store(generation >= PhysicsBody::max_generation ? 0 : generation + 1,
                          std::memory_order_release);
  storage.live_count.fetch_sub(1, std::memory_order_relaxed);
  give_back_slot(index);
}

// A dead body or one already in the scene is ignored, so a second insert does nothing.
void insert_body(u32 index)
{
  BodyRecord& record = *record_at(index);
  if (!record.live || (record.flags & BodyFlags::in_scene))
    return;
  // An empty compound has an inverted box that the broad phase cannot place.
  if (record.shape_count == 0)
  {
    LB_WARNING("(Physics) A body without shapes was not added to the scene!");
    return;
  }
  scene()->addRigidBody(record.body);
  record.flags |= BodyFlags::in_scene;
  // Bullet gives every new dynamic body the scene's gravity and takes the static ones to sleep.
  if (record.flags & BodyFlags::kinematic)
    record.body->forceActivationState(DISABLE_DEACTIVATION);
}
} // namespace Lumbra::Core::PhysicsWorld::Internal

namespace Lumbra::Core::PhysicsWorld
{
using namespace Internal;

// Static bodies take triangle meshes through set_triangle_mesh, and dynamic ones take box
// compounds through set_box_compound.
PhysicsBody create_static_body(const glm::vec3& position, const glm::quat& rotation, u32 user_data)
{
  return create_body(false, position, rotation, user_data);
}

PhysicsBody create_dynamic_body(const glm::vec3& position, const glm::quat& rotation, u32 user_data)
{
  return create_body(true, position, rotation, user_data);
}

bool is_alive(PhysicsBody body)
{
  return find_body(body) != nullptr;
}

bool is_dynamic(PhysicsBody body)
{
  const BodyRecord* record = find_body(body);
  return record && (record->flags & BodyFlags::dynamic);
}

bool is_in_scene(PhysicsBody body)
{
  const BodyRecord* record = find_body(body);
  return record && (record->flags & BodyFlags::in_scene);
}

u32 live_body_count()
{
  return storage.live_count.load(std::memory_order_relaxed);
}

// Only a static body that is not yet in the scene accepts a mesh, so Bullet never sees the shape
// swapped under a body in the scene.
bool set_triangle_mesh(PhysicsBody body, const glm::vec3* vertices, u32 vertex_count, const u32* indices,
                       u32 index_count)
{
  BodyRecord* record = find_body(body);
  if (!record)
    return false;
  if ((record->flags & BodyFlags::dynamic) || (record->flags & BodyFlags::in_scene))
  {
    LB_WARNING(
        "(Physics) A triangle mesh is for a static body that is not in the scene yet; it was not set!");
    return false;
  }
  // Counts are capped at 0x7FFFFFFF because Bullet takes them as int. Index values are checked
  // below to be under vertex_count, so each one also fits an i32.
  if (!vertices || !indices || vertex_count == 0 || index_count < 3 || index_count % 3 != 0 ||
      vertex_count > 0x7FFFFFFFu || index_count > 0x7FFFFFFFu)
  {
    LB_WARNING("(Physics) A triangle mesh with %u vertices and %u indices was refused!", vertex_count,
               index_count);
    return false;
  }
  for (u32 i = 0; i < index_count; ++i)
    if (indices[i] >= vertex_count)
    {
      LB_WARNING("(Physics) A triangle mesh index (%u) points past its %u vertices; the mesh was refused!",
                 indices[i], vertex_count);
      return false;
    }

  // The old shape is dropped only after every check passed, so a refused mesh leaves the body's
  // previous shape in place.
  destroy_shape(*record);
  record->vertices = static_cast<float*>(
      Memory::allocate_aligned(Memory::physics_heap(), sizeof(float) * 3 * vertex_count, 16));
  record->indices =
      static_cast<i32*>(Memory::allocate_aligned(Memory::physics_heap(), sizeof(i32) * index_count, 16));
  // The record keeps its own copies because the Bullet index/vertex array only points at the
  // arrays. The arrays are freed in destroy_shape, after the mesh is deleted.
  std::memcpy(record->vertices, vertices, sizeof(float) * 3 * vertex_count);
  for (u32 i = 0; i < index_count; ++i)
    record->indices[i] = static_cast<i32>(indices[i]);
  record->mesh = make<btTriangleIndexVertexArray>(
      static_cast<int>(index_count / 3), record->indices, static_cast<int>(3 * sizeof(i32)),
      static_cast<int>(vertex_count), record->vertices, static_cast<int>(3 * sizeof(float)));
  // The shape uses quantized AABB compression and builds its BVH now. The internal edge map built
  // next records the shared edges between triangles.
  auto* shape = make<btBvhTriangleMeshShape>(record->mesh, true, true);
  record->edge_info = make<btTriangleInfoMap>();
  btGenerateInternalEdgeInfo(shape, record->edge_info);
  shape->setTriangleInfoMap(record->edge_info);
  record->shape = shape;
  record->shape_count = 1;
  record->body->setCollisionShape(shape);
  // This flag makes Bullet call the global contact-added callback for this body's contacts.
  record->body->setCollisionFlags(record->body->getCollisionFlags() |
                                  btCollisionObject::CF_CUSTOM_MATERIAL_CALLBACK);
  return true;
}

// Only a dynamic body that is not yet in the scene accepts boxes. Box centres are given in the
// body-origin frame.
bool set_box_compound(PhysicsBody body, const PhysicsBox* boxes, u32 count)
{
  BodyRecord* record = find_body(body);
  if (!record)
    return false;
  if (!(record->flags & BodyFlags::dynamic) || (record->flags & BodyFlags::in_scene))
  {
    LB_WARNING(
        "(Physics) A box compound is for a dynamic body that is not in the scene yet; it was not set!");
    return false;
  }
  if (!boxes || count == 0)
  {
    LB_WARNING("(Physics) An empty box compound was refused!");
    return false;
  }
  glm::vec3 position;
  glm::quat rotation;
  // The pose is read with the old centre-of-mass offset, and the offset is then reset to identity
  // because the new boxes are laid out around the body origin. Reapplying the pose at the end
  // keeps the body's origin where it was.
  bullet_to_pose(*record, position, rotation);
  destroy_shape(*record);
  record->com_offset = glm::vec3(0.0f);
  record->com_rotation = glm::quat(1.0f, 0.0f, 0.0f, 0.0f);

  auto* compound = make<btCompoundShape>(true, static_cast<int>(count));
  for (u32 i = 0; i < count; ++i)
  {
    // Negative half extents are flipped and tiny ones raised to 1e-3. The margin then becomes the
    // smaller of 0.04 and a quarter of the smallest half extent; for example, half extents (0.1,
    // 0.05, 0.2) give a margin of 0.0125.
    const glm::vec3 half = glm::max(glm::abs(boxes[i].half_extents), glm::vec3(1e-3f));
    auto* box = make<btBoxShape>(to_bullet(half));
    // Bullet keeps the margin inside the box; small boxes get a smaller one so they keep a core.
    box->setMargin(std::min(default_box_margin, 0.25f * std::min({half.x, half.y, half.z})));
    compound->addChildShape(btTransform(btQuaternion::getIdentity(), to_bullet(boxes[i].centre)), box);
  }
  record->shape = compound;
  record->shape_count = count;
  record->body->setCollisionShape(compound);
  apply_pose_to_bullet(*record, position, rotation);
  return true;
}

u32 get_shape_count(PhysicsBody body)
{
  const BodyRecord* record = find_body(body);
  return record ? record->shape_count : 0;
}

// This works only on a dynamic body with a box compound. The centre of mass stays at the body
// origin until this runs after set_box_compound.
void update_mass_and_inertia(PhysicsBody body, float density)
{
  BodyAccess record(body);
  if (!record || !(record->flags & BodyFlags::dynamic) || record->shape_count == 0 ||
      record->shape->getShapeType() != COMPOUND_SHAPE_PROXYTYPE)
    return;
  // NaN fails the test against 0, so a NaN density is refused like a negative one.
  if (!(density > 0.0f) || !std::isfinite(density))
  {
    LB_WARNING("(Physics) Density %g is not a positive number; the body keeps its mass.",
               static_cast<double>(density));
    return;
  }
  auto* compound = static_cast<btCompoundShape*>(record->shape);
  const int children = compound->getNumChildShapes();
  TempArray<btScalar> masses(static_cast<size_t>(children));
  float total = 0.0f;
  for (int i = 0; i < children; ++i)
  {
    const btVector3 half = static_cast<btBoxShape*>(compound->getChildShape(i))->getHalfExtentsWithMargin();
    // Half extents with margin give the full box, so mass is density times the full volume. For
    // example, half extents 0.5 at density 2 give 2 × 8 × 0.125 = 2.
    masses[static_cast<size_t>(i)] = density * 8.0f * half.x() * half.y() * half.z();
    total += masses[static_cast<size_t>(i)];
  }
  btTransform principal;
  btVector3 inertia;
  // The principal frame is found relative to the compound's current frame, which may already be
  // shifted by an earlier call.
  compound->calculatePrincipalAxisTransform(masses.data(), principal, inertia);

  // The children move into the principal frame; Bullet's origin moves by the same amount, so the
  // body's own origin (the caller's pose) stays where it was.
  const btTransform to_principal = principal.inverse();
  for (int i = 0; i < children; ++i)
    compound->updateChildTransform(i, to_principal * compound->getChildTransform(i), false);
  compound->recalculateLocalAabb();
  const btTransform world = record->body->getWorldTransform() * principal;
  const glm::quat principal_rotation = to_glm(principal.getRotation());
  // The new shift is composed onto the old one in the body frame. A second call on an unchanged
  // body finds an identity principal frame and leaves com_offset and com_rotation as they were.
  record->com_offset = record->com_offset + record->com_rotation * to_glm(principal.getOrigin());
  record->com_rotation = glm::normalize(record->com_rotation * principal_rotation);
  record->body->setWorldTransform(world);
  record->body->setInterpolationWorldTransform(world);
  record->body->setCollisionShape(compound);

  record->mass = total;
  // Inertia is raised to at least 1e-6 per axis, so no axis has zero inertia.
  record->inertia = glm::max(to_glm(inertia), glm::vec3(1e-6f));
  // The mass goes to Bullet here. A kinematic body keeps mass 0 in Bullet but stores the new mass
  // for when it leaves kinematic mode.
  apply_mass(record.get());
  if (record->flags & BodyFlags::in_scene)
    scene()->updateSingleAabb(record->body);
}

// A kinematic body reports its stored mass, not the zero that Bullet holds for it.
float get_mass(PhysicsBody body)
{
  const BodyRecord* record = find_body(body);
  return record && (record->flags & BodyFlags::dynamic) ? record->mass : 0.0f;
}

glm::vec3 get_center_of_mass(PhysicsBody body)
{
  const BodyRecord* record = find_body(body);
  return record ? record->com_offset : glm::vec3(0.0f);
}

void set_damping(PhysicsBody body, float linear, float angular)
{
  BodyAccess record(body);
  if (record)
    record->body->setDamping(std::clamp(linear, 0.0f, 1.0f), std::clamp(angular, 0.0f, 1.0f));
}

// Only dynamic bodies take lock flags. Bits beyond the six axis bits (63) are dropped.
void set_lock_flags(PhysicsBody body, u8 flags)
{
  BodyAccess record(body);
  if (!record || !(record->flags & BodyFlags::dynamic))
    return;
  record->lock_flags = flags & 63;
  apply_lock_flags(record.get());
}

u8 get_lock_flags(PhysicsBody body)
{
  const BodyRecord* record = find_body(body);
  return record ? record->lock_flags : 0;
}

// Nothing happens when the body already is (or is not) kinematic, so no needless reinsertion
// occurs.
void set_kinematic(PhysicsBody body, bool kinematic)
{
  BodyAccess record(body);
  if (!record || !(record->flags & BodyFlags::dynamic) ||
      ((record->flags & BodyFlags::kinematic) != 0) == kinematic)
    return;
  // The body is taken out and put back because Bullet sorts bodies into its static and kinematic
  // handling only on insertion.
  reinsert_around(record.get(),
                  [&]
                  {
                    if (kinematic)
                      record->flags |= BodyFlags::kinematic;
                    else
                      record->flags &= static_cast<u16>(~(BodyFlags::kinematic | BodyFlags::has_target));
                    apply_mass(record.get());
                  });
}

bool is_kinematic(PhysicsBody body)
{
  const BodyRecord* record = find_body(body);
  return record && (record->flags & BodyFlags::kinematic);
}

// Only dynamic bodies are woken; the pose is set for every kind.
void set_pose(PhysicsBody body, const glm::vec3& position, const glm::quat& rotation, bool wake)
{
  BodyAccess record(body);
  if (!record)
    return;
  apply_pose_to_bullet(record.get(), position, rotation);
  if (wake && (record->flags & BodyFlags::dynamic))
    record->body->activate(true);
}

// A missing body gives the origin and the identity rotation.
void get_pose(PhysicsBody body, glm::vec3& position, glm::quat& rotation)
{
  BodyAccess record(body);
  if (!record)
  {
    position = glm::vec3(0.0f);
    rotation = glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    return;
  }
  bullet_to_pose(record.get(), position, rotation);
}

// One lock covers the whole batch, and states must hold count entries.
void read_body_states(const PhysicsBody* bodies, u32 count, BodyState* states)
{
  std::lock_guard<std::recursive_mutex> hold(scene_lock());
  for (u32 i = 0; i < count; ++i)
  {
    BodyState& state = states[i];
    // Each state is reset first, so a dead handle leaves valid false and zeroed fields.
    state = BodyState{};
    const BodyRecord* record = find_body(bodies[i]);
    if (!record)
      continue;
    bullet_to_pose(*record, state.position, state.rotation);
    state.linear_velocity = to_glm(record->body->getLinearVelocity());
    state.angular_velocity = to_glm(record->body->getAngularVelocity());
    state.valid = true;
  }
}

glm::vec3 get_linear_velocity(PhysicsBody body)
{
  BodyAccess record(body);
  return record ? to_glm(record->body->getLinearVelocity()) : glm::vec3(0.0f);
}

glm::vec3 get_angular_velocity(PhysicsBody body)
{
  BodyAccess record(body);
  return record ? to_glm(record->body->getAngularVelocity()) : glm::vec3(0.0f);
}

// Static and kinematic bodies are ignored.
void set_linear_velocity(PhysicsBody body, const glm::vec3& velocity, bool wake)
{
  BodyAccess record(body);
  if (!record || !(record->flags & BodyFlags::dynamic) || (record->flags & BodyFlags::kinematic))
    return;
  // Scaling by the linear factor zeroes locked axes. For example, (1,2,3) with Y locked becomes
  // (1,0,3).
  record->body->setLinearVelocity(to_bullet(velocity) * record->body->getLinearFactor());
  if (wake)
    record->body->activate(true);
}

void set_angular_velocity(PhysicsBody body, const glm::vec3& velocity, bool wake)
{
  BodyAccess record(body);
  if (!record || !(record->flags & BodyFlags::dynamic) || (record->flags & BodyFlags::kinematic))
    return;
  record->body->setAngularVelocity(to_bullet(velocity) * record->body->getAngularFactor());
  if (wake)
    record->body->activate(true);
}

// A body outside the scene never counts as sleeping.
bool is_sleeping(PhysicsBody body)
{
  BodyAccess record(body);
  return record && (record->flags & BodyFlags::in_scene) && !record->body->isActive();
}

void set_material(PhysicsBody body, float friction, float restitution)
{
  BodyAccess record(body);
  if (!record)
    return;
  // Friction is kept at 0 or above and restitution in 0..1; the record keeps the clamped values.
  record->friction = std::max(0.0f, friction);
  record->restitution = std::clamp(restitution, 0.0f, 1.0f);
  record->body->setFriction(record->friction);
  record->body->setRestitution(record->restitution);
}

// The value is only stored. Zero, negative or NaN values leave the old one in place.
void set_max_depenetration_velocity(PhysicsBody body, float velocity)
{
  BodyAccess record(body);
  if (record && velocity > 0.0f)
    record->max_depenetration_velocity = velocity;
}

void set_solver_iterations(PhysicsBody body, u32 position_iterations, u32 velocity_iterations)
{
  BodyAccess record(body);
  if (!record)
    return;
  // At least one position iteration is kept, and velocity iterations may be 0; both are capped at
  // 255.
  record->position_iterations = std::clamp(position_iterations, 1u, 255u);
  record->velocity_iterations = std::clamp(velocity_iterations, 0u, 255u);
}

void set_trigger(PhysicsBody body, bool trigger)
{
  BodyAccess record(body);
  if (!record)
    return;
  if (trigger)
    record->flags |= BodyFlags::trigger;
  else
    record->flags &= static_cast<u16>(~BodyFlags::trigger);
  if (record->flags & BodyFlags::in_scene)
    refilter(body);
}

void set_collision_group(PhysicsBody body, u8 group)
{
  BodyAccess record(body);
  if (!record)
    return;
  // A group outside 0..31 is refused and the old group kept.
  if (group > 31)
  {
    LB_WARNING("(Physics) Collision group %u is not one of 0..31; the body keeps group %u.", group,
               record->group);
    return;
  }
  record->group = group;
  if (record->flags & BodyFlags::in_scene)
    refilter(body);
}

void set_collision_mask(PhysicsBody body, u32 mask)
{
  BodyAccess record(body);
  if (!record)
    return;
  record->mask = mask;
  if (record->flags & BodyFlags::in_scene)
    refilter(body);
}

CollisionFilter get_collision_filter(PhysicsBody body)
{
  const BodyRecord* record = find_body(body);
  return record ? filter_of(*record) : CollisionFilter{};
}

// A body outside the scene has no pairs, and its new filter applies when it is inserted.
void refilter(PhysicsBody body)
{
  BodyAccess record(body);
  if (!record || !(record->flags & BodyFlags::in_scene))
    return;
  // Bullet asks the pair filter only when a pair is created: taking the body out and putting it
  // back drops its pairs and has the broad phase find them again under the new filter data.
  reinsert_around(record.get(), [] {});
  // Dynamic bodies are woken so the pairs found again take effect at the next step.
  if (record->flags & BodyFlags::dynamic)
    record->body->activate(true);
}

// A missing body gives 0x00FFFFFF, not 0.
u32 get_user_data(PhysicsBody body)
{
  const BodyRecord* record = find_body(body);
  return record ? record->user_data : 0x00FFFFFF;
}

void set_user_data(PhysicsBody body, u32 user_data)
{
  BodyAccess record(body);
  if (record)
    record->user_data = user_data;
}
} // namespace Lumbra::Core::PhysicsWorld
