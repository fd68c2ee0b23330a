// The GI hierarchy on the CPU: the shapes of small builds, equal centres, the split axis, the
// record cap, the culling of records against the camera, builds shared by a real job pool, and
// the ray walk against a brute-force test of every record.
#include "renderer/src/gi_bvh.h"

#include "core/jobs.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

namespace Lumbra::Renderer
{
namespace
{
using Core::Array;

ChunkRecord record_at(const glm::vec3& center, const glm::vec3& half = glm::vec3(0.5f))
{
  ChunkRecord record;
  record.center = center;
  record.half_extents = half;
  record.aabb_min = center - half;
  record.aabb_max = center + half;
  record.aabb_center = center;
  record.radius = glm::length(half);
  record.radius_squared = record.radius * record.radius;
  return record;
}

bool same_record(const ChunkRecord& a, const ChunkRecord& b)
{
  return std::memcmp(&a, &b, sizeof(ChunkRecord)) == 0;
}

// The tree as text: a leaf is its payload count, an inner node "(left,right)".
std::string shape_of(const Array<BvhNode>& nodes, u32 index = 0)
{
  const BvhNode& node = nodes[index];
  if (node.left == GiBvh::no_link)
    return std::to_string(node.payload_count);
  return "(" + shape_of(nodes, node.left) + "," + shape_of(nodes, node.right) + ")";
}

// What every build must give: 2n - 1 nodes each reached once, every record in exactly one leaf,
// leaves holding one record with its own bounds, inner boxes the union of their children's.
void expect_valid_tree(const Array<ChunkRecord>& records, const Array<BvhNode>& nodes,
                       const Array<ChunkRecord>& payloads)
{
  ASSERT_EQ(nodes.size(), GiBvh::node_count_for(u32(records.size())));
  ASSERT_EQ(payloads.size(), records.size());
  Array<u32> reached(nodes.size(), 0);
  Array<u32> stack{0};
  while (!stack.empty())
  {
    const u32 index = stack.back();
    stack.pop_back();
    ASSERT_LT(index, nodes.size());
    ++reached[index];
    const BvhNode& node = nodes[index];
    if (node.left == GiBvh::no_link)
    {
      EXPECT_EQ(node.right, GiBvh::no_link);
      EXPECT_EQ(node.axis, 0);
      if (records.empty())
        continue;
      ASSERT_EQ(node.payload_count, 1);
      const ChunkRecord& payload = payloads[node.first_payload];
      EXPECT_EQ(node.min, payload.aabb_min);
      EXPECT_EQ(node.max, payload.aabb_max);
      continue;
    }
    EXPECT_EQ(node.first_payload, GiBvh::no_link);
    EXPECT_EQ(node.payload_count, GiBvh::no_link);
    const BvhNode& left = nodes[node.left];
    const BvhNode& right = nodes[node.right];
    EXPECT_EQ(node.min, glm::min(left.min, right.min)) << "node " << index;
    EXPECT_EQ(node.max, glm::max(left.max, right.max)) << "node " << index;
    stack.push_back(node.left);
    stack.push_back(node.right);
  }
  for (u32 count : reached)
    EXPECT_EQ(count, 1u);
  // Records carry their index in a reserved word (see tagged), so each is found without a search.
  Array<u32> found(records.size(), 0);
  for (const ChunkRecord& payload : payloads)
  {
    const u32 id = payload.reserved[0];
    ASSERT_LT(id, records.size());
    EXPECT_TRUE(same_record(payload, records[id]));
    ++found[id];
  }
  for (u32 count : found)
    EXPECT_EQ(count, 1u);
}

// Marks each record with its index (the reserved words carry nothing to the build).
Array<ChunkRecord> tagged(Array<ChunkRecord> records)
{
  for (u32 i = 0; i < records.size(); ++i)
    records[i].reserved[0] = i;
  return records;
}

Array<ChunkRecord> random_records(u32 count, u32 seed)
{
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> position(-100.0f, 100.0f);
  std::uniform_real_distribution<float> extent(0.25f, 4.0f);
  Array<ChunkRecord> records;
  for (u32 i = 0; i < count; ++i)
    records.push_back(record_at(glm::vec3(position(random), position(random), position(random)),
                                glm::vec3(extent(random), extent(random), extent(random))));
  return tagged(records);
}

TEST(GiBvh, SmallBuildsHaveTheirShapes)
{
  struct Case
  {
    u32 items;
    const char* shape;
  };
  const Case cases[] = {{0, "0"}, {1, "1"}, {2, "(1,1)"}, {3, "(1,(1,1))"}, {4, "((1,1),(1,1))"}};
  for (const Case& c : cases)
  {
    Array<ChunkRecord> records;
    for (u32 i = 0; i < c.items; ++i)
      records.push_back(record_at(glm::vec3(float(i) * 3.0f, 0.0f, 0.0f)));
    records = tagged(records);
    GiBvh::SharedBuild build;
    Array<BvhNode> nodes;
    Array<ChunkRecord> payloads;
    GiBvh::build(build, records.data(), c.items, nodes, payloads);
    EXPECT_EQ(shape_of(nodes), c.shape) << c.items << " items";
    expect_valid_tree(records, nodes, payloads);
  }
}

TEST(GiBvh, EmptyTreeIsARootWithAZeroBox)
{
  GiBvh::SharedBuild build;
  Array<BvhNode> nodes;
  Array<ChunkRecord> payloads;
  GiBvh::build(build, nullptr, 0, nodes, payloads);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].min, glm::vec3(0.0f));
  EXPECT_EQ(nodes[0].max, glm::vec3(0.0f));
  EXPECT_EQ(nodes[0].left, GiBvh::no_link);
  EXPECT_EQ(nodes[0].right, GiBvh::no_link);
  EXPECT_EQ(nodes[0].payload_count, 0);
  EXPECT_TRUE(payloads.empty());
}

