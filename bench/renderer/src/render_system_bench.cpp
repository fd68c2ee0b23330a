// The render system's frame costs on the machine's Vulkan device (a display is needed: run under
// xvfb-run on machines without one): frames per second of clear-and-present at 320 x 180, set
// against the device's round trip of an empty immediate submission, and the CPU time of an empty
// frame (begin, end, submit, present), set against recording the same barriers into a bare
// command buffer. Ends with the figures.
#include "bench/bench_support.h"
#include "core/log.h"
#include "core/settings.h"
#include "renderer/src/helper.h"
#include "renderer/src/render_system.h"

#include <SDL.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace
{
using namespace Lumbra;
using namespace Lumbra::Renderer;

VkCommandPool bare_pool = VK_NULL_HANDLE;
VkCommandBuffer bare_buffer = VK_NULL_HANDLE;

bool start_renderer()
{
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0)
    return false;
  SDL_Window* window =
      SDL_CreateWindow("Lumbra render system benchmark", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                       320, 180, SDL_WINDOW_VULKAN | SDL_WINDOW_SHOWN);
  if (!window || !RenderSystem::init(window))
    return false;
  VkCommandPoolCreateInfo pool_info{};
  pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  pool_info.queueFamilyIndex = RenderSystem::get_queue_family();
  vkCreateCommandPool(RenderSystem::get_device(), &pool_info, nullptr, &bare_pool);
  VkCommandBufferAllocateInfo allocate{};
  allocate.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  allocate.commandPool = bare_pool;
  allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  allocate.commandBufferCount = 1;
  vkAllocateCommandBuffers(RenderSystem::get_device(), &allocate, &bare_buffer);
  return true;
}

// Baseline of the frame rate: one empty command buffer through the queue and back.
void EmptyImmediateSubmission(benchmark::State& state)
{
  for (auto _ : state)
  {
    RenderSystem::begin_immediate_submission();
    RenderSystem::end_immediate_submission();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(EmptyImmediateSubmission)->UseRealTime();

void ClearAndPresent(benchmark::State& state)
{
  RenderSystem::set_clear_color({0.2f, 0.4f, 0.6f, 1.0f});
  for (auto _ : state)
    RenderSystem::render_frame();
  RenderSystem::wait_idle();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ClearAndPresent)->UseRealTime();

// Baseline of the frame's CPU cost: the two swapchain barriers recorded into a bare buffer.
void BareCommandBuffer(benchmark::State& state)
{
  const VkImage image = RenderSystem::get_swapchain_image(0);
  for (auto _ : state)
  {
    vkResetCommandPool(RenderSystem::get_device(), bare_pool, 0);
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    vkBeginCommandBuffer(bare_buffer, &begin);
    Helper::image_barrier(bare_buffer, image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                          VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, 0, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                          VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                          VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
    Helper::image_barrier(
        bare_buffer, image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
        VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, 0,
        VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);
    vkEndCommandBuffer(bare_buffer);
  }
}
BENCHMARK(BareCommandBuffer);

void EmptyFrame(benchmark::State& state)
{
  for (auto _ : state)
  {
    if (RenderSystem::begin_frame())
      RenderSystem::end_frame();
  }
  RenderSystem::wait_idle();
}
BENCHMARK(EmptyFrame);

// Keeps the mean of every benchmark for the summary.
class SummaryReporter : public benchmark::ConsoleReporter
{
public:
  void ReportRuns(const std::vector<Run>& runs) override
  {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs)
    {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean")
      {
        real_ns[run.run_name.function_name] = run.GetAdjustedRealTime();
        cpu_ns[run.run_name.function_name] = run.GetAdjustedCPUTime();
      }
    }
  }
  std::map<std::string, double> real_ns;
  std::map<std::string, double> cpu_ns;
};
} // namespace

int main(int argc, char** argv)
{
  if (!Lumbra::Bench::initialize_with_repetitions(argc, argv))
    return 1;
  if (!start_renderer())
  {
    std::fprintf(stderr, "No display or no Vulkan device: run the benchmark under xvfb-run.\n");
    return 1;
  }
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double frame = reporter.real_ns["ClearAndPresent"];
  const double submission = reporter.real_ns["EmptyImmediateSubmission"];
  const double empty_frame = reporter.cpu_ns["EmptyFrame"];
  const double bare = reporter.cpu_ns["BareCommandBuffer"];
  if (frame > 0 && submission > 0 && empty_frame > 0 && bare > 0)
  {
    std::printf("Clear-and-present at 320x180: %.0f frames per second (%.3f ms per frame, %.1fx an empty "
                "immediate submission)\n",
                1e9 / frame, frame / 1e6, frame / submission);
    std::printf(
        "Empty frame: %.1f us CPU per frame (%.1fx recording its barriers into a bare command buffer)\n",
        empty_frame / 1e3, empty_frame / bare);
  }
  RenderSystem::wait_idle();
  Core::Log::shutdown_log();
  return 0;
}
