// Node transform updates: the level-by-level parallel update on two threads (the submitter and
// one "Main" worker) against the serial update of the same list, over a full node manager of
// small trees 4 to 8 levels deep in which every node moves each step. Ends with the speed-up.
#include "bench/bench_support.h"
#include "core/components/node_manager.h"

#include "core/jobs.h"
#include "core/log.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace
{
using namespace Lumbra;
using namespace Lumbra::Core;
namespace Nodes = Lumbra::Core::Components::NodeManager;

// 16-bit slots cap a manager at 65,535 nodes, so the scene fills one manager completely.
constexpr u32 node_count = 65535;
constexpr u32 nodes_per_tree = 64;

struct Scene
{
  std::vector<Ref> roots;
  std::vector<Ref> parents_first; // sorted by depth: a valid order for the serial update
  std::vector<Ref> update_list;   // what the parallel update sorts in place each step
};

Scene build_scene()
{
  Nodes::init();
  std::mt19937 random(7);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  Scene scene;
  std::vector<Ref> all;
  while (all.size() < node_count)
  {
    const u32 size = std::min<u32>(nodes_per_tree, node_count - static_cast<u32>(all.size()));
    const u32 deepest = 4 + random() % 5;
    std::vector<Ref> tree; // nodes that may still take children
    for (u32 i = 0; i < size; ++i)
    {
      const Ref node = Nodes::create(invalid_ref);
      if (tree.empty())
      {
        scene.roots.push_back(node);
      }
      else
      {
        // The first nodes form a chain down to the tree's deepest level; the rest hang anywhere.
        const Ref parent = i <= deepest ? tree.back() : tree[random() % tree.size()];
        Nodes::attach(node, parent);
      }
      if (Nodes::get_depth(node) < deepest)
        tree.push_back(node);
      Nodes::set_local_position(node, {unit(random) * 4.0f, unit(random) * 4.0f, unit(random) * 4.0f});
      Nodes::set_local_euler_angles(node, {unit(random) * 3.0f, unit(random) * 1.5f, unit(random) * 3.0f});
      Nodes::set_local_size(node, glm::vec3(1.0f + 0.25f * unit(random)));
      all.push_back(node);
    }
  }
  scene.update_list = all;
  scene.parents_first = all;
  std::stable_sort(scene.parents_first.begin(), scene.parents_first.end(),
                   [](Ref a, Ref b) { return Nodes::get_depth(a) < Nodes::get_depth(b); });
  return scene;
}

Scene& scene()
{
  static Scene built = build_scene();
  return built;
}

// Moving every root moves every node, so each step recomputes and reports the whole scene, as
// when physics has moved everything.
void move_roots(Scene& s, u32 step)
{
  const float x = (step & 1) ? 0.5f : -0.5f;
  for (Ref root : s.roots)
  {
    glm::vec3 position = Nodes::get_local_position(root);
    position.x = x;
    Nodes::set_local_position(root, position);
  }
}

void BM_SerialUpdate(benchmark::State& state)
{
  Scene& s = scene();
  u32 step = 0;
  for (auto _ : state)
  {
    move_roots(s, ++step);
    Nodes::update_transforms(s.parents_first.data(), node_count, Nodes::node_moved_by_physics_event);
    Nodes::update();
  }
  state.SetItemsProcessed(state.iterations() * node_count);
}

void BM_JobifiedUpdate(benchmark::State& state)
{
  Scene& s = scene();
  u32 step = 0;
  for (auto _ : state)
  {
    move_roots(s, ++step);
    Nodes::update_transforms_jobified(s.update_list.data(), node_count);
    Nodes::update();
  }
  state.SetItemsProcessed(state.iterations() * node_count);
}

BENCHMARK(BM_SerialUpdate)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", Lumbra::Bench::fastest);
BENCHMARK(BM_JobifiedUpdate)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", Lumbra::Bench::fastest);

} // namespace

int main(int argc, char** argv)
{
  // The engine log goes to a scratch documents folder, not the user's.
  const std::filesystem::path documents = std::filesystem::temp_directory_path() / "lumbra-transforms-bench";
  std::filesystem::create_directories(documents);
  setenv("XDG_DOCUMENTS_DIR", (documents.string() + "/").c_str(), 1);

  // Two threads: the submitting thread and one worker.
  Jobs::create(Jobs::main_pool(), "Main", Jobs::ThreadPriority::Normal, 1);
  scene();

  if (!Lumbra::Bench::initialize_with_repetitions(argc, argv))
    return 1;
  Lumbra::Bench::FastestReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const double serial = reporter.time_of("BM_SerialUpdate");
  const double jobified = reporter.time_of("BM_JobifiedUpdate");
  if (serial > 0 && jobified > 0)
    std::printf("\nupdate_transforms_jobified on 2 threads vs serial, %u nodes: %.2fx faster\n", node_count,
                serial / jobified);
  benchmark::Shutdown();
  Jobs::destroy(Jobs::main_pool());
  Log::shutdown_log();
  std::error_code ignored;
  std::filesystem::remove_all(documents, ignored);
  return 0;
}
