// Forwarding of window events to the user interface library, in its 1.86 input model (key table
// indexed by SDL scancodes, mouse button array, wheel accumulators).
#include "core/input/ui_events.h"

#include "core/types.h"

#include <imgui.h>

namespace Lumbra::Core::Input::UiEvents
{
namespace
{
// Per-context bookkeeping: interface_io() resets it whenever the current interface context
// changes, so press flags of an old context never reach a new one.
struct State
{
  ImGuiContext* mapped = nullptr; // the context whose key map was filled
  bool pressed[3] = {};           // down during this pump
  bool release_next[3] = {};      // released in the same pump as pressed: released next frame
} state;

// Returns -1, 0 or 1, so a wheel event with y = 3 adds exactly 1 step.
float sign(float value)
{
  return value > 0.0f ? 1.0f : (value < 0.0f ? -1.0f : 0.0f);
}

// The interface's key table maps its navigation keys to SDL scancodes, once per context.
ImGuiIO* interface_io()
{
  ImGuiContext* context = ImGui::GetCurrentContext();
  // Without a context every public function returns early or gives its fallback.
  if (!context)
    return nullptr;
  ImGuiIO& io = ImGui::GetIO();
  // Filled only when the context pointer differs from the one recorded, so repeated calls on the
  // same context cost one comparison.
  if (state.mapped != context)
  {
    io.KeyMap[ImGuiKey_Tab] = SDL_SCANCODE_TAB;
    io.KeyMap[ImGuiKey_LeftArrow] = SDL_SCANCODE_LEFT;
    io.KeyMap[ImGuiKey_RightArrow] = SDL_SCANCODE_RIGHT;
    io.KeyMap[ImGuiKey_UpArrow] = SDL_SCANCODE_UP;
    io.KeyMap[ImGuiKey_DownArrow] = SDL_SCANCODE_DOWN;
    io.KeyMap[ImGuiKey_PageUp] = SDL_SCANCODE_PAGEUP;
    io.KeyMap[ImGuiKey_PageDown] = SDL_SCANCODE_PAGEDOWN;
    io.KeyMap[ImGuiKey_Home] = SDL_SCANCODE_HOME;
    io.KeyMap[ImGuiKey_End] = SDL_SCANCODE_END;
    io.KeyMap[ImGuiKey_Insert] = SDL_SCANCODE_INSERT;
    io.KeyMap[ImGuiKey_Delete] = SDL_SCANCODE_DELETE;
    io.KeyMap[ImGuiKey_Backspace] = SDL_SCANCODE_BACKSPACE;
    io.KeyMap[ImGuiKey_Space] = SDL_SCANCODE_SPACE;
    io.KeyMap[ImGuiKey_Enter] = SDL_SCANCODE_RETURN;
    io.KeyMap[ImGuiKey_Escape] = SDL_SCANCODE_ESCAPE;
    io.KeyMap[ImGuiKey_KeyPadEnter] = SDL_SCANCODE_KP_ENTER;
    io.KeyMap[ImGuiKey_A] = SDL_SCANCODE_A;
    io.KeyMap[ImGuiKey_C] = SDL_SCANCODE_C;
    io.KeyMap[ImGuiKey_V] = SDL_SCANCODE_V;
    io.KeyMap[ImGuiKey_X] = SDL_SCANCODE_X;
    io.KeyMap[ImGuiKey_Y] = SDL_SCANCODE_Y;
    io.KeyMap[ImGuiKey_Z] = SDL_SCANCODE_Z;
    // Tells the interface that this backend applies its cursor shapes, which wanted_cursor()
    // reports.
    io.BackendFlags |= ImGuiBackendFlags_HasMouseCursors;
    // Resetting before storing the context matters: State{} would otherwise clear `mapped` and
    // remap on every call.
    state = State{};
    state.mapped = context;
  }
  return &io;
}

// Only left, right and middle have slots in MouseDown; -1 makes forward() ignore other buttons.
int button_index(u8 button)
{
  switch (button)
  {
  case SDL_BUTTON_LEFT:
    return 0;
  case SDL_BUTTON_RIGHT:
    return 1;
  case SDL_BUTTON_MIDDLE:
    return 2;
  default:
    return -1;
  }
}
} // namespace

void begin_frame()
{
  ImGuiIO* io = interface_io();
  if (!io)
    return;
  // Clearing `pressed` means a button held across pumps is released immediately when its up event
  // arrives.
  for (int b = 0; b < 3; ++b)
  {
    if (state.release_next[b])
      io->MouseDown[b] = false;
    state.release_next[b] = false;
    state.pressed[b] = false;
  }
}

void forward(const SDL_Event& event)
{
  ImGuiIO* io = interface_io();
  if (!io)
    return;
  switch (event.type)
  {
  case SDL_KEYDOWN:
  case SDL_KEYUP:
  {
    const int scancode = event.key.keysym.scancode;
    // Scancodes outside the KeysDown table are dropped instead of written out of range.
    if (scancode >= 0 && scancode < int(IM_ARRAYSIZE(io->KeysDown)))
      io->KeysDown[scancode] = event.type == SDL_KEYDOWN;
    // The modifiers come from SDL's current state on every key event, not from the event's own
    // fields.
    const SDL_Keymod modifiers = SDL_GetModState();
    io->KeyShift = (modifiers & KMOD_SHIFT) != 0;
    io->KeyCtrl = (modifiers & KMOD_CTRL) != 0;
    io->KeyAlt = (modifiers & KMOD_ALT) != 0;
    io->KeySuper = (modifiers & KMOD_GUI) != 0;
    break;
  }
  case SDL_TEXTINPUT:
    io->AddInputCharactersUTF8(event.text.text);
    break;
  case SDL_MOUSEMOTION:
    io->MousePos = ImVec2(float(event.motion.x), float(event.motion.y));
    break;
  case SDL_MOUSEBUTTONDOWN:
  case SDL_MOUSEBUTTONUP:
  {
    const int b = button_index(event.button.button);
    if (b < 0)
      break;
    // Down then up in one pump: down sets MouseDown and `pressed`, up sets `release_next`, and the
    // next begin_frame() clears MouseDown. A second down in that pump cancels the pending release.
    if (event.type == SDL_MOUSEBUTTONDOWN)
    {
      io->MouseDown[b] = true;
      state.pressed[b] = true;
      state.release_next[b] = false;
    }
    else if (state.pressed[b])
      state.release_next[b] = true; // a click within one pump: up on the next frame
    else
      io->MouseDown[b] = false;
    break;
  }
  case SDL_MOUSEWHEEL:
    // Steps accumulate per event: y = 5 then y = 1 adds 2.
    io->MouseWheelH += sign(float(event.wheel.x));
    io->MouseWheel += sign(float(event.wheel.y));
    break;
  default:
    break;
  }
}

int wanted_cursor()
{
  ImGuiIO* io = interface_io();
  if (!io)
    return 0;
  // The interface draws the cursor itself, so the system cursor should be hidden.
  if (io->MouseDrawCursor)
    return -1;
  return int(ImGui::GetMouseCursor());
}

bool captures_keyboard()
{
  ImGuiIO* io = interface_io();
  // False when there is no context.
  return io && io->WantCaptureKeyboard;
}
} // namespace Lumbra::Core::Input::UiEvents
