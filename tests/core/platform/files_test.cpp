// Atomic file replacement: a writer killed at any moment leaves the old or the new file, whole; a
// write that cannot happen says so, returns false and leaves nothing behind.
#include "core/platform/files.h"

#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

namespace Lumbra::Core::Platform
{
namespace
{
namespace fs = std::filesystem;
using Lumbra::Test::read_file;
using Lumbra::Test::TempFolder;

bool write_text(const std::string& path, const std::string& text)
{
  return write_file_atomically(path, text.data(), text.size());
}

// A world-sized JSON document; `mark` and `entities` make every byte position tell the versions apart.
std::string large_json(char mark, size_t entities)
{
  std::string text = "{\n  \"entities\": [\n";
  for (size_t i = 0; i < entities; ++i)
    text +=
        "    {\"name\": \"" + std::string(40, mark) + std::to_string(i) + "\", \"position\": [1, 2, 3]},\n";
  return text + "    {}\n  ]\n}\n";
}

TEST(Files, WriteFileAtomicallyReplacesTheWholeFile)
{
  TempFolder folder;
  const std::string path = folder.file("settings.json");
  ASSERT_TRUE(write_text(path, std::string(100000, 'x')));
  ASSERT_TRUE(write_text(path, "short"));
  EXPECT_EQ(read_file(path), "short");
  ASSERT_TRUE(write_text(path, ""));
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST(Files, ReplaceFileMovesAWrittenFileIntoPlace)
{
  TempFolder folder;
  Lumbra::Test::write_file(folder.file("target"), "old");
  Lumbra::Test::write_file(folder.file("target.partial"), "new");
  EXPECT_TRUE(replace_file(folder.file("target.partial"), folder.file("target")));
  EXPECT_EQ(read_file(folder.file("target")), "new");
  EXPECT_FALSE(fs::exists(folder.file("target.partial")));
  EXPECT_FALSE(replace_file(folder.file("missing"), folder.file("target")));
  EXPECT_EQ(read_file(folder.file("target")), "new");
}

// A child saves two large versions of one file in turn until it is killed at a random moment,
// possibly mid-write or mid-rename. Whatever moment it was, the file on disk is one version, whole.
TEST(Files, AWriterKilledAtAnyMomentLeavesTheOldOrTheNewFileWhole)
{
  TempFolder folder;
  const std::string path = folder.file("big.world.json");
  const std::string versions[2] = {large_json('a', 40000), large_json('b', 30000)};
  ASSERT_GT(versions[1].size(), 2u << 20);
  ASSERT_TRUE(write_text(path, versions[0]));

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_us(0, 30000);
  int new_version_seen = 0;
  for (int round = 0; round < 24; ++round)
  {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
      close(ready[0]);
      for (unsigned save = 1;; ++save)
      {
        const std::string& version = versions[save % 2];
        if (!write_text(path, version))
          _exit(1);
        if (save == 1 && write(ready[1], "s", 1) != 1) // the loop is running: the parent may kill now
          _exit(1);
      }
    }
    close(ready[1]);
    // Kill only once a save completed, so that the moment falls inside the save loop.
    pollfd wait_ready{ready[0], POLLIN, 0};
    const bool running = poll(&wait_ready, 1, 20000) == 1;
    if (running)
      usleep(static_cast<useconds_t>(delay_us(random)));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    close(ready[0]);
    ASSERT_TRUE(running) << "round " << round << ": the child never finished its first save";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "round " << round;

    const std::string now = read_file(path);
    EXPECT_TRUE(now == versions[0] || now == versions[1])
        << "round " << round << ": a torn file of " << now.size() << " bytes";
    new_version_seen += now == versions[1];
  }
  // Both outcomes happen; a file stuck at one version would mean the child never replaced it.
  EXPECT_GT(new_version_seen, 0);
}

struct RefusedWrite
{
  const char* label;
  std::string (*prepare)(const TempFolder& folder); // returns the target, or "" to skip the case
};

TEST(Files, AWriteThatCannotHappenReturnsFalseLogsAndLeavesNothingBehind)
{
  const RefusedWrite cases[] = {
      {"the folder is missing", [](const TempFolder& folder) { return folder.file("missing/target.json"); }},
      {"the target is a folder",
       [](const TempFolder& folder)
       {
         fs::create_directory(folder.file("target.json"));
         Lumbra::Test::write_file(folder.file("target.json/inside.txt"), "keep me");
         return folder.file("target.json");
       }},
      {"the folder is read-only",
       [](const TempFolder& folder)
       {
         const std::string locked = folder.file("locked");
         fs::create_directory(locked);
         Lumbra::Test::write_file(locked + "/target.json", "old");
         fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
         // Root (as on CI) writes into read-only folders anyway: nothing to refuse there.
         const bool writable = std::ofstream(locked + "/probe").is_open();
         fs::remove(locked + "/probe");
         return writable ? std::string() : locked + "/target.json";
       }},
  };
  for (const RefusedWrite& refused : cases)
  {
    SCOPED_TRACE(refused.label);
    TempFolder folder;
    const std::string target = refused.prepare(folder);
    if (target.empty())
      continue;
    const std::string before = fs::is_regular_file(target) ? read_file(target) : std::string();
    const Lumbra::Test::LogMark mark;
    EXPECT_FALSE(write_text(target, "new"));
    EXPECT_TRUE(mark.warned("Failed to write file '" + target + "'")) << mark.joined_warnings();
    EXPECT_FALSE(fs::exists(target + ".tmp"));
    if (fs::is_regular_file(target))
    {
      EXPECT_EQ(read_file(target), before);
    }
    if (fs::is_directory(target))
    {
      EXPECT_EQ(read_file(target + "/inside.txt"), "keep me");
    }
    fs::permissions(folder.path(), fs::perms::owner_all, fs::perm_options::add);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder.path()))
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add);
  }
}
} // namespace
} // namespace Lumbra::Core::Platform
