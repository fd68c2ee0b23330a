// The input system driven by real SDL events (dummy video driver, virtual game controllers):
// key states across frames, the key mapping, mouse and wheel accumulation, resizes, the
// per-frame event cap and the controller slots.
#include "core/app_hooks.h"
#include "core/input/input.h"
#include "core/log.h"
#include "tests/test_support.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace Lumbra::Test
{
namespace
{
using Core::Input::InputKey;
using Core::Input::KeyState;
namespace Input = Core::Input;

constexpr u8 code(InputKey key)
{
  return static_cast<u8>(key);
}

using Lumbra::Test::mark_log;
using Lumbra::Test::warnings_since_log_mark;

// SDL on the dummy video driver, with the input system initialised in an empty working folder
// (so no global bindings are found) and the start-up events thrown away.
class InputTest : public testing::Test
{
protected:
  void SetUp() override
  {
    video_driver.emplace("SDL_VIDEODRIVER", "dummy");
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS | SDL_INIT_GAMECONTROLLER), 0)
        << SDL_GetError();
    {
      ScopedWorkingDirectory in(folder.path());
      Input::init_input();
    }
    SDL_PumpEvents();
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  }

  void TearDown() override
  {
    Input::shutdown_input();
    // Only what this fixture started: a renderer test earlier in the process keeps its window.
    SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS | SDL_INIT_GAMECONTROLLER);
    video_driver.reset();
  }

  static void frame()
  {
    Input::begin_input_frame();
    Input::pump_events();
  }

  static void push(SDL_Event event) { ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError(); }

  static void push_key(SDL_Scancode scancode, SDL_Keycode sym, bool down, bool repeat = false)
  {
    SDL_Event event{};
    event.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    event.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    event.key.repeat = repeat ? 1 : 0;
    event.key.keysym.scancode = scancode;
    event.key.keysym.sym = sym;
    push(event);
  }

  static void push_button(u8 button, bool down)
  {
    SDL_Event event{};
    event.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    event.button.button = button;
    event.button.state = down ? SDL_PRESSED : SDL_RELEASED;
    push(event);
  }

  static void push_motion(int x, int y, int xrel, int yrel)
  {
    SDL_Event event{};
    event.type = SDL_MOUSEMOTION;
    event.motion.x = x;
    event.motion.y = y;
    event.motion.xrel = xrel;
    event.motion.yrel = yrel;
    push(event);
  }

  static void push_wheel(int x, int y)
  {
    SDL_Event event{};
    event.type = SDL_MOUSEWHEEL;
    event.wheel.x = x;
    event.wheel.y = y;
    push(event);
  }

  static void push_window(u8 kind, int width = 0, int height = 0)
  {
    SDL_Event event{};
    event.type = SDL_WINDOWEVENT;
    event.window.event = kind;
    event.window.data1 = width;
    event.window.data2 = height;
    push(event);
  }

  // Every key of row 0 except "Any" and "Invalid" reads `state` for `key` and Released otherwise.
  static void expect_only(InputKey key, KeyState state, const std::string& context)
  {
    for (u8 other = 0; other < code(InputKey::Any); ++other)
    {
      const KeyState expected = other == code(key) ? state : KeyState::Released;
      EXPECT_EQ(Input::get_key_state(static_cast<InputKey>(other), 0), expected)
          << context << ": key " << Input::input_key_name(static_cast<InputKey>(other));
    }
  }

  TempFolder folder;
  std::optional<Lumbra::Test::ScopedEnvironment> video_driver;
};

