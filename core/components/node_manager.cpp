// The node manager: hierarchy links, local and world transforms, bounds, the level-by-level
// parallel transform update and the buffer of node-moved events.
#include "core/components/node_manager.h"

#include "core/component_storage.h"
#include "core/components/component_registry.h"
#include "core/components/entity_manager.h"
#include "core/components/properties.h"
#include "core/game_state.h"
#include "core/jobs.h"
#include "core/log.h"

#include <glm/gtc/quaternion.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

namespace Lumbra::Core::Components::NodeManager
{
namespace
{
// Smallest change of a world value that counts as a move, and the tolerance within which stored
// Euler angles still stand for the stored quaternion.
constexpr float move_epsilon = 1.1920929e-7f; // 2^-23
// Starting size of the event buffer in bytes (1u << 20 is 1,048,576). init sets it, and
// make_room_for_events grows it by at least doubling.
constexpr u32 initial_event_bytes = 1u << 20;

// Column indices in `storage`, one for each per-node value. init fills them from add_field and
// add_internal_field, and `at` and `field_array` take them to reach a node's value.
struct Fields
{
  // The node's own flag byte, written only through set_flags. Its disabled bit feeds the
  // ancestor_disabled bit that refresh_subtree gives to every descendant.
  u32 flags = 0;
  u32 local_position = 0;
  u32 local_orientation = 0;
  u32 local_euler = 0;
  u32 local_size = 0;
  u32 world_position = 0;
  u32 world_orientation = 0;
  u32 world_size = 0;
  // Bits the manager derives itself: ancestor_disabled from refresh_subtree, and spawned, which
  // create sets.
  u32 state = 0;
  // Written by update_range as the conjugate divided by the squared length, so it is a true
  // inverse even when the stored orientation is not of unit length.
  u32 inverse_world_orientation = 0;
  u32 world_matrix = 0;
  u32 previous_world_matrix = 0;
  // Stays 0 until the node's first transform update, which then copies the fresh world matrix into
  // previous_world_matrix.
  u32 matrix_initialized = 0;
  u32 local_bounds = 0;
  u32 world_bounds = 0;
  u32 bounding_sphere = 0;
  // These four links form an intrusive child list in slot-form handles, with invalid_ref where a
  // link is absent. attach appends children at the tail of the list.
  u32 parent = 0;
  u32 first_child = 0;
  u32 previous_sibling = 0;
  u32 next_sibling = 0;
  // 0 for a root, otherwise the parent's depth plus 1, kept by refresh_subtree. It is the key that
  // the level-by-level update sorts on.
  u32 depth = 0;
  // Bit 0 holds the main-view result from set_first_view_result. init starts it with all bits set.
  u32 view_mask = 0;
  u32 occluded = 0;
  // Counts consecutive frames inside the main view and saturates at the u32 maximum. See
  // set_first_view_result.
  u32 in_view_frames = 0;
};

// Pairs a node with its depth, so the radix passes move both together and the run boundaries can
// be read back from the sorted keys.
struct DepthKey
{
  u32 depth;
  Ref node;
};

// The single instance behind every function here. Only the event members are meant for concurrent
// use; everything else is touched from one thread at a time.
struct State
{
  bool initialized = false;
  ComponentStorage storage;
  Fields field;
  Array<Ref> roots;             // in the order the nodes became roots
  Array<Ref> requested_updates; // tops of subtrees to place anew in the next per-frame step
  NodeEventHandler event_handler = nullptr;
  // Plain function pointers with no null and no duplicates, because add_bounds_provider filters
  // both.
  Array<BoundsProvider> bounds_providers;
  // While set, create leaves out the spawned bit.
  bool world_loading = false;

  // The event buffer. Appends reserve bytes with an atomic add on `event_bytes`; the buffer itself
  // only grows while no update is in flight (`active_updates` is 0, checked and raised under
  // `event_lock`), so a parallel update never sees it move. A reservation that passes the end is
  // dropped and counted instead of written.
  Array<u8> events;
  // Total bytes reserved by appends. It can exceed the buffer's size after drops, so readers clamp
  // it through written_event_bytes.
  std::atomic<u32> event_bytes{0};
  // Events that found no room. update reports them once and resets the count.
  std::atomic<u32> dropped_events{0};
  // Updates between begin_update and end_update. The buffer may only be resized while this is 0.
  std::atomic<u32> active_updates{0};
  // Serialises begin_update, so the check of `active_updates` and the resize cannot interleave
  // with another caller.
  std::mutex event_lock;

