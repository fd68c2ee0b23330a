// Custom component types against a built-in manager: creating 10,000 components through the
// registry's operations, setting a float property on each by name and destroying them again, for
// a plugin-defined type of the same shape as a light ("radius", "color", "intensity") and for the
// light manager itself. Ends with the custom type's time over the light's.
#include "bench/bench_support.h"
#include "core/components/component_registry.h"
#include "core/components/custom_component_manager.h"
#include "core/components/entity_manager.h"
#include "core/components/light_manager.h"
#include "core/components/node_manager.h"
#include "core/log.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace
{
using namespace Lumbra;
using namespace Lumbra::Core;
using namespace Lumbra::Core::Components;
namespace Custom = CustomComponentManager;

constexpr u32 component_count = 10000;

std::vector<Ref> entities;
std::vector<Ref> components;
u16 beacon = Custom::no_instance;

// One round: create, set "radius" by name, destroy; `set` is the type's set-by-name.
template <typename Set>
void run_round(benchmark::State& state, const ComponentOperations& operations, Set set)
{
  const Variant radius = Variant::of(ValueTypes::float_type(), 7.5f);
  for (auto _ : state)
  {
    for (u32 i = 0; i < component_count; ++i)
      components[i] = operations.create(entities[i]);
    for (u32 i = 0; i < component_count; ++i)
      set(components[i], radius);
    for (u32 i = 0; i < component_count; ++i)
      operations.destroy(components[i]);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * component_count);
}

void BM_BuiltInLight(benchmark::State& state)
{
  run_round(state, *get_component_operations(Name("Light")),
            [](Ref light, const Variant& value) { LightManager::set_property(light, "radius", value); });
}

void BM_CustomType(benchmark::State& state)
{
  run_round(state, *get_component_operations(Name("Beacon")),
            [](Ref component, const Variant& value)
            { Custom::set_property(beacon, component, "radius", value); });
}

BENCHMARK(BM_BuiltInLight)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->ComputeStatistics("min", Lumbra::Bench::fastest);
BENCHMARK(BM_CustomType)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->ComputeStatistics("min", Lumbra::Bench::fastest);
} // namespace

int main(int argc, char** argv)
{
  // The engine log goes to a scratch folder, not the user's.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / "lumbra-custom-components-bench";
  std::filesystem::create_directories(folder);
  setenv("XDG_DOCUMENTS_DIR", (folder.string() + "/").c_str(), 1);

  EntityManager::init();
  NodeManager::init();
  LightManager::init();
  Custom::init_pool();
  beacon = Custom::allocate();
  if (!Custom::init(beacon, "Beacon") ||
      !Custom::add_property(beacon, "radius", Variant::of(ValueTypes::float_type(), 5.0f)) ||
      !Custom::add_property(beacon, "color", Variant::of(ValueTypes::vec3(), glm::vec3(1.0f))) ||
      !Custom::add_property(beacon, "intensity", Variant::of(ValueTypes::float_type(), 5.0f)))
  {
    std::fprintf(stderr, "custom components bench: the type could not be set up.\n");
    return 1;
  }
  for (u32 i = 0; i < component_count; ++i)
    entities.push_back(EntityManager::create_entity(Name("holder")));
  components.resize(component_count);

  if (!Lumbra::Bench::initialize_with_repetitions(argc, argv))
    return 1;
  Lumbra::Bench::FastestReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const double light = reporter.time_of("BM_BuiltInLight");
  const double custom = reporter.time_of("BM_CustomType");
  if (light > 0 && custom > 0)
    std::printf(
        "\ncreate, set \"radius\" by name and destroy %u components: custom type %.2fx the time of the "
        "light manager\n",
        component_count, custom / light);
  benchmark::Shutdown();
  Custom::shutdown_pool();
  LightManager::shutdown();
  Log::shutdown_log();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
