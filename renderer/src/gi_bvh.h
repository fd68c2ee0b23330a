// The bounding volume hierarchy the voxel lighting traces through: the 116-byte chunk records
// (its payload), the 36-byte nodes, the culling of records against the camera, the record cap
// that keeps a build inside its buffers, the top-down build (on one thread or shared by the
// batches of a job group) and a CPU walk along a ray for the debug statistics. Pure CPU code.
#pragma once
#include "core/memory.h"
#include "core/spin_lock.h"
#include "core/types.h"

#include <glm/glm.hpp>

#include <atomic>
#include <cstddef>

namespace Lumbra::Renderer
{
// One box of a voxel shape's chunk box list in world space: what a leaf of the hierarchy points
// at. Little-endian, std430 (the struct of the same name in the tracing programs).
struct ChunkRecord
{
  glm::vec3 center{0.0f};       // 0: centre of the rotated box
  glm::vec3 half_extents{0.0f}; // 12: half the box size times the node's scale
  glm::vec4 rotation{0.0f};     // 24: the node's world rotation, quaternion x, y, z, w
  glm::vec3 aabb_min{0.0f};     // 40: axis-aligned bounds of the rotated box
  glm::vec3 aabb_max{0.0f};     // 52
  glm::vec3 aabb_center{0.0f};  // 64
  float radius = 0.0f;          // 76: half the diagonal of the bounds
  float radius_squared = 0.0f;  // 80
  i32 brick_image = -1;         // 84: bindless image index, -1 without one
  i32 grid_image = -1;          // 88: bindless image index, -1 without one
  i32 palette_buffer = -1;      // 92: bindless buffer index of the palette colours, -1 without one
  u32 box_size = 0;             // 96: voxels per axis, x in bits 0-7, y 8-15, z 16-23
  u32 box_min = 0;              // 100: minimum voxel corner, x in bits 0-7, y 8-15, z 16-23
  u32 reserved[3] = {0, 0, 0};  // 104: carries nothing
};
static_assert(sizeof(ChunkRecord) == 116);
static_assert(offsetof(ChunkRecord, center) == 0 && offsetof(ChunkRecord, half_extents) == 12 &&
              offsetof(ChunkRecord, rotation) == 24 && offsetof(ChunkRecord, aabb_min) == 40 &&
              offsetof(ChunkRecord, aabb_max) == 52 && offsetof(ChunkRecord, aabb_center) == 64 &&
              offsetof(ChunkRecord, radius) == 76 && offsetof(ChunkRecord, radius_squared) == 80 &&
              offsetof(ChunkRecord, brick_image) == 84 && offsetof(ChunkRecord, grid_image) == 88 &&
              offsetof(ChunkRecord, palette_buffer) == 92 && offsetof(ChunkRecord, box_size) == 96 &&
              offsetof(ChunkRecord, box_min) == 100 && offsetof(ChunkRecord, reserved) == 104);

// One node as stored in "BVHBuffer". Node 0 is the root.
struct BvhNode
{
  glm::vec3 min{0.0f};        // 0
  glm::vec3 max{0.0f};        // 12
  u16 left = 0xFFFF;          // 24: child node index, 0xFFFF for none
  u16 right = 0xFFFF;         // 26
  u8 axis = 0;                // 28: split axis of an inner node (0 x, 1 y, 2 z), 0 in leaves
  u8 reserved0 = 0;           // 29
  u16 first_payload = 0xFFFF; // 30: first record of a leaf, 0xFFFF in inner nodes
  u16 payload_count = 0xFFFF; // 32: records of a leaf, 0xFFFF in inner nodes
  u16 reserved1 = 0;          // 34
};
static_assert(sizeof(BvhNode) == 36);
static_assert(offsetof(BvhNode, max) == 12 && offsetof(BvhNode, left) == 24 &&
              offsetof(BvhNode, right) == 26 && offsetof(BvhNode, axis) == 28 &&
              offsetof(BvhNode, reserved0) == 29 && offsetof(BvhNode, first_payload) == 30 &&
              offsetof(BvhNode, payload_count) == 32 && offsetof(BvhNode, reserved1) == 34);
} // namespace Lumbra::Renderer

