// Tools from a real plugin library: the two tools of the test plugin follow the four built-in ones
// as tools 5 and 6 in the tool bar's tooltips, the number keys pick them (real window events on
// SDL's dummy driver), and switching calls their activate functions.
#include "core/input/input.h"
#include "core/plugins/api_registry.h"
#include "core/plugins/plugin_manager.h"
#include "editor/editor.h"
#include "tests/test_support.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

namespace Lumbra::Test
{
namespace
{
namespace Input = Core::Input;

// Must match the layout of the API the test plugin registers under "lb_fixture_tools_i": two
// functions returning its counters.
struct FixtureTools
{
  u32 (*activations)();
  u32 (*updates)();
};

class EditorToolsTest : public ::testing::Test
{
protected:
  std::optional<ScopedEnvironment> video_driver;
  TempFolder data;
  // Makes the temporary folder the working directory, so the plugin manager finds "plugins.json"
  // and "tools.so" there.
  std::optional<ScopedWorkingDirectory> in_data;

  void SetUp() override
  {
    video_driver.emplace("SDL_VIDEODRIVER", "dummy");
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS), 0) << SDL_GetError();
    in_data.emplace(data.path());
    Input::init_input();
    SDL_PumpEvents();
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    Core::ApiRegistry::init();
    // The built plugin is copied in as "tools.so", matching the manifest's "filename": "tools",
    // which is given without the extension.
    std::filesystem::copy_file(std::string(LUMBRA_PLUGIN_FIXTURE_DIR) + "/fixture_editor_tools.so",
                               data.file("tools.so"));
    ASSERT_TRUE(write_file(data.file("plugins.json"),
                           R"([{"name": "Tools", "filename": "tools", "load_on_startup": true}])"));
    Core::PluginManager::register_and_load_plugins();
    Editor::set_active_tool(0);
  }
  void TearDown() override
  {
    // Tool 0 is made active again before the plugins are unloaded, so no plugin tool is active
    // when its library goes.
    Editor::set_active_tool(0);
    Core::PluginManager::unload_all_plugins();
    Input::shutdown_input();
    SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
    in_data.reset();
    video_driver.reset();
  }

  // Null when the plugin did not load or did not register its API.
  static const FixtureTools* counters()
  {
    return static_cast<const FixtureTools*>(Core::ApiRegistry::get_api("lb_fixture_tools_i"));
  }
  // Presses the key in one input frame and releases it in the next, so it counts as just released
  // when the tool is picked.
  static void tap(SDL_Scancode scancode, SDL_Keycode sym)
  {
    for (bool down : {true, false})
    {
      SDL_Event event{};
      event.type = down ? SDL_KEYDOWN : SDL_KEYUP;
      event.key.state = down ? SDL_PRESSED : SDL_RELEASED;
      event.key.keysym.scancode = scancode;
      event.key.keysym.sym = sym;
      ASSERT_EQ(SDL_PushEvent(&event), 1);
      Input::begin_input_frame();
      Input::pump_events();
    }
  }
};

TEST_F(EditorToolsTest, PluginToolsAreFiveAndSixByTooltipAndKey)
{
  ASSERT_NE(counters(), nullptr) << "the test plugin did not load";
  // The four built-in tools plus the plugin's two.
  ASSERT_EQ(Editor::tool_count(), 6u);
  EXPECT_EQ(Editor::tool_tooltip(0), "Activates the selection tool [1]");
  EXPECT_EQ(Editor::tool_tooltip(4), "Paints voxels [5]");
  // A tool without a tooltip shows default text, with its key appended like the others.
  EXPECT_EQ(Editor::tool_tooltip(5), "No tooltip available. [6]");

  tap(SDL_SCANCODE_5, SDLK_5);
  // Reads the number key released in the last input frame: key 5 selects index 4.
  Editor::select_tool_by_key();
  EXPECT_EQ(Editor::get_active_tool(), 4u);
  // The plugin's counter rises with each activation of one of its tools.
  EXPECT_EQ(counters()->activations(), 1u);
  tap(SDL_SCANCODE_6, SDLK_6);
  Editor::select_tool_by_key();
  EXPECT_EQ(Editor::get_active_tool(), 5u);
  EXPECT_EQ(counters()->activations(), 2u);
  // No seventh tool: its key changes nothing.
  tap(SDL_SCANCODE_7, SDLK_7);
  Editor::select_tool_by_key();
  EXPECT_EQ(Editor::get_active_tool(), 5u);
}
} // namespace
} // namespace Lumbra::Test
