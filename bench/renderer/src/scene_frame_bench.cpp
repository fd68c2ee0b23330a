// Frames per second of the sample world at 320 x 180 (G-buffer of its voxel shapes and meshes,
// lighting, present) against the clear-and-present frame of the render system, and the sample's
// frame with the traced voxel lighting ("gi_enabled" 1) against its plain frame ("gi_enabled" 0),
// in the same run on the machine's Vulkan device (a display is needed: run under xvfb-run on
// machines without one); and the sample's whole post-processing chain at `fsr` 0 and 3 against
// the frame that is only lit. Runs from the repository's sample data; ends with the ratios.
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
#include "renderer/src/camera_view.h"
#include "renderer/src/color_grading.h"
#include "renderer/src/color_grading_target.h"
#include "renderer/src/gi_tasks.h"
#include "renderer/src/materials.h"
#include "renderer/src/picking.h"
#include "renderer/src/post_effects.h"
#include "renderer/src/render_pass_bloom.h"
#include "renderer/src/render_pass_clustering_lighting.h"
#include "renderer/src/render_pass_fsr.h"
#include "renderer/src/render_pass_gi.h"
#include "renderer/src/render_pass_volumetric_lighting.h"
#include "renderer/src/render_system.h"
#include "renderer/src/renderer.h"
#include "renderer/src/resources_gpu_program.h"
#include "renderer/src/resources_mesh.h"
#include "renderer/src/uniforms.h"

