// Voxel ray queries on a 256^3 terrain-like grid: the grid walk of the spatial queries against a
// brute-force per-voxel march (fixed steps of a tenth of a voxel, written here), both over the
// same rays and measured in the same run. Ends with rays per second of each, the ratio, and how
// often the two agree on the voxel hit (the march can clip past a voxel's corner).
#include "core/physics/voxel_traversal.h"
#include "core/voxels/voxel_grid.h"

#include "bench/bench_support.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace
{
using namespace Lumbra;
using namespace Lumbra::Core;
using namespace Lumbra::Core::VoxelTraversal;

constexpr u32 edge = 256;
constexpr u32 ray_count = 2048;
constexpr float max_distance = 2000.0f;
constexpr float march_step = 0.1f;
const glm::u16vec3 dimensions(edge);

struct Scene
{
  std::vector<u8> grid;
  std::vector<LocalRay> rays;
} scene;

// Rolling hills about a third of the grid high, empty above: most of the grid is air a ray must
// cross before it meets the ground.
void make_terrain()
{
  scene.grid.assign(Voxels::voxel_count(dimensions), 0);
  for (u32 z = 0; z < edge; ++z)
    for (u32 x = 0; x < edge; ++x)
    {
      const float height =
          80.0f + 24.0f * std::sin(x * 0.035f) * std::cos(z * 0.025f) + 10.0f * std::sin((x + z) * 0.07f);
      for (u32 y = 0; y < edge && y < static_cast<u32>(height); ++y)
        scene.grid[Voxels::voxel_index(dimensions, x, y, z)] = static_cast<u8>(1 + y % 200);
    }
}

// What gameplay asks: rays from above and beside the terrain, aimed downwards at random points of
// the ground, and a few flat ones that skim across.
void make_rays()
{
  std::mt19937 random(7);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (u32 i = 0; i < ray_count; ++i)
  {
    const glm::vec3 target(unit(random) * edge, unit(random) * 90.0f, unit(random) * edge);
    const glm::vec3 origin = i % 8 == 0
                                 ? glm::vec3(-20.0f, 60.0f + unit(random) * 60.0f, unit(random) * edge)
                                 : glm::vec3(unit(random) * 400.0f - 72.0f, 200.0f + unit(random) * 100.0f,
                                             unit(random) * 400.0f - 72.0f);
    LocalRay ray;
    if (make_local_ray(GridPlacement{}, origin, target - origin, ray))
      scene.rays.push_back(ray);
  }
}

GridView view()
{
  return {scene.grid.data(), dimensions};
}

// The baseline: clip the ray to the grid's box, then sample the grid every tenth of a voxel.
bool march(const LocalRay& ray, glm::ivec3& voxel)
{
  float enter = 0.0f, exit = max_distance;
  for (int i = 0; i < 3; ++i)
  {
    if (ray.direction[i] == 0.0f)
    {
      if (ray.origin[i] < 0.0f || ray.origin[i] >= edge)
        return false;
      continue;
    }
    const float a = (0.0f - ray.origin[i]) / ray.direction[i];
    const float b = (static_cast<float>(edge) - ray.origin[i]) / ray.direction[i];
    enter = std::max(enter, std::min(a, b));
    exit = std::min(exit, std::max(a, b));
  }
  for (float t = enter; t < exit; t += march_step)
  {
    const glm::vec3 p = ray.origin + t * ray.direction;
    const glm::ivec3 cell = glm::ivec3(glm::floor(p));
    if (!Voxels::voxel_in_grid(dimensions, cell))
      continue;
    if (scene.grid[Voxels::voxel_index(dimensions, cell.x, cell.y, cell.z)])
    {
      voxel = cell;
      return true;
    }
  }
  return false;
}

void BM_GridWalk(benchmark::State& state)
{
  const GridView grid = view();
  u32 hits = 0;
  for (auto _ : state)
    for (const LocalRay& ray : scene.rays)
    {
      GridHit hit;
      hits += raycast_grid(grid, ray, max_distance, &hit);
      benchmark::DoNotOptimize(hit);
    }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations() * static_cast<i64>(scene.rays.size()));
}

void BM_BruteForceMarch(benchmark::State& state)
{
  u32 hits = 0;
  for (auto _ : state)
    for (const LocalRay& ray : scene.rays)
    {
      glm::ivec3 voxel;
      hits += march(ray, voxel);
      benchmark::DoNotOptimize(voxel);
    }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations() * static_cast<i64>(scene.rays.size()));
}

double fastest(const std::vector<double>& times)
{
  return *std::min_element(times.begin(), times.end());
}

BENCHMARK(BM_GridWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", fastest);
BENCHMARK(BM_BruteForceMarch)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", fastest);

// Keeps the fastest repetition of each run (or the plain run).
class FastestReporter : public benchmark::ConsoleReporter
{
public:
  void ReportRuns(const std::vector<Run>& runs) override
  {
    for (const Run& run : runs)
    {
      if (run.error_occurred)
        continue;
      const std::string name = run.run_name.function_name;
      const double seconds = run.GetAdjustedRealTime() / 1e3; // the runs report milliseconds
      if (run.run_type == Run::RT_Iteration && !times.count(name))
        times[name] = seconds;
      else if (run.aggregate_name == "min")
        times[name] = seconds;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double time_of(const std::string& name) const
  {
    const auto found = times.find(name);
    return found == times.end() ? 0.0 : found->second;
  }

private:
  std::map<std::string, double> times;
};

void print_figures(const FastestReporter& reporter)
{
  u32 walk_hits = 0, agreeing = 0;
  for (const LocalRay& ray : scene.rays)
  {
    GridHit hit;
    glm::ivec3 marched;
    const bool walked = raycast_grid(view(), ray, max_distance, &hit);
    const bool found = march(ray, marched);
    walk_hits += walked;
    agreeing += walked == found && (!walked || hit.voxel == marched);
  }
  const double rays = static_cast<double>(scene.rays.size());
  const double walk = reporter.time_of("BM_GridWalk");
  const double brute = reporter.time_of("BM_BruteForceMarch");
  if (walk <= 0.0 || brute <= 0.0)
    return;
  std::printf("\nVoxel ray queries on a %u^3 terrain grid, %zu rays (%u hit):\n", edge, scene.rays.size(),
              walk_hits);
  std::printf("  grid walk          %12.0f rays/s\n", rays / walk);
  std::printf("  brute-force march  %12.0f rays/s (steps of %.1f voxel)\n", rays / brute, march_step);
  std::printf("  ratio %.1fx; the two agree on %.1f%% of the rays\n", brute / walk, 100.0 * agreeing / rays);
}
} // namespace

int main(int argc, char** argv)
{
  if (!Lumbra::Bench::initialize_with_repetitions(argc, argv))
    return 1;
  make_terrain();
  make_rays();
  FastestReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_figures(reporter);
  benchmark::Shutdown();
  return 0;
}
