// Start-up cost of the GPU program stage over the sample programs: loading the definitions and
// compiling every program with an empty shader cache (a first start), set against the same stage
// with a full cache (every later start: preprocessing, hashing and loading the cached code).
// Ends with the ratio. Needs no display: shader modules are not part of the measured stage.
#include "bench/bench_support.h"
#include "core/file_system.h"
#include "core/log.h"
#include "core/settings.h"
#include "renderer/src/resources_gpu_program.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>

namespace
{
using namespace Lumbra;
namespace Programs = Renderer::ResourcesGpuProgram;

std::string repository_root()
{
  const std::string file = __FILE__;
  return file.substr(0, file.rfind("bench/renderer/src/"));
}

// What start-up does for programs, from a stopped manager to compiled or loaded code.
u32 run_program_stage()
{
  Programs::init();
  Programs::load_definitions();
  Programs::compile_all_programs();
  const u32 compiled = Programs::compiled_count();
  Programs::shutdown();
  return compiled;
}

void ProgramStageColdCache(benchmark::State& state)
{
  u32 compiled = 0;
  for (auto _ : state)
  {
    state.PauseTiming();
    std::filesystem::remove_all("base/media/shaders");
    state.ResumeTiming();
    compiled = run_program_stage();
  }
  state.counters["compiled"] = compiled;
}
BENCHMARK(ProgramStageColdCache)->Unit(benchmark::kMillisecond)->UseRealTime();

void ProgramStageWarmCache(benchmark::State& state)
{
  run_program_stage(); // fills the cache when the cold run has not
  u32 compiled = 0;
  for (auto _ : state)
    compiled = run_program_stage();
  state.counters["compiled"] = compiled;
}
BENCHMARK(ProgramStageWarmCache)->Unit(benchmark::kMillisecond)->UseRealTime();

class SummaryReporter : public benchmark::ConsoleReporter
{
public:
  void ReportRuns(const std::vector<Run>& runs) override
  {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean")
        real_ms[run.run_name.function_name] = run.GetAdjustedRealTime(); // in the benchmarks' unit, ms
  }
  std::map<std::string, double> real_ms;
};
} // namespace

int main(int argc, char** argv)
{
  // The data folder, caches and log of the run live in a folder of its own, removed at the end.
  std::random_device random;
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("lumbra-gpu-program-bench-" + std::to_string(random()));
  std::filesystem::create_directories(folder / "documents");
  std::filesystem::create_directories(folder / "base/managers");
  setenv("XDG_DOCUMENTS_DIR", (folder / "documents").string().c_str(), 1);
  const std::string root = repository_root();
  std::filesystem::copy(root + "data/sample/base/managers/gpu_programs",
                        folder / "base/managers/gpu_programs");
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(folder);

  if (!Lumbra::Bench::initialize_with_repetitions(argc, argv))
    return 1;
  Core::load_data_package("base");
  Core::set_setting_text("internal_asset_shader_path", (root + "shaders").c_str());

  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double cold = reporter.real_ms["ProgramStageColdCache"];
  const double warm = reporter.real_ms["ProgramStageWarmCache"];
  if (cold > 0 && warm > 0)
    std::printf(
        "GPU program stage: %.2f ms with an empty shader cache, %.2f ms with a full one (%.1fx faster "
        "warm)\n",
        cold, warm, cold / warm);
  Core::Log::shutdown_log();
  std::filesystem::current_path(previous);
  std::filesystem::remove_all(folder);
  return 0;
}