#include <SDL.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace
{
using namespace Lumbra;
using namespace Lumbra::Core;

// The engine's start-up, reduced to what drawing the sample world needs.
bool start_sample_world()
{
  // The relative paths used later all resolve against the sample data folder, so the directory
  // change must come first. These include the settings, the data package, media/voxels/ and the
  // world named sample.
  if (!Platform::change_directory(LUMBRA_SAMPLE_DATA_DIR))
    return false;
  load_settings();
  load_data_package("base");
  // Video must be up before the window exists. The 320 x 180 window is the frame size at which
  // every figure is reported.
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
  // If RenderSystem::init fails, start-up ends with false, which main reports as no display or no
  // Vulkan device.
  if (!Renderer::RenderSystem::init(window))
    return false;
  Renderer::init_renderer_managers();
  Renderer::Materials::init_material_manager();
  Renderer::Picking::init();
  // GPU programs go through init, load definitions, compile and create resources in this order,
  // and materials load only after that.
  Renderer::ResourcesGpuProgram::init();
  Renderer::ResourcesGpuProgram::load_definitions();
  Renderer::ResourcesGpuProgram::compile_all_programs();
  Renderer::ResourcesGpuProgram::create_all_program_resources();
  Renderer::Materials::load_all();
  Renderer::Uniforms::init_uniform_manager();
  Renderer::RenderPassClusteringLighting::init();
  Renderer::GiTasks::init();
  Renderer::RenderPassGI::init();
  Renderer::PostEffects::init();
  Renderer::PostEffects::load_all();
  Renderer::ColorGrading::init();
  Renderer::ColorGradingTarget::init();
  Renderer::RenderPassVolumetricLighting::init();
  Renderer::RenderPassFsr::init();
  Renderer::RenderPassBloom::init();
  // The sample's configuration is loaded once here with the settings as they stand. Each benchmark
  // below loads a configuration again after setting its own values.
  Renderer::load_renderer_config();
  Voxels::VoxelShapeManager::init();
  Voxels::VoxelShapeGi::attach_to_renderer();
  Components::World::create_world_root();
  Renderer::ResourcesMesh::load_all();
  Voxels::PaletteManager::load_all();
  Voxels::VoxelShapeResources::load_all("media/voxels/", ".vox");
  // A world that does not load ends start-up with false.
  if (!Components::World::load_world(Name("sample")))
    return false;
  // Every shape meshed before the clock starts.
  Voxels::VoxelShapeManager::update(true);
  Voxels::VoxelShapeManager::wait_for_rebuilds();
  Voxels::VoxelShapeManager::update(true);
  Voxels::VoxelShapeManager::wait_for_rebuilds();
  return true;
}

// Clear-and-present is repeated in this binary so the world frame can be compared with it on the
// same device in the same run.
void ClearAndPresent(benchmark::State& state)
{
  Renderer::RenderSystem::set_clear_color({0.2f, 0.4f, 0.6f, 1.0f});
  for (auto _ : state)
    Renderer::RenderSystem::render_frame();
  // Waits for the queued frames so they do not run into the next benchmark.
  Renderer::RenderSystem::wait_idle();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ClearAndPresent)->UseRealTime();

// The sample's frame with the configuration loaded for `gi_enabled`.
void render_sample_frames(benchmark::State& state, u32 gi_enabled)
{
  // gi_enabled is set before the configuration is reloaded, so the load sees the new value. Since
  // each benchmark sets it itself, their order does not change the result.
  set_setting(make_uint32_setting(Name("gi_enabled"), gi_enabled));
  if (!Renderer::load_renderer_config())
  {
    // Returning before the loop leaves this benchmark without timings. main prints a line only
    // when its times are above 0, and a time that was never reported reads as 0 there.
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

// The sample's frame lit but not post-processed: the G-buffer, the clustered lighting and a copy
// of the lit image to the screen, the baseline of the post-processing chain.
const char* lighting_only_config = R"({
  "name": "LightingOnly",
  "images": [
    {"name": "GBufferAlbedo", "imageFormat": "R16G16B16A16Float", "renderSize": "Full", "initialLayout": "ColorAttachment"},
    {"name": "GBufferNormal", "imageFormat": "R16G16B16A16Float", "renderSize": "Full", "initialLayout": "ColorAttachment"},
    {"name": "GBufferId", "imageFormat": "R32UInt", "renderSize": "Full", "initialLayout": "ColorAttachment"},
    {"name": "MotionVectors", "imageFormat": "R16G16Float", "renderSize": "Full", "initialLayout": "ColorAttachment"},
    {"name": "GBufferDepth", "imageFormat": "Depth", "renderSize": "Full", "initialLayout": "DepthStencilAttachment"}
  ],
  "renderSteps": [
    {"type": "RenderPassGenericMesh", "name": "GBuffer", "materialPasses": ["GBufferVoxel", "GBufferMesh", "GBufferVoxelParticle"],
     "renderOrder": "FrontToBack",
     "outputs": [["GBufferAlbedo", [0.0, 0.0, 0.0, 0.0]], ["GBufferNormal", [0.0, 0.0, 0.0, 0.0]],
                 ["GBufferId", [4294967295.0]], ["MotionVectors", [0.0, 0.0, 0.0, 0.0]], ["GBufferDepth", [0.0]]]},
    {"type": "ImageMemoryBarrier", "image": "GBufferAlbedo", "sourceImageLayout": "ColorAttachment", "targetImageLayout": "ShaderReadOnly"},
    {"type": "ImageMemoryBarrier", "image": "GBufferNormal", "sourceImageLayout": "ColorAttachment", "targetImageLayout": "ShaderReadOnly"},
    {"type": "ImageMemoryBarrier", "image": "GBufferDepth", "sourceImageLayout": "DepthStencilAttachment", "targetImageLayout": "ShaderReadOnly"},
    {"type": "RenderPassClusteringLighting", "name": "Lighting"},
    {"type": "RenderPassGenericFullscreen", "name": "Present", "fragmentGpuProgram": "present.frag",
     "inputs": [["Image", "LightingBuffer", "inputImage", "Fragment", "NearestClamp"]],
     "outputs": [["Backbuffer", "LoadDontCare"]]},
    {"type": "ImageMemoryBarrier", "image": "GBufferDepth", "sourceImageLayout": "ShaderReadOnly", "targetImageLayout": "DepthStencilAttachment"},
    {"type": "ImageMemoryBarrier", "image": "GBufferAlbedo", "sourceImageLayout": "ShaderReadOnly", "targetImageLayout": "ColorAttachment"},
    {"type": "ImageMemoryBarrier", "image": "GBufferNormal", "sourceImageLayout": "ShaderReadOnly", "targetImageLayout": "ColorAttachment"}
  ]})";

// Frames of the configuration `config` (the sample's own when null) with `fsr` set, the traced
// lighting off, the post effects blended every frame as in the engine.
void render_post_frames(benchmark::State& state, const char* config, u32 fsr)
{
  // The traced lighting is off in all three post-processing benchmarks, so only the configuration
  // and fsr differ between them.
  set_setting(make_uint32_setting(Name("gi_enabled"), 0));
  set_setting(make_uint32_setting(Name("fsr"), fsr));
  // A null config reloads the sample's own file, while a text is parsed from its strlen bytes.
  // Because every call reloads, the lighting-only configuration does not carry over into the
  // full-chain benchmarks.
  const bool loaded = config ? Renderer::load_renderer_config_from(config, std::strlen(config))
                             : Renderer::load_renderer_config();
  if (!loaded)
  {
    state.SkipWithError("the renderer configuration did not load");
    return;
  }
  for (auto _ : state)
  {
    // The camera view is read every frame. Its position goes to the volume update (with no
    // volumes: null and count 0), and its position and forward go to the blending, all before
    // rendering.
    const Renderer::CameraView view = Renderer::get_current_camera_view();
    Renderer::PostEffects::update_post_effect_volumes(nullptr, 0, view.position);
    Renderer::PostEffects::apply_to_frame(1.0f / 60.0f, view.position, view.forward);
    Renderer::render(1.0f / 60.0f);
  }
  Renderer::RenderSystem::wait_idle();
  // fsr is reset to 0 after the frames, so later configuration loads do not inherit the upscaled
  // setting.
  set_setting(make_uint32_setting(Name("fsr"), 0));
  state.SetItemsProcessed(state.iterations());
}

void LightingOnlyFrame(benchmark::State& state)
{
  render_post_frames(state, lighting_only_config, 0);
}
BENCHMARK(LightingOnlyFrame)->UseRealTime();

void FullChainFrame(benchmark::State& state)
{
  render_post_frames(state, nullptr, 0);
}
BENCHMARK(FullChainFrame)->UseRealTime();

void FullChainFrameUpscaled(benchmark::State& state)
{
  // The sample's own chain at fsr 3. main compares it, like the fsr 0 chain, with
  // LightingOnlyFrame.
  render_post_frames(state, nullptr, 3);
}
BENCHMARK(FullChainFrameUpscaled)->UseRealTime();

// Keeps the mean real time of every benchmark for the summary.
class SummaryReporter : public benchmark::ConsoleReporter
{
public:
  // Prints the console table first, then keeps the mean aggregate's real time. That time is in
  // nanoseconds, the default unit, since these benchmarks set none; means exist only with
  // repetitions.
  void ReportRuns(const std::vector<Run>& runs) override
  {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean")
        real_ns[run.run_name.function_name] = run.GetAdjustedRealTime();
  }
  // Keyed by function name. main reads it with operator[], which yields 0 for a benchmark that was
  // filtered out or skipped.
  std::map<std::string, double> real_ns;
};
} // namespace

