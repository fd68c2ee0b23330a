// The one render system every renderer test shares: device creation costs seconds under the
// sanitizers, and the render system lives for the process like in the engine. Started on first
// use on a 320 x 180 window of the test display with the validation layer on, so any validation
// error fails the running test.
#pragma once
#include "core/log.h"
#include "renderer/src/gpu_memory.h"
#include "renderer/src/render_system.h"
#include "renderer/src/resources_buffer.h"
#include "tests/test_support.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace Lumbra::Test
{
struct RenderEnvironment
{
  bool tried = false;
  bool ready = false;
  SDL_Window* window = nullptr;
  std::vector<LoggedLine> startup_lines; // everything logged by RenderSystem::init
};

inline RenderEnvironment& render_environment()
{
  static RenderEnvironment environment;
  return environment;
}

// True when the render system runs; tests skip themselves otherwise (no display).
inline bool ensure_render_system()
{
  RenderEnvironment& environment = render_environment();
  if (environment.tried)
    return environment.ready;
  environment.tried = true;
  if (!std::getenv("DISPLAY"))
    return false;
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0)
    return false;
  environment.window =
      SDL_CreateWindow("Lumbra renderer tests", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 320, 180,
                       SDL_WINDOW_VULKAN | SDL_WINDOW_SHOWN);
  if (!environment.window)
    return false;
  ScopedEnvironment validation("LUMBRA_VULKAN_VALIDATION", "1");
  LogMark mark;
  environment.ready = Renderer::RenderSystem::init(environment.window);
  environment.startup_lines = mark.lines();
  return environment.ready;
}

#define LB_REQUIRE_RENDER_SYSTEM()                                                                           \
  do                                                                                                         \
  {                                                                                                          \
    if (!::Lumbra::Test::ensure_render_system())                                                             \
      GTEST_SKIP() << "no display or no Vulkan device";                                                      \
  } while (false)

// Runs `count` frames that record nothing of their own.
inline void run_frames(u32 count)
{
  for (u32 i = 0; i < count; ++i)
  {
    if (Renderer::RenderSystem::begin_frame())
      Renderer::RenderSystem::end_frame();
  }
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
} // namespace Lumbra::Test