// The axis of largest centre extent splits, the lower half goes left; equal centres (no extent on
// any axis) split in halves in the order the records came.
TEST(GiBvh, SplitsAlongTheWidestAxisAndKeepsOrderForEqualCentres)
{
  struct Case
  {
    glm::vec3 step; // centre of record i: i * step
    u8 axis;
  };
  const Case cases[] = {
      {{1.0f, 0.1f, 0.1f}, 0}, {{0.1f, 1.0f, 0.1f}, 1}, {{0.1f, 0.1f, 1.0f}, 2}, {{0.0f, 0.0f, 0.0f}, 2}};
  for (const Case& c : cases)
  {
    Array<ChunkRecord> records;
    // Reverse order along the axis, so a split that did not sort would put the wrong half left.
    for (u32 i = 0; i < 6; ++i)
      records.push_back(record_at(float(5 - i) * c.step, glm::vec3(0.5f + 0.01f * float(i))));
    records = tagged(records);
    GiBvh::SharedBuild build;
    Array<BvhNode> nodes;
    Array<ChunkRecord> payloads;
    GiBvh::build(build, records.data(), 6, nodes, payloads);
    expect_valid_tree(records, nodes, payloads);
    EXPECT_EQ(nodes[0].axis, c.axis);
    // The left child's records: the three lowest along the axis, or the first three as given.
    const BvhNode& left = nodes[nodes[0].left];
    const bool spread = c.step != glm::vec3(0.0f);
    for (u32 i = 0; i < 6; ++i)
    {
      const bool inside_left = glm::all(glm::greaterThanEqual(records[i].aabb_min, left.min)) &&
                               glm::all(glm::lessThanEqual(records[i].aabb_max, left.max));
      if (spread)
      {
        EXPECT_EQ(inside_left, i >= 3) << "record " << i;
      }
      else
      {
        EXPECT_TRUE(same_record(payloads[i], records[i])) << "record " << i;
      }
    }
  }
}

TEST(GiBvh, CapKeepsTheNearestRecordsInOrderAndFitsTheBuffers)
{
  const glm::vec3 camera(5.0f, 0.0f, 0.0f);
  Array<ChunkRecord> records = random_records(30000, 7);
  const Array<ChunkRecord> original = records;
  auto distance = [&](const ChunkRecord& r)
  { return std::max(0.0f, glm::length(r.aabb_center - camera) - r.radius); };

  EXPECT_EQ(GiBvh::cap_records(records, camera), 30000 - GiBvh::max_records);
  ASSERT_EQ(records.size(), GiBvh::max_records);
  float farthest_kept = 0.0f;
  for (const ChunkRecord& r : records)
    farthest_kept = std::max(farthest_kept, distance(r));
  u32 next = 0; // the kept records appear in their original order
  for (const ChunkRecord& r : original)
  {
    if (next < records.size() && same_record(r, records[next]))
      ++next;
    else
      EXPECT_GE(distance(r), farthest_kept);
  }
  EXPECT_EQ(next, records.size());

  GiBvh::SharedBuild build;
  Array<BvhNode> nodes;
  Array<ChunkRecord> payloads;
  GiBvh::build(build, records.data(), u32(records.size()), nodes, payloads);
  EXPECT_LE(nodes.size() * sizeof(BvhNode), GiBvh::node_buffer_size);
  EXPECT_LE(payloads.size() * sizeof(ChunkRecord), GiBvh::payload_buffer_size);
  EXPECT_EQ(nodes.size(), 2 * GiBvh::max_records - 1);
  EXPECT_EQ(GiBvh::cap_records(records, camera), 0u);
}

