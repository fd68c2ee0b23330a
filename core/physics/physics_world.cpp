// The physics world manager: the Bullet scene and its solver, the "Physics" pool, the fixed-step
// clock, the deferred add/release lists, the force queue and the simulation job.
//
// Solver: Bullet has no temporal Gauss-Seidel solver, so the scene uses the sequential-impulse
// solver with split impulse (deep penetrations are pushed apart by a separate position pass that
// adds no momentum, which is what a maximum depenetration velocity is for in the first place) and
// 10 iterations for every body. Per-body iteration counts and depenetration limits are kept on the
// body for a later solver; Bullet's solver has neither.
#include "core/physics/physics_world.h"

#include "core/jobs.h"
#include "core/log.h"
#include "core/physics/bullet_math.h"
#include "core/physics/physics_internal.h"
#include "core/spin_lock.h"

#include <btBulletDynamicsCommon.h>

#include <glm/gtc/quaternion.hpp>

#include <algorithm>
#include <cmath>

namespace Lumbra::Core::PhysicsWorld
{
namespace
{
using PhysicsMath::to_bullet;
using PhysicsMath::to_glm;
constexpr int solver_iterations = 10;

struct KinematicMove
{
  PhysicsBody body;
  btVector3 start_position;
  btQuaternion start_rotation;
  btVector3 target_position;
  btQuaternion target_rotation;
};

struct KinematicTarget
{
  PhysicsBody body;
  glm::vec3 position;
  glm::quat rotation;
};

struct State
{
  btDefaultCollisionConfiguration* configuration = nullptr;
  btCollisionDispatcher* dispatcher = nullptr;
  btDbvtBroadphase* broadphase = nullptr;
  btOverlapFilterCallback* pair_filter = nullptr;
  btSequentialImpulseConstraintSolver* solver = nullptr;
  btDiscreteDynamicsWorld* world = nullptr;
  std::recursive_mutex scene_lock;

  Jobs::JobPool* pool = nullptr; // "Physics", one worker; the record lives for the process
  Jobs::JobGroup group;
  bool step_running = false; // main thread: a job was dispatched and not yet collected
  bool results_pending = false;
  float accumulator = 0.0f;
  u32 sub_steps = 0; // of the job in flight
  u32 last_sub_steps = 0;

  // Filled from any thread under `lists_lock`; the main thread hands them to the scene at a flush.
  RecursiveSpinLock lists_lock;
  Array<PhysicsBody> to_add;
  Array<PhysicsBody> to_release;
  Array<ForceRequest> requests;
  Array<ForceRecord> forces;
  Array<KinematicTarget> targets;
  // What the job in flight consumes; the main thread does not touch them until it collected it.
  Array<ForceRecord> job_forces;
  Array<KinematicMove> job_moves;

