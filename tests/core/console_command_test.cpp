// Console commands as the user types them, judged by the CONSOLE lines they log and the
// settings they leave behind.
#include "core/console_command.h"

#include "core/log.h"
#include "core/settings.h"
#include "tests/core/settings_fixture.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace Lumbra::Core
{
namespace
{
// The CONSOLE lines that running `command` logged, without label, time and line feed.
std::vector<std::string> console_lines_of(const char* command)
{
  // The mark is taken before the command runs, so only the lines this command logs are returned.
  const Lumbra::Test::LogMark mark;
  execute_console_command(command);
  // Only CONSOLE lines are kept, so a command that logs nothing else would still be judged by
  // these lines alone.
  return mark.messages(Log::Kind::Console);
}

using ConsoleCommandTest = Lumbra::Test::DefaultSettingsTest;

// Each case maps one typed command to the exact CONSOLE lines it must produce, covering
// assignment, queries, unknown names and malformed input.
TEST_F(ConsoleCommandTest, CommandsLogWhatTheyDid)
{
  // One command and the complete list of lines it is expected to log, in order.
  struct Case
  {
    const char* command;
    std::vector<std::string> lines;
  };
  // The expected text shows how a value picks its type. Digits alone stay an unsigned integer, so
  // "-1" wraps to 4294967295. 4294967296 does not fit 32 bits and becomes a float printed with six
  // decimals. Only lowercase true and false become booleans. Anything not numeric, such as "0x10",
  // "1e" or "+-5", is kept as a string.
  const Case cases[] = {
      {"screen_resolution_width 1920", {"screen_resolution_width = 1920"}},
      {"  fsr_sharpening    0.25  ", {"fsr_sharpening = 0.250000"}},
      {"fov 90", {"fov = 90"}},
      {"fov 90.0", {"fov = 90.000000"}},
      {"fov 1e2", {"fov = 100.000000"}},
      {"fov .5", {"fov = 0.500000"}},
      {"fov +2.", {"fov = 2.000000"}},
      {"refresh_rate_limit +7", {"refresh_rate_limit = 7"}},
      {"refresh_rate_limit -1", {"refresh_rate_limit = 4294967295"}},
      {"refresh_rate_limit 4294967296", {"refresh_rate_limit = 4294967296.000000"}},
      {"brightness 1e39", {"Value '1e39' is beyond the range of a float!"}},
      {"hdr_enabled true", {"hdr_enabled = true"}},
      {"hdr_enabled false", {"hdr_enabled = false"}},
      {"hdr_enabled True", {"hdr_enabled = True"}},
      {"ed_active_data_source mine", {"ed_active_data_source = mine"}},
      {"ed_active_data_source inf", {"ed_active_data_source = inf"}},
      {"ed_active_data_source 0x10", {"ed_active_data_source = 0x10"}},
      {"ed_active_data_source 1e", {"ed_active_data_source = 1e"}},
      {"ed_active_data_source +-5", {"ed_active_data_source = +-5"}},
      // Where the editor writes stays one folder name: a refused value shows the one kept.
      {"ed_active_data_source ../up", {"ed_active_data_source = default"}},
      {"ed_active_data_source /abs", {"ed_active_data_source = default"}},
      {"ed_active_data_source 7", {"ed_active_data_source = default"}},
      {"brand_new_setting 5", {"brand_new_setting = 5"}},
      {"window_mode", {"window_mode = 0"}},
      {"  fov ", {"fov = 90.000000"}},
      {"ed_active_data_source", {"ed_active_data_source = default"}},
      {"no_such_setting", {"Setting or command 'no_such_setting' not found!"}},
      {"ls a b", {"Failed to parse command 'ls a b'!"}},
      {"fov 90 degrees", {"Failed to parse command 'fov 90 degrees'!"}},
      {"", {"Failed to parse command ''!"}},
      {"   ", {"Failed to parse command '   '!"}},
  };
  for (const Case& c : cases)
  {
    // Resetting before each case means "brand_new_setting 5" or "fov 90" cannot leak into later
    // cases. The bare "  fov " query relies on this and expects the default float 90.000000.
    reset();
    // The command is streamed on failure because many cases share one test and would otherwise be
    // indistinguishable.
    EXPECT_EQ(console_lines_of(c.command), c.lines) << "command '" << c.command << "'";
  }
}

// The same setting changes its stored type with the form of the value typed, not with its previous
// type.
TEST_F(ConsoleCommandTest, AssignmentStoresTheTypedForm)
{
  // "75" has no decimal point, so it is stored as uint32.
  execute_console_command("fov 75");
  EXPECT_EQ(get_setting(Name("fov"))->type, setting_type_uint32());
  EXPECT_EQ(get_setting_or(Name("fov"), 0u), 75u);
  // Adding ".0" switches the stored type to float.
  execute_console_command("fov 75.0");
  EXPECT_EQ(get_setting(Name("fov"))->type, setting_type_float());
  EXPECT_EQ(get_setting_or(Name("fov"), 0.0f), 75.0f);
  // 1e39 exceeds the float range, so the expected result is that no value derived from it is kept
  // and brightness reads back as 0.0f.
  execute_console_command("brightness 1e39");
  EXPECT_EQ(get_setting_or(Name("brightness"), 0.0f), 0.0f);
}

// The expected listing is built from settings_table() itself, so the test checks order and
// formatting without hard-coding the whole table.
TEST_F(ConsoleCommandTest, LsListsEverySettingInTableOrder)
{
  // A setting created here is expected to come last, which shows new settings are appended to the
  // table.
  set_setting_bool("listed_last", true);
  std::vector<std::string> expected;
  for (const Setting& setting : settings_table())
    expected.push_back(format_setting(setting));
  EXPECT_EQ(console_lines_of("ls"), expected);
  // Under the default fixture the table starts with refresh_rate_limit at 0.
  EXPECT_EQ(expected.front(), "refresh_rate_limit = 0");
  EXPECT_EQ(expected.back(), "listed_last = true");
}

TEST_F(ConsoleCommandTest, SaveAndLoadCommandsGoThroughTheUserFile)
{
  // A float value is used so the saved JSON shows the fractional form 75.5.
  execute_console_command("fov 75.5");
  execute_console_command("save_user_settings");
  // The expected file holds fov alone, even though the table has other settings.
  EXPECT_EQ(Lumbra::Test::read_file(user_file()), "{\n  \"fov\": 75.5\n}");

  // Overwriting fov before loading proves the loaded value comes from the file and not from
  // memory.
  execute_console_command("fov 10.0");
  execute_console_command("load_settings");
  EXPECT_EQ(get_setting_or(Name("fov"), 0.0f), 75.5f);
}
} // namespace
} // namespace Lumbra::Core