TEST(InputKeys, NamesAreFixedAndLookupIsExact)
{
  for (u32 key = 0; key < Input::input_key_count; ++key)
    EXPECT_EQ(code(Input::input_key_from_name(Input::input_key_name(static_cast<InputKey>(key)))), key);

  const std::pair<u8, const char*> fixed[] = {
      {0, "Up"},
      {3, "Right"},
      {4, "A"},
      {29, "Z"},
      {30, "0"},
      {39, "9"},
      {40, "F1"},
      {51, "F12"},
      {52, "Del"},
      {53, "Backspace"},
      {54, "Tab"},
      {55, "MouseLeft"},
      {57, "MouseMiddle"},
      {58, "Shift"},
      {59, "Alt"},
      {60, "Ctrl"},
      {61, "Space"},
      {62, "Escape"},
      {63, "Return"},
      {64, "NumPlus"},
      {65, "NumMinus"},
      {66, "Num0"},
      {75, "Num9"},
      {76, "ControllerButtonA"},
      {77, "ControllerButtonY"},
      {78, "ControllerButtonB"},
      {79, "ControllerButtonX"},
      {80, "Any"},
      {81, "Invalid"},
  };
  for (const auto& [key, name] : fixed)
    EXPECT_STREQ(Input::input_key_name(static_cast<InputKey>(key)), name);

  for (const char* unknown : {"a", "space", "F13", "", " Up", "Up ", "Num10", "LeftShift"})
    EXPECT_EQ(Input::input_key_from_name(unknown), InputKey::Invalid) << "'" << unknown << "'";
  EXPECT_EQ(Input::input_key_from_name(nullptr), InputKey::Invalid);
  EXPECT_STREQ(Input::input_key_name(static_cast<InputKey>(200)), "Invalid");
}

TEST_F(InputTest, KeysMapByPositionThenBySymbolAndAlwaysSetAny)
{
  struct Case
  {
    SDL_Scancode scancode;
    SDL_Keycode sym;
    InputKey expected; // Invalid: the key sets only "Any"
  };
  const Case cases[] = {
      {SDL_SCANCODE_A, SDLK_q, InputKey::A}, // the position wins over the layout's letter
      {SDL_SCANCODE_Z, SDLK_z, InputKey::Z},
      {SDL_SCANCODE_M, SDLK_COMMA, InputKey::M},
      {SDL_SCANCODE_1, SDLK_AMPERSAND, InputKey::Key1},
      {SDL_SCANCODE_9, SDLK_9, InputKey::Key9},
      {SDL_SCANCODE_0, SDLK_0, InputKey::Key0},
      {SDL_SCANCODE_F1, SDLK_F1, InputKey::F1},
      {SDL_SCANCODE_F12, SDLK_F12, InputKey::F12},
      {SDL_SCANCODE_BACKSPACE, SDLK_BACKSPACE, InputKey::Backspace},
      {SDL_SCANCODE_TAB, SDLK_TAB, InputKey::Tab},
      {SDL_SCANCODE_RETURN, SDLK_RETURN, InputKey::Return},
      {SDL_SCANCODE_ESCAPE, SDLK_ESCAPE, InputKey::Escape},
      {SDL_SCANCODE_SPACE, SDLK_SPACE, InputKey::Space},
      {SDL_SCANCODE_DELETE, SDLK_DELETE, InputKey::Del},
      {SDL_SCANCODE_UP, SDLK_UP, InputKey::Up},
      {SDL_SCANCODE_DOWN, SDLK_DOWN, InputKey::Down},
      {SDL_SCANCODE_LEFT, SDLK_LEFT, InputKey::Left},
      {SDL_SCANCODE_RIGHT, SDLK_RIGHT, InputKey::Right},
      {SDL_SCANCODE_KP_MINUS, SDLK_KP_MINUS, InputKey::NumMinus},
      {SDL_SCANCODE_KP_PLUS, SDLK_KP_PLUS, InputKey::NumPlus},
      {SDL_SCANCODE_KP_0, SDLK_KP_0, InputKey::Num0},
      {SDL_SCANCODE_KP_1, SDLK_KP_1, InputKey::Num1},
      {SDL_SCANCODE_KP_9, SDLK_KP_9, InputKey::Num9},
      {SDL_SCANCODE_LSHIFT, SDLK_LSHIFT, InputKey::Shift},
      {SDL_SCANCODE_LCTRL, SDLK_LCTRL, InputKey::Ctrl},
      {SDL_SCANCODE_LALT, SDLK_LALT, InputKey::Alt},
      {SDL_SCANCODE_RSHIFT, SDLK_RSHIFT, InputKey::Invalid},
      {SDL_SCANCODE_RCTRL, SDLK_RCTRL, InputKey::Invalid},
      {SDL_SCANCODE_RALT, SDLK_RALT, InputKey::Invalid},
      {SDL_SCANCODE_F13, SDLK_F13, InputKey::Invalid},
      {SDL_SCANCODE_CAPSLOCK, SDLK_CAPSLOCK, InputKey::Invalid},
  };
  for (const Case& c : cases)
  {
    const std::string context = SDL_GetScancodeName(c.scancode);
    push_key(c.scancode, c.sym, true);
    frame();
    expect_only(c.expected, KeyState::Pressed, context + " down");
    EXPECT_EQ(Input::get_key_state(InputKey::Any), KeyState::Pressed) << context;

    push_key(c.scancode, c.sym, false);
    frame();
    expect_only(c.expected, KeyState::JustReleased, context + " up");
    EXPECT_EQ(Input::get_key_state(InputKey::Any), KeyState::JustReleased) << context;

    frame();
    expect_only(c.expected, KeyState::Released, context + " next frame");
    EXPECT_EQ(Input::get_key_state(InputKey::Any), KeyState::Released) << context;
  }
}

