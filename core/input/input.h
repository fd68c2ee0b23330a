// The input system: the engine's key codes and their names, and the frame-stable picture of the
// keyboard, the mouse and up to four game controllers that the window system's events are turned
// into once per frame. Also the system cursors. Main thread only.
#pragma once
#include "core/types.h"

#include <glm/vec2.hpp>

namespace Lumbra::Core::Input
{
// Engine key codes. The values are fixed: binding files name them and plugins pass them as bytes.
enum class InputKey : u8
{
  Up,
  Down,
  Left,
  Right,
  A,
  B,
  C,
  D,
  E,
  F,
  G,
  H,
  I,
  J,
  K,
  L,
  M,
  N,
  O,
  P,
  Q,
  R,
  S,
  T,
  U,
  V,
  W,
  X,
  Y,
  Z,
  Key0,
  Key1,
  Key2,
  Key3,
  Key4,
  Key5,
  Key6,
  Key7,
  Key8,
  Key9, // the number row, named "0" ... "9"
  F1,
  F2,
  F3,
  F4,
  F5,
  F6,
  F7,
  F8,
  F9,
  F10,
  F11,
  F12,
  Del,
  Backspace,
  Tab,
  MouseLeft,
  MouseRight,
  MouseMiddle,
  Shift,
  Alt,
  Ctrl, // the left-hand keys only
  Space,
  Escape,
  Return,
  NumPlus,
  NumMinus,
  Num0,
  Num1,
  Num2,
  Num3,
  Num4,
  Num5,
  Num6,
  Num7,
  Num8,
  Num9,
  ControllerButtonA,
  ControllerButtonY,
  ControllerButtonB,
  ControllerButtonX,
  Any,     // follows every keyboard key and mouse button, never controller buttons
  Invalid, // no key: never set by an event
};
constexpr u32 input_key_count = 82;
static_assert(static_cast<u32>(InputKey::Invalid) + 1 == input_key_count);

enum class KeyState : u8
{
  Released = 0,
  Pressed = 1,
  JustReleased = 2, // went up this frame; next frame Released, or Pressed if pressed again meanwhile
};

constexpr u32 input_rows = 4; // row n is written by controller slot n; row 0 also by keyboard and mouse
constexpr u32 controller_axis_count = 6; // left X, left Y, right X, right Y, left trigger, right trigger
constexpr u32 max_events_per_frame = 64;
constexpr u32 cursor_kind_count = 9; // arrow, text beam, move, N-S, W-E, NE-SW, NW-SE, hand, not allowed

// The name of a key as binding files write it; "Invalid" for codes outside the table.
const char* input_key_name(InputKey key);
// Exact, case-sensitive lookup over all 82 names; Invalid when nothing matches (or for nullptr).
InputKey input_key_from_name(const char* name);

// After the window exists: creates the system cursors, reads the window size and, unless that
// already happened during start-up, loads the global key bindings.
void init_input();
// Closes the game controllers, frees the cursors and forgets all state. Call before the window
// system shuts down.
void shutdown_input();

// Once per frame, before anything reads input: JustReleased keys become Released (or what the
// events that followed their release in the same frame made of them), the relative motion and the
// wheel start again from zero.
void begin_input_frame();
// Handles at most max_events_per_frame of the window system's queued events; the rest wait for
// the next frame. A close or quit event requests the end of the frame loop.
void pump_events();

// Queries. Out-of-range keys, rows, axes or controllers read as Released or 0.
KeyState get_key_state(InputKey key, u8 row = 0);
float get_axis_state(u8 axis, u8 controller); // -1..1 for sticks, 0..1 for triggers
glm::vec2 get_mouse_pos();                    // pixels, window coordinates
glm::vec2 get_mouse_pos_viewport();           // pixels divided by the window size; 0..1 inside the window
glm::vec2 get_mouse_pos_relative();           // motion summed over this frame, pixels
glm::vec2 get_mouse_wheel();                  // signs of this frame's wheel steps, summed (x, y)
// Where the user aims, in viewport coordinates: the cursor while it is free, the centre of the
// view (0.5, 0.5) while relative mouse mode captures it.
glm::vec2 get_aim_viewport();
bool relative_mouse_mode_active(); // as the window system reports it

// The window size as the resize events report it, and whether it changed during this frame (the
// renderer rebuilds its size-dependent resources when it did).
glm::ivec2 get_window_size();
bool window_resized_this_frame();
} // namespace Lumbra::Core::Input
