// The plugin manager on real plugin libraries (tests/core/plugins/fixtures/) in a temporary data
// folder: the plugin list, the version check, status bits and log lines, unsafe filenames,
// leftovers, libraries that cannot be unmapped, and a hot swap through the real folder watcher.
#include "core/plugins/plugin_manager.h"

#include "core/file_watcher.h"
#include "core/platform/platform.h"
#include "core/plugins/api_registry.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace Lumbra::Test
{
namespace
{
using namespace Core;
namespace Status = PluginManager::Status;

// Layout of the table that the fixture libraries register as "lb_fixture_probe_i"; the swap
// fixtures return 1 or 2 from value.
struct FixtureProbe
{
  u32 (*value)();
};

std::string fixture(const std::string& name)
{
  // Builds the path of a compiled fixture library from its base name.
  return std::string(LUMBRA_PLUGIN_FIXTURE_DIR) + "/" + name + ".so";
}

class PluginManagerTest : public ::testing::Test
{
protected:
  void SetUp() override { ApiRegistry::init(); }
  void TearDown() override { PluginManager::unload_all_plugins(); }

  // Copies a fixture library into the data folder as "<filename>.so".
  void install(const std::string& fixture_name, const std::string& filename)
  {
    // Parent folders are created so filenames such as "sub/b" or "plugins/swap" can be installed.
    std::filesystem::create_directories(std::filesystem::path(data.file(filename)).parent_path());
    // The copy overwrites, so each case in the loop can install its fixture over the previous
    // "plugin.so".
    std::filesystem::copy_file(fixture(fixture_name), data.file(filename + ".so"),
                               std::filesystem::copy_options::overwrite_existing);
  }
  void list(const std::string& json)
  {
    ASSERT_TRUE(write_file(data.file("plugins.json"), json));
    // The list is written first and then read, so every call here re-reads plugins.json from the
    // working directory.
    PluginManager::register_and_load_plugins();
  }
  PluginManager::PluginInfo plugin(u32 index = 0) { return PluginManager::get_plugin(index); }
  static const FixtureProbe* probe()
  {
    // Returns null whenever no loaded plugin has the probe table registered.
    return static_cast<const FixtureProbe*>(ApiRegistry::get_api("lb_fixture_probe_i"));
  }
  static bool logged(const LogMark& mark, const std::string& text)
  {
    for (const LoggedLine& line : mark.lines())
      if (line.message.find(text) != std::string::npos)
        return true;
    return false;
  }

  TempFolder data;
  ScopedWorkingDirectory in_data{data.path()};
};

struct FixtureCase
{
  const char* fixture;
  u32 flags;
  std::vector<std::string> lines;
};

TEST_F(PluginManagerTest, StatusBitsAndLogLinesPerLibrary)
{
  const std::string incompatible = "Plugin 'p' is using an incompatible version of the API ";
  const FixtureCase cases[] = {
      {"fixture_good",
       Status::loaded,
       {"Plugin 'p' is using API version 0.4.0...", "Plugin 'p' loaded successfully..."}},
      {"fixture_low_bits",
       Status::loaded,
       {"Plugin 'p' is using API version 0.4.0...", "Plugin 'p' loaded successfully..."}},
      {"fixture_v030", Status::incompatible_version, {incompatible + "(0.3.0/0.4.0), skipping..."}},
      {"fixture_v041", Status::incompatible_version, {incompatible + "(0.4.1/0.4.0), skipping..."}},
      {"fixture_v140", Status::incompatible_version, {incompatible + "(1.4.0/0.4.0), skipping..."}},
      {"fixture_no_get_api_version",
       Status::validation_failed,
       {"Validation of plugin 'p' failed, 'get_api_version' function is required, skipping..."}},
      {"fixture_no_load_plugin",
       Status::validation_failed,
       {"Validation of plugin 'p' failed, 'load_plugin' function is required, skipping..."}},
      {"fixture_no_unload_plugin",
       Status::validation_failed,
       {"Validation of plugin 'p' failed, 'unload_plugin' function is required, skipping..."}},
      {"fixture_load_fails",
       Status::load_returned_error,
       {"Plugin 'p' returned error code '-1' while loading, skipping...",
        "Plugin 'p' left interface 'lb_fixture_probe_i' registered; removing it."}},
  };
  for (const FixtureCase& c : cases)
  {
    SCOPED_TRACE(c.fixture);
    install(c.fixture, "plugin");
    LogMark mark;
    list(R"([{"name": "p", "filename": "plugin"}])");
    ASSERT_EQ(PluginManager::get_plugin_count(), 1u);
    EXPECT_EQ(plugin().flags, c.flags);
    for (const std::string& line : c.lines)
      EXPECT_TRUE(logged(mark, line)) << line;
    EXPECT_EQ(probe() != nullptr, c.flags == Status::loaded)
        << "only a loaded plugin keeps its registrations";
    // Unloading after each case, and checking the mapping, shows that even failed libraries are
    // closed.
    PluginManager::unload_all_plugins();
    EXPECT_FALSE(Platform::library_is_mapped(data.file("plugin.so").c_str()))
        << "every library is unmapped again";
  }
}

TEST_F(PluginManagerTest, AMissingLibraryLogsTheLoadersMessage)
{
  LogMark mark;
  list(R"([{"name": "p", "filename": "nowhere"}])");
  EXPECT_EQ(plugin().flags, Status::library_failed);
  EXPECT_TRUE(mark.warned("Failed to load plugin 'p', skipping...")) << mark.joined_warnings();
  // The warning includes the loader's own message, which names the missing "nowhere.so".
  EXPECT_TRUE(mark.warned("nowhere.so")) << mark.joined_warnings();
  EXPECT_FALSE(plugin().error_text.empty());
}

TEST_F(PluginManagerTest, ListedNamesLoadOnceAndOnlyOnStartupWhenAsked)
{
  install("fixture_good", "a");
  install("fixture_good", "sub/b");
  LogMark mark;
  list(R"([{"name": "a", "filename": "a"},
           {"name": "a", "filename": "sub/b"},
           {"name": "b", "filename": "sub/b", "load_on_startup": false}])");
  ASSERT_EQ(PluginManager::get_plugin_count(), 2u);
  // The second "a" is dropped even though its filename differs, so only two plugins are listed.
  EXPECT_TRUE(mark.warned("Plugin names need to be unique, ignoring additional plugin with the name 'a'..."));
  EXPECT_EQ(plugin(0).flags, Status::loaded);
  // A plugin with load_on_startup false is listed with flags 0, and it loads later by name with
  // its path resolved inside the data folder.
  EXPECT_EQ(plugin(1).flags, 0u) << "listed, not loaded";
  EXPECT_EQ(plugin(1).filename, "sub/b");

  PluginManager::load_plugin(Name("b"));
  EXPECT_EQ(plugin(1).flags, Status::loaded);
  EXPECT_EQ(plugin(1).path, data.file("sub/b.so"));
}

TEST_F(PluginManagerTest, UnsafeFilenamesAndBadMembersAreRefusedBeforeLoading)
{
  struct Case
  {
    const char* element;
    const char* why;
  };
  // These filenames are refused before any library is opened, so the plugin is listed as
  // library_failed and no version line is logged.
  const Case refused[] = {
      {R"({"name": "p", "filename": ""})", "The filename is empty."},
      {R"({"name": "p", "filename": "/tmp/plugin"})", "absolute path"},
      {R"({"name": "p", "filename": "../plugin"})", "'..' part"},
      {R"({"name": "p", "filename": "sub/../../plugin"})", "'..' part"},
  };
  for (const Case& c : refused)
  {
    SCOPED_TRACE(c.element);
    LogMark mark;
    list(std::string("[") + c.element + "]");
    ASSERT_EQ(PluginManager::get_plugin_count(), 1u);
    EXPECT_EQ(plugin().flags, Status::library_failed);
    EXPECT_TRUE(mark.warned("Failed to load plugin 'p', skipping...")) << mark.joined_warnings();
    EXPECT_TRUE(mark.warned(c.why)) << mark.joined_warnings();
    EXPECT_FALSE(logged(mark, "is using API version"));
  }

  // These elements are malformed, so they are skipped entirely and only the following "q" entry is
  // listed.
  const Case skipped[] = {
      {R"(7)", "is not an object"},
      {R"({"name": 3, "filename": "plugin"})", "no string 'name'"},
      {R"({"name": "p"})", "no string 'filename'"},
      {R"({"name": "p", "filename": ["plugin"]})", "no string 'filename'"},
      {R"({"name": "p", "filename": "plugin", "load_on_startup": "yes"})", "'load_on_startup' that is not"},
  };
  for (const Case& c : skipped)
  {
    SCOPED_TRACE(c.element);
    LogMark mark;
    list(std::string("[") + c.element + R"(, {"name": "q", "filename": "missing"}])");
    ASSERT_EQ(PluginManager::get_plugin_count(), 1u) << "the element is skipped, the next one listed";
    EXPECT_STREQ(plugin().name.text(), "q");
    EXPECT_TRUE(mark.warned(c.why)) << mark.joined_warnings();
  }
}

TEST_F(PluginManagerTest, AMissingOrBrokenListLoadsNothing)
{
  LogMark missing;
  PluginManager::register_and_load_plugins();
  EXPECT_TRUE(missing.warned("File 'plugins.json' not found.")) << missing.joined_warnings();
  EXPECT_EQ(PluginManager::get_plugin_count(), 0u);

  LogMark broken;
  // The JSON text is cut off, so parsing fails and nothing is listed.
  list("[{\"name\": ");
  EXPECT_TRUE(broken.warned("Failed to parse JSON file 'plugins.json' with the following error:"))
      << broken.joined_warnings();
  EXPECT_EQ(PluginManager::get_plugin_count(), 0u);
}

TEST_F(PluginManagerTest, UnloadingCallsThePluginOnceAndRemovesWhatItLeft)
{
  install("fixture_good", "good");
  install("fixture_keeps_probe", "keeps");
  list(
      R"([{"name": "good", "filename": "good"}, {"name": "keeps", "filename": "keeps", "load_on_startup": false}])");
  ASSERT_NE(probe(), nullptr);

  LogMark mark;
  PluginManager::unload_plugin(Name("good"));
  // Unloading a plugin that is not loaded, was never loaded, or is not listed logs no warning, so
  // exactly one "unloaded successfully" line appears.
  PluginManager::unload_plugin(Name("good"));  // not loaded any more: nothing happens
  PluginManager::unload_plugin(Name("keeps")); // never loaded: nothing happens
  PluginManager::unload_plugin(Name("nobody"));
  const auto unloaded = mark.messages(Log::Kind::Info);
  EXPECT_EQ(std::count_if(unloaded.begin(), unloaded.end(),
                          [](const std::string& line)
                          { return line.find("unloaded successfully") != std::string::npos; }),
            1);
  // The good fixture removed its own probe registration while unloading, so no warning is logged
  // for it.
  EXPECT_EQ(probe(), nullptr);
  EXPECT_TRUE(mark.warnings().empty()) << mark.joined_warnings();

  PluginManager::load_plugin(Name("keeps"));
  ASSERT_NE(probe(), nullptr);
  LogMark purge;
  // The keeps fixture leaves its probe registered, and the manager removes it with a warning.
  PluginManager::unload_plugin(Name("keeps"));
  EXPECT_TRUE(purge.warned("Plugin 'keeps' left interface 'lb_fixture_probe_i' registered; removing it."))
      << purge.joined_warnings();
  EXPECT_EQ(probe(), nullptr) << "no pointer into unmapped code stays registered";
}

TEST_F(PluginManagerTest, ALibraryThatStaysMappedIsNotLoadedAgain)
{
  install("fixture_nodelete", "sticky");
  list(R"([{"name": "sticky", "filename": "sticky"}])");
  ASSERT_EQ(plugin().flags, Status::loaded);
  PluginManager::unload_plugin(Name("sticky"));
  LogMark mark;
  PluginManager::load_plugin(Name("sticky"));
  // The library stays mapped after unloading, so loading it again is refused rather than reusing
  // the old mapping.
  EXPECT_EQ(plugin().flags, Status::library_failed);
  EXPECT_TRUE(mark.warned("Failed to load plugin 'sticky', skipping...")) << mark.joined_warnings();
  EXPECT_TRUE(mark.warned("still mapped")) << mark.joined_warnings();
  EXPECT_EQ(probe(), nullptr);
}

// The inode of a file, to find its mapping in /proc/self/maps.
std::string inode_of(const std::string& path)
{
  struct stat info
  {
  };
  // Returns the inode number as decimal text, or an empty string when stat fails.
  return stat(path.c_str(), &info) == 0 ? std::to_string(info.st_ino) : "";
}

bool inode_is_mapped(const std::string& inode)
{
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
  {
    // address perms offset dev inode path
    std::istringstream fields(line);
    std::string address, perms, offset, device, node;
    // The fifth field of each mapping line is the inode of the mapped file.
    fields >> address >> perms >> offset >> device >> node;
    if (node == inode)
      return true;
  }
  return false;
}

TEST_F(PluginManagerTest, ASwapFileReplacesTheLibraryThroughTheWatcher)
{
  install("fixture_v1", "plugins/swap");
  list(R"([{"name": "swap", "filename": "plugins/swap"}])");
  ASSERT_NE(probe(), nullptr);
  EXPECT_EQ(probe()->value(), 1u);
  const std::string old_inode = inode_of(data.file("plugins/swap.so"));
  ASSERT_TRUE(inode_is_mapped(old_inode));

  LogMark mark;
  // A ".so_swap" file next to the listed library is what the watcher reacts to.
  std::filesystem::copy_file(fixture("fixture_v2"), data.file("plugins/swap.so_swap"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The watcher is polled every 20 ms until the reload is logged or 10 seconds pass.
  while (!logged(mark, "Plugin reloaded!") && std::chrono::steady_clock::now() < deadline)
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    poll_file_watcher();
  }
  ASSERT_TRUE(logged(mark, "Trying to swap in plugin '" + data.file("plugins/swap.so_swap") + "'..."));
  EXPECT_TRUE(logged(mark, "Matching plugin found, replacing plugin..."));
  EXPECT_EQ(plugin().flags, Status::loaded);
  ASSERT_NE(probe(), nullptr);
  EXPECT_EQ(probe()->value(), 2u) << "the new code runs";
  // The old library's inode is no longer in the process's mappings, so the old code was unmapped;
  // the swap file is consumed.
  EXPECT_FALSE(inode_is_mapped(old_inode)) << "the old library is unmapped";
  EXPECT_FALSE(file_exists(data.file("plugins/swap.so_swap")));
  EXPECT_TRUE(mark.warnings().empty()) << mark.joined_warnings();
}

TEST_F(PluginManagerTest, ASwapFileOfNoPluginOnlySaysSo)
{
  install("fixture_good", "good");
  list(R"([{"name": "good", "filename": "good"}])");
  LogMark mark;
  PluginManager::swap_plugin_file(data.file("other.so_swap").c_str());
  // A path without the swap suffix logs nothing, so the only line is the one for other.so_swap.
  PluginManager::swap_plugin_file(data.file("good.so").c_str()); // not a swap file: ignored
  const auto lines = mark.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].message.find("Trying to swap in plugin '" + data.file("other.so_swap") + "'..."),
            std::string::npos);
  EXPECT_EQ(plugin().flags, Status::loaded);
}

TEST_F(PluginManagerTest, AFailedSwapCopyKeepsTheOldLibrary)
{
  install("fixture_v1", "swap");
  list(R"([{"name": "swap", "filename": "swap"}])");
  // A folder in place of the swap file: the copy fails.
  std::filesystem::create_directories(data.file("swap.so_swap"));
  LogMark mark;
  PluginManager::swap_plugin_file(data.file("swap.so_swap").c_str());
  // The warning names both copy_file and the target swap.so, and the v1 library stays loaded with
  // probe value 1.
  EXPECT_TRUE(mark.warned("copy_file")) << mark.joined_warnings();
  EXPECT_TRUE(mark.warned(data.file("swap.so"))) << mark.joined_warnings();
  EXPECT_EQ(plugin().flags, Status::loaded) << "the old library is still there and loads again";
  ASSERT_NE(probe(), nullptr);
  EXPECT_EQ(probe()->value(), 1u);
}
} // namespace
} // namespace Lumbra::Test
