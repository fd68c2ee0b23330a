// The console window: toggling and its titles, the free cursor while shown, commands typed into
// the input line, and Tab completion over setting and command names.
#include "editor/console.h"

#include "core/app_hooks.h"
#include "core/log.h"
#include "core/settings.h"
#include "tests/core/settings_fixture.h"
#include "tests/editor/ui_frame.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Lumbra::Test
{
namespace
{
using Core::Name;
namespace Console = Editor::Console;

// The constructor hides the console and drains any pending free-cursor request, so each test
// starts from none. The destructor hides the console again so the next test does not find it
// shown.
class ConsoleTest : public DefaultSettingsTest
{
protected:
  ConsoleTest()
  {
    Console::set_visible(false);
    Core::take_free_cursor_request();
  }
  ~ConsoleTest() override { Console::set_visible(false); }

  UiFrame ui;
};

// While the console is shown, each drawn frame raises a free-cursor request, and
// take_free_cursor_request consumes it. draw(true) titles the window "Editing Console" instead of
// "Console".
TEST_F(ConsoleTest, ToggleShowsAndHidesTheWindowUnderItsTitle)
{
  ui.frame([] { Console::draw(false); });
  EXPECT_FALSE(UiFrame::window_shown("Console"));
  EXPECT_FALSE(Core::take_free_cursor_request());

  Console::toggle();
  ui.frame([] { Console::draw(false); });
  EXPECT_TRUE(UiFrame::window_shown("Console"));
  EXPECT_TRUE(Core::take_free_cursor_request());
  ui.frame([] { Console::draw(true); });
  EXPECT_TRUE(UiFrame::window_shown("Editing Console"));
  EXPECT_FALSE(UiFrame::window_shown("Console"));
  EXPECT_TRUE(Core::take_free_cursor_request());

  Console::toggle();
  ui.frame([] { Console::draw(true); });
  EXPECT_FALSE(UiFrame::window_shown("Editing Console"));
  EXPECT_FALSE(Core::take_free_cursor_request());
}

TEST_F(ConsoleTest, EnterRunsTheTypedLineAndTabCompletesIt)
{
  Console::set_visible(true);
  const auto draw = [] { Console::draw(false); };
  const LogMark mark;
  ui.frame(draw); // the input line takes the keyboard focus as the window appears
  ui.frame(draw);
  // Tab expands the prefix to refresh_rate_limit, then " 30" is appended. Return runs the line,
  // which sets the setting and logs "name = value" on the console channel.
  ui.type("refresh_rate_li", draw);
  ui.press(SDL_SCANCODE_TAB, draw);
  ui.type(" 30", draw);
  ui.press(SDL_SCANCODE_RETURN, draw);
  EXPECT_EQ(Core::get_setting_or(Name("refresh_rate_limit"), 0u), 30u);
  const std::vector<std::string> console = mark.messages(Core::Log::Kind::Console);
  ASSERT_FALSE(console.empty());
  EXPECT_EQ(console.back(), "refresh_rate_limit = 30");

  // The field is empty again and still takes the next line.
  ui.type("fov 75.5", draw);
  ui.press(SDL_SCANCODE_RETURN, draw);
  EXPECT_EQ(Core::get_setting_or(Name("fov"), 0.0f), 75.5f);
}

// A single match expands to the full setting or command name. Several matches leave the text as
// typed and log each candidate indented by one space. No match, text containing a space, or empty
// text come back unchanged and log nothing.
TEST_F(ConsoleTest, CompletionTable)
{
  Core::set_setting_text("zz_console_alpha", "a");
  Core::set_setting_text("zz_console_beta", "b");
  struct Case
  {
    const char* typed;
    std::string result;
    std::vector<std::string> logged; // CONSOLE lines, indentation kept
  };
  const Case cases[] = {
      {"refresh_rate_l", "refresh_rate_limit", {}},
      {"load_s", "load_settings", {}},
      {"save_u", "save_user_settings", {}},
      {"zz_console_",
       "zz_console_",
       {"Found multiple candidates...", " zz_console_alpha", " zz_console_beta"}},
      {"zz_console_b", "zz_console_beta", {}},
      {"nothing_starts_so", "nothing_starts_so", {}},
      {"zz_console_ 5", "zz_console_ 5", {}},
      {"", "", {}},
  };
  for (const Case& c : cases)
  {
    // A fresh mark for each case keeps one case's console lines out of the next case's comparison.
    const LogMark mark;
    EXPECT_EQ(Console::complete(c.typed), c.result) << c.typed;
    EXPECT_EQ(mark.messages(Core::Log::Kind::Console), c.logged) << c.typed;
  }
}
} // namespace
} // namespace Lumbra::Test