TEST_F(InputTest, KeyStatesMoveAcrossFrames)
{
  // Pressed and released inside one frame: seen as JustReleased in that frame only.
  push_key(SDL_SCANCODE_E, SDLK_e, true);
  push_key(SDL_SCANCODE_E, SDLK_e, false);
  frame();
  EXPECT_EQ(Input::get_key_state(InputKey::E), KeyState::JustReleased);
  frame();
  EXPECT_EQ(Input::get_key_state(InputKey::E), KeyState::Released);

  // Key repeat keeps the key Pressed and never passes through JustReleased.
  push_key(SDL_SCANCODE_W, SDLK_w, true);
  frame();
  for (int repeat_frame = 0; repeat_frame < 3; ++repeat_frame)
  {
    push_key(SDL_SCANCODE_W, SDLK_w, true, true);
    push_key(SDL_SCANCODE_W, SDLK_w, true, true);
    frame();
    EXPECT_EQ(Input::get_key_state(InputKey::W), KeyState::Pressed);
  }
  // A release without a press (the key went down before the window had focus) is still seen.
  push_key(SDL_SCANCODE_W, SDLK_w, false);
  push_key(SDL_SCANCODE_Q, SDLK_q, false);
  frame();
  EXPECT_EQ(Input::get_key_state(InputKey::W), KeyState::JustReleased);
  EXPECT_EQ(Input::get_key_state(InputKey::Q), KeyState::Released);

  // Rows past the fourth and codes past the table read as Released.
  push_key(SDL_SCANCODE_E, SDLK_e, true);
  frame();
  EXPECT_EQ(Input::get_key_state(InputKey::E, 4), KeyState::Released);
  EXPECT_EQ(Input::get_key_state(static_cast<InputKey>(200)), KeyState::Released);
  EXPECT_EQ(Input::get_axis_state(6, 0), 0.0f);
  EXPECT_EQ(Input::get_axis_state(0, 4), 0.0f);
}

// Both events of a click often arrive in one pump (a quick click, or any click on a slow frame).
// The click must be seen, also when the next press follows in the same pump: events after a key's
// release wait for the next frame instead of overwriting it.
TEST_F(InputTest, ClicksInsideOneFrameAreNotLost)
{
  constexpr KeyState up = KeyState::Released, down = KeyState::Pressed, clicked = KeyState::JustReleased;
  struct Case
  {
    const char* events; // one pump: 'd' press, 'u' release
    std::vector<KeyState> frames;
  };
  const Case cases[] = {
      {"du", {clicked, up}},
      {"dud", {clicked, down, down}},   // a double click's second press is held
      {"dudu", {clicked, clicked, up}}, // a whole double click: two clicks
      {"dudud", {clicked, down, down}}, // a third press in one frame: the key is held
      {"u", {up, up}},                  // a release of a key that was never down
  };
  struct Source
  {
    InputKey key;
    void (*push)(bool pressed);
  };
  const Source sources[] = {
      {InputKey::MouseLeft, [](bool pressed) { push_button(SDL_BUTTON_LEFT, pressed); }},
      {InputKey::E, [](bool pressed) { push_key(SDL_SCANCODE_E, SDLK_e, pressed); }},
  };
  for (const Source& source : sources)
  {
    for (const Case& c : cases)
    {
      const std::string context = std::string(Input::input_key_name(source.key)) + " '" + c.events + "'";
      for (const char* event = c.events; *event; ++event)
        source.push(*event == 'd');
      for (size_t index = 0; index < c.frames.size(); ++index)
      {
        frame();
        EXPECT_EQ(Input::get_key_state(source.key), c.frames[index]) << context << ", frame " << index;
        EXPECT_EQ(Input::get_key_state(InputKey::Any), c.frames[index]) << context << ", frame " << index;
      }
      source.push(false);
      frame();
      frame();
      ASSERT_EQ(Input::get_key_state(source.key), up) << context;
    }
  }
}

