// The input system's state and the translation of SDL events into it.
#include "core/input/input.h"

#include "core/app_hooks.h"
#include "core/input/key_bindings.h"
#include "core/input/ui_events.h"
#include "core/input/window.h"
#include "core/log.h"

#include <SDL.h>

#include <cstring>

namespace Lumbra::Core::Input
{
namespace
{
constexpr const char* key_names[input_key_count] = {
    "Up",
    "Down",
    "Left",
    "Right",
    "A",
    "B",
    "C",
    "D",
    "E",
    "F",
    "G",
    "H",
    "I",
    "J",
    "K",
    "L",
    "M",
    "N",
    "O",
    "P",
    "Q",
    "R",
    "S",
    "T",
    "U",
    "V",
    "W",
    "X",
    "Y",
    "Z",
    "0",
    "1",
    "2",
    "3",
    "4",
    "5",
    "6",
    "7",
    "8",
    "9",
    "F1",
    "F2",
    "F3",
    "F4",
    "F5",
    "F6",
    "F7",
    "F8",
    "F9",
    "F10",
    "F11",
    "F12",
    "Del",
    "Backspace",
    "Tab",
    "MouseLeft",
    "MouseRight",
    "MouseMiddle",
    "Shift",
    "Alt",
    "Ctrl",
    "Space",
    "Escape",
    "Return",
    "NumPlus",
    "NumMinus",
    "Num0",
    "Num1",
    "Num2",
    "Num3",
    "Num4",
    "Num5",
    "Num6",
    "Num7",
    "Num8",
    "Num9",
    "ControllerButtonA",
    "ControllerButtonY",
    "ControllerButtonB",
    "ControllerButtonX",
    "Any",
    "Invalid",
};

// Indexed by the user interface's cursor kind.
constexpr SDL_SystemCursor system_cursors[cursor_kind_count] = {
    SDL_SYSTEM_CURSOR_ARROW,    SDL_SYSTEM_CURSOR_IBEAM,  SDL_SYSTEM_CURSOR_SIZEALL,
    SDL_SYSTEM_CURSOR_SIZENS,   SDL_SYSTEM_CURSOR_SIZEWE, SDL_SYSTEM_CURSOR_SIZENESW,
    SDL_SYSTEM_CURSOR_SIZENWSE, SDL_SYSTEM_CURSOR_HAND,   SDL_SYSTEM_CURSOR_NO,
};
constexpr int cursor_arrow = 0;

struct Controller
{
  SDL_GameController* handle = nullptr;
  SDL_JoystickID instance = -1;
};

struct State
{
  KeyState keys[input_rows][input_key_count] = {};
  // What a key that went up this frame becomes when the next frame starts. Events that reach it
  // after its release wait here, so a click inside one frame is still seen when the next press
  // (a double click on a slow frame) follows in the same pump. Released when nothing waits.
  KeyState next_frame[input_rows][input_key_count] = {};
  float axes[input_rows][controller_axis_count] = {};
  glm::vec2 mouse_pos{0.0f};
  glm::vec2 mouse_viewport{0.0f};
  glm::vec2 mouse_relative{0.0f};
  glm::vec2 wheel{0.0f};
  glm::ivec2 window_size{0};
  bool window_resized = false;
  // Device-added events carry a device index while every later event carries the joystick's
  // instance id, so each slot remembers the instance it was opened for.
  Controller controllers[input_rows];
  SDL_Cursor* cursors[cursor_kind_count] = {};
  SDL_Cursor* current_cursor = nullptr;
  SDL_Event events[max_events_per_frame];
} state;

void press(KeyState& key)
{
  key = KeyState::Pressed;
}

void release(KeyState& key)
{
  if (key != KeyState::Released)
    key = KeyState::JustReleased;
}

void apply(InputKey key, u8 row, bool down)
{
  const u8 code = static_cast<u8>(key);
  KeyState& byte =
      state.keys[row][code] == KeyState::JustReleased ? state.next_frame[row][code] : state.keys[row][code];
  down ? press(byte) : release(byte);
}

// Letters, digits and function keys go by their position on the keyboard so bindings stay put on
// every layout; the rest goes by the symbol the key produces.
InputKey map_key(const SDL_Keysym& keysym)
{
  const SDL_Scancode code = keysym.scancode;
  if (code >= SDL_SCANCODE_A && code <= SDL_SCANCODE_Z)
    return static_cast<InputKey>(static_cast<u8>(InputKey::A) + (code - SDL_SCANCODE_A));
  if (code >= SDL_SCANCODE_1 && code <= SDL_SCANCODE_9)
    return static_cast<InputKey>(static_cast<u8>(InputKey::Key1) + (code - SDL_SCANCODE_1));
  if (code == SDL_SCANCODE_0)
    return InputKey::Key0;
  if (code >= SDL_SCANCODE_F1 && code <= SDL_SCANCODE_F12)
    return static_cast<InputKey>(static_cast<u8>(InputKey::F1) + (code - SDL_SCANCODE_F1));

  switch (keysym.sym)
  {
  case SDLK_BACKSPACE:
    return InputKey::Backspace;
  case SDLK_TAB:
    return InputKey::Tab;
  case SDLK_RETURN:
    return InputKey::Return;
  case SDLK_ESCAPE:
    return InputKey::Escape;
  case SDLK_SPACE:
    return InputKey::Space;
  case SDLK_DELETE:
    return InputKey::Del;
  case SDLK_RIGHT:
    return InputKey::Right;
  case SDLK_LEFT:
    return InputKey::Left;
  case SDLK_DOWN:
    return InputKey::Down;
  case SDLK_UP:
    return InputKey::Up;
  case SDLK_KP_MINUS:
    return InputKey::NumMinus;
  case SDLK_KP_PLUS:
    return InputKey::NumPlus;
  case SDLK_KP_0:
    return InputKey::Num0;
  case SDLK_LCTRL:
    return InputKey::Ctrl;
  case SDLK_LSHIFT:
    return InputKey::Shift;
  case SDLK_LALT:
    return InputKey::Alt;
  default:
    break;
  }
  if (keysym.sym >= SDLK_KP_1 && keysym.sym <= SDLK_KP_9)
    return static_cast<InputKey>(static_cast<u8>(InputKey::Num1) + (keysym.sym - SDLK_KP_1));
  return InputKey::Invalid;
}

InputKey map_mouse_button(u8 button)
{
  switch (button)
  {
  case SDL_BUTTON_LEFT:
    return InputKey::MouseLeft;
  case SDL_BUTTON_RIGHT:
    return InputKey::MouseRight;
  case SDL_BUTTON_MIDDLE:
    return InputKey::MouseMiddle;
  default:
    return InputKey::Invalid;
  }
}

InputKey map_controller_button(u8 button)
{
  switch (button)
  {
  case SDL_CONTROLLER_BUTTON_A:
    return InputKey::ControllerButtonA;
  case SDL_CONTROLLER_BUTTON_B:
    return InputKey::ControllerButtonB;
  case SDL_CONTROLLER_BUTTON_X:
    return InputKey::ControllerButtonX;
  case SDL_CONTROLLER_BUTTON_Y:
    return InputKey::ControllerButtonY;
  default:
    return InputKey::Invalid;
  }
}

float sign(float value)
{
  return value > 0.0f ? 1.0f : (value < 0.0f ? -1.0f : 0.0f);
}

// A minimised window reports a zero size; the last viewport position is kept then.
void update_viewport_position()
{
  if (state.window_size.x > 0 && state.window_size.y > 0)
    state.mouse_viewport = state.mouse_pos / glm::vec2(state.window_size);
}

void resize(int width, int height)
{
  if (width == state.window_size.x && height == state.window_size.y)
    return;
  state.window_size = {width, height};
  state.window_resized = true;
  update_viewport_position();
}

int slot_of(SDL_JoystickID instance)
{
  for (u32 slot = 0; slot < input_rows; ++slot)
  {
    if (state.controllers[slot].handle && state.controllers[slot].instance == instance)
      return static_cast<int>(slot);
  }
  return -1;
}

int free_slot()
{
  for (u32 slot = 0; slot < input_rows; ++slot)
  {
    if (!state.controllers[slot].handle)
      return static_cast<int>(slot);
  }
  return -1;
}

// The event's number names the slot; when another pad still holds it (the device list shifted
// after an unplug), the first free slot is used so that no pad writes another pad's row.
void add_controller(int device_index)
{
  if (device_index < 0 || device_index >= static_cast<int>(input_rows))
  {
    LB_INFO("Game controller %d is ignored: the engine reads four controllers.", device_index);
    return;
  }
  const SDL_JoystickID instance = SDL_JoystickGetDeviceInstanceID(device_index);
  // Gone again before this frame, or already open: a pad present at start-up can be announced twice.
  if (instance < 0 || slot_of(instance) >= 0)
    return;
  const int slot = state.controllers[device_index].handle ? free_slot() : device_index;
  if (slot < 0)
  {
    LB_WARNING("Game controller %d is ignored: all four controller slots are in use.", device_index);
    return;
  }
  SDL_GameController* handle = SDL_GameControllerOpen(device_index);
  if (!handle)
  {
    LB_WARNING("Failed to open game controller %d: '%s'.", device_index, SDL_GetError());
    return;
  }
  state.controllers[slot] = {handle, SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(handle))};
}

void remove_controller(SDL_JoystickID instance)
{
  const int slot = slot_of(instance);
  if (slot < 0)
    return;
  SDL_GameControllerClose(state.controllers[slot].handle);
  state.controllers[slot] = {};
  // A stick held while the pad was pulled must not stay deflected.
  std::memset(state.axes[slot], 0, sizeof(state.axes[slot]));
}

void handle_window_event(const SDL_WindowEvent& event)
{
  switch (event.event)
  {
  case SDL_WINDOWEVENT_CLOSE:
    request_quit();
    break;
  case SDL_WINDOWEVENT_RESIZED:
  case SDL_WINDOWEVENT_SIZE_CHANGED:
    resize(event.data1, event.data2);
    break;
  default:
    break;
  }
}

void handle_event(const SDL_Event& event)
{
  UiEvents::forward(event);
  switch (event.type)
  {
  case SDL_QUIT:
    request_quit();
    break;
  case SDL_WINDOWEVENT:
    handle_window_event(event.window);
    break;
  case SDL_KEYDOWN:
  case SDL_KEYUP:
  {
    const bool down = event.type == SDL_KEYDOWN;
    const InputKey key = map_key(event.key.keysym);
    if (key != InputKey::Invalid)
      apply(key, 0, down);
    apply(InputKey::Any, 0, down);
    break;
  }
  case SDL_MOUSEMOTION:
    state.mouse_pos = {static_cast<float>(event.motion.x), static_cast<float>(event.motion.y)};
    update_viewport_position();
    state.mouse_relative +=
        glm::vec2(static_cast<float>(event.motion.xrel), static_cast<float>(event.motion.yrel));
    break;
  case SDL_MOUSEBUTTONDOWN:
  case SDL_MOUSEBUTTONUP:
  {
    const bool down = event.type == SDL_MOUSEBUTTONDOWN;
    const InputKey key = map_mouse_button(event.button.button);
    if (key != InputKey::Invalid)
      apply(key, 0, down);
    apply(InputKey::Any, 0, down);
    break;
  }
  case SDL_MOUSEWHEEL:
    // Steps are reduced to their sign: fast wheels report several steps per event, and the
    // engine wants one notch per event whatever the hardware.
    state.wheel +=
        glm::vec2(sign(static_cast<float>(event.wheel.x)), sign(static_cast<float>(event.wheel.y)));
    break;
  case SDL_CONTROLLERAXISMOTION:
  {
    const int slot = slot_of(event.caxis.which);
    if (slot >= 0 && event.caxis.axis < controller_axis_count)
      state.axes[slot][event.caxis.axis] = static_cast<float>(event.caxis.value) / 32767.0f;
    break;
  }
  case SDL_CONTROLLERBUTTONDOWN:
  case SDL_CONTROLLERBUTTONUP:
  {
    const int slot = slot_of(event.cbutton.which);
    const InputKey key = map_controller_button(event.cbutton.button);
    if (slot >= 0 && key != InputKey::Invalid)
      apply(key, static_cast<u8>(slot), event.type == SDL_CONTROLLERBUTTONDOWN);
    break;
  }
  case SDL_CONTROLLERDEVICEADDED:
    add_controller(event.cdevice.which);
    break;
  case SDL_CONTROLLERDEVICEREMOVED:
    remove_controller(event.cdevice.which);
    break;
  default:
    break;
  }
}

// `kind` is the user interface's cursor kind, -1 for none.
void update_system_cursor(int kind)
{
  if (!SDL_WasInit(SDL_INIT_VIDEO))
    return;
  if (kind < 0 || kind >= static_cast<int>(cursor_kind_count))
  {
    SDL_ShowCursor(SDL_DISABLE);
    return;
  }
  SDL_Cursor* cursor = state.cursors[kind] ? state.cursors[kind] : state.cursors[cursor_arrow];
  if (cursor && cursor != state.current_cursor)
  {
    SDL_SetCursor(cursor);
    state.current_cursor = cursor;
  }
  SDL_ShowCursor(SDL_ENABLE);
}
} // namespace

