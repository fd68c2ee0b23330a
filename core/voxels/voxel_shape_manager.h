// Voxel shape components ("VoxelShape"): each gives an entity a voxel grid, a palette and
// optionally a rigid body built from the grid. The manager owns the grids, the rebuild queue with
// its per-frame budget, the rebuild jobs (meshing on the "Main" pool, finalised one frame later),
// the bodies and the copying of simulated poses back to the nodes.
//
// Voxel placement follows voxel_grid.h: voxel (x, y, z) is the unit cube centred on (x, y, z) of
// the grid's local frame. A local point p (voxel units) sits at the world position
//   node world position + node world orientation * ((p - pivot) * node world size).
//
// Main thread only, except the read accessors, which jobs may call while nothing creates,
// destroys, resizes or rebuilds components.
#pragma once
#include "core/components/node_manager.h"
#include "core/components/properties.h"
#include "core/memory.h"
#include "core/name.h"
#include "core/physics/physics_world.h"
#include "core/ref.h"
#include "core/voxels/voxel_grid.h"
#include "core/voxels/voxel_mesher.h"

#include <glm/ext/vector_uint3_sized.hpp>
#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

namespace Lumbra::Core::Voxels::VoxelShapeManager
{
// `voxelShapeFlags` bits.
namespace ShapeFlags
{
constexpr u8 no_physics = 1u << 0;
constexpr u8 excluded_from_queries = 1u << 1; // the ray and sphere broad phase skips the shape
constexpr u8 dynamic_body = 1u << 2;
constexpr u8 destructible = 1u << 3;
constexpr u8 fragments_convex = 1u << 4;
constexpr u8 start_empty = 1u << 5;
constexpr u8 no_surface_indices = 1u << 6;
} // namespace ShapeFlags

// `rigidBodyFlags` bits (this order, not the physics library's).
namespace BodyFlags
{
constexpr u16 lock_angular_x = 1u << 0;
constexpr u16 lock_angular_y = 1u << 1;
constexpr u16 lock_angular_z = 1u << 2;
constexpr u16 lock_linear_x = 1u << 3;
constexpr u16 lock_linear_y = 1u << 4;
constexpr u16 lock_linear_z = 1u << 5;
constexpr u16 kinematic = 1u << 6;
constexpr u16 convex_decomposition = 1u << 7;
constexpr u16 visualization = 1u << 8;
} // namespace BodyFlags

// Run-time state byte.
namespace StateBits
{
constexpr u8 queued = 1u << 0;
constexpr u8 rebuild_immediately = 1u << 1;
constexpr u8 excluded_from_collisions = 1u << 2; // collision group 4, mask 0
constexpr u8 has_surface = 1u << 3;
} // namespace StateBits

// The meshing structures address voxels with 8-bit coordinates: larger axes are clamped to this.
constexpr u32 max_axis = 256;

// ---- Lifecycle ----

// Logs "Initializing Voxel Shape Component Manager..." and registers "VoxelShape"
// (TypeIds::voxel_shape) with its operations and serializer. Needs the physics world and the
// voxel shape resources.
void init();
// Waits for running rebuild jobs, releases every body and drops every component.
void shutdown();

Ref create(Ref owner_entity);
void destroy(Ref component);
bool is_live(Ref component);
u8 get_type_id();

// ---- Read access (the spatial queries and the plugin interface use these) ----

u32 get_num_active();
u32 get_capacity();
Ref get_component_at(u32 dense_position); // slot-form handle
Ref get_component(Ref entity);            // the component of an entity, or the invalid handle
Ref get_component_of_node(Ref node);      // the same through the node's entity
Ref get_entity(Ref component);
Ref get_node(Ref component);
u8 get_flags(Ref component); // `voxelShapeFlags`
u16 get_rigid_body_flags(Ref component);
u8 get_state(Ref component); // StateBits
u8 get_collision_group(Ref component);
glm::u16vec3 get_dimensions(Ref component);
// The grid bytes in storage order (voxel_grid.h), voxel_count(get_dimensions) of them; nullptr
// when the grid is empty or the handle stale.
const u8* get_grid(Ref component);
glm::vec3 get_pivot(Ref component);
// Local bounds in voxel units (the grid's box after load, the drawn surface's box after a rebuild).
LocalBounds get_local_bounds(Ref component);
Ref get_resource(Ref component); // the voxel shape resource, or the invalid handle
u8 get_pending_rebuilds(Ref component);

// ---- Properties ----

Name get_voxel_shape_name(Ref component);
void set_voxel_shape_name(Ref component, Name name);
Name get_palette_name(Ref component);
void set_palette_name(Ref component, Name name);
glm::u16vec3 get_custom_size(Ref component);
void set_custom_size(Ref component, glm::u16vec3 size);
void set_flags(Ref component, u8 flags);
void set_rigid_body_flags(Ref component, u16 flags);
void set_collision_group(Ref component, u8 group);
void set_pivot(Ref component, const glm::vec3& pivot);
float get_density(Ref component);
void set_density(Ref component, float density);
u64 get_snapshot_uuid(Ref component);
void set_snapshot_uuid(Ref component, u64 uuid);
// The body's simulation settings (used from the next rebuild on).
struct BodySettings
{
  float linear_damping = 0.1f;
  float angular_damping = 0.1f;
  float density = 1.0f;
  float depenetration_velocity_factor = 3.0f;
  u32 position_iterations = 4;
  u32 velocity_iterations = 1;
  u8 fracture_type = 0;
  u8 max_convex_subdivisions = 0;
};
BodySettings get_body_settings(Ref component);
// Non-finite or negative dampings, densities and factors keep their previous values.
void set_body_settings(Ref component, const BodySettings& settings);
// By reflected name ("VoxelShapeName", "PaletteName", "Flags", "RigidBodyFlags", "CollisionGroup",
// "CustomSize", "Pivot", "LinearDamping", ...), for the inspector and the plugin interface. A set
// changes the stored value only; the caller requests a rebuild (or reinitialises the component
// after a name or size change).
Variant get_property(Ref component, const char* name);
bool set_property(Ref component, const char* name, const Variant& value);
void list_properties(Array<PropertyInfo>& out);
// Excludes the body from collisions (group 4, mask 0) from the next rebuild on.
void set_excluded_from_collisions(Ref component, bool excluded);

// ---- Grids and rebuilds ----

// Sizes grids, restores snapshots or copies the resource's voxels, and requests rebuilds.
void init_from_resource(const Ref* components, u32 count);
// Writable grid bytes; the caller requests a rebuild afterwards.
u8* get_grid_for_writing(Ref component);
// (Re)sizes the grid, zero-filled when the byte count changes; axes above max_axis are clamped
// with a warning.
void resize_grid(Ref component, glm::u16vec3 dimensions);
// Queues the component (once) for the budgeted rebuild.
void request_rebuild(Ref component);
// Queues the component for a rebuild in the next update regardless of the budget.
void request_immediate_rebuild(Ref component);
// Once per frame (force at shutdown): finalises the previous batch, takes queued components
// within "vs_num_to_voxelize_per_frame" and starts their rebuild jobs. False when it did nothing
// because the previous jobs still run (never when forced: it waits for them).
bool update(bool force = false);
// True while rebuild jobs of the last update are still running.
bool rebuild_in_progress();
// Waits for running rebuild jobs (shutdown and tests).
void wait_for_rebuilds();

// Rebuild results kept for the renderer (CPU copies; the GPU upload belongs to the renderer).
struct RenderData
{
  const Array<u8>* grid = nullptr;                // grid bytes as rebuilt
  const Array<u8>* brick_masks = nullptr;         // one byte per 2x2x2 brick
  const Array<u32>* surface_indices = nullptr;    // six per exposed box face
  const Array<u32>* compound_indices = nullptr;   // the same encoding over the chunk boxes
  const Array<VoxelBox>* surface_boxes = nullptr; // 7-byte box records
  const Array<VoxelBox>* chunk_boxes = nullptr;   // per 32^3 chunk: the bounds of its boxes
};
RenderData get_render_data(Ref component);

// ---- Physics ----

// After each physics step whose results arrived: previous pose = current, current = body pose.
void update_from_physics_results();
// Writes interpolated poses of dynamic bodies to their nodes (alpha: the physics world's
// interpolation factor).
void interpolate_physics_transforms();
// Node moved by gameplay, editing or loading: kinematic bodies get a target, others are placed.
void node_moved(Ref component);
// Installed as the node manager's event handler: its per-frame step hands this frame's gameplay
// moves to node_moved.
void pass_node_moves(const Components::NodeManager::NodeEvent* events, u32 count);
// The body handle value of the component's current body (PhysicsBody::value; invalid_body.value when
// it has none), as plugins receive it.
u64 get_body(Ref component);
// The component's current body; the invalid body when it has none.
PhysicsBody get_physics_body(Ref component);
glm::vec3 get_linear_velocity(Ref component);
glm::vec3 get_angular_velocity(Ref component);
void set_linear_velocity(Ref component, const glm::vec3& velocity, bool wake);
void set_angular_velocity(Ref component, const glm::vec3& velocity, bool wake);

// ---- Plugin-facing helpers ----

glm::vec3 world_to_grid(Ref component, const glm::vec3& world_position);
// Truncated toward zero; a value outside the 32-bit range gives INT32_MIN.
glm::ivec3 world_to_grid_integer(Ref component, const glm::vec3& world_position);
glm::vec3 grid_to_world(Ref component, const glm::vec3& grid_position);
void set_voxel_clamped(Ref component, glm::u8vec3 voxel, u8 value);
void set_voxel(Ref component, glm::u8vec3 voxel, u8 value); // ignored outside the grid
void fill_box(Ref component, glm::u8vec3 box_min, glm::u8vec3 box_max, u8 value);
bool crop(Ref component);
u8 get_voxel(Ref component, glm::u8vec3 voxel);
bool has_pending_rebuilds(Ref component);
Ref get_palette(Ref component); // paletteName's palette, else the resource's, else invalid

// The frame's user event records, one after the other: u32 event type (a hashed name), u32
// payload size, the payload. "shape_voxelization_completed": the rebuilt component's Ref;
// "shape_fractured": the source's Ref, then the fragment's.
const u8* get_events(size_t* size);
u32 count_events(); // the number of records
void append_event(u32 type, const void* payload, u32 payload_size);
void clear_events();
} // namespace Lumbra::Core::Voxels::VoxelShapeManager