// The pick follows the aim: the cursor while it is free; while relative mode captures and hides
// it, its reported position only drifts and the user aims with the centre of the view.
TEST_F(InputTest, AimIsTheFreeCursorOrTheCentreWhenCaptured)
{
  push_window(SDL_WINDOWEVENT_RESIZED, 800, 600);
  push_motion(200, 450, 0, 0);
  frame();
  ASSERT_EQ(SDL_SetRelativeMouseMode(SDL_FALSE), 0) << SDL_GetError();
  EXPECT_EQ(Input::get_aim_viewport(), glm::vec2(0.25f, 0.75f));

  ASSERT_EQ(SDL_SetRelativeMouseMode(SDL_TRUE), 0) << SDL_GetError();
  ASSERT_TRUE(Input::relative_mouse_mode_active());
  EXPECT_EQ(Input::get_aim_viewport(), glm::vec2(0.5f, 0.5f));
  EXPECT_EQ(Input::get_mouse_pos_viewport(), glm::vec2(0.25f, 0.75f));

  ASSERT_EQ(SDL_SetRelativeMouseMode(SDL_FALSE), 0) << SDL_GetError();
  EXPECT_EQ(Input::get_aim_viewport(), glm::vec2(0.25f, 0.75f));
}

TEST_F(InputTest, MouseButtonsMapAndAlwaysSetAny)
{
  const std::pair<u8, InputKey> cases[] = {
      {SDL_BUTTON_LEFT, InputKey::MouseLeft},     {SDL_BUTTON_RIGHT, InputKey::MouseRight},
      {SDL_BUTTON_MIDDLE, InputKey::MouseMiddle}, {SDL_BUTTON_X1, InputKey::Invalid},
      {SDL_BUTTON_X2, InputKey::Invalid},
  };
  for (const auto& [button, expected] : cases)
  {
    const std::string context = "button " + std::to_string(button);
    push_button(button, true);
    frame();
    expect_only(expected, KeyState::Pressed, context);
    EXPECT_EQ(Input::get_key_state(InputKey::Any), KeyState::Pressed) << context;
    push_button(button, false);
    frame();
    expect_only(expected, KeyState::JustReleased, context);
    EXPECT_EQ(Input::get_key_state(InputKey::Any), KeyState::JustReleased) << context;
    frame();
  }
}

TEST_F(InputTest, WheelStepsCountOncePerEventAndMotionSumsPerFrame)
{
  push_wheel(0, 3);
  push_wheel(0, 1);
  push_wheel(-5, 0);
  push_wheel(2, -7);
  push_motion(10, 20, 3, 4);
  push_motion(9, 22, -1, 2);
  frame();
  EXPECT_EQ(Input::get_mouse_wheel(), glm::vec2(0.0f, 1.0f)); // (0,+1) (0,+1) (-1,0) (+1,-1)
  EXPECT_EQ(Input::get_mouse_pos_relative(), glm::vec2(2.0f, 6.0f));
  EXPECT_EQ(Input::get_mouse_pos(), glm::vec2(9.0f, 22.0f));

  frame();
  EXPECT_EQ(Input::get_mouse_wheel(), glm::vec2(0.0f));
  EXPECT_EQ(Input::get_mouse_pos_relative(), glm::vec2(0.0f));
  EXPECT_EQ(Input::get_mouse_pos(), glm::vec2(9.0f, 22.0f)); // the position stays
}