const char* input_key_name(InputKey key)
{
  const u8 code = static_cast<u8>(key);
  return code < input_key_count ? key_names[code] : key_names[static_cast<u8>(InputKey::Invalid)];
}

InputKey input_key_from_name(const char* name)
{
  if (!name)
    return InputKey::Invalid;
  for (u32 code = 0; code < input_key_count; ++code)
  {
    if (std::strcmp(key_names[code], name) == 0)
      return static_cast<InputKey>(code);
  }
  return InputKey::Invalid;
}

void init_input()
{
  LB_INFO("Initializing input...");
  // Without a window system (start-up already said so) there are no cursors to create.
  const bool video = SDL_WasInit(SDL_INIT_VIDEO) != 0;
  u32 missing = 0;
  for (u32 kind = 0; video && kind < cursor_kind_count; ++kind)
  {
    state.cursors[kind] = SDL_CreateSystemCursor(system_cursors[kind]);
    missing += state.cursors[kind] ? 0 : 1;
  }
  if (missing > 0)
    LB_WARNING("Failed to create %u of the %u system cursors: '%s'.", missing, cursor_kind_count,
               SDL_GetError());
  if (SDL_Window* window = Window::get_window())
    SDL_GetWindowSize(window, &state.window_size.x, &state.window_size.y);
  if (!global_key_bindings_loaded())
    load_global_key_bindings();
}