  ComponentBodyResolver resolver = nullptr;
  u8 debug_draw_flags = 0;
} state;

bool instantaneous(ForceMode mode)
{
  return mode == ForceMode::Impulse || mode == ForceMode::VelocityChange;
}

void apply_linear(btRigidBody& body, ForceMode mode, const btVector3& vector)
{
  switch (mode)
  {
  case ForceMode::Force:
    body.applyCentralForce(vector);
    break;
  case ForceMode::Impulse:
    body.applyCentralImpulse(vector);
    break;
  case ForceMode::VelocityChange:
    body.setLinearVelocity(body.getLinearVelocity() + vector * body.getLinearFactor());
    break;
  case ForceMode::Acceleration:
    body.setLinearVelocity(body.getLinearVelocity() + vector * step_length * body.getLinearFactor());
    break;
  }
}

void apply_angular(btRigidBody& body, ForceMode mode, const btVector3& vector)
{
  switch (mode)
  {
  case ForceMode::Force:
    body.applyTorque(vector);
    break;
  case ForceMode::Impulse:
    body.applyTorqueImpulse(vector);
    break;
  case ForceMode::VelocityChange:
    body.setAngularVelocity(body.getAngularVelocity() + vector * body.getAngularFactor());
    break;
  case ForceMode::Acceleration:
    body.setAngularVelocity(body.getAngularVelocity() + vector * step_length * body.getAngularFactor());
    break;
  }
}

// One sub-step's share of every queued force. Rates (force, acceleration) act in full during
// every sub-step, so their effect follows the time simulated; one-off kinds (impulse, velocity
// change) are split evenly, so the frame applies them exactly once whatever its step count.
// A point of application adds the torque of the same kind about the centre of mass.
void apply_forces(u32 sub_steps)
{
  for (const ForceRecord& record : state.job_forces)
  {
    Internal::BodyRecord* body_record = Internal::find_body(record.body);
    if (!body_record || !(body_record->flags & Internal::BodyFlags::in_scene))
      continue;
    btRigidBody& body = *body_record->body;
    if (body.getInvMass() == 0.0f)
      continue; // static or kinematic: nothing to push
    if (record.flags & ForceFlags::wake)
      body.activate(true);
    else if (!body.isActive())
      continue;
    const ForceMode mode = static_cast<ForceMode>(record.mode);
    const btScalar share = instantaneous(mode) ? btScalar(1) / static_cast<btScalar>(sub_steps) : btScalar(1);
    const btVector3 vector = to_bullet(record.vector) * share;
    if (record.flags & ForceFlags::torque)
    {
      apply_angular(body, mode, vector);
      continue;
    }
    apply_linear(body, mode, vector);
    if (record.position.x != no_position)
    {
      const btVector3 arm = to_bullet(record.position) - body.getCenterOfMassPosition();
      apply_angular(body, mode, arm.cross(vector));
    }
  }
}

// Kinematic bodies are placed on their way to the target before each sub-step; Bullet derives
// their velocity from the previous pose, so they push what they meet.
void move_kinematic_bodies(u32 sub_step, u32 sub_steps)
{
  const btScalar along = static_cast<btScalar>(sub_step + 1) / static_cast<btScalar>(sub_steps);
  for (const KinematicMove& move : state.job_moves)
  {
    Internal::BodyRecord* record = Internal::find_body(move.body);
    if (!record || !(record->flags & Internal::BodyFlags::in_scene))
      continue;
    const btTransform transform(move.start_rotation.slerp(move.target_rotation, along),
                                move.start_position.lerp(move.target_position, along));
    record->body->setWorldTransform(transform);
  }
}

void simulate(u32 sub_steps)
{
  std::lock_guard<std::recursive_mutex> hold(state.scene_lock);
  for (u32 i = 0; i < sub_steps; ++i)
  {
    move_kinematic_bodies(i, sub_steps);
    apply_forces(sub_steps);
    state.world->stepSimulation(step_length, 0, step_length);
    Internal::record_contacts();
  }
  state.job_forces.clear();
  state.job_moves.clear();
}

// Main thread, scene lock held, no step running.
void resolve_force_requests()
{
  Array<ForceRequest> requests;
  {
    ScopedSpinLock hold(state.lists_lock);
    requests.swap(state.requests);
  }
  Array<ForceRequest> waiting;
  Array<ForceRecord> resolved;
  for (const ForceRequest& request : requests)
  {
    PhysicsBody body;
    // Without a resolver no component has a body; keeping the requests would only pile them up.
    if (!state.resolver || !state.resolver(request.component, &body))
      continue;
    if (!is_in_scene(body))
    {
      waiting.push_back(request);
      continue;
    }
    resolved.push_back(ForceRecord{body, request.vector, request.position, request.mode, request.flags});
  }
  ScopedSpinLock hold(state.lists_lock);
  // Requests made while this ran come after the ones that still wait.
  waiting.insert(waiting.end(), state.requests.begin(), state.requests.end());
  state.requests.swap(waiting);
  state.forces.insert(state.forces.begin(), resolved.begin(), resolved.end());
}

void release_bodies()
{
  Array<PhysicsBody> releases;
  {
    ScopedSpinLock hold(state.lists_lock);
    releases.swap(state.to_release);
  }
  for (PhysicsBody body : releases)
    if (Internal::find_body(body))
      Internal::destroy_body(body.index());
}

void insert_bodies()
{
  Array<PhysicsBody> additions;
  {
    ScopedSpinLock hold(state.lists_lock);
    additions.swap(state.to_add);
  }
  for (PhysicsBody body : additions)
  {
    Internal::BodyRecord* record = Internal::find_body(body);
    if (!record)
      continue; // released before it was ever inserted
    record->flags &= static_cast<u16>(~Internal::BodyFlags::add_queued);
    Internal::insert_body(body.index());
  }
}

void hand_over_forces_and_targets()
{
  Array<ForceRecord> forces;
  Array<KinematicTarget> targets;
  {
    ScopedSpinLock hold(state.lists_lock);
    forces.swap(state.forces);
    targets.swap(state.targets);
  }
  // Forces of released bodies go with them.
  state.job_forces.clear();
  for (const ForceRecord& force : forces)
    if (is_in_scene(force.body))
      state.job_forces.push_back(force);

  // The last target given to a body this frame wins.
  state.job_moves.clear();
  for (auto target = targets.rbegin(); target != targets.rend(); ++target)
  {
    Internal::BodyRecord* record = Internal::find_body(target->body);
    if (!record || !(record->flags & Internal::BodyFlags::in_scene) ||
        !(record->flags & Internal::BodyFlags::kinematic) ||
        (record->flags & Internal::BodyFlags::has_target))
      continue;
    record->flags |= Internal::BodyFlags::has_target;
    const btTransform& start = record->body->getWorldTransform();
    const glm::quat rotation = glm::normalize(target->rotation * record->com_rotation);
    const glm::vec3 position = target->position + target->rotation * record->com_offset;
    state.job_moves.push_back(KinematicMove{target->body, start.getOrigin(), start.getRotation(),
                                            to_bullet(position), to_bullet(rotation)});
  }
  for (const KinematicMove& move : state.job_moves)
    Internal::find_body(move.body)->flags &= static_cast<u16>(~Internal::BodyFlags::has_target);
}

// Main thread, no step running: the deferred lists reach the scene.
void flush()
{
  std::lock_guard<std::recursive_mutex> hold(state.scene_lock);
  resolve_force_requests();
  release_bodies();
  insert_bodies();
  Internal::flush_joints();
  hand_over_forces_and_targets();
}

Jobs::JobPool& physics_pool()
{
  if (!state.pool)
  {
    state.pool = new Jobs::JobPool();
    state.pool->name = "Physics";
  }
  return *state.pool;
}

void push_force(const ForceRecord& record)
{
  ScopedSpinLock hold(state.lists_lock);
  state.forces.push_back(record);
}

void push_request(const ForceRequest& request)
{
  if (!request.component.valid())
    return;
  ScopedSpinLock hold(state.lists_lock);
  state.requests.push_back(request);
}

// A debug drawer is the one way Bullet hands out its lines; it exists only while drawing.
class LineCollector final : public btIDebugDraw
{
public:
  LineCollector(DebugLineSink line_sink, void* sink_user) : sink(line_sink), user(sink_user) {}
  void drawLine(const btVector3& from, const btVector3& to, const btVector3& color) override
  {
    sink(to_glm(from), to_glm(to), to_glm(color), to_glm(color), user);
  }
  void drawLine(const btVector3& from, const btVector3& to, const btVector3& from_color,
                const btVector3& to_color) override
  {
    sink(to_glm(from), to_glm(to), to_glm(from_color), to_glm(to_color), user);
  }
  void drawContactPoint(const btVector3&, const btVector3&, btScalar, int, const btVector3&) override {}
  void reportErrorWarning(const char* text) override { LB_WARNING("(Physics) %s", text); }
  void draw3dText(const btVector3&, const char*) override {}
  void setDebugMode(int) override {}
  int getDebugMode() const override
  {
    return DBG_DrawWireframe | DBG_DrawConstraints | DBG_DrawConstraintLimits | DBG_DrawFrames;
  }

private:
  DebugLineSink sink;
  void* user;
};
} // namespace

namespace Internal
{
btDiscreteDynamicsWorld* scene()
{
  return state.world;
}
} // namespace Internal

void* native_scene()
{
  return Internal::scene();
}

void* native_dispatcher()
{
  return Internal::scene() ? Internal::scene()->getDispatcher() : nullptr;
}

void* native_body(PhysicsBody body)
{
  const Internal::BodyRecord* record = Internal::find_body(body);
  return record ? record->body : nullptr;
}

namespace Internal
{
std::recursive_mutex& scene_lock()
{
  return state.scene_lock;
}

void wait_for_step()
{
  if (!state.step_running)
    return;
  Jobs::wait(physics_pool(), state.group);
  state.step_running = false;
}
} // namespace Internal

void init()
{
  if (state.world)
  {
    LB_WARNING("(Physics) The physics world is already initialised.");
    return;
  }
  LB_INFO("Initializing Physics World...");
  Internal::install_allocator();
  Internal::install_contact_callbacks();

  state.configuration = Internal::make<btDefaultCollisionConfiguration>();
  state.dispatcher = Internal::create_dispatcher(state.configuration);
  state.broadphase = Internal::make<btDbvtBroadphase>();
  state.pair_filter = Internal::create_pair_filter();
  state.broadphase->getOverlappingPairCache()->setOverlapFilterCallback(state.pair_filter);
  state.solver = Internal::make<btSequentialImpulseConstraintSolver>();
  state.world = Internal::make<btDiscreteDynamicsWorld>(state.dispatcher, state.broadphase, state.solver,
                                                        state.configuration);
  state.world->setGravity(btVector3(0.0f, -9.81f, 0.0f));
  btContactSolverInfo& solver = state.world->getSolverInfo();
  solver.m_numIterations = solver_iterations;
  solver.m_splitImpulse = 1;

  state.accumulator = 0.0f;
  state.sub_steps = 0;
  state.last_sub_steps = 0;
  state.step_running = false;
  state.results_pending = false;
  state.debug_draw_flags = 0;
  state.to_add.reserve(1024);
  state.to_release.reserve(1024);

  Internal::init_bodies();
  Internal::init_joints();
  Internal::init_events();

  state.group.item_count = 1;
  state.group.minimum_items_per_batch = 0;
  state.group.batches_per_thread = 4;
  state.group.function = [](glm::uvec2, u32, u32) { simulate(state.sub_steps); };
  Jobs::create(physics_pool(), "Physics", Jobs::ThreadPriority::Normal, 1);
}

void shutdown()
{
  if (!state.world)
    return;
  Internal::wait_for_step();
  {
    std::lock_guard<std::recursive_mutex> hold(state.scene_lock);
    {
      ScopedSpinLock lists(state.lists_lock);
      state.to_add.clear();
      state.to_release.clear();
      state.requests.clear();
      state.forces.clear();
      state.targets.clear();
    }
    state.job_forces.clear();
    state.job_moves.clear();
    Internal::shutdown_joints();
    Internal::shutdown_bodies();
    Internal::unmake(state.world);
    Internal::unmake(state.solver);
    Internal::unmake(state.broadphase);
    Internal::destroy_pair_filter(state.pair_filter);
    Internal::destroy_dispatcher(state.dispatcher);
    Internal::unmake(state.configuration);
    state.world = nullptr;
    state.solver = nullptr;
    state.broadphase = nullptr;
    state.pair_filter = nullptr;
    state.dispatcher = nullptr;
    state.configuration = nullptr;
  }
  Jobs::destroy(physics_pool());
  Internal::shutdown_events();
  state.resolver = nullptr;
  state.accumulator = 0.0f;
  state.results_pending = false;
}

bool is_initialized()
{
  return state.world != nullptr;
}

void step(float dt)
{
  if (!state.world)
    return;
  Internal::wait_for_step();
  if (!std::isfinite(dt) || dt <= 0.0f)
  {
    // Synchronise without advancing: bodies created meanwhile still enter the scene.
    flush();
    state.last_sub_steps = 0;
    state.results_pending = true;
    return;
  }
  state.accumulator += dt;
  if (state.accumulator < step_length)
    return;
  const float whole_steps = std::floor(state.accumulator / step_length);
  // The remainder is never negative, even where rounding puts it a hair below zero.
  state.accumulator = std::max(0.0f, std::fma(-whole_steps, step_length, state.accumulator));
  // Time beyond the cap is dropped rather than owed to later frames, which could never catch up.
  const u32 sub_steps = static_cast<u32>(std::min(whole_steps, static_cast<float>(max_sub_steps)));

  flush();
  state.sub_steps = sub_steps;
  state.last_sub_steps = sub_steps;
  state.results_pending = true;
  if (!Jobs::dispatch(physics_pool(), state.group))
  {
    simulate(sub_steps);
    return;
  }
  state.step_running = true;
}

bool wait_for_results()
{
  Internal::wait_for_step();
  const bool pending = state.results_pending;
  state.results_pending = false;
  return pending;
}

bool step_running()
{
  return state.step_running;
}
float interpolation_factor()
{
  return state.accumulator / step_length;
}
float accumulated_time()
{
  return state.accumulator;
}
u32 last_sub_step_count()
{
  return state.last_sub_steps;
}

void queue_body_for_adding(PhysicsBody body)
{
  ScopedSpinLock hold(state.lists_lock);
  Internal::BodyRecord* record = Internal::find_body(body);
  if (!record)
    return;
  const u16 flags = record->flags;
  if (flags &
      (Internal::BodyFlags::add_queued | Internal::BodyFlags::release_queued | Internal::BodyFlags::in_scene))
    return;
  record->flags |= Internal::BodyFlags::add_queued;
  state.to_add.push_back(body);
}

void queue_body_for_release(PhysicsBody body)
{
  ScopedSpinLock hold(state.lists_lock);
  Internal::BodyRecord* record = Internal::find_body(body);
  if (!record || (record->flags & Internal::BodyFlags::release_queued))
    return;
  record->flags |= Internal::BodyFlags::release_queued;
  state.to_release.push_back(body);
}

void set_kinematic_target(PhysicsBody body, const glm::vec3& position, const glm::quat& rotation)
{
  if (!is_kinematic(body))
    return;
  ScopedSpinLock hold(state.lists_lock);
  state.targets.push_back(KinematicTarget{body, position, glm::normalize(rotation)});
}

void set_component_body_resolver(ComponentBodyResolver resolver)
{
  state.resolver = resolver;
}

void add_force_at_position(Ref component, const glm::vec3& force, ForceMode mode, const glm::vec3& position,
                           bool wake)
{
  push_request(
      ForceRequest{component, force, position, static_cast<u8>(mode), wake ? ForceFlags::wake : u8(0)});
}

void add_force(Ref component, const glm::vec3& force, ForceMode mode, bool wake)
{
  add_force_at_position(component, force, mode, glm::vec3(no_position), wake);
}

void add_torque(Ref component, const glm::vec3& torque, ForceMode mode, bool wake)
{
  push_request(ForceRequest{component, torque, glm::vec3(no_position), static_cast<u8>(mode),
                            static_cast<u8>(ForceFlags::torque | (wake ? ForceFlags::wake : 0))});
}

void add_body_force(PhysicsBody body, const glm::vec3& force, ForceMode mode, const glm::vec3& position,
                    bool wake)
{
  if (body.valid())
    push_force(ForceRecord{body, force, position, static_cast<u8>(mode), wake ? ForceFlags::wake : u8(0)});
}

void add_body_torque(PhysicsBody body, const glm::vec3& torque, ForceMode mode, bool wake)
{
  if (body.valid())
    push_force(ForceRecord{body, torque, glm::vec3(no_position), static_cast<u8>(mode),
                           static_cast<u8>(ForceFlags::torque | (wake ? ForceFlags::wake : 0))});
}

u32 pending_force_request_count()
{
  ScopedSpinLock hold(state.lists_lock);
  return static_cast<u32>(state.requests.size());
}

u32 queued_force_count()
{
  ScopedSpinLock hold(state.lists_lock);
  return static_cast<u32>(state.forces.size());
}

void set_gravity(const glm::vec3& gravity)
{
  if (!state.world)
    return;
  std::lock_guard<std::recursive_mutex> hold(state.scene_lock);
  state.world->setGravity(to_bullet(gravity));
}

glm::vec3 get_gravity()
{
  if (!state.world)
    return glm::vec3(0.0f);
  std::lock_guard<std::recursive_mutex> hold(state.scene_lock);
  return to_glm(state.world->getGravity());
}

void set_debug_draw_flags(u8 flags)
{
  state.debug_draw_flags = flags;
}
u8 get_debug_draw_flags()
{
  return state.debug_draw_flags;
}

void draw_debug(DebugLineSink line, void* user)
{
  if (!state.world || !line || !(state.debug_draw_flags & 1))
    return;
  std::lock_guard<std::recursive_mutex> hold(state.scene_lock);
  LineCollector collector(line, user);
  state.world->setDebugDrawer(&collector);
  state.world->debugDrawWorld();
  state.world->setDebugDrawer(nullptr);
}
} // namespace Lumbra::Core::PhysicsWorld
