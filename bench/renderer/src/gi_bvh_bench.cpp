// The GI hierarchy build for 1,000, 8,000 and 29,127 (the cap) chunk records: the bucket-sorted
// build shared by the "Main" pool (one worker plus the submitting thread on a two-core machine)
// and the same build on one thread, against a serial build that fully sorts the items at every
// node (std::sort, median split), all in the same run. Ends with the speed-ups over the sorting
// build.
#include "bench/bench_support.h"
#include "core/jobs.h"
#include "renderer/src/gi_bvh.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>

namespace
{
using namespace Lumbra;
using namespace Lumbra::Renderer;
using Core::Array;

const u32 sizes[] = {1000, 8000, GiBvh::max_records};

// Records scattered like chunks of a voxel world: boxes of 1 to 32 units over a 1 km square,
// mostly near the ground.
Array<ChunkRecord> make_records(u32 count)
{
  // Seeding with the count gives each size its own fixed set of records, the same on every run.
  std::mt19937 random(count);
  std::uniform_real_distribution<float> ground(-500.0f, 500.0f);
  // Rate 0.05 puts the mean height at 20 units, so most boxes sit near the ground.
  std::exponential_distribution<float> height(0.05f);
  // Half extents of 0.5 to 16 give boxes 1 to 32 units across.
  std::uniform_real_distribution<float> extent(0.5f, 16.0f);
  Array<ChunkRecord> records(count);
  for (ChunkRecord& record : records)
  {
    const glm::vec3 center(ground(random), height(random), ground(random));
    const glm::vec3 half(extent(random), extent(random), extent(random));
    record.aabb_min = center - half;
    record.aabb_max = center + half;
    record.aabb_center = center;
    // The radius is the half-diagonal: half extents (3, 4, 12) give 13.
    record.radius = glm::length(half);
  }
  return records;
}

// Builds a size's records on first request and caches them, so generation happens before any timed
// loop; a count not in sizes returns an empty array.
const Array<ChunkRecord>& records_of(u32 count)
{
  static Array<ChunkRecord> cache[3];
  for (u32 i = 0; i < 3; ++i)
    if (sizes[i] == count)
    {
      if (cache[i].empty())
        cache[i] = make_records(count);
      return cache[i];
    }
  static Array<ChunkRecord> none;
  return none;
}

// The baseline: the same top-down build with the same node layout, but every node sorts its items
// along the split axis (std::sort) before taking the median.
void sorted_build(const Array<ChunkRecord>& records, Array<u16>& items, Array<BvhNode>& nodes,
                  Array<ChunkRecord>& payloads)
{
  // Items are u16 indices into records, so the counts passed here must not exceed 65,535.
  const u32 count = u32(records.size());
  nodes.assign(GiBvh::node_count_for(count), BvhNode{});
  payloads.resize(count);
  items.resize(count);
  for (u32 i = 0; i < count; ++i)
    items[i] = u16(i);
  // Sets a node's box to the union of the item boxes in a range; the ±1e30 start leaves an
  // inverted box for an empty range.
  auto bounds = [&](u32 first, u32 n, BvhNode& node)
  {
    node.min = glm::vec3(1e30f);
    node.max = glm::vec3(-1e30f);
    for (u32 i = first; i < first + n; ++i)
    {
      node.min = glm::min(node.min, records[items[i]].aabb_min);
      node.max = glm::max(node.max, records[items[i]].aabb_max);
    }
  };
  bounds(0, count, nodes[0]);
  // Each task carries its node, its item range, its depth and the first free node index for its
  // subtree; the root is node 0 and its subtree starts at node 1.
  Array<GiBvh::BuildTask> stack{{0, 0, count, 0, 1}};
  while (!stack.empty())
  {
    const GiBvh::BuildTask task = stack.back();
    stack.pop_back();
    BvhNode& node = nodes[task.node];
    // Ranges of zero or one item become leaves. A split always leaves at least one item on each
    // side, so a zero count occurs only for empty input. Payloads copy the items in order, so a
    // leaf's payloads start at its first item.
    if (task.count < 2)
    {
      node.first_payload = u16(task.first);
      node.payload_count = u16(task.count);
      for (u32 i = 0; i < task.count; ++i)
        payloads[task.first + i] = records[items[task.first + i]];
      continue;
    }
    // The split axis comes from the spread of the box centres, not of the boxes.
    glm::vec3 low(1e30f), high(-1e30f);
    for (u32 i = task.first; i < task.first + task.count; ++i)
    {
      low = glm::min(low, records[items[i]].aabb_center);
      high = glm::max(high, records[items[i]].aabb_center);
    }
    const glm::vec3 extent = high - low;
    // Picks the widest axis; on a tie the later axis wins, so equal x and y spreads above z choose
    // y.
    const int axis = extent.x > extent.y && extent.x > extent.z ? 0 : (extent.y > extent.z ? 1 : 2);
    std::sort(items.begin() + task.first, items.begin() + task.first + task.count,
              [&](u16 a, u16 b) { return records[a].aabb_center[axis] < records[b].aabb_center[axis]; });
    // The left half gets the rounded-down half: 5 items split into 2 and 3.
    const u32 left_count = task.count / 2;
    // Children take the next two free nodes and the left subtree's descendants follow; since n
    // items use 2n - 1 nodes, the right subtree's start 2 * left_count later. For 4 items:
    // children 1 and 2, then 3 and 4 under 1, 5 and 6 under 2, seven nodes in all.
    const GiBvh::BuildTask left{task.descendants, task.first, left_count, task.depth + 1,
                                task.descendants + 2};
    const GiBvh::BuildTask right{task.descendants + 1, task.first + left_count, task.count - left_count,
                                 task.depth + 1, task.descendants + 2 * left_count};
    node.axis = u8(axis);
    node.left = u16(left.node);
    node.right = u16(right.node);
    // A parent sets its children's boxes, which is why the root's box is computed before the loop.
    bounds(left.first, left.count, nodes[left.node]);
    bounds(right.first, right.count, nodes[right.node]);
    // Pushing right before left makes the left child the next task taken.
    stack.push_back(right);
    stack.push_back(left);
  }
}

void BM_SortingBuild(benchmark::State& state)
{
  const Array<ChunkRecord>& records = records_of(u32(state.range(0)));
  Array<u16> items;
  Array<BvhNode> nodes;
  Array<ChunkRecord> payloads;
  for (auto _ : state)
  {
    sorted_build(records, items, nodes, payloads);
    benchmark::DoNotOptimize(nodes.data());
  }
}

void BM_BucketBuildOneThread(benchmark::State& state)
{
  const Array<ChunkRecord>& records = records_of(u32(state.range(0)));
  // Static, so the shared build state persists across iterations and sizes; each benchmark
  // function has its own.
  static GiBvh::SharedBuild build;
  Array<BvhNode> nodes;
  Array<ChunkRecord> payloads;
  for (auto _ : state)
  {
    GiBvh::build(build, records.data(), u32(records.size()), nodes, payloads);
    benchmark::DoNotOptimize(nodes.data());
  }
}

void BM_BucketBuildOnMainPool(benchmark::State& state)
{
  const Array<ChunkRecord>& records = records_of(u32(state.range(0)));
  static GiBvh::SharedBuild build;
  Array<BvhNode> nodes;
  Array<ChunkRecord> payloads;
  Core::Jobs::JobPool& pool = Core::Jobs::main_pool();
  // Jobs submitted per build, four per thread counting the submitter: one worker gives 8.
  const u32 helpers = (Core::Jobs::worker_count(pool) + 1) * 4;
  for (auto _ : state)
  {
    GiBvh::start_build(build, records.data(), u32(records.size()), nodes, payloads);
    // start_build precedes the jobs, each of which calls help_build on the same build state; the
    // lambda needs no capture because build is a static local.
    Core::Jobs::run_parallel(pool, helpers, [](glm::uvec2, u32, u32) { GiBvh::help_build(build); });
    benchmark::DoNotOptimize(nodes.data());
  }
}

// One name per benchmark and size: the fastest-repetition reporter keys its figures by name.
std::string name_of(const char* benchmark, u32 size)
{
  // Gives names such as BM_SortingBuild_8000.
  return std::string(benchmark) + "_" + std::to_string(size);
}

// Registers each of the three builds at each of the three sizes, nine benchmarks, each also
// reporting its fastest repetition as the min statistic.
void register_benchmarks()
{
  using Function = void (*)(benchmark::State&);
  const std::pair<const char*, Function> benchmarks[] = {
      {"BM_SortingBuild", &BM_SortingBuild},
      {"BM_BucketBuildOneThread", &BM_BucketBuildOneThread},
      {"BM_BucketBuildOnMainPool", &BM_BucketBuildOnMainPool}};
  for (const auto& [name, function] : benchmarks)
    for (u32 size : sizes)
      benchmark::RegisterBenchmark(name_of(name, size).c_str(), function)
          ->Arg(size)
          ->Unit(benchmark::kMicrosecond)
          ->UseRealTime()
          ->ComputeStatistics("min", Bench::fastest);
}
} // namespace

