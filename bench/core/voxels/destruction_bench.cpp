// Labelling a damaged 128^3 grid into fracture regions: the engine's labeller (explicit stack,
// precomputed cellular patterns looked up per voxel) against a naive flood fill (a queue, bounds
// checks per neighbour, the cellular partition computed for every voxel it compares), in the same
// run, on a solid block whose centre sphere of radius 40 is marked damaged. Ends with the ratio and
// the time of the pattern precomputation.
#include "bench/bench_support.h"
#include "core/jobs.h"
#include "core/platform/platform.h"
#include "core/voxels/voxel_destruction.h"
#include "core/voxels/voxel_grid.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <deque>

namespace
{
using namespace Lumbra;
using namespace Lumbra::Core;
using namespace Lumbra::Core::Voxels;

// 128³ is 2,097,152 voxels.
constexpr u32 edge = 128;
constexpr u8 fracture_type = 1; // 8-voxel cells
const glm::u16vec3 dimensions(edge, edge, edge);

// One grid and one set of damage marks, built once in `main` and read by both labellers, so both
// work on the same input.
struct Input
{
  Array<u8> grid;
  Destruction::DamageState marks;
} input;

void make_input()
{
  // Every voxel is solid with value 1, so only the damage marks split the block into regions.
  input.grid.assign(voxel_count(dimensions), 1);
  // One bit per voxel, packed 64 to a word: (2,097,152 + 63) / 64 gives 32,768 words.
  input.marks.damage.assign((voxel_count(dimensions) + 63) / 64, 0);
  for (u32 z = 0; z < edge; ++z)
    for (u32 y = 0; y < edge; ++y)
      for (u32 x = 0; x < edge; ++x)
      {
        const int dx = int(x) - 64, dy = int(y) - 64, dz = int(z) - 64;
        // The distance test is inclusive and measured from voxel (64, 64, 64), so a voxel exactly
        // 40 away is damaged.
        if (dx * dx + dy * dy + dz * dz <= 40 * 40)
        {
          const u64 index = voxel_index(dimensions, x, y, z);
          // The word is `index >> 6` and the bit is `index & 63`. For example, index 130 sets bit
          // 2 of word 2.
          input.marks.damage[index >> 6] |= u64(1) << (index & 63);
        }
      }
}

// The naive labeller's cellular partition, computed where it is needed.
u8 naive_cell(u32 x, u32 y, u32 z)
{
  // Coordinates wrap every 64 voxels and are scaled down by 8, so p lies in [0, 8) cell units on
  // each axis.
  const glm::vec3 p = glm::vec3(float(x % 64), float(y % 64), float(z % 64)) / 8.0f;
  const glm::ivec3 base = glm::ivec3(glm::floor(p));
  float nearest = 1e30f;
  u32 identifier = 0;
  // Tests the 27 cells around p. Each cell's point is jittered by a per-cell hash, and the
  // identifier comes from the cell whose point lies nearest.
  for (int dz = -1; dz <= 1; ++dz)
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx)
      {
        const glm::ivec3 cell = base + glm::ivec3(dx, dy, dz);
        const float n = float(cell.x) + 57.0f * float(cell.y) + 113.0f * float(cell.z);
        const auto hash = [](float v)
        {
          const float s = std::sin(v) * 43758.547f;
          // Keeps only the fractional part, so each jitter lies in [0, 1).
          return s - std::floor(s);
        };
        const glm::vec3 offset = glm::vec3(cell) + glm::vec3(hash(n), hash(n + 1.0f), hash(n + 2.0f)) - p;
        const float distance = glm::dot(offset, offset);
        if (distance < nearest)
        {
          nearest = distance;
          identifier = u32(113 * cell.z + 57 * cell.y + cell.x);
        }
      }
  // Only the low 8 bits are kept, so cells whose identifiers differ by a multiple of 256 compare
  // as equal.
  return u8(identifier & 0xFFu);
}

