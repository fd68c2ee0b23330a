// The window: its flags per window mode, and a real window on the test display (Xvfb) that takes
// its size from the settings, applies changed settings, and reports the resize to the input system.
#include "core/input/input.h"
#include "core/input/window.h"
#include "core/name.h"
#include "core/settings.h"
#include "tests/test_support.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace Lumbra::Test
{
namespace
{
using Core::Name;
namespace Window = Core::Window;
namespace Input = Core::Input;

// Every mode keeps the Vulkan, high-DPI and resizable flags. Mode 1 adds borderless, 2 fullscreen
// and 3 desktop fullscreen, while 4 and ~0u get the plain windowed flags.
TEST(Window, FlagsFollowTheWindowMode)
{
  const u32 always = SDL_WINDOW_VULKAN | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_RESIZABLE;
  const std::pair<u32, u32> modes[] = {
      {0, always},
      {1, always | SDL_WINDOW_BORDERLESS},
      {2, always | SDL_WINDOW_FULLSCREEN},
      {3, always | SDL_WINDOW_FULLSCREEN_DESKTOP},
      {4, always},
      {~0u, always},
  };
  for (const auto& [mode, flags] : modes)
    EXPECT_EQ(Window::window_flags_for_mode(mode), flags) << "mode " << mode;
}

// Runs with no window open: applying settings and asking for relative mouse mode do nothing, so
// relative mode still reads false.
TEST(Window, WithoutAWindowNothingIsApplied)
{
  ASSERT_EQ(Window::get_window(), nullptr);
  Window::apply_window_settings();
  Window::set_relative_mouse_mode(true);
  EXPECT_FALSE(Window::relative_mouse_mode());
}

class WindowOnDisplayTest : public testing::Test
{
protected:
  void SetUp() override
  {
    LB_REQUIRE_GPU_ENVIRONMENT(std::getenv("DISPLAY") != nullptr, "no display");
    // Set only once the display guard lets SetUp through, so TearDown touches nothing when the
    // guard stopped it.
    on_display = true;
    // A copy of all settings, put back in TearDown, so the sizes set here do not leak into later
    // tests.
    saved_settings = Core::settings_table();
  }

  void TearDown() override
  {
    if (!on_display)
      return;
    Input::shutdown_input();
    Window::destroy_window();
    Core::settings_table() = saved_settings;
  }

  static void set_size(u32 width, u32 height)
  {
    Core::set_setting(Core::make_uint32_setting(Name("screen_resolution_width"), width));
    Core::set_setting(Core::make_uint32_setting(Name("screen_resolution_height"), height));
    // Mode 0 is windowed, which the flag check after create_window relies on.
    Core::set_setting(Core::make_uint32_setting(Name("window_mode"), 0));
  }

  static glm::ivec2 window_size()
  {
    glm::ivec2 size{0};
    SDL_GetWindowSize(Window::get_window(), &size.x, &size.y);
    return size;
  }

  Core::SettingsTable saved_settings;
  bool on_display = false; // SetUp got past the display guard
  TempFolder folder;
};

TEST_F(WindowOnDisplayTest, TakesItsSizeFromTheSettingsAndAppliesChanges)
{
  set_size(640, 360);
  ASSERT_TRUE(Window::create_window());
  ASSERT_NE(Window::get_window(), nullptr);
  EXPECT_EQ(window_size(), glm::ivec2(640, 360));
  EXPECT_EQ(SDL_GetWindowFlags(Window::get_window()) & (SDL_WINDOW_FULLSCREEN | SDL_WINDOW_BORDERLESS), 0u);
  {
    ScopedWorkingDirectory in(folder.path());
    Input::init_input();
  }
  // The input system takes its starting size from the window during init_input.
  EXPECT_EQ(Input::get_window_size(), glm::ivec2(640, 360));

  set_size(800, 600);
  Window::apply_window_settings();
  EXPECT_EQ(window_size(), glm::ivec2(800, 600));

  // The window system reports the new size through the event queue.
  bool resized = false;
  // The resize reaches the input system only as an event. The loop pumps for up to 50 frames, 10
  // ms apart, until the size matches. It also remembers whether any frame flagged the resize,
  // since that flag belongs to a single frame.
  for (int frame = 0; frame < 50 && Input::get_window_size() != glm::ivec2(800, 600); ++frame)
  {
    Input::begin_input_frame();
    Input::pump_events();
    resized = resized || Input::window_resized_this_frame();
    SDL_Delay(10);
  }
  EXPECT_EQ(Input::get_window_size(), glm::ivec2(800, 600));
  EXPECT_TRUE(resized);
}
} // namespace
} // namespace Lumbra::Test
