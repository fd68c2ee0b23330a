// The mesh step's CPU cost for 10,000 draws (per-instance fill, sort and recording into secondary
// command buffers) with one recording thread against two (the main thread and one "Main" pool
// worker). Only the step's execution is timed; the frame around it and the device's work are
// not. Needs a display: run under xvfb-run on machines without one. Ends with the ratio.
#include "bench/bench_support.h"
#include "core/file_system.h"
#include "core/jobs.h"
#include "core/log.h"
#include "core/settings.h"
#include "renderer/src/draw_calls.h"
#include "renderer/src/materials.h"
#include "renderer/src/render_system.h"
#include "renderer/src/renderer.h"
#include "renderer/src/resources_gpu_program.h"
#include "renderer/src/uniforms.h"

#include <SDL.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace
{
using namespace Lumbra;
using namespace Lumbra::Renderer;

// Number of draws created, marked visible each time fill runs, and counted per iteration in the
// items processed.
constexpr u32 draw_count = 10000;

// A tiny target keeps the device's share of each frame small; the draws are fullscreen triangles
// whose fragment program reads its per-instance colour and the frame block.
const char* renderer_config = R"({
  "name": "DrawCallBench",
  "images": [{"name": "BenchTarget", "imageFormat": "R8G8B8A8Unorm", "renderSize": [8, 8], "initialLayout": "ColorAttachment"}],
  "renderSteps": [
    {"type": "RenderPassGenericMesh", "name": "BenchMesh", "materialPasses": ["BenchPass"],
     "outputs": [["BenchTarget", [0.0, 0.0, 0.0, 0.0]]]}
  ]})";

// BenchPass names BenchMesh, the render step in renderer_config, as its render pass, and binds the
// per-instance and per-frame buffers to the fragment stage; start and fill look the pass up by the
// name BenchPass.
const char* material_pass_config = R"({
  "name": "DrawCallBench",
  "boundResources": [{"name": "BenchSet", "resources": [
    ["Buffer", "PerInstance", "PerInstanceFragment", "Fragment"], ["Buffer", "PerFrame", "PerFrame", "Fragment"]]}],
  "materialPasses": [{"name": "BenchPass", "renderPass": "BenchMesh", "baseVertexGpuProgram": "fullscreen_triangle.vert",
    "baseFragmentGpuProgram": "test_draw.frag", "vertexLayout": "None", "rasterizationState": "DoubleSided",
    "boundResources": "BenchSet"}]})";

// Creates missing parent folders first; the unnamed stream closes, flushing the text, at the end
// of the statement.
void write_text(const std::filesystem::path& path, const char* text)
{
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The window and render system come first, then the data folder is assembled and made current,
// then the packages and renderer managers load. Returns false as soon as the video subsystem, the
// window or the render system fails, and true only if the renderer config loads and BenchPass
// exists.
bool start(const std::filesystem::path& folder)
{
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0)
    return false;
  SDL_Window* window =
      SDL_CreateWindow("Lumbra draw call benchmark", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 320,
                       180, SDL_WINDOW_VULKAN | SDL_WINDOW_SHOWN);
  if (!window || !RenderSystem::init(window))
    return false;
  // Three levels above this source file's folder, bench/renderer/src, is the source tree's root,
  // from which the engine data and shaders are copied.
  const std::filesystem::path root = std::filesystem::path(__FILE__).parent_path() / "../../..";
  std::filesystem::create_directories(folder / "base/managers");
  std::filesystem::copy(root / "data/sample/base/managers/gpu_programs",
                        folder / "base/managers/gpu_programs");
  // test_draw.frag is a program of the tests' own data, next to the engine's shaders.
  std::filesystem::create_directories(folder / "test_data/managers/gpu_programs");
  std::filesystem::copy_file(root / "tests/data/managers/gpu_programs/test_draw.frag.gpu_program.json",
                             folder / "test_data/managers/gpu_programs/test_draw.frag.gpu_program.json");
  // The engine's shaders and the tests' shaders are merged into one folder, which
  // internal_asset_shader_path then points to.
  std::filesystem::copy(root / "shaders", folder / "shaders", std::filesystem::copy_options::recursive);
  std::filesystem::copy(root / "tests/data/shaders", folder / "shaders",
                        std::filesystem::copy_options::recursive);
  write_text(folder / "base/config/renderer_config.json", renderer_config);
  write_text(folder / "base/config/material_pass_config.json", material_pass_config);
  // The packages load after the working directory moves to the folder holding base and test_data.
  std::filesystem::current_path(folder);
  Core::load_data_package("base");
  Core::load_data_package("test_data");
  Core::set_setting_text("internal_asset_shader_path", (folder / "shaders").string().c_str());
  Core::Jobs::init_job_pools();
  init_renderer_managers();
  ResourcesGpuProgram::init();
  ResourcesGpuProgram::load_definitions();
  ResourcesGpuProgram::create_all_program_resources();
  Uniforms::init_uniform_manager();
  Materials::init_material_manager();
  return load_renderer_config() && Materials::find_material_pass(Core::Name("BenchPass")) >= 0;
}

