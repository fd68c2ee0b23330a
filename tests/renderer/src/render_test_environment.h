// The one render system every renderer test shares: device creation costs seconds under the
// sanitizers, and the render system lives for the process like in the engine. Started on first
// use on a 320 x 180 window of the test display with the validation layer on, so any validation
// error fails the running test.
#pragma once
#include "core/file_system.h"
#include "core/jobs.h"
#include "core/log.h"
#include "core/settings.h"
#include "renderer/src/color_grading_target.h"
#include "renderer/src/draw_calls.h"
#include "renderer/src/gi_tasks.h"
#include "renderer/src/gpu_memory.h"
#include "renderer/src/materials.h"
#include "renderer/src/post_effects.h"
#include "renderer/src/render_pass_bloom.h"
#include "renderer/src/render_pass_clustering_lighting.h"
#include "renderer/src/render_pass_fsr.h"
#include "renderer/src/render_pass_gi.h"
#include "renderer/src/render_pass_volumetric_lighting.h"
#include "renderer/src/render_system.h"
#include "renderer/src/renderer.h"
#include "renderer/src/resources_buffer.h"
#include "renderer/src/resources_gpu_program.h"
#include "renderer/src/uniforms.h"
#include "tests/test_support.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

namespace Lumbra::Test
{
struct RenderEnvironment
{
  bool tried = false;
  bool ready = false;
  SDL_Window* window = nullptr;
  std::vector<LoggedLine> startup_lines;                  // everything logged by RenderSystem::init
  std::string missing = "no display or no Vulkan device"; // why it does not run, when it does not
};

inline RenderEnvironment& render_environment()
{
  static RenderEnvironment environment;
  return environment;
}

// True when the render system runs; LB_REQUIRE_RENDER_SYSTEM turns false into a skip or a failure.
inline bool ensure_render_system()
{
  RenderEnvironment& environment = render_environment();
  if (environment.tried)
    return environment.ready;
  environment.tried = true;
  if (!std::getenv("DISPLAY"))
  {
    environment.missing = "no display";
    return false;
  }
  // A busy X server can refuse a connection for a moment, and SDL would then fall back to its
  // offscreen driver, which has no Vulkan: with a display, ask for X11 and try a few times.
  SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
  bool video = false;
  for (int attempt = 0; attempt < 5 && !video; ++attempt)
  {
    if (attempt > 0)
      SDL_Delay(200);
    video = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
  }
  if (!video)
  {
    environment.missing = std::string("no video (") + SDL_GetError() + ")";
    return false;
  }
  environment.window =
      SDL_CreateWindow("Lumbra renderer tests", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 320, 180,
                       SDL_WINDOW_VULKAN | SDL_WINDOW_SHOWN);
  if (!environment.window)
  {
    environment.missing = std::string("no window (") + SDL_GetError() + ")";
    return false;
  }
  ScopedEnvironment validation("LUMBRA_VULKAN_VALIDATION", "1");
  LogMark mark;
  environment.ready = Renderer::RenderSystem::init(environment.window);
  environment.startup_lines = mark.lines();
  if (!environment.ready)
  {
    environment.missing = "no Vulkan device (the render system did not start:";
    for (const LoggedLine& line : environment.startup_lines)
      environment.missing += " " + line.message;
    environment.missing += ")";
  }
  return environment.ready;
}

#define LB_REQUIRE_RENDER_SYSTEM()                                                                           \
  LB_REQUIRE_GPU_ENVIRONMENT(::Lumbra::Test::ensure_render_system(),                                         \
                             ::Lumbra::Test::render_environment().missing)

// Runs `count` frames that record nothing of their own. A frame the renderer skips (a swapchain
// out of date under a busy display server) records nothing, queued uploads and clears included,
// so only frames that ran count.
inline void run_frames(u32 count)
{
  for (u32 ran = 0, tries = 0; ran < count && tries < count + 8; ++tries)
  {
    if (!Renderer::RenderSystem::begin_frame())
      continue;
    Renderer::RenderSystem::end_frame();
    ++ran;
  }
}

// Renders one frame of the loaded configuration, trying again while the renderer skips frames
// (a swapchain out of date under a busy display server records nothing).
inline void render_frame(float elapsed)
{
  for (u32 tries = 0; tries < 8 && !Renderer::render(elapsed); ++tries)
  {
  }
}

// A frame of a scene as the engine renders it: the post effects' default blended for the camera
// (no volumes), then render_frame.
inline void render_scene_frame(float elapsed)
{
  const Renderer::CameraView view = Renderer::get_current_camera_view();
  Renderer::PostEffects::update_post_effect_volumes(nullptr, 0, view.position);
  Renderer::PostEffects::apply_to_frame(elapsed, view.position, view.forward);
  render_frame(elapsed);
}

// A host-visible buffer for read-backs, destroyed with the scope.
class ReadbackBuffer
{
public:
  explicit ReadbackBuffer(u32 size, const char* name = "test readback")
  {
    Renderer::BufferDescription description;
    description.name = Core::Name(name);
    description.memory_kind = Renderer::MemoryKind::readback;
    description.size = size;
    buffer = Renderer::ResourcesBuffer::create_buffer(description);
    Renderer::ResourcesBuffer::create_resources(&buffer, 1);
  }
  ~ReadbackBuffer()
  {
    Renderer::RenderSystem::wait_idle();
    Renderer::ResourcesBuffer::destroy_buffer(buffer);
  }
  ReadbackBuffer(const ReadbackBuffer&) = delete;
  ReadbackBuffer& operator=(const ReadbackBuffer&) = delete;

