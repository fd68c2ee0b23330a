// The hierarchy over chunk records: culling, the record cap, the bucket-sorted median-split build
// and the CPU ray walk.
#include "renderer/src/gi_bvh.h"

#include "core/log.h"
#include "core/platform/platform.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

namespace Lumbra::Renderer::GiBvh
{
namespace
{
constexpr u32 max_buckets = 1024;
constexpr u32 min_buckets = 16;
constexpr u32 walk_stack_size = 128;

// 1024 buckets at the root, half as many a level down, never fewer than 16. The shift is bounded:
// a shift by the full width of the type is undefined.
u32 bucket_count(u32 depth)
{
  return std::max(min_buckets, max_buckets >> std::min(depth, 10u));
}

// The axis of largest centre extent: x when strictly largest, else y when strictly larger than
// both others, else z.
u8 split_axis(const glm::vec3& extent)
{
  if (extent.x > extent.y && extent.x > extent.z)
    return 0;
  if (extent.y > extent.z && extent.y > extent.x)
    return 1;
  return 2;
}

// Writes the node's box (the union of its items' boxes, a zero box without items) and returns
// the bounds of the item centres, in one pass over the items.
void measure(const SharedBuild& build, const BuildTask& task, BvhNode& node, glm::vec3& low, glm::vec3& high)
{
  const u16* items = build.items.data() + task.first;
  if (task.count == 0)
  {
    node.min = node.max = low = high = glm::vec3(0.0f);
    return;
  }
  node.min = low = glm::vec3(std::numeric_limits<float>::max());
  node.max = high = glm::vec3(-std::numeric_limits<float>::max());
  for (u32 i = 0; i < task.count; ++i)
  {
    const ItemBox& box = build.boxes[items[i]];
    node.min = glm::min(node.min, box.min);
    node.max = glm::max(node.max, box.max);
    low = glm::min(low, box.center);
    high = glm::max(high, box.center);
  }
}

// Orders the task's items by bucket along the split axis (stable within a bucket) and returns
// the axis. Items whose centres do not spread along the axis keep their order, so the split takes
// them in halves as they came.
u8 partition(SharedBuild& build, const BuildTask& task, const glm::vec3& low, const glm::vec3& high)
{
  u16* items = build.items.data() + task.first;
  const glm::vec3 extent = high - low;
  const u8 axis = split_axis(extent);
  const float span = extent[axis];
  if (!(span > 0.0f) || !std::isfinite(span))
    return axis;

  const u32 buckets = bucket_count(task.depth);
  const float last = float(buckets - 1);
  const float origin = low[axis];
  u16* keys = build.keys.data() + task.first;
  // Only the buckets in use are cleared: deep nodes use 16 of the 1024.
  u32 counts[max_buckets + 1];
  std::fill(counts, counts + buckets + 1, 0u);
  for (u32 i = 0; i < task.count; ++i)
  {
    const float position = (build.boxes[items[i]].center[axis] - origin) / span * last;
    // Clamped: rounding may step past the last bucket, and a non-finite centre goes to the first.
    const u32 key = position > 0.0f ? (position < last ? u32(position) : buckets - 1) : 0;
    keys[i] = u16(key);
    ++counts[key + 1];
  }
  for (u32 b = 1; b <= buckets; ++b)
    counts[b] += counts[b - 1];
  u16* sorted = build.sorted.data() + task.first;
  for (u32 i = 0; i < task.count; ++i)
    sorted[counts[keys[i]]++] = items[i];
  std::copy(sorted, sorted + task.count, items);
  return axis;
}

// Writes the task's node's box; turns the node into a leaf, or splits it and hands its two
// children to `push`.
template <typename Push> void process(SharedBuild& build, const BuildTask& task, Push&& push)
{
  BvhNode& node = (*build.nodes)[task.node];
  glm::vec3 low, high;
  measure(build, task, node, low, high);
  if (task.count < 2)
  {
    node.left = node.right = no_link;
    node.axis = 0;
    node.first_payload = u16(task.first);
    node.payload_count = u16(task.count);
    for (u32 i = 0; i < task.count; ++i)
      (*build.payloads)[task.first + i] = build.records[build.items[task.first + i]];
    return;
  }
  node.axis = partition(build, task, low, high);
  node.first_payload = node.payload_count = no_link;
  const u32 left_count = task.count / 2;
  const BuildTask left{task.descendants, task.first, left_count, task.depth + 1, task.descendants + 2};
  const BuildTask right{task.descendants + 1, task.first + left_count, task.count - left_count,
                        task.depth + 1, task.descendants + 2 * left_count};
  node.left = u16(left.node);
  node.right = u16(right.node);
  push(right);
  push(left);
}

bool pop_shared(SharedBuild& build, BuildTask& task)
{
  Core::ScopedSpinLock hold(build.lock);
  if (build.queued == 0)
    return false;
  task = build.queue[--build.queued];
  return true;
}

bool push_shared(SharedBuild& build, const BuildTask& task)
{
  Core::ScopedSpinLock hold(build.lock);
  if (build.queued == max_shared_tasks)
    return false;
  build.outstanding.fetch_add(1, std::memory_order_relaxed);
  build.queue[build.queued++] = task;
  return true;
}

// A subtree on this thread, with an explicit work stack; large children go to the shared queue
// while it has room, so idle threads can take them.
void run_task(SharedBuild& build, const BuildTask& root)
{
  // Median splits keep the depth near log2 of the count (at most 16 levels below 29,127 items):
  // a stack of 64 is never full.
  BuildTask stack[64];
  u32 depth = 0;
  stack[depth++] = root;
  while (depth > 0)
  {
    const BuildTask task = stack[--depth];
    process(build, task,
            [&](const BuildTask& child)
            {
              if (child.count >= shared_task_items && push_shared(build, child))
                return;
              stack[depth++] = child;
            });
  }
}
} // namespace

bool is_culled(const glm::vec3& camera_position, const glm::vec3& camera_direction, const glm::vec3& center,
               float radius, float rendering_distance, float culling_distance)
{
  const glm::vec3 to_camera = camera_position - center;
  const float distance_squared = glm::dot(to_camera, to_camera);
  if (distance_squared <= radius * radius)
    return false;
  const glm::vec3 closest = center + to_camera / std::sqrt(distance_squared) * radius;
  const glm::vec3 from_camera = closest - camera_position;
  if (rendering_distance > distance_epsilon &&
      glm::dot(from_camera, from_camera) > rendering_distance * rendering_distance)
    return true;
  return culling_distance > distance_epsilon && glm::dot(camera_direction, from_camera) < -culling_distance;
}

u32 cap_records(Core::Array<ChunkRecord>& records, const glm::vec3& camera_position, u32 limit)
{
  const u32 count = u32(records.size());
  if (count <= limit)
    return 0;
  // The distance from the camera to each bounding sphere (0 from inside it); ties keep the
  // earlier record.
  Core::Array<std::pair<float, u32>> order(count);
  for (u32 i = 0; i < count; ++i)
    order[i] = {std::max(0.0f, glm::length(records[i].aabb_center - camera_position) - records[i].radius), i};
  std::nth_element(order.begin(), order.begin() + limit, order.end());
  Core::Array<u8> kept(count, 0);
  for (u32 i = 0; i < limit; ++i)
    kept[order[i].second] = 1;
  u32 written = 0;
  for (u32 i = 0; i < count; ++i)
    if (kept[i])
      records[written++] = records[i];
  records.resize(limit);
  return count - limit;
}

void start_build(SharedBuild& build, const ChunkRecord* records, u32 record_count,
                 Core::Array<BvhNode>& nodes, Core::Array<ChunkRecord>& payloads)
{
  if (record_count > max_records)
  {
    LB_WARNING("A GI hierarchy over %u chunk records was asked for; only the first %u are built.",
               record_count, max_records);
    record_count = max_records;
  }
  build.records = records;
  build.record_count = record_count;
  build.nodes = &nodes;
  build.payloads = &payloads;
  nodes.assign(node_count_for(record_count), BvhNode{});
  payloads.resize(record_count);
  build.items.resize(record_count);
  build.sorted.resize(record_count);
  build.keys.resize(record_count);
  build.boxes.resize(record_count);
  for (u32 i = 0; i < record_count; ++i)
  {
    build.items[i] = u16(i);
    build.boxes[i] = {records[i].aabb_min, records[i].aabb_max, records[i].aabb_center};
  }
  build.queued = 0;
  build.outstanding.store(0, std::memory_order_relaxed);
  push_shared(build, BuildTask{0, 0, record_count, 0, 1});
}

void help_build(SharedBuild& build)
{
  u32 idle = 0;
  while (build.outstanding.load(std::memory_order_acquire) != 0)
  {
    BuildTask task;
    if (!pop_shared(build, task))
    {
      // Another thread is splitting a subtree whose children may come to the queue.
      if (++idle < 64)
        Core::Platform::cpu_pause();
      else
        std::this_thread::yield();
      continue;
    }
    idle = 0;
    run_task(build, task);
    build.outstanding.fetch_sub(1, std::memory_order_acq_rel);
  }
}

void build(SharedBuild& shared, const ChunkRecord* records, u32 record_count, Core::Array<BvhNode>& nodes,
           Core::Array<ChunkRecord>& payloads)
{
  start_build(shared, records, record_count, nodes, payloads);
  help_build(shared);
}

bool ray_hits_box(const glm::vec3& origin, const glm::vec3& direction, const glm::vec3& box_min,
                  const glm::vec3& box_max)
{
  float entry_t = 0.0f;
  float exit_t = std::numeric_limits<float>::infinity();
  for (int axis = 0; axis < 3; ++axis)
  {
    if (direction[axis] == 0.0f)
    {
      if (origin[axis] < box_min[axis] || origin[axis] > box_max[axis])
        return false;
      continue;
    }
    const float inverse = 1.0f / direction[axis];
    float t0 = (box_min[axis] - origin[axis]) * inverse;
    float t1 = (box_max[axis] - origin[axis]) * inverse;
    if (t0 > t1)
      std::swap(t0, t1);
    entry_t = std::max(entry_t, t0);
    exit_t = std::min(exit_t, t1);
    if (entry_t > exit_t)
      return false;
  }
  return true;
}

void trace_ray(const BvhNode* nodes, u32 node_count, const ChunkRecord* payloads, u32 payload_count,
               const glm::vec3& origin, const glm::vec3& direction, Core::Array<u32>& hits,
               RayStatistics& statistics)
{
  statistics = {};
  if (node_count == 0)
    return;
  // The tree's shape: every node reached from the root and the deepest level. A bounded visit
  // count keeps links that form cycles from walking forever.
  struct Entry
  {
    u32 node;
    u32 depth;
  };
  Entry stack[walk_stack_size];
  u32 top = 0;
  stack[top++] = {0, 0};
  while (top > 0 && statistics.traversed_nodes < node_count)
  {
    const Entry entry = stack[--top];
    ++statistics.traversed_nodes;
    statistics.max_depth = std::max(statistics.max_depth, entry.depth);
    for (u16 child : {nodes[entry.node].left, nodes[entry.node].right})
      if (child < node_count && top < walk_stack_size)
        stack[top++] = {child, entry.depth + 1};
  }

  // The ray: children are entered only through boxes the ray touches.
  u32 visits = 0;
  top = 0;
  stack[top++] = {0, 0};
  while (top > 0 && visits++ < node_count)
  {
    const BvhNode& node = nodes[stack[--top].node];
    ++statistics.intersection_checks;
    if (!ray_hits_box(origin, direction, node.min, node.max))
      continue;
    if (node.payload_count != no_link && node.left == no_link && node.right == no_link)
    {
      for (u32 i = node.first_payload; i < u32(node.first_payload) + node.payload_count && i < payload_count;
           ++i)
      {
        ++statistics.intersection_checks;
        if (!ray_hits_box(origin, direction, payloads[i].aabb_min, payloads[i].aabb_max))
          continue;
        ++statistics.intersecting_payloads;
        hits.push_back(i);
      }
      continue;
    }
    for (u16 child : {node.left, node.right})
      if (child < node_count && top < walk_stack_size)
        stack[top++] = {child, 0};
  }
}
} // namespace Lumbra::Renderer::GiBvh