int main(int argc, char** argv)
{
  if (!Lumbra::Bench::initialize_with_repetitions(argc, argv))
    return 1;
  // Start-up runs before any benchmark, since every one needs the device, the window and the
  // loaded world.
  if (!start_sample_world())
  {
    std::fprintf(stderr,
                 "Could not start the sample world (no display or no Vulkan device?): run under xvfb-run.\n");
    return 1;
  }
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // Frames per second are 1e9 over the nanoseconds per frame. For example, 2,500,000 ns gives 400
  // frames per second and prints 2.500 ms.
  const double clear = reporter.real_ns["ClearAndPresent"];
  const double world = reporter.real_ns["SampleWorldFrame"];
  if (clear > 0 && world > 0)
    std::printf(
        "Sample world at 320x180: %.0f frames per second (%.3f ms per frame); clear-and-present: %.0f "
        "frames per second; the world frame costs %.1fx the clear frame\n",
        1e9 / world, world / 1e6, 1e9 / clear, world / clear);
  // The traced frame is compared with SampleWorldFrame, which is the same world with gi_enabled 0.
  const double traced = reporter.real_ns["SampleWorldFrameWithGI"];
  if (world > 0 && traced > 0)
    std::printf("Sample world at 320x180 with the traced voxel lighting: %.0f frames per second (%.3f ms per "
                "frame); the traced frame costs %.1fx the plain frame\n",
                1e9 / traced, traced / 1e6, traced / world);
  const double lit = reporter.real_ns["LightingOnlyFrame"];
  const double full = reporter.real_ns["FullChainFrame"];
  const double upscaled = reporter.real_ns["FullChainFrameUpscaled"];
  // All three post-processing times must be present. The ratios are against the lighting-only
  // frame; for example, 3.0 ms full over 2.0 ms lit prints 1.50x.
  if (lit > 0 && full > 0 && upscaled > 0)
    std::printf("Post-processing at 320x180: the full chain costs %.3f ms per frame at fsr 0 (%.2fx the "
                "lighting-only frame of %.3f ms) and %.3f ms at fsr 3 (%.2fx)\n",
                full / 1e6, full / lit, lit / 1e6, upscaled / 1e6, upscaled / lit);
  // The device is brought to idle before the log shuts down and main returns.
  Renderer::RenderSystem::wait_idle();
  Log::shutdown_log();
  return 0;
}