TEST_F(InputTest, ViewportPositionFollowsTheWindowSize)
{
  push_window(SDL_WINDOWEVENT_RESIZED, 800, 600);
  push_motion(799, 599, 0, 0);
  frame();
  EXPECT_EQ(Input::get_window_size(), glm::ivec2(800, 600));
  EXPECT_NEAR(Input::get_mouse_pos_viewport().x, 1.0f, 0.002f);
  EXPECT_NEAR(Input::get_mouse_pos_viewport().y, 1.0f, 0.002f);

  // The pointer has not moved, but the same pixel is now the middle of a larger window.
  push_window(SDL_WINDOWEVENT_SIZE_CHANGED, 1600, 1200);
  frame();
  EXPECT_EQ(Input::get_window_size(), glm::ivec2(1600, 1200));
  EXPECT_NEAR(Input::get_mouse_pos_viewport().x, 0.5f, 0.001f);
  push_motion(1599, 1199, 800, 600);
  frame();
  EXPECT_NEAR(Input::get_mouse_pos_viewport().x, 1.0f, 0.001f);
  EXPECT_NEAR(Input::get_mouse_pos_viewport().y, 1.0f, 0.001f);
}

TEST_F(InputTest, ResizeToTheSameSizeIsNotAResize)
{
  struct Step
  {
    int width, height;
    bool resized;
  };
  const Step steps[] = {
      {800, 600, true}, {800, 600, false}, {800, 601, true}, {800, 601, false}, {640, 601, true}};
  for (const Step& step : steps)
  {
    push_window(SDL_WINDOWEVENT_RESIZED, step.width, step.height);
    frame();
    EXPECT_EQ(Input::window_resized_this_frame(), step.resized) << step.width << "x" << step.height;
    EXPECT_EQ(Input::get_window_size(), glm::ivec2(step.width, step.height));
  }
  frame();
  EXPECT_FALSE(Input::window_resized_this_frame()); // a resize is news for one frame only
}

TEST_F(InputTest, MinimisedWindowKeepsTheLastViewportPosition)
{
  // Before any size is known the viewport position stays at zero.
  push_motion(50, 50, 0, 0);
  frame();
  EXPECT_EQ(Input::get_mouse_pos_viewport(), glm::vec2(0.0f));

  const std::pair<int, int> minimised[] = {{0, 0}, {0, 600}, {800, 0}};
  for (const auto& [width, height] : minimised)
  {
    push_window(SDL_WINDOWEVENT_RESIZED, 800, 600);
    push_motion(400, 300, 0, 0);
    frame();
    ASSERT_EQ(Input::get_mouse_pos_viewport(), glm::vec2(0.5f, 0.5f));

    push_window(SDL_WINDOWEVENT_RESIZED, width, height);
    push_motion(10, 30, 0, 0);
    frame();
    const glm::vec2 viewport = Input::get_mouse_pos_viewport();
    EXPECT_TRUE(std::isfinite(viewport.x) && std::isfinite(viewport.y)) << width << "x" << height;
    EXPECT_EQ(viewport, glm::vec2(0.5f, 0.5f)) << width << "x" << height;
    EXPECT_EQ(Input::get_mouse_pos(), glm::vec2(10.0f, 30.0f));
  }
}

TEST_F(InputTest, AtMostSixtyFourEventsPerFrameTheRestNextFrame)
{
  for (int i = 0; i < 100; ++i)
    push_motion(i, 0, 1, 0);
  mark_log();
  frame();
  EXPECT_EQ(Input::get_mouse_pos_relative().x, 64.0f);
  EXPECT_EQ(Input::get_mouse_pos().x, 63.0f);
  const std::vector<std::string> warnings = warnings_since_log_mark();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("Failed to process all SDL events this frame (64/100)!"), std::string::npos)
      << warnings[0];

  mark_log();
  frame();
  EXPECT_EQ(Input::get_mouse_pos_relative().x, 36.0f);
  EXPECT_EQ(Input::get_mouse_pos().x, 99.0f);
  EXPECT_TRUE(warnings_since_log_mark().empty());
}

