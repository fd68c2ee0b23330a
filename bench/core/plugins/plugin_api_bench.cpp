// Reading node positions through the plugin table lb_component_node_i against calling the node
// manager directly: 100,000 reads a pass (10,000 nodes read ten times). Ends with the ratio.
#include "bench/bench_support.h"
#include "core/components/node_manager.h"
#include "core/log.h"
#include "core/plugins/api_registry.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace
{
using namespace Lumbra;
using namespace Lumbra::Core;
namespace Nodes = Lumbra::Core::Components::NodeManager;

// Each timed pass reads every node once per pass, so `reads` is 10,000 × 10 = 100,000. Both
// benchmarks report it as items processed, and the summary prints it.
constexpr u32 node_count = 10000;
constexpr u32 passes = 10;
constexpr u32 reads = node_count * passes;

// Builds the node list once, through a function-local static, on the first call. The node
// manager's init runs inside that same first call. `main` makes the first call before any
// benchmark starts, so creating the nodes never falls inside a timing.
std::vector<Ref>& nodes()
{
  static std::vector<Ref> made = []
  {
    Nodes::init();
    std::vector<Ref> list;
    for (u32 i = 0; i < node_count; ++i)
    {
      list.push_back(Nodes::create(invalid_ref));
      // Node i gets x = i, so the summed x values differ from node to node.
      Nodes::set_local_position(list.back(), glm::vec3(float(i), 1.0f, 2.0f));
    }
    return list;
  }();
  return made;
}

void BM_DirectReads(benchmark::State& state)
{
  const std::vector<Ref>& list = nodes();
  for (auto _ : state)
  {
    // The x values are summed and the sum is handed to `DoNotOptimize`, so the reads cannot be
    // optimised away.
    float sum = 0.0f;
    for (u32 pass = 0; pass < passes; ++pass)
      for (Ref node : list)
        sum += Nodes::get_local_position(node).x;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * reads);
}

void BM_PluginTableReads(benchmark::State& state)
{
  const std::vector<Ref>& list = nodes();
  // The table is looked up once, outside the timed loop, so only the calls through it are
  // measured. This depends on `main` having run `ApiRegistry::init` first.
  const auto* table = static_cast<const lb_component_node_i*>(ApiRegistry::get_api("lb_component_node_i"));
  for (auto _ : state)
  {
    float sum = 0.0f;
    float position[3];
    for (u32 pass = 0; pass < passes; ++pass)
      for (Ref node : list)
      {
        // The table takes the raw `value` of the ref and writes the three position floats into the
        // caller's buffer.
        table->get_local_position(node.value, position);
        sum += position[0];
      }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * reads);
}

BENCHMARK(BM_DirectReads)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->ComputeStatistics("min", Lumbra::Bench::fastest);
BENCHMARK(BM_PluginTableReads)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->ComputeStatistics("min", Lumbra::Bench::fastest);
} // namespace

int main(int argc, char** argv)
{
  // The engine log goes to a scratch documents folder, not the user's.
  const std::filesystem::path documents = std::filesystem::temp_directory_path() / "lumbra-plugin-api-bench";
  std::filesystem::create_directories(documents);
  setenv("XDG_DOCUMENTS_DIR", (documents.string() + "/").c_str(), 1);
  ApiRegistry::init();
  // Builds the nodes after the registry is up and before the benchmarks run.
  nodes();

  if (!Lumbra::Bench::initialize_with_repetitions(argc, argv))
    return 1;
  Lumbra::Bench::FastestReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const double direct = reporter.time_of("BM_DirectReads");
  const double table = reporter.time_of("BM_PluginTableReads");
  // The summary is printed only when both times are positive. For example, 300 µs through the
  // table against 100 µs direct prints "3.00x the time".
  if (direct > 0 && table > 0)
    std::printf("\n%u node position reads through lb_component_node_i vs direct calls: %.2fx the time\n",
                reads, table / direct);
  benchmark::Shutdown();
  Log::shutdown_log();
  std::error_code ignored;
  // The `error_code` overload reports a failed removal in `ignored` instead of throwing, so the
  // program still returns 0.
  std::filesystem::remove_all(documents, ignored);
  return 0;
}
