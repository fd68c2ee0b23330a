// The SDL window of the engine.
#include "core/input/window.h"

#include "core/app_metadata.h"
#include "core/log.h"
#include "core/settings.h"

#include <SDL.h>

namespace Lumbra::Core::Window
{
namespace
{
struct State
{
  SDL_Window* window = nullptr;
  bool relative_mouse = false;
} state;
} // namespace

u32 window_flags_for_mode(u32 window_mode)
{
  u32 flags = SDL_WINDOW_VULKAN | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_RESIZABLE;
  switch (window_mode)
  {
  case 1:
    flags |= SDL_WINDOW_BORDERLESS;
    break;
  case 2:
    flags |= SDL_WINDOW_FULLSCREEN;
    break;
  case 3:
    flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
    break;
  default:
    break;
  }
  return flags;
}

// The window system's parts the engine starts with its window and stops with it; other users of
// the library in the process (a renderer test's window, say) keep theirs.
constexpr u32 window_subsystems = SDL_INIT_VIDEO | SDL_INIT_EVENTS | SDL_INIT_GAMECONTROLLER;

bool create_window()
{
  if (SDL_InitSubSystem(window_subsystems) != 0)
  {
    LB_WARNING("Failed to initialize the window system: '%s'!", SDL_GetError());
    return false;
  }
  const u32 flags = window_flags_for_mode(get_setting_or<u32>(LB_NAME("window_mode"), 0));
  const int width = static_cast<int>(get_setting_or<u32>(LB_NAME("screen_resolution_width"), 1280));
  const int height = static_cast<int>(get_setting_or<u32>(LB_NAME("screen_resolution_height"), 720));
  state.window = SDL_CreateWindow(get_app_metadata().application_name.text(), SDL_WINDOWPOS_CENTERED,
                                  SDL_WINDOWPOS_CENTERED, width, height, flags);
  if (!state.window)
  {
    // Without a Vulkan-capable window system SDL refuses the Vulkan flag; a plain window still
    // lets the frame loop and the event queue run.
    state.window = SDL_CreateWindow(get_app_metadata().application_name.text(), SDL_WINDOWPOS_CENTERED,
                                    SDL_WINDOWPOS_CENTERED, width, height, flags & ~SDL_WINDOW_VULKAN);
  }
  if (!state.window)
  {
    LB_WARNING("Failed to create the window: '%s'!", SDL_GetError());
    return false;
  }
  SDL_ShowWindow(state.window);
  set_relative_mouse_mode(true);
  return true;
}

void destroy_window()
{
  if (state.window)
    SDL_DestroyWindow(state.window);
  state.window = nullptr;
  SDL_QuitSubSystem(window_subsystems);
}

SDL_Window* get_window()
{
  return state.window;
}

void apply_window_settings()
{
  if (!state.window)
    return;
  const u32 mode = get_setting_or<u32>(LB_NAME("window_mode"), 0);
  const u32 flags = window_flags_for_mode(mode);
  SDL_DisplayMode display{};
  SDL_GetCurrentDisplayMode(0, &display);
  const int width = static_cast<int>(get_setting_or<u32>(LB_NAME("screen_resolution_width"), 1280));
  const int height = static_cast<int>(get_setting_or<u32>(LB_NAME("screen_resolution_height"), 720));
  SDL_SetWindowSize(state.window, width, height);
  SDL_SetWindowFullscreen(state.window, flags & (SDL_WINDOW_FULLSCREEN | SDL_WINDOW_FULLSCREEN_DESKTOP));
  SDL_SetWindowBordered(state.window, mode == 1 ? SDL_FALSE : SDL_TRUE);
  SDL_SetWindowPosition(state.window, display.w / 2 - width / 2, display.h / 2 - height / 2);
}

void set_relative_mouse_mode(bool enabled)
{
  if (!state.window || state.relative_mouse == enabled)
    return;
  // Some window systems (a bare X server) refuse relative mode; the engine runs on without it.
  SDL_SetRelativeMouseMode(enabled ? SDL_TRUE : SDL_FALSE);
  state.relative_mouse = enabled;
}

bool relative_mouse_mode()
{
  return state.relative_mouse;
}
} // namespace Lumbra::Core::Window
