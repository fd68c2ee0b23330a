// Saving and loading a world of 10,000 entities (a root, 99 groups of 100 children each less one)
// through the real files, reported as entities per second.
#include "core/components/component_registry.h"
#include "core/components/entity_manager.h"
#include "core/components/node_manager.h"
#include "core/components/world.h"
#include "core/file_system.h"
#include "core/log.h"
#include "core/settings.h"

#include <benchmark/benchmark.h>
#include <glm/gtc/quaternion.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace
{
using namespace Lumbra;
using namespace Lumbra::Core;
using namespace Lumbra::Core::Components;

// The total counts the root and the groups as well as the items, so fewer items are made than this
// number.
constexpr u32 world_entities = 10000;
constexpr u32 groups = 99;
const Name bench_world("bench_world");

void build_world()
{
  const Ref root = World::create_world_root();
  // nodes[0] holds the root's node and nodes[1] to nodes[99] hold the group nodes, which is why
  // items index with 1 + i % groups.
  Array<Ref> nodes{EntityManager::get_node(root)};
  u32 made = 1;
  for (u32 g = 0; g < groups; ++g)
  {
    const Ref group = EntityManager::create_entity(Name(("group_" + std::to_string(g)).c_str()));
    const Ref group_node = EntityManager::get_node(group);
    NodeManager::attach(group_node, nodes[0]);
    NodeManager::set_local_position(group_node, glm::vec3(float(g) * 10.0f, 0.0f, 0.0f));
    nodes.push_back(group_node);
    ++made;
  }
  // After the root and the 99 groups, made is 100, so this loop makes 9900 items (i from 0 to
  // 9899), 100 under each group.
  for (u32 i = 0; made < world_entities; ++i, ++made)
  {
    const Ref entity = EntityManager::create_entity(Name(("item_" + std::to_string(i)).c_str()));
    const Ref node = EntityManager::get_node(entity);
    // Example: item 100 gives 100 % 99 = 1, so it hangs under nodes[2], the node of group_1.
    NodeManager::attach(node, nodes[1 + i % groups]);
    NodeManager::set_local_position(node, glm::vec3(float(i % 7), float(i % 13) * 0.5f, float(i % 5) * 2.0f));
    NodeManager::set_local_orientation(node, glm::angleAxis(float(i) * 0.01f, glm::vec3(0.0f, 1.0f, 0.0f)));
    nodes.push_back(node);
  }
  // The array lists every parent before its children (root, groups, items), and the update runs
  // once after all local transforms are set.
  NodeManager::update_transforms(nodes.data(), static_cast<u32>(nodes.size()));
}

void set_rate(benchmark::State& state)
{
  // An iteration-invariant rate multiplies the value by the iteration count and divides by the
  // elapsed time, giving entities per second.
  state.counters["entities/s"] =
      benchmark::Counter(double(world_entities), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_SaveWorld(benchmark::State& state)
{
  for (auto _ : state)
  {
    if (!World::save_world(bench_world))
      state.SkipWithError("the save failed");
  }
  set_rate(state);
}
BENCHMARK(BM_SaveWorld)->Unit(benchmark::kMillisecond);

void BM_LoadWorld(benchmark::State& state)
{
  for (auto _ : state)
  {
    // Loads the file that main saved before any benchmark ran, so this works even when a filter
    // selects only the load benchmark.
    if (!World::load_world(bench_world))
      state.SkipWithError("the load failed");
  }
  set_rate(state);
}
BENCHMARK(BM_LoadWorld)->Unit(benchmark::kMillisecond);

// Remembers each run's rate so that main can print one line per benchmark at the end.
class RateReporter : public benchmark::ConsoleReporter
{
public:
  std::vector<std::pair<std::string, double>> rates;

  void ReportRuns(const std::vector<Run>& runs) override
  {
    // The console table is printed first; the rates are only collected here and printed after all
    // runs.
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs)
    {
      const auto found = run.counters.find("entities/s");
      // Single runs, and of repeated runs the mean and median (a deviation is no rate).
      const bool rate =
          run.run_type == Run::RT_Iteration || run.aggregate_name == "mean" || run.aggregate_name == "median";
      if (found != run.counters.end() && rate)
        rates.emplace_back(run.benchmark_name(), found->second.value);
    }
  }
};
} // namespace

int main(int argc, char** argv)
{
  // The log and any user files go to a folder of the run's own, removed at the end.
  std::random_device random;
  // A random suffix keeps folders of runs that happen at the same time apart.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("lumbra-world-bench-" + std::to_string(random()));
  std::filesystem::create_directories(folder / "documents");
  setenv("XDG_DOCUMENTS_DIR", (folder / "documents").string().c_str(), 1);
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(folder);

  benchmark::Initialize(&argc, argv);
  // Each manager is initialised only when its component is not yet registered, so registration
  // happens once.
  if (!get_component_operations(Name("Entity")))
    EntityManager::init();
  if (!get_component_operations(Name("Node")))
    NodeManager::init();
  load_data_package("bench");
  // The data source is chosen before the world is built and saved.
  set_setting_text("ed_active_data_source", "bench");
  build_world();
  // The save here makes the file that the load benchmark needs, and a failure stops the program
  // before anything is timed.
  if (!World::save_world(bench_world))
  {
    std::fprintf(stderr, "The benchmark world could not be saved.\n");
    return 1;
  }

  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  Log::shutdown_log();
  for (const auto& [name, rate] : reporter.rates)
    std::printf("%s: %.0f entities per second (%u entities per world)\n", name.c_str(), rate, world_entities);
  benchmark::Shutdown();

  // The working directory lies inside the folder, so it is restored before the folder is removed.
  std::filesystem::current_path(previous);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