  // Scratch of the depth sort, kept so a per-frame update does not allocate.
  Array<DepthKey> sort_keys;
  // The second buffer of the radix sort. Each pass that is not skipped swaps the roles of
  // `sort_keys` and `sort_scratch`.
  Array<DepthKey> sort_scratch;
} state;

// Returns a reference into the storage column, so a write through it changes the node's value in
// place.
template <typename T> T& at(u32 field, Ref node)
{
  return field_at<T>(state.storage, field, node);
}

// These link accessors return references, so callers relink nodes by assigning through them.
Ref& parent_of(Ref node)
{
  return at<Ref>(state.field.parent, node);
}
Ref& first_child_of(Ref node)
{
  return at<Ref>(state.field.first_child, node);
}
Ref& next_sibling_of(Ref node)
{
  return at<Ref>(state.field.next_sibling, node);
}
Ref& previous_sibling_of(Ref node)
{
  return at<Ref>(state.field.previous_sibling, node);
}

// The storage's dense_position, inlined for the transform update and the depth sort, which look up
// every node and its parent (an out-of-line call there costs a few percent of the update).
inline u32 position_of(const ComponentStorage& storage, Ref node)
{
  // A dense-form handle already holds its position. A slot-form handle goes through the storage's
  // sparse table.
  return node.is_dense() ? node.index() : storage.sparse[node.index()];
}

// Links always hold slot-form handles, so a dense-form argument is turned into one first.
Ref slot_form(Ref node)
{
  return handle_at(state.storage, dense_position(state.storage, node));
}

} // namespace

// ---- Euler angles ------------------------------------------------------------------------------

glm::quat quat_from_euler(const glm::vec3& radians)
{
  // Builds the quaternion from half angles. Example: (0, 0, π) gives c = (1, 1, 0) and s = (0, 0,
  // 1), hence w = 0, x = 0, y = 0, z = 1, a half turn about z. glm::quat takes its arguments in
  // the order w, x, y, z.
  const glm::vec3 c = glm::cos(radians * 0.5f);
  const glm::vec3 s = glm::sin(radians * 0.5f);
  return glm::quat(c.x * c.y * c.z + s.x * s.y * s.z, s.x * c.y * c.z - c.x * s.y * s.z,
                   c.x * s.y * c.z + s.x * c.y * s.z, c.x * c.y * s.z - s.x * s.y * c.z);
}

glm::vec3 euler_from_quat(const glm::quat& q)
{
  // The inverse of quat_from_euler. The clamp keeps rounding from pushing the asin argument past
  // ±1, where it would yield NaN. At y = ±π/2 the x and z angles are not unique, so a round trip
  // can return different angles for the same rotation.
  const float x = std::atan2(2.0f * (q.w * q.x + q.y * q.z), 1.0f - 2.0f * (q.x * q.x + q.y * q.y));
  const float y = std::asin(std::clamp(2.0f * (q.w * q.y - q.x * q.z), -1.0f, 1.0f));
  const float z = std::atan2(2.0f * (q.w * q.z + q.x * q.y), 1.0f - 2.0f * (q.y * q.y + q.z * q.z));
  return {x, y, z};
}

namespace
{

// An absolute, per-component comparison with no normalisation.
bool nearly_equal(const glm::quat& a, const glm::quat& b)
{
  return std::abs(a.w - b.w) < move_epsilon && std::abs(a.x - b.x) < move_epsilon &&
         std::abs(a.y - b.y) < move_epsilon && std::abs(a.z - b.z) < move_epsilon;
}

// The angles to show or save for a node: the ones last entered while they still produce the
// quaternion (q and -q are the same rotation), otherwise fresh ones derived from it.
glm::vec3 current_euler(Ref node)
{
  const glm::quat q = from_stored(at<StoredQuat>(state.field.local_orientation, node));
  const glm::vec3 angles = at<glm::vec3>(state.field.local_euler, node);
  const glm::quat produced = quat_from_euler(angles);
  // The negated test catches angles that land on the opposite sign. Example: (0, 0, 2π) produces
  // about (-1, 0, 0, 0). Against a stored identity, only -produced matches, and the entered angles
  // are kept.
  if (nearly_equal(produced, q) || nearly_equal(-produced, q))
    return angles;
  return euler_from_quat(q);
}

// ---- Hierarchy ---------------------------------------------------------------------------------

void remove_root(Ref node)
{
  // Searched from the back: loaders create a node and attach it straight away, so the node is
  // almost always the last root and removal costs nothing.
  for (size_t i = state.roots.size(); i-- > 0;)
  {
    // If the node is not a root, nothing is removed.
    if (state.roots[i] == node)
    {
      state.roots.erase(state.roots.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

// Precondition: the node has a valid parent, because with no previous sibling the parent's
// first_child is rewritten. The node's own children stay linked to it, so the whole subtree moves
// along.
void unlink_from_parent(Ref node)
{
  const Ref parent = parent_of(node);
  const Ref previous = previous_sibling_of(node);
  const Ref next = next_sibling_of(node);
  if (previous.valid())
    next_sibling_of(previous) = next;
  else
    first_child_of(parent) = next;
  if (next.valid())
    previous_sibling_of(next) = previous;
  parent_of(node) = invalid_ref;
  previous_sibling_of(node) = invalid_ref;
  next_sibling_of(node) = invalid_ref;
}

// Pre-order successor of `node` inside the subtree of `top`; invalid when the walk is over.
Ref next_in_subtree(Ref node, Ref top)
{
  const Ref child = first_child_of(node);
  if (child.valid())
    return child;
  // Stopping at `top` keeps the walk from climbing into top's own siblings. Example: A has
  // children B and C, and B has child D. The walk goes A, B, D, then climbs to B's sibling C, then
  // climbs to A, which is top, and ends.
  while (node != top)
  {
    const Ref sibling = next_sibling_of(node);
    if (sibling.valid())
      return sibling;
    node = parent_of(node);
  }
  return invalid_ref;
}

// Depth and the inherited-disabled bit follow the parent; pre-order sees every parent first.
void refresh_subtree(Ref top)
{
  // The top reads its real parent, so a subtree placed under a disabled node picks up the bit at
  // once.
  for (Ref node = top; node.valid(); node = next_in_subtree(node, top))
  {
    const Ref parent = parent_of(node);
    u8& bits = at<u8>(state.field.state, node);
    bool inherited = false;
    u32 depth = 0;
    if (parent.valid())
    {
      // A node inherits the bit when its parent is disabled itself or already inherits it, so the
      // bit reaches every level below a disabled node.
      inherited = (at<u8>(state.field.flags, parent) & NodeFlags::disabled) ||
                  (at<u8>(state.field.state, parent) & NodeState::ancestor_disabled);
      depth = at<u32>(state.field.depth, parent) + 1;
    }
    bits = inherited ? u8(bits | NodeState::ancestor_disabled) : u8(bits & ~NodeState::ancestor_disabled);
    at<u32>(state.field.depth, node) = depth;
  }
}

// ---- Transforms and events ---------------------------------------------------------------------

// The union of what the entity's providers report; false when nothing on it has an extent.
bool gather_local_bounds(Ref entity, Bounds& box)
{
  // `box` is left untouched when the function returns false, and the caller ignores it then. The
  // first reporting provider seeds the union, so no sentinel box is needed.
  bool any = false;
  for (BoundsProvider provider : state.bounds_providers)
  {
    Bounds part;
    if (!provider(entity, part))
      continue;
    box = any ? Bounds{glm::min(box.min, part.min), glm::max(box.max, part.max)} : part;
    any = true;
  }
  return any;
}

// The world box around a local box's eight corners.
Bounds transformed_box(const glm::mat4& matrix, const Bounds& local)
{
  // Starts with min at the largest float and max at the lowest, so the first corner sets both
  // ends.
  Bounds world{glm::vec3(3.4028235e38f), glm::vec3(-3.4028235e38f)};
  for (u32 corner = 0; corner < 8; ++corner)
  {
    // Bits 0, 1 and 2 of `corner` pick max over min on x, y and z. Example: corner 5 (binary 101)
    // is (max.x, min.y, max.z).
    const glm::vec3 p((corner & 1) ? local.max.x : local.min.x, (corner & 2) ? local.max.y : local.min.y,
                      (corner & 4) ? local.max.z : local.min.z);
    // w = 1 applies the translation. Boxing all eight transformed corners covers any rotation, but
    // a rotated box comes out larger than the tightest fit.
    const glm::vec3 q = glm::vec3(matrix * glm::vec4(p, 1.0f));
    world.min = glm::min(world.min, q);
    world.max = glm::max(world.max, q);
  }
  return world;
}

// The complement of nearly_equal: any component that differs by move_epsilon or more counts as a
// move.
bool moved(const glm::vec3& a, const glm::vec3& b)
{
  return std::abs(a.x - b.x) >= move_epsilon || std::abs(a.y - b.y) >= move_epsilon ||
         std::abs(a.z - b.z) >= move_epsilon;
}

bool moved(const StoredQuat& a, const StoredQuat& b)
{
  return std::abs(a.w - b.w) >= move_epsilon || std::abs(a.x - b.x) >= move_epsilon ||
         std::abs(a.y - b.y) >= move_epsilon || std::abs(a.z - b.z) >= move_epsilon;
}

u32 written_event_bytes()
{
  const u32 capacity = static_cast<u32>(state.events.size());
  const u32 reserved = state.event_bytes.load(std::memory_order_relaxed);
  // After an overflow, only the whole events that fit are counted. Example: with a capacity of
  // 1000 bytes and 24-byte events, 1000 - 1000 % 24 = 984 bytes, which is 41 events.
  return reserved < capacity ? reserved : capacity - capacity % sizeof(NodeEvent);
}

// Caller holds `event_lock` and no update is in flight.
void make_room_for_events(u32 count)
{
  const u32 written = written_event_bytes();
  // Pulls an overflowed counter back to the bytes actually written, so new events follow the kept
  // ones.
  state.event_bytes.store(written, std::memory_order_relaxed);
  const size_t needed = size_t(written) + size_t(count) * sizeof(NodeEvent);
  // Example: with 1 MiB allocated, 900 KiB written and 200 KiB needed, 1.1 MiB does not fit, and
  // the buffer grows to 2 MiB.
  if (needed > state.events.size())
    state.events.resize(std::max(needed, state.events.size() * 2));
}

void begin_update(u32 count)
{
  std::lock_guard<std::mutex> lock(state.event_lock);
  // Only the first of overlapping updates may resize. Later ones use the room made then, and
  // whatever they add past the end is dropped and counted.
  if (state.active_updates.load(std::memory_order_acquire) == 0)
    make_room_for_events(count);
  state.active_updates.fetch_add(1, std::memory_order_acq_rel);
}

void end_update()
{
  state.active_updates.fetch_sub(1, std::memory_order_acq_rel);
}

// One atomic add per block of events keeps parallel batches from fighting over the counter.
void append_events(const NodeEvent* events, u32 count)
{
  if (count == 0)
    return;
  const u32 bytes = count * static_cast<u32>(sizeof(NodeEvent));
  // The reservation is made even when it does not fit, so later appends see an offset past the
  // capacity and get no room.
  const u32 offset = state.event_bytes.fetch_add(bytes, std::memory_order_relaxed);
  const u32 capacity = static_cast<u32>(state.events.size());
  const u32 room = offset < capacity ? (capacity - offset) / static_cast<u32>(sizeof(NodeEvent)) : 0;
  // A block can fit partly. Example: with room for 2 events and 5 pending, the first 2 are written
  // and 3 are counted as dropped.
  const u32 fitting = std::min(count, room);
  if (fitting)
    std::memcpy(state.events.data() + offset, events, fitting * sizeof(NodeEvent));
  if (fitting < count)
    state.dropped_events.fetch_add(count - fitting, std::memory_order_relaxed);
}

// The update proper, without touching the event buffer's size: safe inside parallel batches.
void update_range(const Ref* nodes, u32 count, u32 event_type)
{
  // Takes raw column pointers once and indexes them by dense position, instead of looking up every
  // value. Parent values are read from the current world columns, so a parent must be updated
  // before its children for them to see its new place.
  const ComponentStorage& storage = state.storage;
  const Fields& f = state.field;
  const auto* local_position = field_array<glm::vec3>(storage, f.local_position);
  const auto* local_orientation = field_array<StoredQuat>(storage, f.local_orientation);
  const auto* local_size = field_array<glm::vec3>(storage, f.local_size);
  auto* world_position = field_array<glm::vec3>(storage, f.world_position);
  auto* world_orientation = field_array<StoredQuat>(storage, f.world_orientation);
  auto* world_size = field_array<glm::vec3>(storage, f.world_size);
  auto* inverse_orientation = field_array<StoredQuat>(storage, f.inverse_world_orientation);
  auto* world_matrix = field_array<glm::mat4>(storage, f.world_matrix);
  auto* previous_matrix = field_array<glm::mat4>(storage, f.previous_world_matrix);
  auto* matrix_initialized = field_array<u8>(storage, f.matrix_initialized);
  auto* local_bounds = field_array<Bounds>(storage, f.local_bounds);
  auto* world_bounds = field_array<Bounds>(storage, f.world_bounds);
  auto* sphere = field_array<BoundingSphere>(storage, f.bounding_sphere);
  const auto* parents = field_array<Ref>(storage, f.parent);
  const auto* owners = field_array<Ref>(storage, owner_field);

  // Moved nodes are gathered on the stack and flushed 64 at a time, each flush costing one atomic
  // reservation.
  constexpr u32 block = 64;
  NodeEvent pending[block];
  u32 pending_count = 0;

  for (u32 i = 0; i < count; ++i)
  {
    const Ref node = nodes[i];
    // Invalid entries are skipped. sort_by_depth keeps them with depth 0.
    if (!node.valid())
      continue;
    const u32 n = position_of(storage, node);
    // The world values before this update, compared against the new ones to decide whether an
    // event is due.
    const glm::vec3 old_position = world_position[n];
    const StoredQuat old_orientation = world_orientation[n];
    const glm::vec3 old_size = world_size[n];

    glm::vec3 position = local_position[n];
    glm::quat orientation = from_stored(local_orientation[n]);
    glm::vec3 size = local_size[n];
    const Ref parent = parents[n];
    // Size multiplies per axis, the parent's rotation applies on the left, and the position is
    // scaled before it is rotated. Example: with the parent at (10, 0, 0), size 2 and turned 90°
    // about z, local (1, 0, 0) becomes (2, 0, 0), then (0, 2, 0), giving world (10, 2, 0).
    if (parent.valid())
    {
      const u32 p = position_of(storage, parent);
      const glm::quat parent_orientation = from_stored(world_orientation[p]);
      size = world_size[p] * size;
      orientation = parent_orientation * orientation;
      position = world_position[p] + parent_orientation * (world_size[p] * position);
    }
    world_position[n] = position;
    world_orientation[n] = to_stored(orientation);
    world_size[n] = size;

    const glm::mat3 rotation = glm::mat3_cast(orientation);
    glm::mat4& matrix = world_matrix[n];
    // The columns are the rotation's axes scaled by size, with the translation in column 3. The
    // same matrix as translation times rotation times scale.
    matrix[0] = glm::vec4(rotation[0] * size.x, 0.0f);
    matrix[1] = glm::vec4(rotation[1] * size.y, 0.0f);
    matrix[2] = glm::vec4(rotation[2] * size.z, 0.0f);
    matrix[3] = glm::vec4(position, 1.0f);

    const float length2 = glm::dot(orientation, orientation);
    inverse_orientation[n] = to_stored(glm::conjugate(orientation) / length2);

    // A new node has no previous place: seeding avoids a motion vector from the origin.
    if (!matrix_initialized[n])
    {
      previous_matrix[n] = matrix;
      matrix_initialized[n] = 1;
    }

    // With no reported extent, the world box shrinks to the node's position, the local box to
    // zero, and the sphere's radius to 0.
    Bounds world_box{position, position};
    local_bounds[n] = Bounds{glm::vec3(0.0f), glm::vec3(0.0f)};
    Bounds local_box;
    if (gather_local_bounds(owners[n], local_box))
    {
      local_bounds[n] = local_box;
      world_box = transformed_box(matrix, local_box);
    }
    world_bounds[n] = world_box;
    // The sphere encloses the box: its centre is the box centre and its radius half the diagonal.
    // Example: the box (0, 0, 0) to (2, 2, 2) gives centre (1, 1, 1) and radius √12 / 2 ≈ 1.732.
    sphere[n] = {(world_box.min + world_box.max) * 0.5f, glm::length(world_box.max - world_box.min) * 0.5f};

    // A node whose new world values match the column defaults (origin, identity, size 1) raises no
    // event, even on its first update.
    if (moved(old_position, position) || moved(old_size, size) ||
        moved(old_orientation, world_orientation[n]))
    {
      // The event carries the node's slot-form handle, taken from its dense position.
      pending[pending_count++] = {event_type, 4, handle_at(storage, n)};
      if (pending_count == block)
      {
        append_events(pending, pending_count);
        pending_count = 0;
      }
    }
  }
  // Flushes the remainder. append_events returns at once when it is 0.
  append_events(pending, pending_count);
}

// Stable least-significant-digit radix sort on the depth: four 8-bit passes, each skipped when
// every key has the same digit (hierarchies are shallow, so three of them usually are). All four
// histograms are counted while the keys are gathered, so a skipped pass costs nothing. Returns the
// sorted keys, which the caller walks for runs of equal depth.
const DepthKey* sort_by_depth(Ref* nodes, u32 count)
{
  // count must be at least 1, because keys[0] is read below. Both callers return early on 0.
  state.sort_keys.resize(count);
  state.sort_scratch.resize(count);
  DepthKey* keys = state.sort_keys.data();
  DepthKey* scratch = state.sort_scratch.data();
  const u32* depths = field_array<u32>(state.storage, state.field.depth);
  u32 histograms[4][256] = {};
  for (u32 i = 0; i < count; ++i)
  {
    // Invalid handles get depth 0, so they land in the first run and update_range skips them.
    const u32 depth = nodes[i].valid() ? depths[position_of(state.storage, nodes[i])] : 0;
    keys[i] = {depth, nodes[i]};
    ++histograms[0][depth & 0xFF];
    ++histograms[1][(depth >> 8) & 0xFF];
    ++histograms[2][(depth >> 16) & 0xFF];
    ++histograms[3][depth >> 24];
  }
  for (u32 pass = 0; pass < 4; ++pass)
  {
    u32* histogram = histograms[pass];
    const u32 shift = pass * 8;
    // If the bucket of the first key's digit holds every key, all keys share that digit and the
    // pass would change nothing.
    if (histogram[(keys[0].depth >> shift) & 0xFF] == count)
      continue;
    // The exclusive prefix sum turns counts into start offsets. Example: counts of 3 for digit 0
    // and 2 for digit 1 give offsets 0 and 3.
    u32 offset = 0;
    for (u32 digit = 0; digit < 256; ++digit)
    {
      const u32 size = histogram[digit];
      histogram[digit] = offset;
      offset += size;
    }
    // Scanning in order keeps equal digits in their earlier order, which makes the sort stable.
    for (u32 i = 0; i < count; ++i)
      scratch[histogram[(keys[i].depth >> shift) & 0xFF]++] = keys[i];
    std::swap(keys, scratch);
  }
  // `nodes` is rewritten in sorted order, so runs read from the keys line up with pointers into
  // `nodes`. The returned keys live in the state's scratch until the next sort.
  for (u32 i = 0; i < count; ++i)
    nodes[i] = keys[i].node;
  return keys;
}

// ---- Serialisation -----------------------------------------------------------------------------

void write_node(Ref node, JsonValue& properties, JsonAllocator& allocator, const SerializeOptions& options)
{
  using namespace ValueTypes;
  if (options.uuids)
    write_uuid(properties, allocator, at<u64>(uuid_field, node));
  // Widened to u32 to match uint_type. read_node rejects values above a byte.
  const u32 flags = at<u8>(state.field.flags, node);
  write_property(properties, allocator, "flags", uint_type(), &flags, false);
  write_property(properties, allocator, "localPos", vec3(), &at<glm::vec3>(state.field.local_position, node),
                 false);
  // The angles come from current_euler, so angles a user entered survive a save while they still
  // match the quaternion.
  const glm::vec3 angles = current_euler(node);
  write_property(properties, allocator, "localOrient", vec3(), &angles, false);
  write_property(properties, allocator, "localSize", vec3(), &at<glm::vec3>(state.field.local_size, node),
                 false);
  // Written for reading only: read_node never restores world values.
  write_property(properties, allocator, "worldPos", vec3(), &at<glm::vec3>(state.field.world_position, node),
                 false);
  write_property(properties, allocator, "worldOrient", quat(),
                 &at<StoredQuat>(state.field.world_orientation, node), false);
  write_property(properties, allocator, "worldSize", vec3(), &at<glm::vec3>(state.field.world_size, node),
                 false);
  if (options.owner_type)
    properties.AddMember("ownerType", JsonValue(state.storage.type_name.hash), allocator);
}

// "localOrient" is three Euler angles or a quaternion [x, y, z, w]; the array's length decides.
void read_orientation(Ref node, const JsonValue& properties)
{
  const auto member = properties.FindMember("localOrient");
  if (member == properties.MemberEnd())
    return;
  const JsonValue& entry = member->value;
  // A default iterator stands in when the entry is not an object. In that case is_array is false,
  // and the code falls through to the three-angle read.
  const auto values = entry.IsObject() ? entry.FindMember("values") : JsonValue::ConstMemberIterator();
  const bool is_array = entry.IsObject() && values != entry.MemberEnd() && values->value.IsArray();
  const u32 length = is_array ? values->value.Size() : 0;
  if (length == 4)
  {
    StoredQuat stored;
    if (!read_property(properties, "localOrient", ValueTypes::quat(), &stored))
      return;
    glm::quat q = from_stored(stored);
    const float length2 = glm::dot(q, q);
    // The negated comparison also rejects NaN. A near-zero length cannot be normalised.
    if (!(length2 > 1e-12f) || !std::isfinite(length2))
    {
      LB_WARNING("Property 'localOrient' is not a rotation; keeping its value.");
      return;
    }
    // Renormalises only when the length is off by more than 1e-5, so unit input is kept unchanged.
    if (std::abs(length2 - 1.0f) > 1e-5f)
      q = glm::normalize(q);
    set_local_orientation(node, q);
    return;
  }
  // An array of any length other than 3 or 4 is refused, and the node keeps its orientation.
  if (is_array && length != 3)
  {
    LB_WARNING(
        "Property 'localOrient' needs 3 Euler angles or 4 quaternion values, not %u; keeping its value.",
        length);
    return;
  }
  glm::vec3 angles;
  if (read_property(properties, "localOrient", ValueTypes::vec3(), &angles))
    set_local_euler_angles(node, angles);
}

void read_node(Ref node, const JsonValue& properties, const SerializeOptions& options)
{
  using namespace ValueTypes;
  if (!properties.IsObject())
  {
    LB_WARNING("Node properties are not a JSON object; keeping the defaults.");
    return;
  }
  if (options.uuids)
    read_uuid(properties, at<u64>(uuid_field, node));
  u32 flags = 0;
  // Goes through set_flags, so children take over the disabled bit at once.
  if (read_property(properties, "flags", uint_type(), &flags))
  {
    if (flags > 0xFF)
      LB_WARNING("Node flags %u do not fit in a byte; keeping its flags.", flags);
    else
      set_flags(node, static_cast<u8>(flags));
  }
  read_property(properties, "localPos", vec3(), &at<glm::vec3>(state.field.local_position, node));
  // Orientation is read through the setters, which keep the Euler angles and the quaternion in
  // step and queue a transform update.
  read_orientation(node, properties);
  read_property(properties, "localSize", vec3(), &at<glm::vec3>(state.field.local_size, node));
  // World values in a file are only informative: they are recomputed from the local ones.
}

// ---- Operations table entries ------------------------------------------------------------------

u32 num_active()
{
  // This wrapper and those below give the operations table in init plain function pointers.
  return active_count(state.storage);
}
u32 capacity()
{
  return state.storage.capacity;
}
u8 type_id()
{
  return TypeIds::node;
}
void destroy_operation(Ref node)
{
  destroy(node);
}
Ref create_operation(Ref entity)
{
  return create(entity);
}
void reset_operation(Ref node)
{
  reset(node);
}
Ref component_operation(Ref entity)
{
  return get_component(entity);
}
} // namespace

void init()
{
  // A second call changes nothing, so nodes that already exist keep their storage.
  if (state.initialized)
  {
    LB_WARNING("The Node Component Manager is already initialized; keeping its nodes.");
    return;
  }
  LB_INFO("Initializing Node Component Manager...");
  state.initialized = true;
  ComponentStorage& storage = state.storage;
  Fields& f = state.field;
  init_storage(storage, LB_NAME("Node"), TypeIds::node, true);

  const glm::vec3 zero(0.0f);
  const glm::vec3 one(1.0f);
  const StoredQuat identity;
  const glm::mat4 identity_matrix(1.0f);
  const Bounds origin_box{zero, zero};
  const BoundingSphere origin_sphere{zero, 0.0f};
  const u8 no_bits = 0;
  const u32 no_depth = 0;
  // All bits set, so a new node counts as inside every view. set_first_view_result relies on bit 0
  // of this.
  const u32 every_view = 0xFFFFFFFFu;
  const i32 visible = 0;
  // The fields given this flag are left out of serialisation. World values and links are rebuilt
  // rather than saved.
  const u8 skip = FieldFlags::not_serialized;

  f.flags = add_internal_field(storage, no_bits);
  f.local_position = add_field(storage, "Position", "vec3", zero);
  f.local_orientation = add_field(storage, "Orientation", "quat", identity);
  // An internal field, not a property. The Euler and quaternion setters write it together with
  // local_orientation.
  f.local_euler = add_internal_field(storage, zero);
  f.local_size = add_field(storage, "Size", "vec3", one);
  f.world_position = add_field(storage, "WorldPosition", "vec3", zero, skip);
  f.world_orientation = add_field(storage, "WorldOrientation", "quat", identity, skip);
  f.world_size = add_field(storage, "WorldSize", "vec3", one, skip);
  f.state = add_internal_field(storage, no_bits, skip);
  f.inverse_world_orientation = add_internal_field(storage, identity, skip);
  f.world_matrix = add_internal_field(storage, identity_matrix, skip);
  f.previous_world_matrix = add_internal_field(storage, identity_matrix, skip);
  f.matrix_initialized = add_internal_field(storage, no_bits, skip);
  f.local_bounds = add_internal_field(storage, origin_box, skip);
  f.world_bounds = add_internal_field(storage, origin_box, skip);
  f.bounding_sphere = add_internal_field(storage, origin_sphere, skip);
  f.parent = add_internal_field(storage, invalid_ref, skip);
  f.first_child = add_internal_field(storage, invalid_ref, skip);
  f.previous_sibling = add_internal_field(storage, invalid_ref, skip);
  f.next_sibling = add_internal_field(storage, invalid_ref, skip);
  f.depth = add_internal_field(storage, no_depth, skip);
  f.view_mask = add_internal_field(storage, every_view, skip);
  f.occluded = add_internal_field(storage, visible, skip);
  f.in_view_frames = add_internal_field(storage, no_depth, skip);

  // The byte counter restarts at 0 with the buffer at its initial size.
  state.events.resize(initial_event_bytes);
  state.event_bytes.store(0);

  ComponentOperations operations;
  operations.create = &create_operation;
  operations.destroy = &destroy_operation;
  operations.get_num_active = &num_active;
  operations.get_capacity = &capacity;
  operations.reset = &reset_operation;
  operations.get_type_id = &type_id;
  operations.get_component = &component_operation;
  operations.get_property = &get_property;
  operations.set_property = &set_property;
  operations.list_properties = &list_properties;
  ComponentSerializer serializer;
  serializer.write = &write_node;
  serializer.read = &read_node;
  register_component_type(LB_NAME("Node"), operations, serializer);
}

Ref create(Ref entity)
{
  const Ref node = create_object(state.storage, entity);
  // Creation can fail in the storage, and then no root is added and no entity is linked.
  if (!node.valid())
    return invalid_ref;
  // A node counts as spawned only when it is created during the "Main" game state and outside
  // world loading.
  if (get_game_state() == LB_NAME("Main") && !state.world_loading)
    at<u8>(state.field.state, node) |= NodeState::spawned;
  // Every new node starts as a root, at the back of `roots`.
  state.roots.push_back(node);
  if (EntityManager::is_live(entity))
    EntityManager::set_node(entity, node);
  return node;
}

void reset(Ref node)
{
  // Resets only local values and flags. World values keep their last computed state.
  if (!is_live(node))
    return;
  at<glm::vec3>(state.field.local_position, node) = glm::vec3(0.0f);
  at<StoredQuat>(state.field.local_orientation, node) = StoredQuat{};
  at<glm::vec3>(state.field.local_euler, node) = glm::vec3(0.0f);
  at<glm::vec3>(state.field.local_size, node) = glm::vec3(1.0f);
  set_flags(node, 0);
}

Ref get_component(Ref entity)
{
  return component_of(state.storage, entity);
}
u32 get_capacity()
{
  return capacity();
}
void set_world_loading(bool loading)
{
  state.world_loading = loading;
}
bool is_world_loading()
{
  return state.world_loading;
}

void destroy(Ref node)
{
  if (!is_live(node))
    return;
  // Links hold slot-form handles, so the comparisons in remove_root and the links use this form.
  const Ref top = slot_form(node);
  // The subtree is cut from its parent or from the roots first, so no surviving link points into
  // it.
  if (parent_of(top).valid())
    unlink_from_parent(top);
  else
    remove_root(top);

  // The walk finishes before any node is destroyed, so it never reads the links of a destroyed
  // node.
  TempArray<Ref> doomed;
  for (Ref n = top; n.valid(); n = next_in_subtree(n, top))
    doomed.push_back(n);
  for (Ref n : doomed)
  {
    // Entities of descendants outlive their nodes for a moment; they must not keep a stale link.
    const Ref owner = at<Ref>(owner_field, n);
    if (EntityManager::is_live(owner) && EntityManager::get_node(owner) == n)
      EntityManager::set_node(owner, invalid_ref);
    destroy_object(state.storage, n);
  }
}

bool attach(Ref child, Ref parent)
{
  if (!is_live(child) || !is_live(parent))
  {
    LB_WARNING("Cannot attach a node that does not exist (or to one).");
    return false;
  }
  const Ref c = slot_form(child);
  const Ref p = slot_form(parent);
  // Climbs from the new parent to its root. Meeting the child means the move would make a cycle.
  // Example: attaching A under its grandchild G walks G, then G's parent, then A, and refuses.
  for (Ref ancestor = p; ancestor.valid(); ancestor = parent_of(ancestor))
  {
    if (ancestor == c)
    {
      LB_WARNING("Cannot attach a node under itself or one of its descendants!");
      return false;
    }
  }
  // A root leaves `roots`, and a child leaves its old sibling list, before the new links are
  // written.
  if (parent_of(c).valid())
    unlink_from_parent(c);
  else
    remove_root(c);

  parent_of(c) = p;
  const Ref first = first_child_of(p);
  if (!first.valid())
  {
    first_child_of(p) = c;
  }
  else
  {
    // Finding the tail takes time linear in the number of existing siblings.
    Ref last = first;
    while (next_sibling_of(last).valid())
      last = next_sibling_of(last);
    next_sibling_of(last) = c;
    previous_sibling_of(c) = last;
  }
  // Depth and ancestor_disabled are redone for the whole moved subtree.
  refresh_subtree(c);
  // The child keeps its local values, so its world place now follows the new parent once the
  // queued update runs.
  request_transform_update(c);
  return true;
}

void detach(Ref node)
{
  if (!is_live(node))
    return;
  const Ref n = slot_form(node);
  // A root has nothing to detach from, so the call does nothing.
  if (!parent_of(n).valid())
    return;
  unlink_from_parent(n);
  // The last world values become local values, so the node stays where it was. This is only
  // accurate once the world values are current.
  at<glm::vec3>(state.field.local_position, n) = at<glm::vec3>(state.field.world_position, n);
  at<glm::vec3>(state.field.local_size, n) = at<glm::vec3>(state.field.world_size, n);
  set_local_orientation(n, from_stored(at<StoredQuat>(state.field.world_orientation, n)));
  // As a root the node gets depth 0, and its subtree loses ancestor_disabled unless a disabled
  // flag lower down renews it.
  refresh_subtree(n);
  state.roots.push_back(n);
}

void update_transforms(const Ref* nodes, u32 count, u32 event_type)
{
  // Returning early skips begin_update, so an empty call never resizes the buffer.
  if (count == 0)
    return;
  begin_update(count);
  update_range(nodes, count, event_type);
  end_update();
}

void update_transforms_jobified(Ref* nodes, u32 count, u32 event_type)
{
  if (count == 0)
    return;
  // Reorders the caller's `nodes` in place by depth, shallowest first.
  const DepthKey* keys = sort_by_depth(nodes, count);
  // Every node may move, so the buffer is made big enough for all of them before any batch runs.
  begin_update(count);
  Jobs::JobPool& pool = Jobs::main_pool();
  u32 first = 0;
  // Each pass takes a run of equal depth, and run_parallel splits it into index ranges across the
  // pool.
  while (first < count)
  {
    u32 end = first + 1;
    while (end < count && keys[end].depth == keys[first].depth)
      ++end;
    const Ref* run = nodes + first;
    // Levels run strictly one after the other, so every parent is final before its children.
    Jobs::run_parallel(pool, end - first,
                       [run, event_type](glm::uvec2 range, u32, u32)
                       { update_range(run + range.x, range.y - range.x, event_type); });
    first = end;
  }
  // Only after every level has finished may the buffer be resized again.
  end_update();
}

void request_transform_update(Ref node)
{
  // Only queues the node. Duplicates are allowed, since update_requested_transforms removes them.
  if (is_live(node))
    state.requested_updates.push_back(slot_form(node));
}

namespace
{
void update_requested_transforms()
{
  if (state.requested_updates.empty())
    return;
  // Each queued top expands to its whole subtree, so descendants follow a moved parent.
  Array<Ref> nodes;
  for (Ref top : state.requested_updates)
  {
    // A top destroyed after it was queued is skipped.
    if (!is_live(top))
      continue;
    for (Ref node = top; node.valid(); node = next_in_subtree(node, top))
      nodes.push_back(node);
  }
  // The queue is emptied before the update runs, so requests made from here on wait for the next
  // call.
  state.requested_updates.clear();
  // A node queued with one of its ancestors must be computed once: two batches of one level
  // would otherwise write it at the same time.
  std::sort(nodes.begin(), nodes.end(), [](Ref a, Ref b) { return a.value < b.value; });
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  // Events of this step carry node_moved_event as their type.
  update_transforms_jobified(nodes.data(), static_cast<u32>(nodes.size()), node_moved_event);
}
} // namespace

void update()
{
  // Queued transforms run first, so the handler sees this frame's moves together with those from
  // direct update_transforms calls since the last update.
  update_requested_transforms();
  if (state.event_handler)
  {
    u32 count = 0;
    const NodeEvent* events = get_events(&count);
    state.event_handler(events, count);
  }
  // exchange reads and clears the dropped count in one step.
  const u32 dropped = state.dropped_events.exchange(0);
  if (dropped)
    LB_WARNING("%u node move events did not fit in the event buffer and were lost.", dropped);
  // Resets the counter so the next frame writes from the start. Pointers from get_events still
  // point at the buffer, but the event count returned now is 0.
  state.event_bytes.store(0, std::memory_order_relaxed);
}

void add_bounds_provider(BoundsProvider provider)
{
  // Null providers and providers already listed are ignored.
  if (provider && std::find(state.bounds_providers.begin(), state.bounds_providers.end(), provider) ==
                      state.bounds_providers.end())
    state.bounds_providers.push_back(provider);
}

void remove_bounds_provider(BoundsProvider provider)
{
  // Removes every match. An unknown provider leaves the list unchanged.
  state.bounds_providers.erase(
      std::remove(state.bounds_providers.begin(), state.bounds_providers.end(), provider),
      state.bounds_providers.end());
}

void set_event_handler(NodeEventHandler handler)
{
  state.event_handler = handler;
}

const NodeEvent* get_events(u32* count)
{
  *count = written_event_bytes() / static_cast<u32>(sizeof(NodeEvent));
  return reinterpret_cast<const NodeEvent*>(state.events.data());
}

bool is_live(Ref node)
{
  return Core::is_live(state.storage, node);
}

Variant get_property(Ref node, const char* name)
{
  // A node that is not live logs a warning and returns a default Variant.
  if (!is_live(node))
  {
    LB_WARNING("Cannot read property '%s' of a node that does not exist.", name);
    return Variant{};
  }
  return Core::get_property(state.storage, node, name);
}

bool set_property(Ref node, const char* name, const Variant& value)
{
  if (!is_live(node))
  {
    LB_WARNING("Cannot set property '%s' of a node that does not exist.", name);
    return false;
  }
  return Core::set_property(state.storage, node, name, value);
}

void list_properties(Array<PropertyInfo>& out)
{
  Core::list_properties(state.storage, out);
}

u32 get_num_active()
{
  return num_active();
}
Ref get_node_at(u32 position)
{
  // Returns the slot-form handle stored at the given dense position.
  return handle_at(state.storage, position);
}
const Array<Ref>& get_roots()
{
  return state.roots;
}

Ref get_entity(Ref node)
{
  return at<Ref>(owner_field, node);
}
u64 get_uuid(Ref node)
{
  return at<u64>(uuid_field, node);
}
void set_uuid(Ref node, u64 uuid)
{
  at<u64>(uuid_field, node) = uuid;
}
Ref get_parent(Ref node)
{
  return parent_of(node);
}
Ref get_first_child(Ref node)
{
  return first_child_of(node);
}
Ref get_next_sibling(Ref node)
{
  return next_sibling_of(node);
}
Ref get_previous_sibling(Ref node)
{
  return previous_sibling_of(node);
}
u32 get_depth(Ref node)
{
  return at<u32>(state.field.depth, node);
}
u8 get_flags(Ref node)
{
  return at<u8>(state.field.flags, node);
}

void set_flags(Ref node, u8 flags)
{
  // Only the node's children are refreshed here, each with its whole subtree.
  at<u8>(state.field.flags, node) = flags;
  // Children inherit the disabled bit; the node's own state bits do not change.
  for (Ref child = first_child_of(node); child.valid(); child = next_sibling_of(child))
    refresh_subtree(child);
}

u8 get_state(Ref node)
{
  return at<u8>(state.field.state, node);
}
bool is_spawned(Ref node)
{
  return (get_state(node) & NodeState::spawned) != 0;
}
bool is_disabled(Ref node)
{
  // Disabled by the node's own flag or by one inherited from any ancestor.
  return (get_flags(node) & NodeFlags::disabled) || (get_state(node) & NodeState::ancestor_disabled);
}

u32 get_view_mask(Ref node)
{
  return is_live(node) ? at<u32>(state.field.view_mask, node) : 0;
}
u32 get_in_view_frames(Ref node)
{
  return is_live(node) ? at<u32>(state.field.in_view_frames, node) : 0;
}
bool is_occluded(Ref node)
{
  return is_live(node) && at<i32>(state.field.occluded, node) != 0;
}

void set_first_view_result(Ref node, bool inside)
{
  if (!is_live(node))
    return;
  u32& mask = at<u32>(state.field.view_mask, node);
  u32& frames = at<u32>(state.field.in_view_frames, node);
  // A new node counts as inside, so its first test inside counts on from 0.
  const bool was_inside = (mask & 1u) != 0;
  // Counts consecutive inside frames. Example: 3 becomes 4 when the node is inside now and was
  // inside before. The count saturates at the u32 maximum, and any outside result resets it to 0.
  frames = inside && was_inside ? frames + (frames < 0xFFFFFFFFu) : 0;
  // Only bit 0 changes, so the other views' bits are untouched.
  mask = inside ? mask | 1u : mask & ~1u;
}

void set_occluded(Ref node, bool occluded)
{
  if (is_live(node))
    at<i32>(state.field.occluded, node) = occluded ? 1 : 0;
}

bool is_visible_in_main_view(Ref node)
{
  if (!is_live(node) || is_disabled(node) || !(get_view_mask(node) & 1u))
    return false;
  // A node that is occluded still counts as visible until it has been in view for
  // occlusion_grace_frames consecutive frames.
  return !is_occluded(node) || get_in_view_frames(node) < occlusion_grace_frames;
}

glm::vec3 get_local_position(Ref node)
{
  return at<glm::vec3>(state.field.local_position, node);
}
glm::quat get_local_orientation(Ref node)
{
  return from_stored(at<StoredQuat>(state.field.local_orientation, node));
}
glm::vec3 get_local_euler_angles(Ref node)
{
  return at<glm::vec3>(state.field.local_euler, node);
}
glm::vec3 get_local_size(Ref node)
{
  return at<glm::vec3>(state.field.local_size, node);
}
void set_local_position(Ref node, const glm::vec3& position)
{
  // Each local setter queues the node, so world values and events change only at the next
  // update().
  at<glm::vec3>(state.field.local_position, node) = position;
  request_transform_update(node);
}

void set_local_orientation(Ref node, const glm::quat& orientation)
{
  at<StoredQuat>(state.field.local_orientation, node) = to_stored(orientation);
  // The angles are derived fresh, so get_local_euler_angles reflects this quaternion.
  at<glm::vec3>(state.field.local_euler, node) = euler_from_quat(orientation);
  request_transform_update(node);
}

void set_local_euler_angles(Ref node, const glm::vec3& radians)
{
  at<glm::vec3>(state.field.local_euler, node) = radians;
  // The given angles are stored as entered, and current_euler keeps them while they still produce
  // the quaternion.
  at<StoredQuat>(state.field.local_orientation, node) = to_stored(quat_from_euler(radians));
  request_transform_update(node);
}

void set_local_size(Ref node, const glm::vec3& size)
{
  at<glm::vec3>(state.field.local_size, node) = size;
  request_transform_update(node);
}

glm::vec3 get_world_position(Ref node)
{
  return at<glm::vec3>(state.field.world_position, node);
}
glm::quat get_world_orientation(Ref node)
{
  return from_stored(at<StoredQuat>(state.field.world_orientation, node));
}
glm::vec3 get_world_size(Ref node)
{
  return at<glm::vec3>(state.field.world_size, node);
}

// The world setters write local values only: the world values change with the next update, which
// then also reports the move as an event.
namespace
{
// A zero parent size would divide by zero; that axis keeps a local value of 0 instead.
glm::vec3 divide_by_size(const glm::vec3& value, const glm::vec3& size)
{
  // Example: value (4, 3, 0) with size (2, 0, 1) gives (2, 0, 0).
  glm::vec3 result(0.0f);
  for (int axis = 0; axis < 3; ++axis)
    result[axis] = size[axis] != 0.0f ? value[axis] / size[axis] : 0.0f;
  return result;
}

glm::quat inverse_world_orientation_of(Ref node)
{
  // Uses the world orientation from the last update, so a parent moved since then is still
  // inverted at its old place.
  const glm::quat q = get_world_orientation(node);
  return glm::conjugate(q) / glm::dot(q, q);
}
} // namespace

void set_world_position(Ref node, const glm::vec3& position)
{
  const Ref parent = parent_of(node);
  if (!parent.valid())
  {
    set_local_position(node, position);
    return;
  }
  // Undoes update_range in reverse order: subtract the parent position, unrotate, then unscale.
  // Example: with the parent at (10, 0, 0), turned 90° about z and size 2, the target (10, 2, 0)
  // gives (0, 2, 0), then (2, 0, 0), then local (1, 0, 0).
  const glm::vec3 relative = inverse_world_orientation_of(parent) * (position - get_world_position(parent));
  set_local_position(node, divide_by_size(relative, get_world_size(parent)));
}

void set_world_orientation(Ref node, const glm::quat& orientation)
{
  const Ref parent = parent_of(node);
  // Premultiplying by the parent's inverse undoes the parent * local product from update_range.
  set_local_orientation(node,
                        parent.valid() ? inverse_world_orientation_of(parent) * orientation : orientation);
}

void set_world_size(Ref node, const glm::vec3& size)
{
  const Ref parent = parent_of(node);
  set_local_size(node, parent.valid() ? divide_by_size(size, get_world_size(parent)) : size);
}

const glm::mat4& get_world_matrix(Ref node)
{
  return at<glm::mat4>(state.field.world_matrix, node);
}
const glm::mat4& get_previous_world_matrix(Ref node)
{
  return at<glm::mat4>(state.field.previous_world_matrix, node);
}

void store_previous_world_matrices()
{
  const u32 count = num_active();
  if (count)
  {
    // Copies the whole column of active nodes in one memcpy. To hold last frame's matrices, it has
    // to run before this frame's transform update.
    std::memcpy(field_array<glm::mat4>(state.storage, state.field.previous_world_matrix),
                field_array<glm::mat4>(state.storage, state.field.world_matrix), count * sizeof(glm::mat4));
  }
}

Bounds get_local_bounds(Ref node)
{
  // These bounds are as of the last update, with a zero local box when no provider reports an
  // extent.
  return at<Bounds>(state.field.local_bounds, node);
}
Bounds get_world_bounds(Ref node)
{
  return at<Bounds>(state.field.world_bounds, node);
}
BoundingSphere get_bounding_sphere(Ref node)
{
  return at<BoundingSphere>(state.field.bounding_sphere, node);
}
} // namespace Lumbra::Core::Components::NodeManager
