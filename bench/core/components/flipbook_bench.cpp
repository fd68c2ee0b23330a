// Flipbook animation: animate_voxel_shapes over 256 flipbooks whose voxel shapes show frames of
// 32^3 voxels, every flipbook changing frame on every call (each call unpacks 256 frames into
// their grids), on the "Main" pool of two threads (the submitter and one worker) against the same
// calls on one thread. Ends with the speed-up.
#include "bench/bench_support.h"
#include "core/components/entity_manager.h"
#include "core/components/flipbook_animation_manager.h"
#include "core/components/node_manager.h"
#include "core/file_system.h"
#include "core/jobs.h"
#include "core/log.h"
#include "core/physics/physics_world.h"
#include "core/voxels/palette_manager.h"
#include "core/voxels/vox_writer.h"
#include "core/voxels/voxel_grid.h"
#include "core/voxels/voxel_shape_manager.h"
#include "core/voxels/voxel_shape_resources.h"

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
namespace Flipbooks = Lumbra::Core::Components::FlipbookAnimationManager;
namespace Entities = Lumbra::Core::Components::EntityManager;
namespace Shapes = Lumbra::Core::Voxels::VoxelShapeManager;
namespace Resources = Lumbra::Core::Voxels::VoxelShapeResources;

constexpr u32 flipbook_count = 256;
constexpr u16 frame_size = 32;
constexpr u32 frame_count = 4;

// Never started: run_parallel on it runs every batch on the calling thread.
Jobs::JobPool single_thread;

// Frame k: a ball whose radius grows with k over a rough floor, in a few palette values, so the
// frames compress like real models rather than like noise or empty space.
Voxels::VoxModel frame(u32 k)
{
  Voxels::VoxModel model;
  model.dimensions = glm::u16vec3(frame_size);
  model.voxels.assign(Voxels::voxel_count(model.dimensions), 0);
  const float radius = 9.0f + 2.0f * static_cast<float>(k);
  u32 noise = 0x9E3779B9u + k;
  for (u32 z = 0; z < frame_size; ++z)
    for (u32 y = 0; y < frame_size; ++y)
      for (u32 x = 0; x < frame_size; ++x)
      {
        noise ^= noise << 13;
        noise ^= noise >> 17;
        noise ^= noise << 5;
        const glm::vec3 offset = glm::vec3(x, y, z) - glm::vec3(15.5f);
        const bool floor = y < 3 + (noise & 1);
        if (floor || glm::dot(offset, offset) <= radius * radius)
          model.voxels[Voxels::voxel_index(model.dimensions, x, y, z)] = u8(1 + (noise >> 8) % 6);
      }
  return model;
}

// The managers, one ".vox" file of the frames in a scratch data source, and the flipbooks.
void build_scene(const std::filesystem::path& folder)
{
  Components::EntityManager::init();
  Components::NodeManager::init();
  Voxels::PaletteManager::init();
  Resources::init();
  PhysicsWorld::init();
  Shapes::init();
  Flipbooks::init();

  Voxels::VoxContent content;
  for (u32 k = 0; k < frame_count; ++k)
    content.models.push_back(frame(k));
  for (u32 i = 0; i < 256; ++i)
    content.palette[i] = 0xFF000000u | (i * 0x010203u);
  content.has_palette = true;
  Array<u8> bytes;
  if (!Voxels::write_vox(content, bytes) ||
      !Voxels::save_vox_file((folder / "bench_source/flipbook/frames.vox").string().c_str(), bytes))
  {
    std::fprintf(stderr, "flipbook bench: could not write the frames.\n");
    std::exit(1);
  }
  std::filesystem::current_path(folder);
  load_data_package("bench_source");
  if (Resources::load_all("flipbook/", ".vox").shapes != frame_count)
  {
    std::fprintf(stderr, "flipbook bench: the frames did not load.\n");
    std::exit(1);
  }

  for (u32 i = 0; i < flipbook_count; ++i)
  {
    const Ref entity = Entities::create_entity(Name("flipbook"));
    const Ref shape = Shapes::create(entity);
    Shapes::set_voxel_shape_name(shape, Name("frames"));
    Shapes::set_flags(shape, Shapes::ShapeFlags::no_physics);
    Shapes::init_from_resource(&shape, 1);
    const Ref flipbook = Flipbooks::create(entity);
    Flipbooks::set_last_frame(flipbook, frame_count - 1);
    Flipbooks::set_flags(flipbook,
                         Flipbooks::Flags::playing | Flipbooks::Flags::loop | Flipbooks::Flags::clear_grid);
    // Start the flipbooks on different frames, as a scene's would be.
    Flipbooks::set_current_frame(flipbook, u8(i % frame_count));
  }
}

// One second at one frame per second: every flipbook moves on by one frame.
void BM_SingleThread(benchmark::State& state)
{
  for (auto _ : state)
    Flipbooks::animate_voxel_shapes(1.0f, single_thread);
  state.SetItemsProcessed(state.iterations() * flipbook_count);
}

void BM_MainPool(benchmark::State& state)
{
  for (auto _ : state)
    Flipbooks::animate_voxel_shapes(1.0f, Jobs::main_pool());
  state.SetItemsProcessed(state.iterations() * flipbook_count);
}

BENCHMARK(BM_SingleThread)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->ComputeStatistics("min", Lumbra::Bench::fastest);
BENCHMARK(BM_MainPool)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->ComputeStatistics("min", Lumbra::Bench::fastest);

} // namespace

int main(int argc, char** argv)
{
  // The engine log and the frames go to a scratch folder, not the user's.
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "lumbra-flipbook-bench";
  std::filesystem::create_directories(folder);
  setenv("XDG_DOCUMENTS_DIR", (folder.string() + "/").c_str(), 1);

  // Two threads: the submitting thread and one worker.
  Jobs::create(Jobs::main_pool(), "Main", Jobs::ThreadPriority::Normal, 1);
  build_scene(folder);

  if (!Lumbra::Bench::initialize_with_repetitions(argc, argv))
    return 1;
  Lumbra::Bench::FastestReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const double single = reporter.time_of("BM_SingleThread");
  const double pooled = reporter.time_of("BM_MainPool");
  if (single > 0 && pooled > 0)
    std::printf("\nanimate_voxel_shapes, %u flipbooks of %u^3 frames, on 2 threads vs 1: %.2fx faster\n",
                flipbook_count, frame_size, single / pooled);
  benchmark::Shutdown();
  Shapes::shutdown();
  Flipbooks::shutdown();
  Jobs::destroy(Jobs::main_pool());
  Log::shutdown_log();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
