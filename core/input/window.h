// The application window: creation from the settings, re-applying mode and size when they
// change, and the mouse capture. Its events are handled by the input system (core/input/input.h).
#pragma once
#include "core/types.h"

struct SDL_Window;

namespace Lumbra::Core::Window
{
// Initialises SDL's video, events and game-controller subsystems and opens the window with the
// size of `screen_resolution_width` x `screen_resolution_height`, the mode of `window_mode` and
// the metadata's application name as title. Returns false (logged) when no window can be opened.
bool create_window();
void destroy_window();
SDL_Window* get_window(); // nullptr without a window

// SDL window flags for a `window_mode` value: 1 borderless, 2 fullscreen, 3 fullscreen desktop.
u32 window_flags_for_mode(u32 window_mode);
// Applies `window_mode` and the screen resolution again and centres the window on display 0.
// Does nothing without a window.
void apply_window_settings();

void set_relative_mouse_mode(bool enabled);
bool relative_mouse_mode();
} // namespace Lumbra::Core::Window
