// The editor's key bindings on real window events (SDL's dummy video driver) with the sample's
// "keybindings_editor.json": which actions one frame's key releases give, chain by chain.
#include "core/input/input.h"
#include "core/input/key_bindings.h"
#include "editor/editor_bindings.h"
#include "tests/test_support.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace Lumbra::Test
{
namespace
{
using Editor::Bindings::Action;
namespace Input = Core::Input;

// A key as SDL reports it: the physical scancode and the layout keycode. Both are filled in each
// pushed event.
struct Key
{
  SDL_Scancode scancode;
  SDL_Keycode sym;
};
constexpr Key del{SDL_SCANCODE_DELETE, SDLK_DELETE};
constexpr Key ctrl{SDL_SCANCODE_LCTRL, SDLK_LCTRL};
constexpr Key d{SDL_SCANCODE_D, SDLK_d};
constexpr Key x{SDL_SCANCODE_X, SDLK_x};
constexpr Key g{SDL_SCANCODE_G, SDLK_g};
constexpr Key b{SDL_SCANCODE_B, SDLK_b};
constexpr Key f{SDL_SCANCODE_F, SDLK_f};
// The keypad 7, not the number-row 7.
constexpr Key num7{SDL_SCANCODE_KP_7, SDLK_KP_7};
constexpr Key tab{SDL_SCANCODE_TAB, SDLK_TAB};
constexpr Key z{SDL_SCANCODE_Z, SDLK_z};
constexpr Key y{SDL_SCANCODE_Y, SDLK_y};

class EditorBindingsTest : public testing::Test
{
protected:
  // Held in an optional so the variable is set at the start of SetUp and restored only after SDL
  // has quit in TearDown.
  std::optional<ScopedEnvironment> video_driver;
  TempFolder folder;

  void SetUp() override
  {
    // The dummy driver lets SDL's video and event subsystems run without a display.
    video_driver.emplace("SDL_VIDEODRIVER", "dummy");
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS), 0) << SDL_GetError();
    {
      // The sample's binding files, global and editor.
      ScopedWorkingDirectory in(LUMBRA_SAMPLE_DATA_DIR);
      // Input and both binding files are loaded while the sample data folder is the working
      // directory. The scope restores the previous directory afterwards.
      Input::init_input();
      Input::load_global_key_bindings();
      ASSERT_TRUE(Editor::Bindings::load());
    }
    // Discards any events queued during initialisation, so each test starts from an empty queue.
    SDL_PumpEvents();
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  }
  void TearDown() override
  {
    Input::shutdown_input();
    SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
    video_driver.reset();
  }

  // Pushes a synthetic key event onto SDL's queue. A failed ASSERT here only returns from this
  // helper, not from the test.
  static void push_key(Key key, bool down)
  {
    SDL_Event event{};
    event.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    event.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    event.key.keysym.scancode = key.scancode;
    event.key.keysym.sym = key.sym;
    ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError();
  }
  // One input frame: begin_input_frame starts the frame, then pump_events reads the queued events
  // into the input state.
  static void frame()
  {
    Input::begin_input_frame();
    Input::pump_events();
  }
  // `held` down through both frames, `tapped` pressed in the first and released in the second.
  static Editor::Bindings::FrameActions tap(const std::vector<Key>& held, const std::vector<Key>& tapped,
                                            bool interface_takes_keyboard = false,
                                            bool interface_takes_text = false)
  {
    // Frame one presses everything, frame two releases only the tapped keys, and evaluate runs
    // right after frame two. The held keys are then released and two empty frames follow, so the
    // next call starts with nothing down or just released.
    for (Key key : held)
      push_key(key, true);
    for (Key key : tapped)
      push_key(key, true);
    frame();
    for (Key key : tapped)
      push_key(key, false);
    frame();
    const Editor::Bindings::FrameActions actions =
        Editor::Bindings::evaluate(Editor::Bindings::map(), interface_takes_keyboard, interface_takes_text);
    for (Key key : held)
      push_key(key, false);
    frame();
    frame();
    return actions;
  }
};