namespace Lumbra::Renderer::GiBvh
{
constexpr u16 no_link = 0xFFFF;
// The per-frame regions of the host-visible buffers the build results go into.
constexpr u32 node_buffer_size = 0x200000;
constexpr u32 payload_buffer_size = 0x400000;
constexpr u32 max_nodes = node_buffer_size / sizeof(BvhNode);           // 58,254
constexpr u32 max_payloads = payload_buffer_size / sizeof(ChunkRecord); // 36,157
// One record per leaf makes 2n - 1 nodes for n records, so the node buffer decides the cap.
constexpr u32 max_records = (max_nodes + 1) / 2; // 29,127
static_assert(max_records <= max_payloads && 2 * max_records - 1 <= max_nodes && max_nodes < no_link);
// What the arrays reserve, so a build never allocates.
constexpr u32 reserved_entries = 65536;
// Distances at or below this switch their test off.
constexpr float distance_epsilon = 1.1920929e-7f;

// True when a bounding sphere is left out of a build seen from the camera: never while the
// camera is inside it; otherwise when its closest point to the camera is beyond
// `rendering_distance`, or more than `culling_distance` behind the camera along `camera_direction`
// (a unit vector). Distances at or below distance_epsilon disable their test.
bool is_culled(const glm::vec3& camera_position, const glm::vec3& camera_direction, const glm::vec3& center,
               float radius, float rendering_distance, float culling_distance);
inline bool is_culled(const glm::vec3& camera_position, const glm::vec3& camera_direction,
                      const ChunkRecord& record, float rendering_distance, float culling_distance)
{
  return is_culled(camera_position, camera_direction, record.aabb_center, record.radius, rendering_distance,
                   culling_distance);
}

// Keeps the `limit` records whose bounding spheres come nearest the camera, in their order, and
// returns how many were dropped.
u32 cap_records(Core::Array<ChunkRecord>& records, const glm::vec3& camera_position, u32 limit = max_records);

// Nodes a build of `record_count` records makes: 2n - 1, and the lone root of an empty tree.
constexpr u32 node_count_for(u32 record_count)
{
  return record_count == 0 ? 1 : 2 * record_count - 1;
}

// A task of the build: a node with its item range, its depth, and the first index of the
// 2 * count - 2 nodes below it. Every subtree owns its index ranges, so subtrees build on any
// thread in any order and give the same arrays.
struct BuildTask
{
  u32 node = 0;
  u32 first = 0; // items [first, first + count); also the subtree's payload range
  u32 count = 0;
  u32 depth = 0;
  u32 descendants = 0;
};

// One build, shared by the threads that help with it. start_build fills it; any number of
// threads may then call help_build at once; the build is complete when every one returned.
// Subtrees of at least `shared_task_items` items are handed to the shared queue, smaller ones
// are finished by the thread that reached them, with its own work stack.
constexpr u32 max_shared_tasks = 256;
constexpr u32 shared_task_items = 256;
// The bounds of a record packed densely: the splits read them again and again, and records are
// 116 bytes apart.
struct ItemBox
{
  glm::vec3 min;
  glm::vec3 max;
  glm::vec3 center;
};
struct SharedBuild
{
  const ChunkRecord* records = nullptr;
  u32 record_count = 0;
  Core::Array<ItemBox> boxes; // per record
  Core::Array<BvhNode>* nodes = nullptr;
  Core::Array<ChunkRecord>* payloads = nullptr;
  Core::Array<u16> items;  // record indices, partitioned in place node by node
  Core::Array<u16> sorted; // the bucket sort's output, copied back into `items`
  Core::Array<u16> keys;   // the bucket of each item of the node being split
  Core::RecursiveSpinLock lock;
  BuildTask queue[max_shared_tasks];
  u32 queued = 0;                  // under `lock`
  std::atomic<u32> outstanding{0}; // tasks queued or running; the build is complete at 0
};

// Sizes the arrays for the records (the node and payload arrays to their final counts) and
// queues the root; every node's box (the union of its records' bounds, a zero box without
// records) is written when its task runs. The records must stay alive and unchanged until the
// build is complete; at most max_records of them are built (more are left out with a warning).
void start_build(SharedBuild& build, const ChunkRecord* records, u32 record_count,
                 Core::Array<BvhNode>& nodes, Core::Array<ChunkRecord>& payloads);
// Runs tasks until none is left, waiting (yielding) while other threads still split subtrees.
void help_build(SharedBuild& build);
// The whole build on the calling thread.
void build(SharedBuild& build, const ChunkRecord* records, u32 record_count, Core::Array<BvhNode>& nodes,
           Core::Array<ChunkRecord>& payloads);

// Statistics of a walk along a ray and of the tree itself.
struct RayStatistics
{
  u32 intersection_checks = 0;   // "Ray: Num. Intersection Checks": node and record boxes tested
  u32 intersecting_payloads = 0; // "Ray: Num. Intersecting Payloads": records whose box the ray hits
  u32 traversed_nodes = 0;       // "Geom.: Num. Traversed Nodes": nodes reached from the root
  u32 max_depth = 0;             // "Geom.: Max. Depth": the deepest of them, the root at 0
};

// True when the ray origin + t * direction, t >= 0, touches the box (boundaries included).
bool ray_hits_box(const glm::vec3& origin, const glm::vec3& direction, const glm::vec3& box_min,
                  const glm::vec3& box_max);
// Walks the tree along a ray and appends the index of every record whose bounds the ray touches
// (in the order found). Links outside the arrays are ignored, so any bytes are safe to walk.
void trace_ray(const BvhNode* nodes, u32 node_count, const ChunkRecord* payloads, u32 payload_count,
               const glm::vec3& origin, const glm::vec3& direction, Core::Array<u32>& hits,
               RayStatistics& statistics);
} // namespace Lumbra::Renderer::GiBvh
