// The particle system's 60 Hz step with the full 131072 particles (spawned once, living for the
// whole run, falling under gravity with damping): the step on one thread and on the "Main" pool of
// two threads (the submitter and one worker), against a plain serial loop that integrates the same
// number of particles in one array of records. Ends with the ratios, milliseconds per step.
#include "bench/bench_support.h"
#include "core/components/entity_manager.h"
#include "core/components/node_manager.h"
#include "core/jobs.h"
#include "core/log.h"
#include "core/particles/particle_effects.h"
#include "core/particles/particle_system.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace
{
using namespace Lumbra;
using namespace Lumbra::Core;
namespace System = Lumbra::Core::Particles::ParticleSystem;
namespace Effects = Lumbra::Core::Particles::ParticleEffects;

// Never started: run_parallel on it runs every batch on the calling thread.
Jobs::JobPool single_thread;

// The baseline: what a step does to a particle without the system around it.
struct PlainParticle
{
  float position[3];
  float previous[3];
  float velocity[3];
  float acceleration[3];
  float age;
  float lifetime;
};
std::vector<PlainParticle> plain(System::max_particles);

void fill_particle_system()
{
  Effects::init();
  System::init();
  Effects::EffectDescription flood;
  flood.emitter_flags = 0;
  flood.spawn_rate = 1e9f;
  flood.lifetime = 1e6f;
  flood.linear_damping = 0.1f;
  const Ref effect = Effects::get_or_create(Name("bench_flood"), Name());
  Effects::set_description(effect, flood);
  const u32 emitter = System::create_emitter(effect, glm::vec3(0.0f), 0.0f, false);
  System::update(System::step_length, single_thread);
  System::set_emitter_spawn_rate(emitter, 0.0f);
  if (System::get_num_active_particles() != System::max_particles)
  {
    std::fprintf(stderr, "particle step bench: only %u particles spawned.\n",
                 System::get_num_active_particles());
    std::exit(1);
  }
  for (u32 i = 0; i < System::max_particles; ++i)
  {
    const float f = float(i) / float(System::max_particles);
    plain[i] = PlainParticle{{f, 1.0f, -f},      {f, 1.0f, -f}, {5.0f * f, 2.0f, 1.0f - f},
                             {0.0f, 0.0f, 0.0f}, 0.0f,          1e6f};
  }
}

void BM_PlainSerialLoop(benchmark::State& state)
{
  const float dt = System::step_length;
  const float damping = 1.0f - 0.1f * 0.1f;
  for (auto _ : state)
  {
    u32 alive = 0;
    for (PlainParticle& p : plain)
    {
      p.age += dt;
      if (p.age / (p.lifetime + 0.2f) >= 1.0f)
        continue;
      const float next[3] = {0.0f, -9.81f, 0.0f};
      for (int a = 0; a < 3; ++a)
      {
        p.previous[a] = p.position[a];
        p.position[a] += p.velocity[a] * dt + 0.5f * p.acceleration[a] * dt * dt;
        p.velocity[a] = p.velocity[a] * damping + 0.5f * (p.acceleration[a] + next[a]) * dt;
        p.acceleration[a] = next[a];
      }
      ++alive;
    }
    benchmark::DoNotOptimize(alive);
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetItemsProcessed(state.iterations() * System::max_particles);
}

void BM_StepOneThread(benchmark::State& state)
{
  for (auto _ : state)
    System::update(System::step_length, single_thread);
  state.SetItemsProcessed(state.iterations() * System::max_particles);
}

void BM_StepTwoThreads(benchmark::State& state)
{
  for (auto _ : state)
    System::update(System::step_length, Jobs::main_pool());
  state.SetItemsProcessed(state.iterations() * System::max_particles);
}

BENCHMARK(BM_PlainSerialLoop)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", Lumbra::Bench::fastest);
BENCHMARK(BM_StepOneThread)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", Lumbra::Bench::fastest);
BENCHMARK(BM_StepTwoThreads)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", Lumbra::Bench::fastest);
} // namespace

int main(int argc, char** argv)
{
  // The engine log goes to a scratch folder, not the user's.
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "lumbra-particle-bench";
  std::filesystem::create_directories(folder);
  setenv("XDG_DOCUMENTS_DIR", (folder.string() + "/").c_str(), 1);
  std::filesystem::current_path(folder);

  // Two threads: the submitting thread and one worker.
  Jobs::create(Jobs::main_pool(), "Main", Jobs::ThreadPriority::Normal, 1);
  Components::EntityManager::init();
  Components::NodeManager::init();
  fill_particle_system();

  if (!Lumbra::Bench::initialize_with_repetitions(argc, argv))
    return 1;
  Lumbra::Bench::FastestReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const double serial = reporter.time_of("BM_PlainSerialLoop");
  const double one = reporter.time_of("BM_StepOneThread");
  const double two = reporter.time_of("BM_StepTwoThreads");
  if (serial > 0 && one > 0 && two > 0)
  {
    std::printf(
        "\nParticle step, %u particles: plain serial loop %.3f ms, one thread %.3f ms, two threads %.3f ms\n",
        System::max_particles, serial, one, two);
    std::printf(
        "one thread / plain loop: %.2fx; two threads / plain loop: %.2fx; two threads vs one: %.2fx faster\n",
        one / serial, two / serial, one / two);
  }
  benchmark::Shutdown();
  System::shutdown();
  Effects::shutdown();
  Jobs::destroy(Jobs::main_pool());
  Log::shutdown_log();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
