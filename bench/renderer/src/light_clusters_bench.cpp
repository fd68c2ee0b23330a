// The clustered light assignment of 256 and 4,096 lights (slice culling, then one job group per
// slice over its clusters on the "Main" pool) against a brute-force assignment that tests every
// light against all 3,072 cluster boxes on one thread, writing the same records, in the same run.
// Ends with the speed-ups over the brute-force assignment.
#include "bench/bench_support.h"
#include "core/jobs.h"
#include "renderer/src/light_clusters.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace
{
using namespace Lumbra;
using namespace Lumbra::Renderer;
namespace LC = Renderer::LightClusters;

const u32 sizes[] = {256, 4096};

CameraView bench_view()
{
  CameraView view = fallback_camera_view(16.0f / 9.0f);
  view.fov = 1.0471976f;
  return view;
}

// Lights over the grid's depth, denser near the camera, a little past the view's edges, with
// radii from a few centimetres to several metres.
const std::vector<LightRecord>& lights_of(u32 count)
{
  static std::vector<LightRecord> cache[2];
  std::vector<LightRecord>& lights = cache[count == sizes[0] ? 0 : 1];
  if (!lights.empty())
    return lights;
  const CameraView view = bench_view();
  std::mt19937 random(count);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::exponential_distribution<float> size(0.5f);
  const float tangent = std::tan(0.5f * view.fov);
  lights.resize(count);
  for (LightRecord& light : lights)
  {
    const float u = unit(random);
    const float depth = 600.0f * u * u;
    light.view_position = glm::vec3((2.0f * unit(random) - 1.0f) * 1.2f * depth * tangent * view.aspect_ratio,
                                    (2.0f * unit(random) - 1.0f) * 1.2f * depth * tangent, -depth);
    light.radius = 0.01f + size(random);
  }
  return lights;
}

// The sphere-box test written out here, so the baseline inlines it like the clustered path does.
inline bool touches(const glm::vec3& center, float radius, const LC::ClusterBox& box)
{
  const glm::vec3 outside = glm::max(glm::abs(center - box.center) - box.half_extent, glm::vec3(0.0f));
  return glm::dot(outside, outside) <= radius * radius;
}

// The baseline: every cluster tests every light against its box and keeps its first 64.
void brute_force(const std::vector<LightRecord>& lights, u8* output)
{
  const LC::ClusterBox* boxes = LC::get_cluster_boxes();
  for (u32 cluster = 0; cluster < LC::cluster_count; ++cluster)
  {
    struct
    {
      u32 count;
      u16 lights[LC::max_lights_per_cluster];
    } record{};
    for (u32 i = 0; i < lights.size() && record.count < LC::max_lights_per_cluster; ++i)
      if (touches(lights[i].view_position, lights[i].radius, boxes[cluster]))
        record.lights[record.count++] = u16(i);
    std::memcpy(output + size_t(cluster) * LC::record_size, &record, LC::record_size);
  }
}

void BM_BruteForce(benchmark::State& state)
{
  const std::vector<LightRecord>& lights = lights_of(u32(state.range(0)));
  std::vector<u8> output(LC::region_size);
  LC::update_boxes(bench_view());
  for (auto _ : state)
  {
    brute_force(lights, output.data());
    benchmark::DoNotOptimize(output.data());
  }
}

void BM_ClusteredOnMainPool(benchmark::State& state)
{
  const std::vector<LightRecord>& lights = lights_of(u32(state.range(0)));
  std::vector<u8> output(LC::region_size);
  const CameraView view = bench_view();
  for (auto _ : state)
  {
    LC::assign_lights(view, lights.data(), u32(lights.size()), output.data());
    benchmark::DoNotOptimize(output.data());
  }
}

// One name per benchmark and size: the fastest-repetition reporter keys its figures by name.
std::string name_of(const char* benchmark, u32 size)
{
  return std::string(benchmark) + "_" + std::to_string(size);
}

void register_benchmarks()
{
  using Function = void (*)(benchmark::State&);
  const std::pair<const char*, Function> benchmarks[] = {{"BM_BruteForce", &BM_BruteForce},
                                                         {"BM_ClusteredOnMainPool", &BM_ClusteredOnMainPool}};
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
  Core::Jobs::create(Core::Jobs::main_pool(), "Main", Core::Jobs::ThreadPriority::Normal);
  const u32 workers = Core::Jobs::worker_count(Core::Jobs::main_pool());
  register_benchmarks();
  Bench::FastestReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  Core::Jobs::destroy(Core::Jobs::main_pool());
  std::printf(
      "\nLight assignment to 3,072 clusters, fastest of the repetitions (\"Main\" pool: %u worker(s) + "
      "the submitter):\n",
      workers);
  for (u32 size : sizes)
  {
    const double brute = reporter.time_of(name_of("BM_BruteForce", size));
    const double clustered = reporter.time_of(name_of("BM_ClusteredOnMainPool", size));
    std::printf("%5u lights: brute force %.1f us, clustered on the pool %.1f us (%.2fx)\n", size, brute,
                clustered, clustered > 0.0 ? brute / clustered : 0.0);
  }
  benchmark::Shutdown();
  return 0;
}
