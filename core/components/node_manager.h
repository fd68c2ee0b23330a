// Node components: the scene hierarchy (parent, child and sibling links, depth), each entity's
// local and world transform, bounds, and the events of nodes that really moved.
#pragma once
#include "core/components/properties.h"
#include "core/components/variant.h"
#include "core/memory.h"
#include "core/ref.h"

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

namespace Lumbra::Core::Components::NodeManager
{
// Event types of the node event buffer.
constexpr u32 node_moved_event = 0x7AB08C4B;            // moved by gameplay, editing or loading
constexpr u32 node_moved_by_physics_event = 0x33F33F69; // moved by the jobified update

namespace NodeFlags
{
constexpr u8 disabled = 1u << 0; // the node and its subtree are inactive
}
namespace NodeState
{
constexpr u8 spawned = 1u << 0; // created while the game ran: never saved
constexpr u8 ancestor_disabled = 1u << 1;
} // namespace NodeState

struct Bounds
{
  glm::vec3 min;
  glm::vec3 max;
};
struct BoundingSphere
{
  glm::vec3 center;
  float radius;
};
struct NodeEvent
{
  u32 type;
  u32 payload_size; // 4
  Ref node;
};

void init(); // logs "Initializing Node Component Manager..." and registers the "Node" type

// Creates the node of `entity` with default values, as a root, and stores it in the entity.
Ref create(Ref entity);
// Writes the default flags and local transform; links, depth and state stay.
void reset(Ref node);
// The node of an entity, or the invalid handle.
Ref get_component(Ref entity);
u32 get_capacity();
// The world loader marks its work, so nodes it creates are not taken for spawned ones.
void set_world_loading(bool loading);
bool is_world_loading();
// Destroys the node and all its descendants, detaching it from its parent first.
void destroy(Ref node);
// Makes `child` the last child of `parent`, detaching it from any old parent first. Refuses (with
// a warning, returning false) to attach a node under itself or one of its descendants. Depth and
// the inherited-disabled bit of the whole moved subtree follow.
bool attach(Ref child, Ref parent);
// Makes the node a root that keeps its place in the world.
void detach(Ref node);

// Recomputes the listed nodes in list order (parents before children) and records an event of
// `event_type` for each node whose world values changed by at least 2^-23. The event buffer first
// grows to hold `count` more events, but only while no other update runs; concurrent callers that
// outrun it lose their surplus events (counted and reported by update()), never memory.
void update_transforms(const Ref* nodes, u32 count, u32 event_type = node_moved_event);
// The same on the "Main" pool, level by level; sorts `nodes` by depth (stable).
void update_transforms_jobified(Ref* nodes, u32 count, u32 event_type = node_moved_by_physics_event);
// Queues the node and its subtree for the next per-frame step. The local and world setters and
// attach queue their node themselves, so a node moved by gameplay or editing code is placed
// anew in the next frame even when its mover does not update it.
void request_transform_update(Ref node);
// The per-frame step: updates the queued subtrees on the "Main" pool, then hands the frame's
// events to the event handler (the voxel shapes pass gameplay moves on to their bodies) and
// empties the event buffer.
void update();
// What on an entity has an extent of its own (a mesh, a voxel grid) reports its box in the node's
// local space; the transform update joins the boxes into the node's bounds. Providers run inside
// transform updates, also on the "Main" pool's workers, so they only read.
using BoundsProvider = bool (*)(Ref entity, Bounds& local_box);
void add_bounds_provider(BoundsProvider provider);
void remove_bounds_provider(BoundsProvider provider);
using NodeEventHandler = void (*)(const NodeEvent* events, u32 count);
// One handler; null removes it.
void set_event_handler(NodeEventHandler handler);
const NodeEvent* get_events(u32* count);

bool is_live(Ref node);
// Property access by name ("Position", "Orientation", "Size", "WorldPosition", ...).
Variant get_property(Ref node, const char* name);
bool set_property(Ref node, const char* name, const Variant& value);
void list_properties(Array<PropertyInfo>& out);
u32 get_num_active();
Ref get_node_at(u32 dense_position); // slot-form handle
const Array<Ref>& get_roots();

Ref get_entity(Ref node);
u64 get_uuid(Ref node);
void set_uuid(Ref node, u64 uuid);
Ref get_parent(Ref node);
Ref get_first_child(Ref node);
Ref get_next_sibling(Ref node);
Ref get_previous_sibling(Ref node);
u32 get_depth(Ref node);
u8 get_flags(Ref node);
void set_flags(Ref node, u8 flags); // updates the inherited-disabled bit of the subtree
u8 get_state(Ref node);
bool is_spawned(Ref node);
bool is_disabled(Ref node); // own flag or an ancestor's

// ---- Visibility in the first view (written each frame by the frustum test) ----

// An occluded node still counts as visible for its first frames inside the view: occlusion results
// arrive frames after the draw, so a node entering the view is not yet known to be hidden.
constexpr u32 occlusion_grace_frames = 3;
u32 get_view_mask(Ref node);      // bit i: inside view i at the last test; all bits for a new node
u32 get_in_view_frames(Ref node); // consecutive tests inside the first view, 0 on the entering one
bool is_occluded(Ref node);       // the last occlusion query found no visible sample
// Records the first view's test: bit 0 of the mask and the in-view counter.
void set_first_view_result(Ref node, bool inside);
void set_occluded(Ref node, bool occluded);
// Inside the first view, enabled with its ancestors, and not known to be occluded (or only just in
// view): what despawning out of sight and the light list go by.
bool is_visible_in_main_view(Ref node);

// Angles (x, y, z) in radians stand for the rotation about x, then y, then z (q = qz * qy * qx).
// The conversion back clamps the arcsine's input to [-1, 1], so a quaternion slightly longer than
// one still gives finite angles.
glm::quat quat_from_euler(const glm::vec3& radians);
glm::vec3 euler_from_quat(const glm::quat& q);

glm::vec3 get_local_position(Ref node);
glm::quat get_local_orientation(Ref node);
glm::vec3 get_local_euler_angles(Ref node);
glm::vec3 get_local_size(Ref node);
void set_local_position(Ref node, const glm::vec3& position);
void set_local_orientation(Ref node, const glm::quat& orientation); // also derives the Euler angles
void set_local_euler_angles(Ref node, const glm::vec3& radians);    // also sets the quaternion
void set_local_size(Ref node, const glm::vec3& size);

glm::vec3 get_world_position(Ref node);
glm::quat get_world_orientation(Ref node);
glm::vec3 get_world_size(Ref node);
// Converted to local values through the parent's world transform.
void set_world_position(Ref node, const glm::vec3& position);
void set_world_orientation(Ref node, const glm::quat& orientation);
void set_world_size(Ref node, const glm::vec3& size);

const glm::mat4& get_world_matrix(Ref node);
const glm::mat4& get_previous_world_matrix(Ref node);
void store_previous_world_matrices(); // before rendering: every world matrix becomes the previous one
Bounds get_local_bounds(Ref node);
Bounds get_world_bounds(Ref node);
BoundingSphere get_bounding_sphere(Ref node);
} // namespace Lumbra::Core::Components::NodeManager
