// A fixture for tests of the global settings: before and after each test the tables hold nothing
// but the engine's defaults, there is no user settings file, and the working directory is a fresh
// temporary folder (where "settings.json" is looked for).
#pragma once
#include "core/settings.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace Lumbra::Test
{
class DefaultSettingsTest : public testing::Test
{
protected:
  DefaultSettingsTest() { reset(); }
  ~DefaultSettingsTest() override { reset(); }

  static void reset()
  {
    std::remove(user_file().c_str());
    Core::settings_table().clear();
    Core::change_flags_table().clear();
    Core::register_default_settings(Core::settings_table(), Core::change_flags_table());
  }

  static std::string user_file() { return Core::get_user_folder() + "settings.user.json"; }

  TempFolder folder;
  ScopedWorkingDirectory working_directory{folder.path()};
};
} // namespace Lumbra::Test
