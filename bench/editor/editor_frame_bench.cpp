// CPU time of an editor frame on the sample world (the editor's panels and overlays built, the
// interface's draw lists copied and recorded by the ImGui pass, the world drawn) against the same
// frame without the editor (an empty interface frame), in the same run, at 640 x 360 with the
// traced lighting off so the world's drawing costs the same in both. Needs a display (xvfb-run on
// machines without one). Ends with the ratio.
#include "bench/bench_support.h"
#include "core/components/camera_manager.h"
#include "core/components/entity_manager.h"
#include "core/components/mesh_manager.h"
#include "core/components/node_manager.h"
#include "core/components/world.h"
#include "core/file_system.h"
#include "core/game_state.h"
#include "core/input/input.h"
#include "core/input/window.h"
#include "core/jobs.h"
#include "core/log.h"
#include "core/physics/physics_world.h"
#include "core/platform/platform.h"
#include "core/settings.h"
#include "core/voxels/palette_manager.h"
#include "core/voxels/voxel_shape_manager.h"
#include "core/voxels/voxel_shape_resources.h"
#include "editor/editor.h"
#include "renderer/src/materials.h"
#include "renderer/src/picking.h"
#include "renderer/src/render_pass_imgui.h"
#include "renderer/src/render_system.h"
#include "renderer/src/renderer.h"
#include "renderer/src/resources_gpu_program.h"
#include "renderer/src/resources_mesh.h"
#include "renderer/src/uniforms.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace
{
using namespace Lumbra;
using namespace Lumbra::Core;
constexpr float frame_time = 1.0f / 60.0f;

bool start_sample_world_with_editor()
{
  if (!Platform::change_directory(LUMBRA_SAMPLE_DATA_DIR))
    return false;
  load_settings();
  set_setting(make_uint32_setting(Name("gi_enabled"), 0));
  set_setting(make_uint32_setting(Name("screen_resolution_width"), 640));
  set_setting(make_uint32_setting(Name("screen_resolution_height"), 360));
  load_data_package("base");
  if (!Window::create_window())
    return false;
  Input::init_input();
  PhysicsWorld::init();
  Jobs::init_job_pools();
  Components::EntityManager::init();
  Components::NodeManager::init();
  Components::MeshManager::init();
  Components::CameraManager::init();
  Renderer::ResourcesMesh::init();
  Voxels::VoxelShapeResources::init();
  Voxels::PaletteManager::init();
  if (!Renderer::RenderSystem::init(Window::get_window()))
    return false;
  Renderer::init_renderer_managers();
  Renderer::Materials::init_material_manager();
  Renderer::RenderPassImGui::init();
  Renderer::Picking::init();
  Renderer::ResourcesGpuProgram::init();
  Renderer::ResourcesGpuProgram::load_definitions();
  Renderer::ResourcesGpuProgram::compile_all_programs();
  Renderer::ResourcesGpuProgram::create_all_program_resources();
  Renderer::Materials::load_all();
  Renderer::Uniforms::init_uniform_manager();
  Renderer::load_renderer_config();
  Voxels::VoxelShapeManager::init();
  Components::World::create_world_root();
  Renderer::ResourcesMesh::load_all();
  Voxels::PaletteManager::load_all();
  Voxels::VoxelShapeResources::load_all("media/voxels/", ".vox");
  Editor::init();
  if (!Components::World::load_world(Name("sample")))
    return false;
  Voxels::VoxelShapeManager::update(true);
  Voxels::VoxelShapeManager::wait_for_rebuilds();
  Voxels::VoxelShapeManager::update(true);
  Voxels::VoxelShapeManager::wait_for_rebuilds();
  return true;
}

// One engine frame as the application runs it: input, the interface frame around the game
// state's update, the world drawn.
void run_frame()
{
  Input::begin_input_frame();
  Input::pump_events();
  Editor::begin_frame(frame_time);
  update_game_state(frame_time, false);
  update_game_state(frame_time, true);
  Editor::end_frame();
  Renderer::render(frame_time);
}

void frames_in(benchmark::State& state, Name game_state)
{
  set_game_state(game_state, 0);
  for (int i = 0; i < 3; ++i)
    run_frame();
  for (auto _ : state)
    run_frame();
  Renderer::RenderSystem::wait_idle();
  state.SetItemsProcessed(state.iterations());
}

// The world without the editor: an empty interface frame.
void FrameWithoutEditor(benchmark::State& state)
{
  frames_in(state, Name());
}
BENCHMARK(FrameWithoutEditor);

void EditorFrame(benchmark::State& state)
{
  frames_in(state, LB_NAME("Editing"));
}
BENCHMARK(EditorFrame);

class CpuTimeReporter : public benchmark::ConsoleReporter
{
public:
  void ReportRuns(const std::vector<Run>& runs) override
  {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        cpu_ns[run.run_name.function_name] = run.GetAdjustedCPUTime();
  }
  std::map<std::string, double> cpu_ns;
};
} // namespace

int main(int argc, char** argv)
{
  if (!Lumbra::Bench::initialize_with_repetitions(argc, argv))
    return 1;
  if (!start_sample_world_with_editor())
  {
    std::fprintf(stderr,
                 "Could not start the sample world (no display or no Vulkan device?): run under xvfb-run.\n");
    return 1;
  }
  CpuTimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double plain = reporter.cpu_ns["FrameWithoutEditor"];
  const double editor = reporter.cpu_ns["EditorFrame"];
  if (plain > 0 && editor > 0)
    std::printf(
        "Editor frame at 640x360: %.3f ms of CPU time against %.3f ms without the editor; the editor frame "
        "costs %.2fx\n",
        editor / 1e6, plain / 1e6, editor / plain);
  Renderer::RenderSystem::wait_idle();
  Log::shutdown_log();
  return 0;
}