int main(int argc, char** argv)
{
  if (!Bench::initialize_with_repetitions(argc, argv))
    return 1;
  // The pool is created before the benchmarks, which reach it through main_pool, and destroyed
  // once all runs end.
  Core::Jobs::create(Core::Jobs::main_pool(), "Main", Core::Jobs::ThreadPriority::Normal);
  const u32 workers = Core::Jobs::worker_count(Core::Jobs::main_pool());
  register_benchmarks();
  Bench::FastestReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  Core::Jobs::destroy(Core::Jobs::main_pool());

  std::printf(
      "\nGI hierarchy build, fastest of the repetitions (\"Main\" pool: %u worker + the submitter):\n",
      workers);
  for (u32 size : sizes)
  {
    const double sorting = reporter.time_of(name_of("BM_SortingBuild", size));
    const double one_thread = reporter.time_of(name_of("BM_BucketBuildOneThread", size));
    const double pool = reporter.time_of(name_of("BM_BucketBuildOnMainPool", size));
    // Speed-ups are the sorting time over each bucket build's: sorting 900 against 300 prints
    // 3.00x; a missing time prints 0.00x.
    std::printf(
        "%6u records: sorting %.1f us, buckets on one thread %.1f us (%.2fx), buckets on the pool %.1f us "
        "(%.2fx)\n",
        size, sorting, one_thread, one_thread > 0.0 ? sorting / one_thread : 0.0, pool,
        pool > 0.0 ? sorting / pool : 0.0);
  }
  benchmark::Shutdown();
  return 0;
}
