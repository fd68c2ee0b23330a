// The cost of a physics step: 1,000 bodies, each a compound of four boxes, falling from a block
// 10 x 10 x 10 onto a static floor, stepped for two seconds (falling, landing, settling), against
// the same steps of an empty scene in the same run. Ends with both times per step and their ratio.
#include "bench/bench_support.h"
#include "core/log.h"
#include "core/physics/physics_world.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace
{
using namespace Lumbra;
using namespace Lumbra::Core;

constexpr u32 steps_per_iteration = 120;
constexpr u32 side = 10; // bodies per axis

void build_floor()
{
  constexpr u32 cells = 40;
  constexpr float half_size = 40.0f;
  std::vector<glm::vec3> vertices;
  std::vector<u32> indices;
  const float cell = 2.0f * half_size / cells;
  for (u32 z = 0; z <= cells; ++z)
    for (u32 x = 0; x <= cells; ++x)
      vertices.emplace_back(-half_size + cell * static_cast<float>(x), 0.0f,
                            -half_size + cell * static_cast<float>(z));
  for (u32 z = 0; z < cells; ++z)
    for (u32 x = 0; x < cells; ++x)
    {
      const u32 a = z * (cells + 1) + x;
      indices.insert(indices.end(), {a, a + cells + 1, a + 1, a + 1, a + cells + 1, a + cells + 2});
    }
  const PhysicsBody floor = PhysicsWorld::create_static_body(glm::vec3(0.0f), glm::quat(1, 0, 0, 0), 0);
  PhysicsWorld::set_triangle_mesh(floor, vertices.data(), static_cast<u32>(vertices.size()), indices.data(),
                                  static_cast<u32>(indices.size()));
  PhysicsWorld::queue_body_for_adding(floor);
}

// An L of three boxes with a fourth on top: a small voxel-shape-like compound.
void build_bodies()
{
  const PhysicsBox boxes[4] = {
      {glm::vec3(0.0f, 0.0f, 0.0f), glm::vec3(0.25f)},
      {glm::vec3(0.5f, 0.0f, 0.0f), glm::vec3(0.25f)},
      {glm::vec3(0.0f, 0.0f, 0.5f), glm::vec3(0.25f)},
      {glm::vec3(0.0f, 0.5f, 0.0f), glm::vec3(0.25f)},
  };
  for (u32 x = 0; x < side; ++x)
    for (u32 y = 0; y < side; ++y)
      for (u32 z = 0; z < side; ++z)
      {
        const glm::vec3 position(2.0f * static_cast<float>(x) - 10.0f, 2.0f + 2.0f * static_cast<float>(y),
                                 2.0f * static_cast<float>(z) - 10.0f);
        const PhysicsBody body = PhysicsWorld::create_dynamic_body(position, glm::quat(1, 0, 0, 0), 0);
        PhysicsWorld::set_box_compound(body, boxes, 4);
        PhysicsWorld::update_mass_and_inertia(body, 1.0f);
        PhysicsWorld::queue_body_for_adding(body);
      }
}

// Argument 1: the scene with bodies; 0: the empty scene.
void BM_PhysicsStep(benchmark::State& state)
{
  const bool with_bodies = state.range(0) != 0;
  for (auto _ : state)
  {
    state.PauseTiming();
    PhysicsWorld::init();
    if (with_bodies)
    {
      build_floor();
      build_bodies();
    }
    PhysicsWorld::step(0.0f);
    PhysicsWorld::wait_for_results();
    state.ResumeTiming();
    for (u32 i = 0; i < steps_per_iteration; ++i)
    {
      PhysicsWorld::step(PhysicsWorld::step_length + 1e-6f);
      PhysicsWorld::wait_for_results();
    }
    state.PauseTiming();
    PhysicsWorld::shutdown();
    state.ResumeTiming();
  }
}

BENCHMARK(BM_PhysicsStep)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", Lumbra::Bench::fastest);

} // namespace

int main(int argc, char** argv)
{
  // The engine log goes to a scratch documents folder, not the user's.
  const std::filesystem::path documents = std::filesystem::temp_directory_path() / "lumbra-physics-bench";
  std::filesystem::create_directories(documents);
  setenv("XDG_DOCUMENTS_DIR", (documents.string() + "/").c_str(), 1);

  if (!Lumbra::Bench::initialize_with_repetitions(argc, argv))
    return 1;
  Lumbra::Bench::FastestReporter reporter(Lumbra::Bench::FastestReporter::Clock::real, true);
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const double empty = reporter.time_of("BM_PhysicsStep/0/real_time") / steps_per_iteration;
  const double full = reporter.time_of("BM_PhysicsStep/1/real_time") / steps_per_iteration;
  if (empty > 0.0 && full > 0.0)
    std::printf(
        "\nPhysics step, %u box-compound bodies on a floor: %.3f ms per step; empty scene: %.4f ms per "
        "step; ratio %.1fx\n",
        side * side * side, full, empty, full / empty);
  benchmark::Shutdown();
  Log::shutdown_log();
  std::error_code ignored;
  std::filesystem::remove_all(documents, ignored);
  return 0;
}