// Registered as a render data updater in main. The draws are created on the first call only and
// kept in a static array; every call marks all of them visible for the camera slot. Each gets 16
// bytes of fragment data written as a colour: for draw 10, red is 3/7 and alpha is 1.
void fill(const CameraView&, u32 camera_slot)
{
  static Core::Array<Core::Ref> draws;
  if (draws.empty())
  {
    for (u32 i = 0; i < draw_count; ++i)
    {
      const Core::Ref draw =
          DrawCalls::create_draw_call(Core::Name("BenchPass"), Core::invalid_ref, Core::invalid_ref, 16, 0);
      DrawCalls::set_vertex_count(draw, 3);
      float* color = static_cast<float*>(DrawCalls::get_fragment_data(draw));
      color[0] = float(i % 7) / 7.0f;
      color[3] = 1.0f;
      draws.push_back(draw);
    }
  }
  for (u32 i = 0; i < draw_count; ++i)
    DrawCalls::add_visible(camera_slot, draws[i], (i * 2654435761u) % 1000);
}

void RecordDraws(benchmark::State& state)
{
  DrawCalls::set_recording_thread_limit(u32(state.range(0)));
  const GenericPassEntry step = find_generic_pass(Core::Name("BenchMesh"));
  // The updaters run once before the timed loop, so creating and marking the draws is never in the
  // measured time.
  DrawCalls::run_render_data_updaters(CameraView{}, 0);
  for (auto _ : state)
  {
    // A frame that cannot begin ends the run with an error rather than timing nothing.
    if (!RenderSystem::begin_frame())
    {
      state.SkipWithError("frame skipped");
      break;
    }
    // Only the step's execute call is timed; with UseManualTime this is the reported time, so
    // begin_frame, end_frame and the device's work stay out of it.
    const auto begin = std::chrono::steady_clock::now();
    step.execute(step.pass, 0.016f, Core::invalid_ref);
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    RenderSystem::end_frame();
  }
  RenderSystem::wait_idle();
  // Draws per run: 50 iterations report 500,000 items.
  state.SetItemsProcessed(state.iterations() * draw_count);
  state.counters["threads"] = double(DrawCalls::recording_thread_count());
}
BENCHMARK(RecordDraws)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond);

class SummaryReporter : public benchmark::ConsoleReporter
{
public:
  void ReportRuns(const std::vector<Run>& runs) override
  {
    ConsoleReporter::ReportRuns(runs);
    // Keeps each run's mean aggregate real time in seconds by dividing by the unit multiplier: a
    // mean of 12.5 in milliseconds becomes 0.0125.
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean")
        real_seconds[run.run_name.str()] =
            run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
  }
  std::map<std::string, double> real_seconds;
};
} // namespace

int main(int argc, char** argv)
{
  if (!Lumbra::Bench::initialize_with_repetitions(argc, argv))
    return 1;
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "lumbra-draw-call-bench";
  // Starts from an empty folder, since by default copying onto files that already exist fails.
  std::filesystem::remove_all(folder);
  if (!start(folder))
  {
    std::fprintf(stderr,
                 "No display, no Vulkan device or no material pass: run the benchmark under xvfb-run.\n");
    return 1;
  }
  // Registered before the benchmarks so the call to run_render_data_updaters in RecordDraws
  // reaches fill.
  DrawCalls::add_render_data_updater(&fill);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  double one = 0.0;
  double two = 0.0;
  for (const auto& [name, seconds] : reporter.real_seconds)
  {
    // A prefix test, so any suffix after the argument in the run name still matches; a missing run
    // leaves its time at 0 and skips the summary.
    if (name.find("RecordDraws/1") == 0)
      one = seconds;
    if (name.find("RecordDraws/2") == 0)
      two = seconds;
  }
  if (one > 0.0 && two > 0.0)
    std::printf("Recording %u draws: %.2f ms with one thread, %.2f ms with two (%.2fx faster with two)\n",
                draw_count, one * 1e3, two * 1e3, one / two);
  RenderSystem::wait_idle();
  Core::Jobs::shutdown_job_pools();
  // Leaves the folder before removing it, after the device and the job pools have finished.
  std::filesystem::current_path(std::filesystem::temp_directory_path());
  std::filesystem::remove_all(folder);
  Core::Log::shutdown_log();
  return 0;
}