void shutdown_input()
{
  // SDL_Quit closes controllers and frees cursors itself; touching them afterwards would be a
  // use after free.
  if (SDL_WasInit(SDL_INIT_GAMECONTROLLER))
  {
    for (Controller& controller : state.controllers)
    {
      if (controller.handle)
        SDL_GameControllerClose(controller.handle);
    }
  }
  if (SDL_WasInit(SDL_INIT_VIDEO))
  {
    for (SDL_Cursor* cursor : state.cursors)
    {
      if (cursor)
        SDL_FreeCursor(cursor);
    }
  }
  state = State{};
  clear_global_key_bindings();
}

void begin_input_frame()
{
  for (u32 row = 0; row < input_rows; ++row)
  {
    for (u32 code = 0; code < input_key_count; ++code)
    {
      KeyState& key = state.keys[row][code];
      if (key == KeyState::JustReleased)
      {
        key = state.next_frame[row][code];
        state.next_frame[row][code] = KeyState::Released;
      }
    }
  }
  state.mouse_relative = glm::vec2(0.0f);
  state.wheel = glm::vec2(0.0f);
  state.window_resized = false;
}

void pump_events()
{
  SDL_PumpEvents();
  UiEvents::begin_frame();
  update_system_cursor(UiEvents::wanted_cursor());

  const int queued = SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT);
  const int fetched =
      SDL_PeepEvents(state.events, max_events_per_frame, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT);
  const u32 count = fetched > 0 ? static_cast<u32>(fetched) : 0;
  if (queued > static_cast<int>(max_events_per_frame))
    LB_WARNING("Failed to process all SDL events this frame (%u/%u)!", max_events_per_frame,
               static_cast<u32>(queued));
  for (u32 index = 0; index < count; ++index)
    handle_event(state.events[index]);
}