// The quit flag belongs to the frame loop and cannot be lowered again, so each case runs in a
// child process.
TEST_F(InputTest, CloseAndQuitEventsRequestQuit)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_FALSE(Core::quit_requested());
  EXPECT_EXIT(
      {
        push_window(SDL_WINDOWEVENT_CLOSE);
        frame();
        std::_Exit(Core::quit_requested() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        SDL_Event event{};
        event.type = SDL_QUIT;
        push(event);
        frame();
        std::_Exit(Core::quit_requested() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        push_window(SDL_WINDOWEVENT_FOCUS_LOST);
        push_window(SDL_WINDOWEVENT_MINIMIZED);
        frame();
        std::_Exit(Core::quit_requested() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

// Virtual game controllers: SDL maps a virtual pad of the controller type to the standard layout
// by itself, so its buttons and axes arrive as controller events.
class InputControllerTest : public InputTest
{
protected:
  void TearDown() override
  {
    while (SDL_NumJoysticks() > 0)
      SDL_JoystickDetachVirtual(0);
    InputTest::TearDown();
  }

  // Attaches a pad, lets the input system open it, and returns its instance id.
  static SDL_JoystickID attach_pad()
  {
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    desc.axis_mask = (1u << SDL_CONTROLLER_AXIS_MAX) - 1;
    desc.button_mask = (1u << SDL_CONTROLLER_BUTTON_MAX) - 1;
    desc.name = "Lumbra test pad";
    const int index = SDL_JoystickAttachVirtualEx(&desc);
    EXPECT_GE(index, 0) << SDL_GetError();
    const SDL_JoystickID instance = SDL_JoystickGetDeviceInstanceID(index);
    frame();
    return instance;
  }

  static void detach_pad(SDL_JoystickID instance)
  {
    for (int index = 0; index < SDL_NumJoysticks(); ++index)
    {
      if (SDL_JoystickGetDeviceInstanceID(index) == instance)
        SDL_JoystickDetachVirtual(index);
    }
    frame();
  }

  // Nullptr when the input system did not open the pad.
  static SDL_Joystick* opened(SDL_JoystickID instance) { return SDL_JoystickFromInstanceID(instance); }

  static void set_button(SDL_JoystickID instance, SDL_GameControllerButton button, bool down)
  {
    SDL_Joystick* joystick = opened(instance);
    ASSERT_NE(joystick, nullptr);
    ASSERT_EQ(SDL_JoystickSetVirtualButton(joystick, button, down ? 1 : 0), 0) << SDL_GetError();
  }

  // The rows in which `key` reads Pressed.
  static std::vector<u8> rows_pressed(InputKey key)
  {
    std::vector<u8> rows;
    for (u8 row = 0; row < Input::input_rows; ++row)
    {
      if (Input::get_key_state(key, row) == KeyState::Pressed)
        rows.push_back(row);
    }
    return rows;
  }

  // Presses A on the pad and reports the rows it lands in, then lets it go again.
  static std::vector<u8> rows_of(SDL_JoystickID instance)
  {
    set_button(instance, SDL_CONTROLLER_BUTTON_A, true);
    frame();
    std::vector<u8> rows = rows_pressed(InputKey::ControllerButtonA);
    set_button(instance, SDL_CONTROLLER_BUTTON_A, false);
    frame();
    frame();
    return rows;
  }
};

TEST_F(InputControllerTest, ButtonsAndAxesLandInThePadsRowAndNeverSetAny)
{
  const SDL_JoystickID pad = attach_pad();
  ASSERT_NE(opened(pad), nullptr);

  const std::pair<SDL_GameControllerButton, InputKey> buttons[] = {
      {SDL_CONTROLLER_BUTTON_A, InputKey::ControllerButtonA},
      {SDL_CONTROLLER_BUTTON_B, InputKey::ControllerButtonB},
      {SDL_CONTROLLER_BUTTON_X, InputKey::ControllerButtonX},
      {SDL_CONTROLLER_BUTTON_Y, InputKey::ControllerButtonY},
      {SDL_CONTROLLER_BUTTON_START, InputKey::Invalid},
      {SDL_CONTROLLER_BUTTON_DPAD_UP, InputKey::Invalid},
  };
  for (const auto& [button, expected] : buttons)
  {
    const std::string context = SDL_GameControllerGetStringForButton(button);
    set_button(pad, button, true);
    frame();
    expect_only(expected, KeyState::Pressed, context);
    EXPECT_EQ(Input::get_key_state(InputKey::Any), KeyState::Released) << context;
    set_button(pad, button, false);
    frame();
    expect_only(expected, KeyState::JustReleased, context);
    EXPECT_EQ(Input::get_key_state(InputKey::Any), KeyState::Released) << context;
    frame();
  }

  SDL_Joystick* joystick = opened(pad);
  ASSERT_EQ(SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_LEFTX, -16384), 0);
  ASSERT_EQ(SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_RIGHTY, 32767), 0);
  ASSERT_EQ(SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767), 0);
  frame();
  EXPECT_FLOAT_EQ(Input::get_axis_state(SDL_CONTROLLER_AXIS_LEFTX, 0), -16384.0f / 32767.0f);
  EXPECT_FLOAT_EQ(Input::get_axis_state(SDL_CONTROLLER_AXIS_RIGHTY, 0), 1.0f);
  EXPECT_FLOAT_EQ(Input::get_axis_state(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 0), 1.0f);
  EXPECT_EQ(Input::get_axis_state(SDL_CONTROLLER_AXIS_LEFTY, 0), 0.0f);
  EXPECT_EQ(Input::get_axis_state(SDL_CONTROLLER_AXIS_LEFTX, 1), 0.0f);

  // Pulling the pad out frees its slot and leaves no stick deflected.
  detach_pad(pad);
  EXPECT_EQ(opened(pad), nullptr);
  for (u8 axis = 0; axis < Input::controller_axis_count; ++axis)
    EXPECT_EQ(Input::get_axis_state(axis, 0), 0.0f) << "axis " << int(axis);
}

TEST_F(InputControllerTest, ReplugsKeepEveryPadInItsSlot)
{
  const SDL_JoystickID first = attach_pad();  // device 0: slot 0
  const SDL_JoystickID second = attach_pad(); // device 1: slot 1
  EXPECT_EQ(rows_of(first), std::vector<u8>{0});
  EXPECT_EQ(rows_of(second), std::vector<u8>{1});

  // SDL announces an open pad again (as it does for pads present at start-up): nothing changes.
  SDL_Event again{};
  again.type = SDL_CONTROLLERDEVICEADDED;
  again.cdevice.which = 1;
  push(again);
  frame();

  // Unplugging the first pad moves the second to device 0; the replugged one becomes device 1,
  // whose slot is still held, so it takes the free slot 0 and the second pad keeps row 1.
  detach_pad(first);
  const SDL_JoystickID replugged = attach_pad();
  ASSERT_NE(opened(replugged), nullptr);
  EXPECT_EQ(rows_of(second), std::vector<u8>{1});
  EXPECT_EQ(rows_of(replugged), std::vector<u8>{0});

  const SDL_JoystickID third = attach_pad(); // device 2: slot 2
  EXPECT_EQ(rows_of(third), std::vector<u8>{2});
}

TEST_F(InputControllerTest, OnlyFourControllersAreRead)
{
  SDL_JoystickID pads[5];
  for (SDL_JoystickID& pad : pads)
    pad = attach_pad();
  for (u8 slot = 0; slot < 4; ++slot)
    EXPECT_EQ(rows_of(pads[slot]), std::vector<u8>{slot});
  EXPECT_EQ(opened(pads[4]), nullptr); // device 4 is never opened

  // With a slot free again, a fifth pad still announced as device 4 stays ignored.
  detach_pad(pads[0]);
  SDL_Event added{};
  added.type = SDL_CONTROLLERDEVICEADDED;
  added.cdevice.which = 4;
  push(added);
  frame();
  EXPECT_EQ(opened(pads[4]), nullptr);
}
} // namespace
} // namespace Lumbra::Test