TEST(GiBvh, CullingAgainstTheCamera)
{
  // The camera at the origin looks down -Z; spheres of radius 10.
  struct Case
  {
    const char* name;
    glm::vec3 center;
    float rendering_distance;
    float culling_distance;
    bool culled;
  };
  const Case cases[] = {
      {"closest point exactly at the rendering distance", {0, 0, -60}, 50, 20, false},
      {"closest point just beyond it", {0, 0, -60.01f}, 50, 20, true},
      {"rendering distance 0 never culls by distance", {0, 0, -5000}, 0, 20, false},
      {"rendering distance at the epsilon is off too", {0, 0, -5000}, 1.1920929e-7f, 20, false},
      {"camera inside the sphere", {0, 0, 9}, 0.001f, 0.001f, false},
      {"behind the camera by more than the culling distance", {0, 0, 40}, 50, 20, true},
      {"behind the camera by exactly the culling distance", {0, 0, 30}, 50, 20, false},
      {"culling distance 0 keeps what is behind", {0, 0, 40}, 50, 0, false},
      {"beside the camera is not behind it", {40, 0, 0}, 50, 20, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(GiBvh::is_culled(glm::vec3(0.0f), glm::vec3(0, 0, -1), c.center, 10.0f, c.rendering_distance,
                               c.culling_distance),
              c.culled)
        << c.name;
}

// The batches of a job group on a real pool give the arrays of a build on one thread, byte for byte.
TEST(GiBvh, SharedBuildOnAPoolEqualsTheBuildOnOneThread)
{
  Lumbra::Test::ScopedMainPool pool;
  const Array<ChunkRecord> records = random_records(5000, 11);
  GiBvh::SharedBuild serial;
  Array<BvhNode> serial_nodes;
  Array<ChunkRecord> serial_payloads;
  GiBvh::build(serial, records.data(), u32(records.size()), serial_nodes, serial_payloads);
  expect_valid_tree(records, serial_nodes, serial_payloads);

  GiBvh::SharedBuild shared;
  Array<BvhNode> nodes;
  Array<ChunkRecord> payloads;
  for (int round = 0; round < 3; ++round)
  {
    GiBvh::start_build(shared, records.data(), u32(records.size()), nodes, payloads);
    Core::Jobs::run_parallel(Core::Jobs::main_pool(), 12,
                             [&](glm::uvec2, u32, u32) { GiBvh::help_build(shared); });
    ASSERT_EQ(nodes.size(), serial_nodes.size());
    EXPECT_EQ(std::memcmp(nodes.data(), serial_nodes.data(), nodes.size() * sizeof(BvhNode)), 0);
    EXPECT_EQ(std::memcmp(payloads.data(), serial_payloads.data(), payloads.size() * sizeof(ChunkRecord)), 0);
  }
}

TEST(GiBvh, RayWalkFindsWhatBruteForceFinds)
{
  const Array<ChunkRecord> records = random_records(600, 3);
  GiBvh::SharedBuild build;
  Array<BvhNode> nodes;
  Array<ChunkRecord> payloads;
  GiBvh::build(build, records.data(), u32(records.size()), nodes, payloads);

  std::mt19937 random(5);
  std::uniform_real_distribution<float> coordinate(-120.0f, 120.0f);
  u32 total_hits = 0;
  for (int ray = 0; ray < 300; ++ray)
  {
    const glm::vec3 origin(coordinate(random), coordinate(random), coordinate(random));
    glm::vec3 direction(coordinate(random), coordinate(random), coordinate(random));
    if (ray % 10 == 0)
      direction.y = 0.0f; // rays parallel to a slab
    Array<u32> hits;
    GiBvh::RayStatistics statistics;
    GiBvh::trace_ray(nodes.data(), u32(nodes.size()), payloads.data(), u32(payloads.size()), origin,
                     direction, hits, statistics);
    Array<u32> expected;
    for (u32 i = 0; i < payloads.size(); ++i)
      if (GiBvh::ray_hits_box(origin, direction, payloads[i].aabb_min, payloads[i].aabb_max))
        expected.push_back(i);
    std::sort(hits.begin(), hits.end());
    EXPECT_EQ(hits, expected) << "ray " << ray;
    EXPECT_EQ(statistics.intersecting_payloads, hits.size());
    EXPECT_GE(statistics.intersection_checks, statistics.intersecting_payloads);
    EXPECT_EQ(statistics.traversed_nodes, nodes.size());
    // Median splits of 600 records: leaves at depth 9 and 10.
    EXPECT_EQ(statistics.max_depth, 10u);
    total_hits += u32(hits.size());
  }
  EXPECT_GT(total_hits, 0u);
}

TEST(GiBvh, RayWalkIgnoresLinksOutsideTheArrays)
{
  BvhNode nodes[2];
  nodes[0].min = glm::vec3(-1.0f);
  nodes[0].max = glm::vec3(1.0f);
  nodes[0].left = 1;
  nodes[0].right = 7; // outside
  nodes[1] = nodes[0];
  nodes[1].left = 0; // a cycle
  nodes[1].right = GiBvh::no_link;
  Array<u32> hits;
  GiBvh::RayStatistics statistics;
  GiBvh::trace_ray(nodes, 2, nullptr, 0, glm::vec3(0.0f, 0.0f, -5.0f), glm::vec3(0, 0, 1), hits, statistics);
  EXPECT_TRUE(hits.empty());
  EXPECT_LE(statistics.traversed_nodes, 2u);
}
} // namespace
} // namespace Lumbra::Renderer
