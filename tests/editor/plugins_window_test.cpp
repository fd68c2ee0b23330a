// The plugins window: the status text of a record, and the rows of real fixture plugins after
// "Reload All Plugins", each loaded and unloaded on its own.
#include "editor/plugins_window.h"

#include "core/plugins/api_registry.h"
#include "core/plugins/plugin_manager.h"
#include "tests/editor/ui_frame.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace Lumbra::Test
{
namespace
{
namespace PluginManager = Core::PluginManager;
namespace PluginsWindow = Editor::PluginsWindow;
namespace Status = Core::PluginManager::Status;

// The table fixes a precedence: loaded wins over every failure bit, then validation_failed, then
// load_returned_error, then library_failed, then incompatible_version. The error code is appended
// in hex only when it is nonzero, and a bit like 16 that matches none reads "Unloaded".
TEST(PluginsWindowTest, StatusTextTakesTheFirstMatchingBit)
{
  struct Case
  {
    u32 flags;
    u32 error_code;
    const char* text;
  };
  const Case cases[] = {
      {0, 0, "Unloaded"},
      {Status::loaded, 0, "Loaded"},
      {Status::loaded | Status::validation_failed | Status::library_failed, 5, "Loaded"},
      {Status::validation_failed, 0, "Validation Failed"},
      {Status::validation_failed | Status::load_returned_error, 0, "Validation Failed"},
      {Status::load_returned_error | Status::library_failed, 0, "Load Failed"},
      {Status::library_failed, 0x7e, "Module Load Failed [EC: 0x7e]"},
      {Status::library_failed, 0, "Module Load Failed"},
      {Status::library_failed | Status::incompatible_version, 0, "Module Load Failed"},
      {Status::incompatible_version, 0, "API Incompatible"},
      {16, 0, "Unloaded"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PluginsWindow::status_text(c.flags, c.error_code), c.text) << c.flags << " " << c.error_code;
}

TEST(PluginsWindowTest, ReloadAllListsThePluginsAgain)
{
  // The API registry is initialized before any plugin is loaded.
  Core::ApiRegistry::init();
  TempFolder data;
  // With the temporary folder as the working directory, plugins.json and good.so are found by
  // relative name.
  ScopedWorkingDirectory in_data{data.path()};
  // "good" and "later" share this one library. "missing" names a file that does not exist, so its
  // load fails.
  std::filesystem::copy_file(std::string(LUMBRA_PLUGIN_FIXTURE_DIR) + "/fixture_good.so",
                             data.file("good.so"));
  ASSERT_TRUE(write_file(data.file("plugins.json"),
                         R"([{"name": "good", "filename": "good"},
                             {"name": "later", "filename": "good", "load_on_startup": false},
                             {"name": "missing", "filename": "missing"}])"));
  PluginsWindow::reload_all_plugins();
  ASSERT_EQ(PluginManager::get_plugin_count(), 3u);
  // The expectations follow the file's order: good loads at startup, later is skipped because
  // load_on_startup is false, and missing fails with error code 0, so no "[EC: …]" is shown.
  const char* expected[] = {"Loaded", "Unloaded", "Module Load Failed"};
  for (u32 i = 0; i < 3; ++i)
  {
    const PluginManager::PluginInfo plugin = PluginManager::get_plugin(i);
    EXPECT_EQ(PluginsWindow::status_text(plugin.flags, plugin.error_code), expected[i]) << i;
  }

  // Each row loads and unloads its own plugin.
  PluginsWindow::toggle_plugin(0);
  // Toggling row 0 unloaded good. Toggling row 1 now loads later from the same library, so each
  // row acts only on its own entry.
  PluginsWindow::toggle_plugin(1);
  EXPECT_FALSE(PluginManager::get_plugin(0).flags & Status::loaded);
  EXPECT_TRUE(PluginManager::get_plugin(1).flags & Status::loaded);
  // The failed row keeps exactly library_failed while the other rows are toggled.
  EXPECT_EQ(PluginManager::get_plugin(2).flags, Status::library_failed);
  PluginsWindow::toggle_plugin(1);
  EXPECT_FALSE(PluginManager::get_plugin(1).flags & Status::loaded);

  // The window is opened before the frame, since draw shows nothing until then.
  UiFrame ui;
  PluginsWindow::open();
  ui.frame([] { PluginsWindow::draw(); });
  EXPECT_TRUE(UiFrame::window_shown("Plugins###plugins"));
  // Unloads every plugin so no library stays loaded past this test.
  PluginManager::unload_all_plugins();
}
} // namespace
} // namespace Lumbra::Test
