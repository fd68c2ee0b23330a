// The statistics lines, formatted from the managers' counters.
#include "editor/statistics.h"

#include "core/audio/sound_analysis.h"
#include "core/components/light_manager.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/particles/particle_system.h"
#include "core/voxels/voxel_shape_manager.h"
#include "renderer/src/draw_calls.h"
#include "renderer/src/gpu_memory.h"
#include "renderer/src/render_pass_imgui.h"
#include "renderer/src/render_system.h"

#include <cstdarg>
#include <cstdio>

namespace Lumbra::Editor::Statistics
{
namespace
{
// Formats into a 256-byte buffer; vsnprintf cuts a longer line short and still ends it with a
// terminator, and the result is returned as a std::string copy.
std::string format(const char* pattern, ...)
{
  char line[256];
  va_list arguments;
  va_start(arguments, pattern);
  std::vsnprintf(line, sizeof(line), pattern, arguments);
  va_end(arguments);
  return line;
}

double mebibytes(u64 bytes)
{
  // Binary mebibytes: 3 145 728 bytes give 3.00.
  return double(bytes) / (1024.0 * 1024.0);
}

// Allocated bytes over the heap's pool size, e.g. 3 MiB used of an 8 MiB pool reads "(Memory)
// Main: 3.00 / 8.00 MiB".
std::string heap_line(const char* name, Core::Memory::Heap& heap)
{
  const Core::Memory::HeapStatistics statistics = Core::Memory::statistics(heap);
  return format("(Memory) %s: %.2f / %.2f MiB", name, mebibytes(statistics.allocated_bytes),
                mebibytes(statistics.pool_bytes));
}
} // namespace

std::vector<std::string> format_lines()
{
  using namespace Renderer;
  // Without an initialized render system nothing in the renderer is queried; its counters read
  // zero.
  const bool rendering = RenderSystem::is_initialized();
  // A value-initialized RecordStats holds zero draws and zero triangles.
  const DrawCalls::RecordStats frame =
      rendering ? DrawCalls::get_frame_statistics() : DrawCalls::RecordStats{};
  std::vector<std::string> lines;
  // The triangle count is cast to u32 to match its %u.
  lines.push_back(
      format("(Rendering) Active Draw Calls: %u | Active Compute Calls: %u | Num. Draw Calls: %u | "
             "Num. Triangles. %u",
             rendering ? DrawCalls::active_count() : 0u, rendering ? ComputeCalls::active_count() : 0u,
             frame.draws, u32(frame.triangles)));
  lines.push_back(format("(General) Active Particles: %u | Active Emitters: %u | Active Voxel Shapes: %u | "
                         "Active Lights: %u",
                         Core::Particles::ParticleSystem::get_num_active_particles(),
                         Core::Particles::ParticleSystem::get_num_active_emitters(),
                         Core::Voxels::VoxelShapeManager::get_num_active(),
                         Core::Components::LightManager::get_num_active()));
  // The audio module formats its own line; only the prefix is added here.
  lines.push_back("(Sound) " + Core::Audio::format_statistics_line());
  lines.push_back(heap_line("Main", Core::Memory::main_heap()));
  lines.push_back(heap_line("PhysX", Core::Memory::physics_heap()));
  lines.push_back(heap_line("Plugins", Core::Memory::plugins_heap()));
  // ImGui buffer use in KiB against the fixed region sizes, e.g. 6144 index bytes in a 65536-byte
  // region read "6.00 / 64.00 KiB".
  const RenderPassImGui::MemoryUse imgui = RenderPassImGui::get_memory_use();
  const double kib = 1024.0;
  lines.push_back(
      format("(Memory) ImGui Index Memory: %.2f / %.2f KiB | ImGui Vertex Memory: %.2f / %.2f KiB",
             double(imgui.index_bytes) / kib, double(RenderPassImGui::index_region_size) / kib,
             double(imgui.vertex_bytes) / kib, double(RenderPassImGui::vertex_region_size) / kib));
  // The in-game interface arrives later; its buffers hold nothing yet.
  lines.push_back(format("(Memory) UI Index Memory: %.2f / %.2f KiB | UI Vertex Memory: %.2f / %.2f KiB", 0.0,
                         512.0, 0.0, 2048.0));
  // GPU figures need both the render system and the GPU memory manager; otherwise every field is
  // zero.
  const GpuMemoryStatistics gpu = rendering && GpuMemoryManager::is_initialized()
                                      ? GpuMemoryManager::get_statistics()
                                      : GpuMemoryStatistics{};
  // Decimal megabytes here, unlike the heaps' MiB: 2 500 000 bytes read 2.50 MB.
  const double mb = 1000.0 * 1000.0;
  lines.push_back(
      format("(GPU Memory) Device Local Memory (MB): %.2f (Unused: %.2f MB) | Host Visible Memory "
             "(MB): %.2f (Unused: %.2f MB)",
             double(gpu.device_local.used_bytes) / mb, double(gpu.device_local.unused_bytes) / mb,
             double(gpu.host.used_bytes) / mb, double(gpu.host.unused_bytes) / mb));
  // Nine lines: rendering, general, sound, the three heaps, ImGui, the interface buffers and GPU
  // memory.
  return lines;
}

void log_lines()
{
  // Each line goes in as the argument of "%s", so a percent sign inside it is printed, not read as
  // a format.
  for (const std::string& line : format_lines())
    LB_INFO("%s", line.c_str());
}
} // namespace Lumbra::Editor::Statistics