  VkBuffer handle() const { return Renderer::ResourcesBuffer::get_buffer(buffer); }
  Core::Ref ref() const { return buffer; }
  // The bytes as the device wrote them (call after the device finished).
  std::vector<u8> bytes() const
  {
    Renderer::GpuMemoryManager::invalidate(Renderer::ResourcesBuffer::get_allocation(buffer));
    const u8* mapped = static_cast<const u8*>(Renderer::ResourcesBuffer::get_mapped(buffer));
    const u32 size = Renderer::ResourcesBuffer::get_size(buffer);
    return mapped ? std::vector<u8>(mapped, mapped + size) : std::vector<u8>();
  }

private:
  Core::Ref buffer;
};

// The shader folder setting as the GPU program manager reads it, to put back after a suite set its
// own.
inline std::string current_shader_path()
{
  return Core::get_setting_or(LB_NAME("internal_asset_shader_path"), LB_NAME("../../shaders")).text();
}

// Makes the tests' own GPU programs loadable in `folder`, the working directory: copies the named
// definitions (such as "test_draw.vert") from tests/data into the data source "test_data" there,
// and fills "<folder>shaders" with the engine's shaders and the tests' own. Returns that shader
// folder, for the "internal_asset_shader_path" setting. The sample data never carries these.
inline std::string add_test_programs(const TempFolder& folder, std::initializer_list<const char*> programs)
{
  const std::string test_data = LUMBRA_TEST_DATA_DIR;
  const std::filesystem::path definitions = folder.file("test_data/managers/gpu_programs");
  std::filesystem::create_directories(definitions);
  for (const char* program : programs)
  {
    const std::string file = std::string(program) + ".gpu_program.json";
    std::filesystem::copy_file(test_data + "/managers/gpu_programs/" + file, definitions / file);
  }
  Core::load_data_package("test_data");
  const std::string shaders = folder.file("shaders");
  std::filesystem::copy(LUMBRA_SAMPLE_DATA_DIR "/../../shaders", shaders,
                        std::filesystem::copy_options::recursive);
  std::filesystem::copy(test_data + "/shaders", shaders, std::filesystem::copy_options::recursive);
  return shaders;
}

// The data a suite drawing with the sample's GPU programs needs: a temporary folder made the
// working directory and loaded as data package "base", holding copies of the listed sample paths
// (files or folders below the sample's "base/"), the named programs of the tests' own data (see
// add_test_programs), the matching shader folder as the shader path, the GPU program manager
// started on the copied definitions, and the "Main" job pool started when the process has none
// (recording spreads over it, as in the engine). Everything is undone on destruction.
class SampleProgramFolder
{
public:
  explicit SampleProgramFolder(std::initializer_list<const char*> sample_paths,
                               std::initializer_list<const char*> test_programs = {})
  {
    const std::string sample = LUMBRA_SAMPLE_DATA_DIR;
    for (const char* path : sample_paths)
    {
      const std::filesystem::path target = folder.file(std::string("base/") + path);
      std::filesystem::create_directories(
          std::filesystem::is_directory(sample + "/base/" + path) ? target : target.parent_path());
      std::filesystem::copy(sample + "/base/" + path, target, std::filesystem::copy_options::recursive);
    }
    Core::load_data_package("base");
    const std::string shaders =
        test_programs.size() ? add_test_programs(folder, test_programs) : sample + "/../../shaders";
    previous_shader_path = current_shader_path();
    Core::set_setting_text("internal_asset_shader_path", shaders.c_str());
    Renderer::ResourcesGpuProgram::init();
    Renderer::ResourcesGpuProgram::load_definitions();
    Renderer::ResourcesGpuProgram::create_all_program_resources();
    if (Core::Jobs::worker_count(Core::Jobs::main_pool()) == 0)
    {
      Core::Jobs::init_job_pools();
      started_job_pools = true;
    }
  }
  ~SampleProgramFolder()
  {
    Renderer::RenderSystem::wait_idle();
    Renderer::ResourcesGpuProgram::shutdown();
    Core::set_setting_text("internal_asset_shader_path", previous_shader_path.c_str());
    if (started_job_pools)
      Core::Jobs::shutdown_job_pools();
  }
  SampleProgramFolder(const SampleProgramFolder&) = delete;
  SampleProgramFolder& operator=(const SampleProgramFolder&) = delete;