KeyState get_key_state(InputKey key, u8 row)
{
  const u8 code = static_cast<u8>(key);
  if (code >= input_key_count || row >= input_rows)
    return KeyState::Released;
  return state.keys[row][code];
}

float get_axis_state(u8 axis, u8 controller)
{
  if (axis >= controller_axis_count || controller >= input_rows)
    return 0.0f;
  return state.axes[controller][axis];
}

glm::vec2 get_mouse_pos()
{
  return state.mouse_pos;
}
glm::vec2 get_mouse_pos_viewport()
{
  return state.mouse_viewport;
}
glm::vec2 get_mouse_pos_relative()
{
  return state.mouse_relative;
}
glm::vec2 get_mouse_wheel()
{
  return state.wheel;
}
glm::vec2 get_aim_viewport()
{
  // A captured cursor is hidden and its reported position only drifts with the motion; the user
  // aims with the centre of the view then.
  return relative_mouse_mode_active() ? glm::vec2(0.5f) : state.mouse_viewport;
}
bool relative_mouse_mode_active()
{
  return SDL_GetRelativeMouseMode() == SDL_TRUE;
}
glm::ivec2 get_window_size()
{
  return state.window_size;
}
bool window_resized_this_frame()
{
  return state.window_resized;
}
} // namespace Lumbra::Core::Input
