// Frames per second of the sample world at 320 x 180 (G-buffer of its voxel shapes and meshes,
// lighting, present) against the clear-and-present frame of the render system, and the sample's
// frame with the traced voxel lighting ("gi_enabled" 1) against its plain frame ("gi_enabled" 0),
// in the same run on the machine's Vulkan device (a display is needed: run under xvfb-run on
// machines without one). Runs from the repository's sample data; ends with the ratios.
#include "bench/bench_support.h"
#include "core/components/camera_manager.h"
#include "core/components/entity_manager.h"
#include "core/components/mesh_manager.h"
#include "core/components/node_manager.h"
#include "core/components/world.h"
#include "core/file_system.h"
#include "core/jobs.h"
#include "core/log.h"
#include "core/physics/physics_world.h"
#include "core/platform/platform.h"
#include "core/settings.h"
#include "core/voxels/palette_manager.h"
#include "core/voxels/voxel_shape_gi.h"
#include "core/voxels/voxel_shape_manager.h"
#include "core/voxels/voxel_shape_resources.h"
#include "renderer/src/gi_tasks.h"
#include "renderer/src/materials.h"
#include "renderer/src/picking.h"
#include "renderer/src/render_pass_bloom.h"
#include "renderer/src/render_pass_gi.h"
#include "renderer/src/render_system.h"
#include "renderer/src/renderer.h"
#include "renderer/src/resources_gpu_program.h"
#include "renderer/src/resources_mesh.h"
#include "renderer/src/uniforms.h"

#include <SDL.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace
{
using namespace Lumbra;
using namespace Lumbra::Core;

// The engine's start-up, reduced to what drawing the sample world needs.
bool start_sample_world()
{
  if (!Platform::change_directory(LUMBRA_SAMPLE_DATA_DIR))
    return false;
  load_settings();
  load_data_package("base");
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0)
    return false;
  SDL_Window* window =
      SDL_CreateWindow("Lumbra scene frame benchmark", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 320,
                       180, SDL_WINDOW_VULKAN | SDL_WINDOW_SHOWN);
  if (!window)
    return false;
  PhysicsWorld::init();
  Jobs::init_job_pools();
  Components::EntityManager::init();
  Components::NodeManager::init();
  Components::MeshManager::init();
  Components::CameraManager::init();
  Renderer::ResourcesMesh::init();
  Voxels::VoxelShapeResources::init();
  Voxels::PaletteManager::init();
  if (!Renderer::RenderSystem::init(window))
    return false;
  Renderer::init_renderer_managers();
  Renderer::Materials::init_material_manager();
  Renderer::Picking::init();
  Renderer::ResourcesGpuProgram::init();
  Renderer::ResourcesGpuProgram::load_definitions();
  Renderer::ResourcesGpuProgram::compile_all_programs();
  Renderer::ResourcesGpuProgram::create_all_program_resources();
  Renderer::Materials::load_all();
  Renderer::Uniforms::init_uniform_manager();
  Renderer::GiTasks::init();
  Renderer::RenderPassGI::init();
  Renderer::RenderPassBloom::init();
  Renderer::load_renderer_config();
  Voxels::VoxelShapeManager::init();
  Voxels::VoxelShapeGi::attach_to_renderer();
  Components::World::create_world_root();
  Renderer::ResourcesMesh::load_all();
  Voxels::PaletteManager::load_all();
  Voxels::VoxelShapeResources::load_all("media/voxels/", ".vox");
  if (!Components::World::load_world(Name("sample")))
    return false;
  // Every shape meshed before the clock starts.
  Voxels::VoxelShapeManager::update(true);
  Voxels::VoxelShapeManager::wait_for_rebuilds();
  Voxels::VoxelShapeManager::update(true);
  Voxels::VoxelShapeManager::wait_for_rebuilds();
  return true;
}

void ClearAndPresent(benchmark::State& state)
{
  Renderer::RenderSystem::set_clear_color({0.2f, 0.4f, 0.6f, 1.0f});
  for (auto _ : state)
    Renderer::RenderSystem::render_frame();
  Renderer::RenderSystem::wait_idle();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ClearAndPresent)->UseRealTime();

// The sample's frame with the configuration loaded for `gi_enabled`.
void render_sample_frames(benchmark::State& state, u32 gi_enabled)
{
  set_setting(make_uint32_setting(Name("gi_enabled"), gi_enabled));
  if (!Renderer::load_renderer_config())
  {
    state.SkipWithError("the sample's renderer configuration did not load");
    return;
  }
  for (auto _ : state)
    Renderer::render(1.0f / 60.0f);
  Renderer::RenderSystem::wait_idle();
  state.SetItemsProcessed(state.iterations());
}

void SampleWorldFrame(benchmark::State& state)
{
  render_sample_frames(state, 0);
}
BENCHMARK(SampleWorldFrame)->UseRealTime();

void SampleWorldFrameWithGI(benchmark::State& state)
{
  render_sample_frames(state, 1);
}
BENCHMARK(SampleWorldFrameWithGI)->UseRealTime();

// Keeps the mean real time of every benchmark for the summary.
class SummaryReporter : public benchmark::ConsoleReporter
{
public:
  void ReportRuns(const std::vector<Run>& runs) override
  {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean")
        real_ns[run.run_name.function_name] = run.GetAdjustedRealTime();
  }
  std::map<std::string, double> real_ns;
};
} // namespace

int main(int argc, char** argv)
{
  if (!Lumbra::Bench::initialize_with_repetitions(argc, argv))
    return 1;
  if (!start_sample_world())
  {
    std::fprintf(stderr,
                 "Could not start the sample world (no display or no Vulkan device?): run under xvfb-run.\n");
    return 1;
  }
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double clear = reporter.real_ns["ClearAndPresent"];
  const double world = reporter.real_ns["SampleWorldFrame"];
  if (clear > 0 && world > 0)
    std::printf(
        "Sample world at 320x180: %.0f frames per second (%.3f ms per frame); clear-and-present: %.0f "
        "frames per second; the world frame costs %.1fx the clear frame\n",
        1e9 / world, world / 1e6, 1e9 / clear, world / clear);
  const double traced = reporter.real_ns["SampleWorldFrameWithGI"];
  if (world > 0 && traced > 0)
    std::printf("Sample world at 320x180 with the traced voxel lighting: %.0f frames per second (%.3f ms per "
                "frame); the traced frame costs %.1fx the plain frame\n",
                1e9 / traced, traced / 1e6, traced / world);
  Renderer::RenderSystem::wait_idle();
  Log::shutdown_log();
  return 0;
}