u32 naive_label(Array<u8>& labels)
{
  labels.assign(voxel_count(dimensions), 0xFF);
  const auto damaged = [](u64 index) { return (input.marks.damage[index >> 6] >> (index & 63)) & 1u; };
  u32 regions = 0;
  std::deque<glm::ivec3> queue;
  for (u32 z = 0; z < edge; ++z)
    for (u32 y = 0; y < edge; ++y)
      for (u32 x = 0; x < edge; ++x)
      {
        const u64 start = voxel_index(dimensions, x, y, z);
        if (input.grid[start] == 0 || labels[start] != 0xFF || regions == 255)
          continue;
        const u8 label = u8(regions++);
        labels[start] = label;
        queue.push_back(glm::ivec3(x, y, z));
        while (!queue.empty())
        {
          const glm::ivec3 v = queue.front();
          queue.pop_front();
          const u64 index = voxel_index(dimensions, u32(v.x), u32(v.y), u32(v.z));
          const bool mark = damaged(index);
          // Undamaged voxels all get value 0. They join any solid undamaged neighbour, while
          // damaged voxels join only damaged neighbours whose cell matches.
          const u8 value = mark ? naive_cell(u32(v.x), u32(v.y), u32(v.z)) : 0;
          const glm::ivec3 steps[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
          for (const glm::ivec3& step : steps)
          {
            const glm::ivec3 n = v + step;
            if (n.x < 0 || n.y < 0 || n.z < 0 || n.x >= int(edge) || n.y >= int(edge) || n.z >= int(edge))
              continue;
            const u64 other = voxel_index(dimensions, u32(n.x), u32(n.y), u32(n.z));
            if (input.grid[other] == 0 || labels[other] != 0xFF || damaged(other) != mark)
              continue;
            // The partition is recomputed for each damaged neighbour tested, even if that
            // neighbour has been computed before. This repeated work is part of what the naive
            // fill pays.
            if (mark && naive_cell(u32(n.x), u32(n.y), u32(n.z)) != value)
              continue;
            labels[other] = label;
            queue.push_back(n);
          }
        }
      }
  return regions;
}

void EngineLabelling(benchmark::State& state)
{
  Destruction::Labels labels;
  for (auto _ : state)
  {
    // `labels` is reused across iterations, so allocation outside the first iteration is not what
    // gets timed.
    Destruction::compute_fracture_regions(input.grid.data(), dimensions, input.marks, fracture_type, true,
                                          labels);
    benchmark::DoNotOptimize(labels.regions.data());
  }
  state.counters["regions"] = double(labels.regions.size());
}
// Unlike the other benchmarks here, this one does not call `UseRealTime`.
BENCHMARK(EngineLabelling)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Lumbra::Bench::fastest);

void NaiveFloodFill(benchmark::State& state)
{
  Array<u8> labels;
  u32 regions = 0;
  for (auto _ : state)
  {
    regions = naive_label(labels);
    benchmark::DoNotOptimize(labels.data());
  }
  state.counters["regions"] = double(regions);
}
BENCHMARK(NaiveFloodFill)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Lumbra::Bench::fastest);
} // namespace

int main(int argc, char** argv)
{
  if (!Lumbra::Bench::initialize_with_repetitions(argc, argv))
    return 1;
  // The job pools are initialised before the precomputation and shut down at the end, after both
  // benchmarks have run.
  Jobs::init_job_pools();
  const u64 start = Platform::now_ns();
  Destruction::precompute_fracture_patterns();
  // The precomputation is timed once by hand, outside the benchmarks. Nanoseconds divided by 1e6
  // give milliseconds.
  const double precompute_ms = double(Platform::now_ns() - start) / 1e6;
  // Built only after argument parsing succeeds, so bad arguments exit without the setup cost.
  make_input();
  Lumbra::Bench::FastestReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double engine = reporter.time_of("EngineLabelling");
  const double naive = reporter.time_of("NaiveFloodFill");
  if (engine > 0 && naive > 0)
    std::printf(
        "Labelling a damaged 128^3 grid: %.2f ms against %.2f ms for a naive flood fill (%.1fx faster); "
        "the fracture patterns took %.2f ms to precompute\n",
        engine, naive, naive / engine, precompute_ms); // both in milliseconds, the benchmarks' unit
  Jobs::shutdown_job_pools();
  return 0;
}
