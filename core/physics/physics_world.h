// The physics world: the one rigid-body scene of the engine, stepped at a fixed 1/60 s on its own
// one-thread "Physics" pool while the rest of the frame runs, with deferred insertion and release
// of bodies, the queue of forces gameplay code applies at any time, the collision filter, and the
// "physics_contact" user events handed to listeners once per frame.
//
// Bullet runs underneath, but nothing outside core/physics/ sees it: bodies are `PhysicsBody`
// handles, shapes are boxes and triangle lists, poses are glm values. Bullet is built without its
// thread-safe option, so the layer serialises every touch of the scene: the simulation job holds
// the scene lock for a whole step, and every function here that reads or changes a body that is
// in the scene takes the same lock (waiting, when called during a step, until the step ends).
//
// Frame order (main thread): wait_for_results() -> poses read back -> draw_debug() ->
// dispatch_events() -> ... rest of the frame ... -> step(dt).
#pragma once
#include "core/ref.h"
#include "core/types.h"

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

namespace Lumbra::Core
{
// A rigid body of the physics world: {slot index: low 20 bits, generation: high 12 bits}. Stale
// handles (the body was released) are ignored by every function that takes one.
struct PhysicsBody
{
  static constexpr u32 index_bits = 20;
  static constexpr u32 max_bodies = 1u << index_bits;
  static constexpr u32 max_generation = 4094; // 4095 is never live, so 0xFFFFFFFF is never a body

  u32 value = 0xFFFFFFFF;

  static constexpr PhysicsBody make(u32 index, u32 generation)
  {
    return PhysicsBody{index | (generation << index_bits)};
  }
  constexpr u32 index() const { return value & (max_bodies - 1); }
  constexpr u32 generation() const { return value >> index_bits; }
  constexpr bool valid() const { return value != 0xFFFFFFFF; }
  constexpr bool operator==(const PhysicsBody&) const = default;
};

constexpr PhysicsBody invalid_body{};

// How a force or torque changes a body; the values are PhysX's force modes, which plugins and
// force records carry as a byte. Force and acceleration are rates that act for the whole time
// simulated; impulse and velocity change act once. Force and impulse scale with the mass (or the
// inertia), velocity change and acceleration do not.
enum class ForceMode : u8
{
  Force = 0,
  Impulse = 1,
  VelocityChange = 2,
  Acceleration = 3,
};

namespace ForceFlags
{
constexpr u8 torque = 1u << 0; // the vector is a torque
constexpr u8 wake = 1u << 1;   // wake a sleeping body; without it a sleeping body ignores the record
} // namespace ForceFlags

// Marks a force without a point of application (every component of the position).
constexpr float no_position = 3.4028235e38f;

// A force addressed to a voxel shape component, resolved to its body at the next step.
struct ForceRequest
{
  Ref component;
  glm::vec3 vector{0.0f};
  glm::vec3 position{no_position};
  u8 mode = 0;  // ForceMode
  u8 flags = 0; // ForceFlags
};

// A force addressed to a body, consumed by the next simulation job.
struct ForceRecord
{
  PhysicsBody body;
  glm::vec3 vector{0.0f};
  glm::vec3 position{no_position};
  u8 mode = 0;
  u8 flags = 0;
};

namespace CollisionGroups
{
constexpr u8 voxel_shape = 0;         // voxel shape bodies by default
constexpr u8 character = 2;           // character controllers
constexpr u8 no_contact_response = 3; // detected, never solved, never reported
constexpr u8 not_colliding = 4;       // voxel shapes switched off (with mask 0)
constexpr u32 dynamic_mask = 7;       // dynamic voxel shapes collide with groups 0, 1 and 2
constexpr u32 static_mask = 0;        // static bodies rely on the other side's mask
} // namespace CollisionGroups

// Lock bits in the order of the voxel shapes' rigid body flags (not Bullet's or PhysX's order).
namespace LockFlags
{
constexpr u8 angular_x = 1u << 0;
constexpr u8 angular_y = 1u << 1;
constexpr u8 angular_z = 1u << 2;
constexpr u8 linear_x = 1u << 3;
constexpr u8 linear_y = 1u << 4;
constexpr u8 linear_z = 1u << 5;
} // namespace LockFlags

// One box of a compound, in the body's frame (the node's frame, before any centre-of-mass shift).
struct PhysicsBox
{
  glm::vec3 centre{0.0f};
  glm::vec3 half_extents{0.5f};
};

// The collision filter data of one body (every shape of a body shares it).
struct CollisionFilter
{
  u8 group = 0; // 0..31
  u32 mask = 0; // one bit per group this body collides with
  bool trigger = false;
  bool static_or_kinematic = false;
};

// What the filter decided for a pair, in the order of its rules.
enum class PairDecision : u8
{
  Trigger,    // detected, no response; touch found and lost (no contact events)
  NoResponse, // a group-3 shape: detected, never solved, never reported
  Contact,    // solved, "physics_contact" reported when the touch is found
  Suppressed, // no pair at all
};

// The pair rule: static or kinematic pairs are suppressed; then triggers; then group 3; then the
// OR of "B's mask has A's group" and "A's mask has B's group"; otherwise suppressed.
PairDecision decide_pair(const CollisionFilter& a, const CollisionFilter& b);

// The "physics_contact" payload (32 bytes).
struct ContactEventPayload
{
  u32 node_a;
  u32 node_b;
  float position[3]; // running halving of the contact points, in the order found
  float impulse[3];  // sum of the points' impulses, as applied to body A
};
static_assert(sizeof(ContactEventPayload) == 32);

constexpr u32 contact_event_name = 0xaee634d3; // hash of "physics_contact"
constexpr u32 max_contact_points = 32;

// Folds up to max_contact_points contact points into one position and impulse: the position
// starts at the first point and moves half way towards every further point in order.
void summarize_contact_points(const glm::vec3* positions, const glm::vec3* impulses, u32 count,
                              glm::vec3& position, glm::vec3& impulse);
} // namespace Lumbra::Core

