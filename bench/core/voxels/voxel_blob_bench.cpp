// Voxel blobs on a 128^3 grid: LZ4 compression, decompression and the djb2 content hash, on a
// sparse terrain (what most shapes look like) and on dense noise (the worst case), each against a
// plain memcpy of the same bytes measured in the same run. Ends with MB/s per operation, the
// operation's time over memcpy's, and the compression ratio of each grid.
#include "core/voxels/voxel_grid.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace
{
using namespace Lumbra;
using namespace Lumbra::Core;
using namespace Lumbra::Core::Voxels;

constexpr u32 edge = 128;
const glm::u16vec3 dimensions(edge);
// Indexed by the benchmark argument: 0 is terrain, 1 is noise.
const char* grid_names[] = {"terrain", "noise"};

// The raw grids and their compressed blobs, built once in `main`. `BM_Decompress` reads the blobs,
// and the summary reads their sizes.
struct Grids
{
  std::vector<u8> terrain;
  std::vector<u8> noise;
  Array<u8> terrain_blob;
  Array<u8> noise_blob;
} grids;

// Rolling hills a few palette colours deep: ground below a height field, empty above.
void make_terrain(std::vector<u8>& grid)
{
  grid.assign(voxel_count(dimensions), 0);
  for (u32 z = 0; z < edge; ++z)
    for (u32 x = 0; x < edge; ++x)
    {
      const float height =
          40.0f + 12.0f * std::sin(x * 0.07f) * std::cos(z * 0.05f) + 6.0f * std::sin((x + z) * 0.13f);
      // For example, at x = z = 0 the height is 40. That fills y = 0–39: y 39 gets 12, y 36–38 get
      // 40, and y 0–35 get 80.
      for (u32 y = 0; y < edge && y < static_cast<u32>(height); ++y)
        grid[voxel_index(dimensions, x, y, z)] =
            y + 1 >= static_cast<u32>(height) ? 12 : (y > height - 5 ? 40 : 80);
    }
}

void make_noise(std::vector<u8>& grid)
{
  grid.resize(voxel_count(dimensions));
  // A fixed-seed xorshift, so the noise is the same on every run.
  u32 x = 0x12345678u;
  for (u8& voxel : grid)
  {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // `% 255 + 1` gives values from 1 to 255, so every voxel is solid.
    voxel = static_cast<u8>(x % 255 + 1);
  }
}

const std::vector<u8>& grid_of(i64 which)
{
  // Any argument other than 0 selects the noise grid.
  return which == 0 ? grids.terrain : grids.noise;
}
const Array<u8>& blob_of(i64 which)
{
  return which == 0 ? grids.terrain_blob : grids.noise_blob;
}

void count_bytes(benchmark::State& state)
{
  // Counts the raw grid size for every operation, compressed or not. That keeps MB/s comparable
  // with memcpy, even for decompression, which reads the smaller blob.
  state.SetBytesProcessed(state.iterations() * static_cast<i64>(voxel_count(dimensions)));
  state.SetLabel(grid_names[state.range(0)]);
}

void BM_Memcpy(benchmark::State& state)
{
  const std::vector<u8>& grid = grid_of(state.range(0));
  // The destination is allocated once, outside the loop. `ClobberMemory` below makes the copy
  // count as written on every iteration.
  std::vector<u8> copy(grid.size());
  for (auto _ : state)
  {
    std::memcpy(copy.data(), grid.data(), grid.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  count_bytes(state);
}

void BM_Compress(benchmark::State& state)
{
  const std::vector<u8>& grid = grid_of(state.range(0));
  // The blob is sized once from `blob_capacity`. A returned size of 0 is treated as a failure, and
  // the run is skipped.
  Array<u8> blob(blob_capacity(grid.size()));
  for (auto _ : state)
  {
    const size_t size = compress_blob(grid.data(), grid.size(), blob.data(), blob.size());
    benchmark::DoNotOptimize(size);
    if (size == 0)
      state.SkipWithError("compression failed");
  }
  count_bytes(state);
}

void BM_Decompress(benchmark::State& state)
{
  const Array<u8>& blob = blob_of(state.range(0));
  // The output buffer holds a full grid. `decompress_blob` returns false on failure, which skips
  // the run.
  std::vector<u8> grid(voxel_count(dimensions));
  for (auto _ : state)
  {
    if (!decompress_blob(blob.data(), blob.size(), grid.data(), grid.size()))
      state.SkipWithError("decompression failed");
    benchmark::DoNotOptimize(grid.data());
    benchmark::ClobberMemory();
  }
  count_bytes(state);
}

void BM_Hash(benchmark::State& state)
{
  const std::vector<u8>& grid = grid_of(state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(voxel_hash(grid.data(), grid.size()));
  count_bytes(state);
}

// No repetition statistics are set here. The reporter keeps plain iteration runs only.
BENCHMARK(BM_Memcpy)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Compress)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Decompress)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Hash)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Keeps the real time per iteration (in seconds) of every run for the summary.
class FigureReporter : public benchmark::ConsoleReporter
{
public:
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
    // A missing run yields 0, which the summary prints as 0.0 instead of dividing by it.
    return found == seconds.end() ? 0.0 : found->second;
  }

private:
  std::map<std::string, double> seconds;
};

void print_figures(const FigureReporter& reporter)
{
  // 2,097,152 bytes is about 2.097 MB. For example, 0.0002 s per iteration prints about 10,486
  // MB/s.
  const double megabytes = static_cast<double>(voxel_count(dimensions)) / 1e6;
  for (int which = 0; which < 2; ++which)
  {
    const std::string arg = std::to_string(which);
    const double copy = reporter.get("BM_Memcpy/" + arg);
    std::printf("\n%s grid, %u^3 bytes, compressed to %zu bytes (ratio %.1f):\n", grid_names[which], edge,
                blob_of(which).size(), static_cast<double>(voxel_count(dimensions)) / blob_of(which).size());
    std::printf("  memcpy      %9.1f MB/s\n", copy > 0 ? megabytes / copy : 0.0);
    for (const char* name : {"BM_Compress", "BM_Decompress", "BM_Hash"})
    {
      const double time = reporter.get(std::string(name) + "/" + arg);
      // `name + 3` skips the "BM_" prefix, so the line reads "Compress".
      std::printf("  %-11s %9.1f MB/s, %.1fx the time of memcpy\n", name + 3,
                  time > 0 ? megabytes / time : 0.0, copy > 0 ? time / copy : 0.0);
    }
  }
}
} // namespace

int main(int argc, char** argv)
{
  // Uses the plain benchmark initialisation, without the repetitions helper the other benchmarks
  // use.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  make_terrain(grids.terrain);
  make_noise(grids.noise);
  // The blobs must exist before the benchmarks, since `BM_Decompress` reads them. If either
  // compression fails, the program exits before running anything.
  if (!compress_blob(grids.terrain.data(), grids.terrain.size(), grids.terrain_blob) ||
      !compress_blob(grids.noise.data(), grids.noise.size(), grids.noise_blob))
  {
    std::fprintf(stderr, "Failed to compress the benchmark's grids.\n");
    return 1;
  }
  FigureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_figures(reporter);
  benchmark::Shutdown();
  return 0;
}
