// CPU time of an interface frame with the world inspector over 10,000 nodes (100 roots with 99
// children each), fully expanded and filtered to a flat list of a tenth of the names, against an
// empty interface frame (NewFrame and Render with nothing drawn), in the same run. The interface
// context is the benchmark's own: no window or GPU. Ends with the two ratios.
#include "bench/bench_support.h"
#include "core/components/entity_manager.h"
#include "core/components/node_manager.h"
#include "core/log.h"
#include "editor/world_inspector.h"

#include <benchmark/benchmark.h>
#include <imgui.h>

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
using namespace Lumbra::Core::Components;
namespace Inspector = Lumbra::Editor::WorldInspector;

constexpr u32 roots = 100;
constexpr u32 children = 99;
// Every tenth entity carries it in its name.
constexpr const char* tenth_filter = "_tenth";

void build_world()
{
  u32 made = 0;
  const auto name_for = [&made](const char* kind)
  {
    std::string name = std::string(kind) + "_" + std::to_string(made);
    if (made % 10 == 0)
      name += tenth_filter;
    ++made;
    return Name(name.c_str());
  };
  for (u32 r = 0; r < roots; ++r)
  {
    const Ref root = EntityManager::get_node(EntityManager::create_entity(name_for("group")));
    for (u32 c = 0; c < children; ++c)
      NodeManager::attach(EntityManager::get_node(EntityManager::create_entity(name_for("item"))), root);
  }
}

void start_interface()
{
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(1280.0f, 720.0f);
  io.DeltaTime = 1.0f / 60.0f;
  unsigned char* pixels = nullptr;
  int width = 0;
  int height = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
}

// The inspector where the editor's layout puts it.
void draw_inspector()
{
  ImGui::SetNextWindowPos(ImVec2(10.0f, 120.0f), ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowSize(ImVec2(300.0f, 500.0f), ImGuiCond_FirstUseEver);
  Inspector::draw_world_inspector(nullptr);
}

template <typename Draw> void frames(benchmark::State& state, const Draw& draw)
{
  // Two frames first: the window appears and its open states settle.
  for (int i = 0; i < 2; ++i)
  {
    ImGui::NewFrame();
    draw();
    ImGui::Render();
  }
  for (auto _ : state)
  {
    ImGui::NewFrame();
    draw();
    ImGui::Render();
    benchmark::DoNotOptimize(ImGui::GetDrawData());
  }
  state.SetItemsProcessed(state.iterations());
}

void EmptyFrame(benchmark::State& state)
{
  frames(state, [] {});
}

void InspectorExpanded(benchmark::State& state)
{
  Inspector::set_filter("");
  Inspector::set_all_open(true);
  frames(state, draw_inspector);
  state.counters["rows"] = double(Inspector::listed_nodes().size());
}

void InspectorFiltered(benchmark::State& state)
{
  Inspector::set_filter(tenth_filter);
  frames(state, draw_inspector);
  state.counters["rows"] = double(Inspector::listed_nodes().size());
}

BENCHMARK(EmptyFrame)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", Lumbra::Bench::fastest);
BENCHMARK(InspectorExpanded)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", Lumbra::Bench::fastest);
BENCHMARK(InspectorFiltered)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", Lumbra::Bench::fastest);
} // namespace

int main(int argc, char** argv)
{
  // The engine log goes to a scratch documents folder, not the user's.
  const std::filesystem::path documents =
      std::filesystem::temp_directory_path() / "lumbra-world-inspector-bench";
  std::filesystem::create_directories(documents);
  setenv("XDG_DOCUMENTS_DIR", (documents.string() + "/").c_str(), 1);

  EntityManager::init();
  NodeManager::init();
  build_world();
  start_interface();

  if (!Lumbra::Bench::initialize_with_repetitions(argc, argv))
    return 1;
  Lumbra::Bench::FastestReporter reporter(Lumbra::Bench::FastestReporter::Clock::cpu);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double empty = reporter.time_of("EmptyFrame");
  const double expanded = reporter.time_of("InspectorExpanded");
  const double filtered = reporter.time_of("InspectorFiltered");
  if (empty > 0 && expanded > 0 && filtered > 0)
    std::printf("\nCPU time of an interface frame with the world inspector over %u nodes: fully expanded "
                "%.3f ms (%.1fx an empty interface frame of "
                "%.4f ms), filtered flat to a tenth %.3f ms (%.1fx)\n",
                roots * (children + 1), expanded / 1e3, expanded / empty, empty / 1e3, filtered / 1e3,
                filtered / empty);
  benchmark::Shutdown();
  ImGui::DestroyContext();
  Log::shutdown_log();
  std::error_code ignored;
  std::filesystem::remove_all(documents, ignored);
  return 0;
}
