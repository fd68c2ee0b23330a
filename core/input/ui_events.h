// What the input system hands the immediate-mode user interface (Dear ImGui): the window's key,
// text, mouse and wheel events in its own terms, and the cursor kind it wants. Everything here is
// a no-op while no interface context exists. Main thread only.
#pragma once

#include <SDL.h>

namespace Lumbra::Core::Input::UiEvents
{
// Frame start: mouse buttons pressed and released within the last pump are released now, so the
// interface saw them down for one frame.
void begin_frame();
// Forwards one event (keys with the current modifier states, text, mouse position, buttons 0 left,
// 1 right, 2 middle, wheel steps reduced to their sign).
void forward(const SDL_Event& event);
// The cursor kind the interface wants (0 arrow ... 8 not allowed), -1 for none or when it draws
// its own; the arrow (0) without an interface.
int wanted_cursor();
// Whether the interface takes keyboard input this frame (a focused text field or window).
bool captures_keyboard();
} // namespace Lumbra::Core::Input::UiEvents
