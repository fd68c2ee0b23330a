// Script components: one on_tick over 10,000 components against 10,000 per-component calls into
// the same script (the engine's activation path, one on_activate per component, each looking the
// interface up). The script does the same small update per component either way. Ends with the
// ratio.
#include "bench/bench_support.h"
#include "core/components/component_registry.h"
#include "core/components/entity_manager.h"
#include "core/components/node_manager.h"
#include "core/log.h"
#include "core/plugins/api_registry.h"
#include "core/plugins/script_manager.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace
{
using namespace Lumbra;
using namespace Lumbra::Core;

constexpr u32 script_count = 10000;

// Adds interval XOR entity into the component's own counter. For example, interval 3 and entity 5
// add 6.
void update_one(lb_ref entity, uint32_t interval, uint64_t* user_data)
{
  *user_data += interval ^ entity;
}

// Only the first and third entries are set. The first takes one component (name, entity, interval,
// user data). The third takes `count` components at once, through the batch's parallel arrays. The
// other entries stay null.
lb_user_script_i script = {
    [](const char*, lb_ref entity, uint32_t interval, uint64_t* user_data)
    { update_one(entity, interval, user_data); },
    nullptr,
    [](float, lb_script_batch* scripts, uint32_t count)
    {
      // Entry i of the `entities` and `update_intervals` arrays pairs with `user_data + i`, so
      // each component updates its own counter, as in the single-component entry.
      for (uint32_t i = 0; i < count; ++i)
        update_one(scripts->entities[i], scripts->update_intervals[i], scripts->user_data + i);
    },
    nullptr,
    nullptr,
};

// Built once, on the first call, after initialising the entity, node and script managers in that
// order. Each component sits on a new unnamed entity, and component i gets update interval i, so
// the intervals run from 0 to 9,999.
std::vector<Ref>& scripts()
{
  static std::vector<Ref> made = []
  {
    Components::EntityManager::init();
    Components::NodeManager::init();
    ScriptManager::init();
    std::vector<Ref> list;
    for (u32 i = 0; i < script_count; ++i)
    {
      const Ref component = ScriptManager::create(Components::EntityManager::create_entity(Name()));
      ScriptManager::set_update_interval(component, i);
      list.push_back(component);
    }
    return list;
  }();
  return made;
}

void BM_OneTick(benchmark::State& state)
{
  // Makes sure the components exist. `main` has already built them, so nothing is created inside
  // the timing.
  scripts();
  for (auto _ : state)
    ScriptManager::tick(1.0f / 60.0f);
  state.SetItemsProcessed(state.iterations() * script_count);
}

void BM_PerComponentCalls(benchmark::State& state)
{
  const std::vector<Ref>& list = scripts();
  // The operations of the "Script" component type are fetched once, outside the loop. The loop
  // then times `load_resources` over all 10,000 refs, which is the per-component path being
  // compared against one tick.
  const ComponentOperations* operations = get_component_operations(LB_NAME("Script"));
  for (auto _ : state)
    operations->load_resources(list.data(), script_count);
  state.SetItemsProcessed(state.iterations() * script_count);
}

BENCHMARK(BM_OneTick)->Unit(benchmark::kMicrosecond)->UseRealTime()->ComputeStatistics("min", Bench::fastest);
BENCHMARK(BM_PerComponentCalls)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->ComputeStatistics("min", Bench::fastest);
} // namespace

int main(int argc, char** argv)
{
  // The engine log goes to a scratch documents folder, not the user's.
  const std::filesystem::path documents = std::filesystem::temp_directory_path() / "lumbra-script-bench";
  std::filesystem::create_directories(documents);
  setenv("XDG_DOCUMENTS_DIR", (documents.string() + "/").c_str(), 1);
  ApiRegistry::init();
  // `script` is a static, so the address registered here stays valid until `unregister_api` after
  // the benchmarks. It is registered before the components are built.
  ApiRegistry::register_api("lb_user_script_i", &script);
  scripts();

  if (!Bench::initialize_with_repetitions(argc, argv))
    return 1;
  Bench::FastestReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const double tick = reporter.time_of("BM_OneTick");
  const double calls = reporter.time_of("BM_PerComponentCalls");
  // `calls / tick` is how many times faster the batch is. For example, 500 µs against 50 µs prints
  // "10.0x faster".
  if (tick > 0 && calls > 0)
    std::printf("\n%u script components: one on_tick batch vs one call per component: %.1fx faster\n",
                script_count, calls / tick);
  benchmark::Shutdown();
  // Unregisters the table before the log shuts down and the scratch folder is removed.
  ApiRegistry::unregister_api(&script);
  Log::shutdown_log();
  std::error_code ignored;
  std::filesystem::remove_all(documents, ignored);
  return 0;
}