  std::string file(const std::string& name) const { return folder.file(name); }

private:
  TempFolder folder;
  ScopedWorkingDirectory directory{folder.path()};
  std::string previous_shader_path;
  bool started_job_pools = false;
};

// The built-in passes the sample renderer configuration names, registered as the engine does.
inline void start_frame_passes()
{
  Renderer::RenderPassClusteringLighting::init();
  Renderer::GiTasks::init();
  Renderer::RenderPassGI::init();
  Renderer::RenderPassVolumetricLighting::init();
  Renderer::RenderPassFsr::init();
  Renderer::RenderPassBloom::init();
}
inline void stop_frame_passes()
{
  Renderer::RenderPassBloom::shutdown();
  Renderer::RenderPassFsr::shutdown();
  Renderer::RenderPassVolumetricLighting::shutdown();
  Renderer::RenderPassGI::shutdown();
  Renderer::GiTasks::shutdown();
  Renderer::RenderPassClusteringLighting::shutdown();
}

// The renderer's managers a scene test draws with, on frames of `size`, and the sample materials
// (a SampleProgramFolder with "managers/materials" must be alive). The renderer configuration is
// the test's to load.
inline void start_scene_renderer(glm::uvec2 size)
{
  Renderer::RenderSystem::set_output_extent_override(size);
  Renderer::init_renderer_managers();
  Renderer::DrawCalls::init();
  Renderer::Uniforms::init_uniform_manager();
  Renderer::Materials::init_material_manager();
  Renderer::Materials::load_all();
  // The default post effect of scene tests: a warm white sun of intensity 3 from above and to
  // the side, the sky, no fog, no bloom, no lens effects; graded by the Reinhard tonemapper, which
  // keeps the channels apart (a red light changes only the red channel).
  Renderer::PostEffects::init();
  Renderer::PostEffects::PostEffectDescription light;
  light.values.sun_azimuth_elevation = glm::vec2(41.2f, 58.0f);
  light.values.sun_intensity = 3.0f;
  light.values.sun_color = glm::vec4(1.0f, 0.95f, 0.85f, 1.0f);
  light.values.bloom_intensity = 0.0f;
  light.values.tonemapper = 7;
  light.values.cloud_density = 0.0f; // clouds drift: frames would differ
  Renderer::PostEffects::set_description(Renderer::PostEffects::get_default(), light);
  Renderer::ColorGradingTarget::init();
  start_frame_passes();
}
// Undoes start_scene_renderer once the test's own objects are gone.
inline void stop_scene_renderer()
{
  Renderer::RenderSystem::wait_idle();
  stop_frame_passes();
  Renderer::ColorGradingTarget::shutdown();
  Renderer::PostEffects::shutdown();
  Renderer::DrawCalls::shutdown();
  Renderer::Materials::shutdown_material_manager();
  Renderer::shutdown_renderer();
  Renderer::Uniforms::shutdown_uniform_manager();
  Renderer::RenderSystem::set_output_extent_override({0, 0});
  Renderer::RenderSystem::wait_idle();
}
} // namespace Lumbra::Test