namespace Lumbra::Core::PhysicsWorld
{
constexpr float step_length = 1.0f / 60.0f;
constexpr u32 max_sub_steps = 6; // the frame's 0.1 s cap; time beyond it is dropped
constexpr u32 event_buffer_bytes = 1u << 20;
constexpr u32 scratch_bytes = 65536;

// Start-up: routes Bullet's allocations to the "PhysX" heap, creates the scene (gravity
// (0, -9.81, 0), our filter), the "Physics" pool with one worker and the event buffer.
void init();
// Waits for a running step, releases every joint and body (joints first) and the scene, and stops
// the "Physics" pool. The process may call init again afterwards.
void shutdown();
bool is_initialized();

// Late in the frame: dt of the frame while "Main" is the current game state, else 0. dt <= 0 (or
// not finite) flushes the deferred lists without simulating. Otherwise the accumulated time is
// simulated in whole steps of 1/60 s (at most max_sub_steps) as one job on the "Physics" pool;
// nothing is started while less than one step has built up. Does not wait for the job.
void step(float dt);
// First thing in the frame: waits for the job of the previous step (helping to run it) and says
// whether a step (or a flush) was started since the last call; when true, poses are new.
bool wait_for_results();
// True while a simulation job is dispatched and not yet collected.
bool step_running();
// Accumulated time not simulated yet, divided by the step length: 0 to just under 1.
float interpolation_factor();
float accumulated_time();
u32 last_sub_step_count(); // steps run by the last job (0 after a flush)

// --- Bodies. Creation is safe from any thread; a new body is outside the scene until it was
// queued for adding and the next step (or flush) inserted it. Shapes may be given from a worker
// while the body is outside the scene.
PhysicsBody create_static_body(const glm::vec3& position, const glm::quat& rotation, u32 user_data);
PhysicsBody create_dynamic_body(const glm::vec3& position, const glm::quat& rotation, u32 user_data);
bool is_alive(PhysicsBody body);
bool is_dynamic(PhysicsBody body);
bool is_in_scene(PhysicsBody body);

// A static body's shape: a triangle list (indices three per triangle, counter-clockwise seen from
// outside) with the internal edges marked, so bodies sliding over it do not catch on the seams
// between triangles. The data is copied. False (logged) for a bad list or a body in the scene.
bool set_triangle_mesh(PhysicsBody body, const glm::vec3* vertices, u32 vertex_count, const u32* indices,
                       u32 index_count);
// A dynamic body's shape: one box per record. The data is copied. False (logged) for an empty
// list, a static body or a body in the scene.
bool set_box_compound(PhysicsBody body, const PhysicsBox* boxes, u32 count);
u32 get_shape_count(PhysicsBody body);

// Mass from density times the boxes' volume; the centre of mass and principal inertia follow.
// The body's origin stays where the caller put it: the offset to the centre of mass is kept
// inside the layer, so poses in and out are always the node's.
void update_mass_and_inertia(PhysicsBody body, float density);
float get_mass(PhysicsBody body);
glm::vec3 get_center_of_mass(PhysicsBody body); // in the body's frame

void set_damping(PhysicsBody body, float linear, float angular);
void set_lock_flags(PhysicsBody body, u8 flags); // LockFlags
u8 get_lock_flags(PhysicsBody body);
void set_kinematic(PhysicsBody body, bool kinematic);
bool is_kinematic(PhysicsBody body);
// A kinematic body reaches the target at the end of the next step, moving with the velocity that
// takes it there (so it pushes dynamic bodies). Ignored for other bodies.
void set_kinematic_target(PhysicsBody body, const glm::vec3& position, const glm::quat& rotation);
// Places the body at once (teleport), waking it when asked.
void set_pose(PhysicsBody body, const glm::vec3& position, const glm::quat& rotation, bool wake);
void get_pose(PhysicsBody body, glm::vec3& position, glm::quat& rotation);
// Pose and velocities of many bodies under one take of the scene lock (the per-frame read-back of
// every simulated body); a dead handle gives valid = false and identity values.
struct BodyState
{
  glm::vec3 position{0.0f};
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
  glm::vec3 linear_velocity{0.0f};
  glm::vec3 angular_velocity{0.0f};
  bool valid = false;
};
void read_body_states(const PhysicsBody* bodies, u32 count, BodyState* states);
glm::vec3 get_linear_velocity(PhysicsBody body);
glm::vec3 get_angular_velocity(PhysicsBody body);
void set_linear_velocity(PhysicsBody body, const glm::vec3& velocity, bool wake);
void set_angular_velocity(PhysicsBody body, const glm::vec3& velocity, bool wake);
bool is_sleeping(PhysicsBody body);
// Friction and restitution of a pair are the averages of the two bodies' values (PhysX's default
// combine rule; Bullet's own default would multiply them). New bodies: friction 0.5, restitution 0.
void set_material(PhysicsBody body, float friction, float restitution);
// Kept for the body; see the solver notes in physics_world.cpp for how they are honoured.
void set_max_depenetration_velocity(PhysicsBody body, float velocity);
void set_solver_iterations(PhysicsBody body, u32 position_iterations, u32 velocity_iterations);
void set_trigger(PhysicsBody body, bool trigger);

// Filter data of every shape of the body: group (0..31) and mask; the query bit is 1 << group.
// A change on a body in the scene re-runs the filter for its pairs.
void set_collision_group(PhysicsBody body, u8 group);
void set_collision_mask(PhysicsBody body, u32 mask);
CollisionFilter get_collision_filter(PhysicsBody body);
void refilter(PhysicsBody body);

// The node Ref (or whatever the creator stored) reported in contact events and query hits.
u32 get_user_data(PhysicsBody body);
void set_user_data(PhysicsBody body, u32 user_data);

// Deferred lists, safe from any thread. The next step (or flush) inserts queued bodies in one go
// and releases queued ones: a body queued twice is released once, and its queued forces, its
// pending insertion and its joints go with it.
void queue_body_for_adding(PhysicsBody body);
void queue_body_for_release(PhysicsBody body);
u32 live_body_count();

// --- Forces. Requests are addressed to voxel shape components and resolved through the resolver
// at the next step: a component that is gone drops its request, one whose body is not in the
// scene yet keeps it for a later step. A request with an invalid Ref is ignored.
// Answers false when the component no longer exists; otherwise stores its current body (or the
// invalid body when it has none yet) and answers true.
using ComponentBodyResolver = bool (*)(Ref component, PhysicsBody* body);
void set_component_body_resolver(ComponentBodyResolver resolver);
void add_force_at_position(Ref component, const glm::vec3& force, ForceMode mode, const glm::vec3& position,
                           bool wake);
void add_force(Ref component, const glm::vec3& force, ForceMode mode, bool wake);
void add_torque(Ref component, const glm::vec3& torque, ForceMode mode, bool wake);
// The same addressed to a body directly (queued for the next step).
void add_body_force(PhysicsBody body, const glm::vec3& force, ForceMode mode, const glm::vec3& position,
                    bool wake);
void add_body_torque(PhysicsBody body, const glm::vec3& torque, ForceMode mode, bool wake);
u32 pending_force_request_count();
u32 queued_force_count();

// --- Events. Records {u32 event type Name, u32 payload size, payload} written by the step and
// handed, once per frame, to every listener; then the buffer is emptied.
using UserEventListener = void (*)(const u8* begin, const u8* end, void* user);
void add_event_listener(UserEventListener listener, void* user);
void remove_event_listener(UserEventListener listener, void* user);
// Returns the number of bytes that were handed out.
u32 dispatch_events();

// --- Gravity, debug drawing.
// The Bullet world itself (a btDiscreteDynamicsWorld) and its collision dispatcher, for plugins
// that use the library directly; null before init. Touch them only under the scene lock.
void* native_scene();
void* native_dispatcher();
// A body's btRigidBody; null for a stale handle.
void* native_body(PhysicsBody body);

void set_gravity(const glm::vec3& gravity);
glm::vec3 get_gravity();
// Bit 0: physics debug visualisation on.
void set_debug_draw_flags(u8 flags);
u8 get_debug_draw_flags();
// With bit 0 set, hands every line of the scene's shapes, body axes and joints to `line`.
using DebugLineSink = void (*)(const glm::vec3& from, const glm::vec3& to, const glm::vec3& from_color,
                               const glm::vec3& to_color, void* user);
void draw_debug(DebugLineSink line, void* user);
} // namespace Lumbra::Core::PhysicsWorld