TEST_F(EditorBindingsTest, ChainsActOnTheirFirstActiveBindingAndModifiersMustBeHeld)
{
  struct Case
  {
    const char* what;
    std::vector<Key> held;
    std::vector<Key> tapped;
    Action first_chain;
    Action view_chain;
  };
  // For example, the first case holds Ctrl and releases Delete and D in one frame. The first chain
  // then yields only DeleteSelectedEntity, not the clone.
  const Case cases[] = {
      {"delete and clone released together delete only",
       {ctrl},
       {del, d},
       Action::DeleteSelectedEntity,
       Action::None},
      {"clone with its modifier", {ctrl}, {d}, Action::CloneSelectedEntity, Action::None},
      {"a Ctrl binding is silent on its key alone", {}, {d}, Action::None, Action::None},
      {"transform space before clone", {ctrl}, {x, d}, Action::ToggleTransformSpace, Action::None},
      {"one view change a frame", {}, {f, num7}, Action::None, Action::FrameEntity},
      {"the view keys alone", {}, {num7}, Action::None, Action::ToggleTopBottomView},
  };
  for (const Case& c : cases)
  {
    const Editor::Bindings::FrameActions actions = tap(c.held, c.tapped);
    EXPECT_EQ(actions.first_chain, c.first_chain) << c.what;
    EXPECT_EQ(actions.view_chain, c.view_chain) << c.what;
  }
}

TEST_F(EditorBindingsTest, TogglesActTogetherAndAFocusedFieldBlocksOnlyEditorBindings)
{
  // G and B released in the same frame: both toggles fire, unlike the chains, which yield one
  // action each.
  const Editor::Bindings::FrameActions both = tap({}, {g, b});
  EXPECT_TRUE(both.toggle_grid);
  EXPECT_TRUE(both.toggle_current_bounds);
  EXPECT_FALSE(both.toggle_overlay_icons);

  // A text field has the keyboard: the editor's bindings stay silent, the global ones do not.
  push_key(g, true);
  push_key(tab, true);
  frame();
  push_key(g, false);
  push_key(tab, false);
  frame();
  const Editor::Bindings::FrameActions blocked =
      Editor::Bindings::evaluate(Editor::Bindings::map(), true, true);
  EXPECT_FALSE(blocked.toggle_grid);
  EXPECT_TRUE(Input::global_binding_just_released(LB_NAME("ToggleConsole")));
}

// Ctrl+Z and Ctrl+Y act while an editor window has the keyboard, not while a text field is typed into.
TEST_F(EditorBindingsTest, UndoAndRedoWorkOverWindowsButNotInTextFields)
{
  // window_has_keyboard is passed as interface_takes_keyboard and typing as interface_takes_text.
  const struct
  {
    const char* what;
    Key key;
    bool window_has_keyboard;
    bool typing;
    bool undo;
    bool redo;
  } cases[] = {
      {"Ctrl+Z in the view", z, false, false, true, false},
      {"Ctrl+Z over an inspector", z, true, false, true, false},
      {"Ctrl+Z in a text field", z, true, true, false, false},
      {"Ctrl+Y over an inspector", y, true, false, false, true},
  };
  for (const auto& c : cases)
  {
    const Editor::Bindings::FrameActions actions = tap({ctrl}, {c.key}, c.window_has_keyboard, c.typing);
    EXPECT_EQ(actions.undo, c.undo) << c.what;
    EXPECT_EQ(actions.redo, c.redo) << c.what;
    // Ctrl+Z and Ctrl+Y must not also produce a first-chain action.
    EXPECT_EQ(actions.first_chain, Action::None) << c.what;
  }
  // Without Ctrl held, Z gives no undo.
  EXPECT_FALSE(tap({}, {z}).undo) << "Z alone";
}

TEST_F(EditorBindingsTest, CameraBindingsHoldWhileTheirKeyIsDown)
{
  // The right button is pressed and never released, so after one frame it is still down. With the
  // last argument true the same binding is expected not to be held.
  SDL_Event press{};
  press.type = SDL_MOUSEBUTTONDOWN;
  press.button.button = SDL_BUTTON_RIGHT;
  press.button.state = SDL_PRESSED;
  ASSERT_EQ(SDL_PushEvent(&press), 1);
  frame();
  EXPECT_TRUE(Editor::Bindings::held(Editor::Bindings::map(), LB_NAME("RotateCamera"), false));
  EXPECT_FALSE(Editor::Bindings::held(Editor::Bindings::map(), LB_NAME("PanCamera"), false));
  EXPECT_FALSE(Editor::Bindings::held(Editor::Bindings::map(), LB_NAME("RotateCamera"), true));
}
} // namespace
} // namespace Lumbra::Test
