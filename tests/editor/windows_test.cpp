// The editor's tool windows together: the global bindings that show the console and cycle the
// debug views (SDL key events on the dummy video driver), and the frame's windows.
#include "editor/windows.h"

#include "core/input/input.h"
#include "core/input/key_bindings.h"
#include "editor/console.h"
#include "editor/debug_views.h"
#include "editor/key_bindings_window.h"
#include "editor/plugins_window.h"
#include "editor/settings_window.h"
#include "tests/editor/ui_frame.h"
#include "tests/test_support.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <optional>

namespace Lumbra::Test
{
namespace
{
namespace Input = Core::Input;
namespace Windows = Editor::Windows;

class WindowsTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    video_driver.emplace("SDL_VIDEODRIVER", "dummy");
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS), 0) << SDL_GetError();
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    ASSERT_TRUE(write_file(folder.file("keybindings_global.json"), R"({
      "ToggleConsole": {"key": "F9", "description": "console"},
      "ToggleDebugView": {"key": "F10", "modifier": "Ctrl", "description": "debug view"}
    })"));
    ScopedWorkingDirectory in(folder.path());
    Input::clear_global_key_bindings();
    Input::init_input();
    Editor::Console::set_visible(false);
    Editor::DebugViews::set_index(0);
  }
  void TearDown() override
  {
    Editor::Console::set_visible(false);
    Editor::DebugViews::set_index(0);
    Input::shutdown_input();
    Input::clear_global_key_bindings();
    SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
    video_driver.reset();
  }

  // One input frame in which the key went down and up, then the windows' binding check.
  static void release(SDL_Scancode scancode, SDL_Keycode sym)
  {
    for (const bool down : {true, false})
    {
      SDL_Event event{};
      event.type = down ? SDL_KEYDOWN : SDL_KEYUP;
      event.key.keysym.scancode = scancode;
      event.key.keysym.sym = sym;
      ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError();
    }
    Input::begin_input_frame();
    Input::pump_events();
    Windows::handle_global_bindings();
  }

  TempFolder folder;
  std::optional<ScopedEnvironment> video_driver;
};

TEST_F(WindowsTest, GlobalBindingsToggleTheConsoleAndCycleTheDebugViews)
{
  const Input::KeyBindingMap editor_bindings;
  UiFrame ui;
  const auto draw = [&] { Windows::draw(false, editor_bindings); };

  release(SDL_SCANCODE_F9, SDLK_F9);
  EXPECT_TRUE(Editor::Console::is_visible());
  ui.frame(draw);
  EXPECT_TRUE(UiFrame::window_shown("Console"));

  // Global bindings do not look at the modifier.
  const u32 views = Editor::DebugViews::view_count();
  for (u32 expected = 1; expected <= views + 1; ++expected)
  {
    release(SDL_SCANCODE_F10, SDLK_F10);
    EXPECT_EQ(Editor::DebugViews::get_index(), expected % (views + 1));
  }
  ui.frame(draw);
  EXPECT_FALSE(UiFrame::window_shown("Debug View"));

  release(SDL_SCANCODE_F9, SDLK_F9);
  EXPECT_FALSE(Editor::Console::is_visible());
  ui.frame(draw);
  EXPECT_FALSE(UiFrame::window_shown("Console"));
  // Another key does nothing.
  release(SDL_SCANCODE_F11, SDLK_F11);
  EXPECT_FALSE(Editor::Console::is_visible());
  EXPECT_EQ(Editor::DebugViews::get_index(), 0u);
}
// The menu entries open their windows: drawn in a bare window at the corner, one entry a line.
TEST(WindowsMenuTest, EntriesOpenTheirWindows)
{
  Editor::Console::set_visible(false);
  UiFrame ui;
  const auto in_host = [](void (*entries)())
  {
    return [entries]
    {
      ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
      ImGui::SetNextWindowSize(ImVec2(300.0f, 200.0f));
      ImGui::Begin("menu_host", nullptr, ImGuiWindowFlags_NoDecoration);
      entries();
      ImGui::End();
    };
  };
  ui.frame([] {}); // the font size is known once a frame has started
  const float line = ImGui::GetFontSize() + ImGui::GetStyle().ItemSpacing.y;
  const float first = ImGui::GetStyle().WindowPadding.y + ImGui::GetFontSize() * 0.5f;
  const auto row = [&](int index) { return ImVec2(40.0f, first + line * float(index)); };

  const auto windows = in_host(&Windows::draw_window_menu_entries);
  ui.click(row(0), windows);
  EXPECT_TRUE(Editor::Console::is_visible());
  ui.click(row(1), windows);
  EXPECT_TRUE(Editor::SettingsWindow::is_open());
  ui.click(row(2), windows);
  EXPECT_TRUE(Editor::KeyBindingsWindow::is_open());
  ui.click(row(0), in_host(&Windows::draw_plugin_menu_entries));
  EXPECT_TRUE(Editor::PluginsWindow::is_open());
  Editor::Console::set_visible(false);
}
} // namespace
} // namespace Lumbra::Test
