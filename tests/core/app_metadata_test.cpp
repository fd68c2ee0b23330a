// Loading "app_metadata.json": defaults, every member, and files with members of the wrong type.
#include "core/app_metadata.h"

#include "core/log.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <optional>

#include <cstdio>
#include <string>
#include <vector>

namespace Lumbra::Core
{
namespace
{
// Each test works in a fresh temporary folder made the working directory, so load_app_metadata()
// without arguments reads that folder's app_metadata.json.
class AppMetadataTest : public testing::Test
{
protected:
  // Later tests find the defaults again, whatever a test loaded.
  ~AppMetadataTest() override { load_app_metadata(folder.file("missing.json").c_str()); }

  void write_metadata(const std::string& json)
  {
    // The file lands in the working directory, where the argument-less load looks.
    Lumbra::Test::write_file(folder.file("app_metadata.json"), json);
  }

  Lumbra::Test::TempFolder folder;
  // Declared after folder, so the folder exists before the directory is changed and the old
  // directory is restored before the folder is removed.
  Lumbra::Test::ScopedWorkingDirectory working_directory{folder.path()};
};

// Names become strings so EXPECT_EQ can compare them with a std::vector and print differences.
std::vector<std::string> texts(const Array<Name>& names)
{
  std::vector<std::string> result;
  for (Name name : names)
    result.emplace_back(name.text());
  return result;
}

// Each mark() replaces this with a new LogMark; warned_since_mark dereferences it, so mark() must
// run first in every test.
std::optional<Lumbra::Test::LogMark> last_mark;

// Leaves a line in the history so that warned_since_mark sees only what comes after it.
void mark()
{
  last_mark.emplace();
}

bool warned_since_mark(const std::string& part)
{
  // Substring match over the warnings logged since the mark; an empty part matches any warning,
  // which is how the test at 270 asserts that none were logged.
  for (const std::string& warning : last_mark->messages(Log::Kind::Warning))
  {
    if (warning.find(part) != std::string::npos)
      return true;
  }
  return false;
}

TEST_F(AppMetadataTest, MissingFileWarnsAndRestoresEveryDefault)
{
  // A full file is loaded first, so the later load of a missing file must reset each member back
  // to its default, not merely leave them untouched.
  write_metadata(R"({"application_name": "Blocks", "initial_world": "island", "data_sources": ["a"],
                     "show_splash_screen": true})");
  load_app_metadata();
  // Relative path, valid because the working directory is the test folder.
  std::remove("app_metadata.json");
  mark();
  load_app_metadata();

  const AppMetadata& metadata = get_app_metadata();
  EXPECT_TRUE(warned_since_mark("File 'app_metadata.json' not found."));
  EXPECT_STREQ(metadata.window_title.text(), "LUMBRA | development");
  EXPECT_STREQ(metadata.application_name.text(), "LUMBRA");
  EXPECT_STRNE(metadata.organization_name.text(), "");
  EXPECT_STREQ(metadata.initial_world.text(), "empty");
  EXPECT_STREQ(metadata.initial_game_state.text(), "Main");
  EXPECT_STREQ(metadata.version_string.text(), "development");
  EXPECT_TRUE(metadata.data_sources.empty());
  EXPECT_FALSE(metadata.disable_telemetry);
  EXPECT_FALSE(metadata.show_splash_screen);
}

TEST_F(AppMetadataTest, ReadsEveryMemberAndFormsTheTitle)
{
  // unknown_member is there to show that members the loader does not know raise no warning.
  write_metadata(R"({
    "application_name": "Blocks", "organization_name": "Voxel Works", "data_sources": ["a", "b"],
    "initial_world": "island", "initial_game_state": "Menu", "version_string": "1.2.3",
    "disable_telemetry": true, "show_splash_screen": true, "unknown_member": [1, 2]
  })");
  mark();
  load_app_metadata();

  const AppMetadata& metadata = get_app_metadata();
  EXPECT_STREQ(metadata.application_name.text(), "Blocks");
  EXPECT_STREQ(metadata.organization_name.text(), "Voxel Works");
  EXPECT_EQ(texts(metadata.data_sources), (std::vector<std::string>{"a", "b"}));
  EXPECT_STREQ(metadata.initial_world.text(), "island");
  EXPECT_STREQ(metadata.initial_game_state.text(), "Menu");
  EXPECT_STREQ(metadata.version_string.text(), "1.2.3");
  EXPECT_TRUE(metadata.disable_telemetry);
  EXPECT_TRUE(metadata.show_splash_screen);
  // The title is built as "<application_name> | <version_string>".
  EXPECT_STREQ(metadata.window_title.text(), "Blocks | 1.2.3");
  EXPECT_FALSE(warned_since_mark(""));
}

TEST_F(AppMetadataTest, HostileFilesWarnAndKeepDefaults)
{
  // For each file, the warning text expected and the three members that show whether valid members
  // beside a bad one were still applied.
  struct Case
  {
    const char* json;
    const char* warning;
    const char* initial_world;
    std::vector<std::string> data_sources;
    bool show_splash_screen;
  };
  // clang-format off
  const Case cases[] = {
      {R"({"application_name": 5})", "Member 'application_name'", "empty", {}, false},
      {R"({"version_string": null, "initial_world": "isle"})", "Member 'version_string'", "isle", {}, false},
      {R"({"show_splash_screen": "yes"})", "Member 'show_splash_screen'", "empty", {}, false},
      {R"({"disable_telemetry": 1, "show_splash_screen": true})", "'disable_telemetry'", "empty", {}, true},
      {R"({"data_sources": "a"})", "Member 'data_sources'", "empty", {}, false},
      {R"({"data_sources": ["a", 3, null, "b"]})", "element of 'data_sources'", "empty", {"a", "b"}, false},
      {R"(["application_name", "Blocks"])", "does not hold a JSON object", "empty", {}, false},
      {R"({"application_name": )", "with the following error: '", "empty", {}, false},
      {"", "Failed to parse JSON file", "empty", {}, false},
  };
  // clang-format on

  for (const Case& c : cases)
  {
    // Labels any failure with the JSON of the case being run.
    SCOPED_TRACE(c.json);
    write_metadata(c.json);
    mark();
    // Each load starts from defaults: a bad member is dropped while valid members in the same file
    // still apply, e.g. "isle", the splash flag, and "a" and "b" from a mixed array.
    load_app_metadata();
    const AppMetadata& metadata = get_app_metadata();
    EXPECT_TRUE(warned_since_mark(c.warning));
    // Every warning, whatever its cause, names the file it came from.
    EXPECT_TRUE(warned_since_mark("'app_metadata.json'"));
    // application_name and version_string are never valid here, so the title stays at its default
    // in every case.
    EXPECT_STREQ(metadata.window_title.text(), "LUMBRA | development");
    EXPECT_STREQ(metadata.initial_world.text(), c.initial_world);
    EXPECT_EQ(texts(metadata.data_sources), c.data_sources);
    EXPECT_EQ(metadata.show_splash_screen, c.show_splash_screen);
  }
}
} // namespace
} // namespace Lumbra::Core
