// Meshing 128^3 grids: the exposed-box mesher (bit rows, box merge, surface indices) against a naive
// culled-face mesher that emits the same index encoding for every exposed voxel face, on a
// terrain-like grid and a noisy one. Ends with the time and triangle ratios.
#include "core/voxels/voxel_mesher.h"

#include <benchmark/benchmark.h>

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
using namespace Lumbra::Core::Voxels;

// Each grid has 128 cells per side, so 2,097,152 voxels; edge also caps the terrain column heights
// and bounds the naive mesher's neighbour tests.
constexpr u32 edge = 128;
const glm::u16vec3 dimensions(edge, edge, edge);
// Indexed by the same benchmark argument as grid_of: 0 names the terrain, 1 the noise.
const char* const grid_names[] = {"terrain", "noise"};

// Filled once in main before any benchmark runs, so both meshers read identical voxels for a given
// argument.
struct Grids
{
  Array<u8> terrain;
  Array<u8> noise;
} grids;

const Array<u8>& grid_of(int64_t which)
{
  return which == 0 ? grids.terrain : grids.noise;
}

// Rolling hills with a few terraces, solid below the surface, like a landscape chunk.
void make_terrain(Array<u8>& grid)
{
  grid.assign(voxel_count(dimensions), 0);
  for (u32 z = 0; z < edge; ++z)
    for (u32 x = 0; x < edge; ++x)
    {
      // h stays within 28 to 68, since the sine-cosine term is within ±14 and the last term within
      // ±6. At x = 0, z = 0, h is 48: cells y 0 to 44 get material 2 and the top three, y 45 to
      // 47, get 1.
      const float h = 48.0f + 14.0f * std::sin(float(x) * 0.05f) * std::cos(float(z) * 0.04f) +
                      6.0f * std::sin(float(x + 2 * z) * 0.11f);
      // Keeps the column between one cell and edge cells; the float is truncated, so 48.9 gives
      // 48.
      const u32 height = std::min<u32>(edge, u32(std::max(1.0f, h)));
      for (u32 y = 0; y < height; ++y)
        grid[voxel_index(dimensions, x, y, z)] = y + 3 < height ? 2 : 1;
    }
}

// Every voxel solid with probability one half.
void make_noise(Array<u8>& grid)
{
  // A fixed seed gives the same noise grid on every run, so results compare across runs.
  std::mt19937 random(99);
  grid.assign(voxel_count(dimensions), 0);
  for (u8& cell : grid)
    cell = (random() & 1) ? 3 : 0;
}

// The baseline: six indices per exposed unit face, found by looking at each voxel's neighbours.
void naive_mesh(const Array<u8>& grid, Array<u32>& indices)
{
  indices.clear();
  const int n = int(edge);
  // Cells outside the grid count as empty, so faces on the grid's border are emitted.
  auto solid = [&](int x, int y, int z)
  {
    return x >= 0 && y >= 0 && z >= 0 && x < n && y < n && z < n &&
           grid[voxel_index(dimensions, x, y, z)] != 0;
  };
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x)
      {
        if (!solid(x, y, z))
          continue;
        const u32 v = u32(voxel_index(dimensions, u32(x), u32(y), u32(z)));
        for (u32 face = 0; face < face_count; ++face)
        {
          const glm::ivec3 d = face_normals[face];
          // A solid neighbour hides this face; only faces toward empty cells or the outside get
          // triangles.
          if (solid(x + d.x, y + d.y, z + d.z))
            continue;
          // Two triangles per face over corners (2,1,0) and (3,2,0), six indices, so each exposed
          // face adds two to the count taken as indices / 3.
          indices.insert(indices.end(),
                         {encode_index(v, face, 2), encode_index(v, face, 1), encode_index(v, face, 0),
                          encode_index(v, face, 3), encode_index(v, face, 2), encode_index(v, face, 0)});
        }
      }
}

// Triangle counts per grid argument, written after each benchmark's last iteration and read by
// print_figures.
std::map<int64_t, size_t> box_triangles;
std::map<int64_t, size_t> naive_triangles;

void BM_ExposedBoxes(benchmark::State& state)
{
  const Array<u8>& grid = grid_of(state.range(0));
  MesherScratch scratch;
  Array<VoxelBox> boxes, chunks;
  Array<u32> indices;
  for (auto _ : state)
  {
    extract_surface_boxes(grid.data(), dimensions, scratch, boxes, chunks);
    // Indices come from the boxes the previous call just extracted, so the two calls must stay in
    // this order.
    build_surface_indices(boxes.data(), boxes.size(), dimensions, indices);
    benchmark::DoNotOptimize(indices.data());
  }
  box_triangles[state.range(0)] = indices.size() / 3;
  state.counters["triangles"] = double(indices.size() / 3);
}

void BM_NaiveFaces(benchmark::State& state)
{
  const Array<u8>& grid = grid_of(state.range(0));
  Array<u32> indices;
  for (auto _ : state)
  {
    naive_mesh(grid, indices);
    benchmark::DoNotOptimize(indices.data());
  }
  naive_triangles[state.range(0)] = indices.size() / 3;
  state.counters["triangles"] = double(indices.size() / 3);
}

BENCHMARK(BM_ExposedBoxes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NaiveFaces)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps the real time per iteration of every run for the summary.
class FigureReporter : public benchmark::ConsoleReporter
{
public:
  // Stores seconds per iteration under "function/args", such as "BM_NaiveFaces/1", skipping
  // aggregates, errored runs and runs without iterations, then prints as usual.
  void ReportRuns(const std::vector<Run>& runs) override
  {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !run.error_occurred)
        seconds[run.run_name.function_name + "/" + run.run_name.args] =
            run.real_accumulated_time / static_cast<double>(run.iterations);
    ConsoleReporter::ReportRuns(runs);
  }
  double get(const std::string& name) const
  {
    const auto found = seconds.find(name);
    return found == seconds.end() ? 0.0 : found->second;
  }

private:
  std::map<std::string, double> seconds;
};

void print_figures(const FigureReporter& reporter)
{
  for (int which = 0; which < 2; ++which)
  {
    const std::string arg = std::to_string(which);
    const double boxes = reporter.get("BM_ExposedBoxes/" + arg);
    const double naive = reporter.get("BM_NaiveFaces/" + arg);
    const double triangles = double(box_triangles[which]);
    // Both ratios are naive over boxes: 40 ms naive against 10 ms boxes prints 4.00x faster; a
    // zero time or triangle count prints 0.00x instead of dividing.
    std::printf("%s %u^3: exposed boxes %.2f ms, %.0f triangles; naive faces %.2f ms, %zu triangles; "
                "%.2fx faster, %.2fx fewer triangles\n",
                grid_names[which], edge, boxes * 1e3, triangles, naive * 1e3, naive_triangles[which],
                boxes > 0 ? naive / boxes : 0.0,
                triangles > 0 ? double(naive_triangles[which]) / triangles : 0.0);
  }
}
} // namespace

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  // The grids must exist before RunSpecifiedBenchmarks, since both benchmarks read them.
  make_terrain(grids.terrain);
  make_noise(grids.noise);
  FigureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_figures(reporter);
  benchmark::Shutdown();
  return 0;
}
