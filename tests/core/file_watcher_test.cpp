// The file watcher on real folders: finished files reach their callbacks on the next poll, files
// still open for writing and folders do not. Every wait is bounded so a lost event fails the test
// instead of hanging it.
#include "core/file_watcher.h"

#include "core/app_metadata.h"
#include "core/platform/files.h"
#include "core/platform/platform.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace
{
using namespace Lumbra;
using namespace Lumbra::Core;

std::vector<std::string> received;
std::vector<std::string> received_by_other;

void record(const char* file_name)
{
  received.emplace_back(file_name);
}
void record_other(const char* file_name)
{
  received_by_other.emplace_back(file_name);
}

// Polls like the frame loop until `done` holds, for at most `seconds`.
bool poll_until(const std::function<bool()>& done, double seconds = 5.0)
{
  // The deadline is in nanoseconds: the default 5 s gives now + 5'000'000'000, so a lost event
  // fails the wait after five seconds.
  const i64 deadline = Platform::now_ns() + static_cast<i64>(seconds * 1e9);
  while (Platform::now_ns() < deadline)
  {
    // Polling comes before the check, so a condition that is already met is seen after a single
    // poll. Callbacks run inside this call, on this thread.
    poll_file_watcher();
    if (done())
      return true;
    // A 10 ms rest between polls keeps the loop from spinning. The 5 s default therefore allows
    // about 500 polls.
    Platform::sleep_ms(10);
  }
  return false;
}

// Polls for a while so that anything that was going to arrive has arrived.
void poll_for(u32 ms)
{
  // The condition never holds, so poll_until runs to its deadline. For example, ms = 100 polls for
  // 0.1 s. Tests use this after a first delivery so that a duplicate, which would break an exact
  // EXPECT_EQ, has time to arrive.
  poll_until([] { return false; }, ms / 1000.0);
}

bool write_and_close(const std::string& path, const std::string& contents)
{
  return Lumbra::Test::write_file(path, contents);
}

class FileWatcherTest : public testing::Test
{
protected:
  // Each test gets its own temporary folder and watches it.
  Lumbra::Test::TempFolder folder;

  void SetUp() override
  {
    received.clear();
    received_by_other.clear();
  }
  // Shutting down after every test stops events from one test being recorded into the next test's
  // lists, which SetUp has just cleared.
  void TearDown() override { shutdown_file_watcher(); }
};

TEST_F(FileWatcherTest, ClosedFileReachesItsCallbackOnTheNextPoll)
{
  ASSERT_TRUE(SimpleFileWatcher::watch(folder.path().c_str(), &record));
  ASSERT_TRUE(write_and_close(folder.file("level.world.json"), "{}"));

  // Callbacks run only inside the poll, on the calling thread.
  Platform::sleep_ms(200);
  // There has been no poll during the 200 ms sleep, so nothing may have been delivered yet, even
  // if the event is already waiting.
  EXPECT_TRUE(received.empty());
  ASSERT_TRUE(poll_until([] { return !received.empty(); }));
  poll_for(100);
  EXPECT_EQ(received, std::vector<std::string>{"level.world.json"});
}

TEST_F(FileWatcherTest, HalfWrittenFileIsReportedOnlyOnceClosed)
{
  ASSERT_TRUE(SimpleFileWatcher::watch(folder.path().c_str(), &record));
  std::FILE* file = std::fopen(folder.file("half.bin").c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::fputs("first half", file);
  // The flush puts the first bytes into the file while it stays open for writing, so a watcher
  // that reacts to any write would report it here.
  std::fflush(file);
  poll_for(300);
  EXPECT_TRUE(received.empty()) << "a file still open for writing was reported";

  std::fputs(" and the rest", file);
  std::fclose(file);
  ASSERT_TRUE(poll_until([] { return !received.empty(); }));
  poll_for(100);
  EXPECT_EQ(received, std::vector<std::string>{"half.bin"});
}

TEST_F(FileWatcherTest, FoldersAreNotReported)
{
  // The folder to be moved is made outside the watched folder before the watch starts. Only its
  // arrival by rename can then produce an event.
  Lumbra::Test::TempFolder elsewhere;
  ASSERT_TRUE(Platform::create_folder(elsewhere.file("moved_folder")));
  ASSERT_TRUE(SimpleFileWatcher::watch(folder.path().c_str(), &record));

  // The folder's name ends in ".json", so it is the kind of entry, not its extension, that keeps
  // it out.
  ASSERT_TRUE(Platform::create_folder(folder.file("new_folder.json")));
  std::filesystem::rename(elsewhere.file("moved_folder"), folder.file("moved_folder"));
  // Events of one folder arrive in order: once the marker is in, the folders would have been too.
  ASSERT_TRUE(write_and_close(folder.file("marker.txt"), "m"));
  // The marker is written last. Because events arrive in order, its delivery means any folder
  // events would already be in `received`.
  ASSERT_TRUE(poll_until([] { return !received.empty(); }));
  EXPECT_EQ(received, std::vector<std::string>{"marker.txt"});
}

TEST_F(FileWatcherTest, RenameIntoTheFolderIsReported)
{
  Lumbra::Test::TempFolder staging;
  ASSERT_TRUE(SimpleFileWatcher::watch(folder.path().c_str(), &record));
  // The draft is written in a separate folder, so only the replace into the watched folder can be
  // reported.
  ASSERT_TRUE(write_and_close(staging.file("draft.json"), "{\"done\": true}"));
  ASSERT_TRUE(Platform::replace_file(staging.file("draft.json"), folder.file("final.json")));
  ASSERT_TRUE(poll_until([] { return !received.empty(); }));
  poll_for(100);
  EXPECT_EQ(received, std::vector<std::string>{"final.json"});
}

TEST_F(FileWatcherTest, EveryChangeIsReportedInArrivalOrder)
{
  ASSERT_TRUE(SimpleFileWatcher::watch(folder.path().c_str(), &record));
  ASSERT_TRUE(write_and_close(folder.file("first.txt"), "1"));
  ASSERT_TRUE(write_and_close(folder.file("second.txt"), "2"));
  ASSERT_TRUE(write_and_close(folder.file("first.txt"), "1 again"));
  // The same file changed twice gives two deliveries, not one merged delivery.
  ASSERT_TRUE(poll_until([] { return received.size() >= 3; }));
  EXPECT_EQ(received, (std::vector<std::string>{"first.txt", "second.txt", "first.txt"}));
}

TEST_F(FileWatcherTest, WatchDirectoryWatchesTheFolderOfEachListedDataSource)
{
  // The relative data-source folders are resolved inside the temporary folder.
  Lumbra::Test::ScopedWorkingDirectory working_directory(folder.path());
  ASSERT_TRUE(
      Lumbra::Test::write_file(folder.file("app_metadata.json"),
                               "{\"data_sources\": [\"watch_a\", \"watch_b\", \"watch_without_folder\"]}"));
  load_app_metadata();
  ASSERT_TRUE(Platform::create_folder(folder.file("watch_a/shaders")));
  ASSERT_TRUE(Platform::create_folder(folder.file("watch_b/shaders")));

  // "watch_without_folder" has no "shaders" subfolder. So two of the three listed sources are
  // watched, and the return value counts them.
  EXPECT_EQ(SimpleFileWatcher::watch_directory("shaders", &record), 2u);
  ASSERT_TRUE(write_and_close(folder.file("watch_a/shaders/a.glsl"), "a"));
  ASSERT_TRUE(write_and_close(folder.file("watch_b/shaders/b.glsl"), "b"));
  // This file sits in watch_b itself, outside "shaders", and must not be reported.
  ASSERT_TRUE(write_and_close(folder.file("watch_b/not_watched.glsl"), "c"));
  ASSERT_TRUE(poll_until([] { return received.size() >= 2; }));
  poll_for(100);
  EXPECT_EQ(received, (std::vector<std::string>{"a.glsl", "b.glsl"}));

  load_app_metadata("missing_app_metadata.json");
}

TEST_F(FileWatcherTest, UnwatchStopsOneCallbackAndDropsWhatItHadPending)
{
  ASSERT_TRUE(SimpleFileWatcher::watch(folder.path().c_str(), &record));
  ASSERT_TRUE(SimpleFileWatcher::watch(folder.path().c_str(), &record_other));
  // A second watch of the same folder with the same callback still succeeds, but both.txt below
  // reaches `record` only once.
  EXPECT_TRUE(SimpleFileWatcher::watch(folder.path().c_str(), &record)); // twice is once

  ASSERT_TRUE(write_and_close(folder.file("both.txt"), "x"));
  ASSERT_TRUE(poll_until([] { return !received.empty() && !received_by_other.empty(); }));
  EXPECT_EQ(received, std::vector<std::string>{"both.txt"});

  // Queued but not yet delivered when the watch goes: never delivered.
  ASSERT_TRUE(write_and_close(folder.file("queued.txt"), "x"));
  // The sleep has no poll, so queued.txt can be waiting for both callbacks while neither has
  // received it.
  Platform::sleep_ms(300);
  // Unwatching returns 1, the number of watches removed: the duplicate `record` watch counted once
  // and `record_other` has one.
  EXPECT_EQ(SimpleFileWatcher::unwatch(&record_other), 1u);
  ASSERT_TRUE(poll_until([] { return received.size() >= 2; }));
  ASSERT_TRUE(write_and_close(folder.file("after.txt"), "x"));
  ASSERT_TRUE(poll_until([] { return received.size() >= 3; }));
  EXPECT_EQ(received, (std::vector<std::string>{"both.txt", "queued.txt", "after.txt"}));
  // `record_other` never gets queued.txt, even though it was waiting before the unwatch.
  EXPECT_EQ(received_by_other, std::vector<std::string>{"both.txt"});
}

TEST_F(FileWatcherTest, ShutdownStopsTheThreadAndWatchingStartsItAgain)
{
  ASSERT_TRUE(SimpleFileWatcher::watch(folder.path().c_str(), &record));
  const i64 start = Platform::now_ns();
  shutdown_file_watcher();
  // 1'000'000'000 ns is one second.
  EXPECT_LT(Platform::now_ns() - start, 1'000'000'000) << "shutdown must not wait long for the thread";

  ASSERT_TRUE(write_and_close(folder.file("while_stopped.txt"), "x"));
  poll_for(200);
  // After shutdown, polling delivers nothing for a file written while stopped.
  EXPECT_TRUE(received.empty());

  // A watch after shutdown starts the watcher again, and only the file written after the restart
  // is delivered.
  ASSERT_TRUE(SimpleFileWatcher::watch(folder.path().c_str(), &record));
  ASSERT_TRUE(write_and_close(folder.file("restarted.txt"), "x"));
  ASSERT_TRUE(poll_until([] { return !received.empty(); }));
  EXPECT_EQ(received, std::vector<std::string>{"restarted.txt"});
}

TEST_F(FileWatcherTest, MissingFolderCannotBeWatched)
{
  EXPECT_FALSE(SimpleFileWatcher::watch(folder.file("not_there").c_str(), &record));
  // A null callback is refused even for a folder that exists.
  EXPECT_FALSE(SimpleFileWatcher::watch(folder.path().c_str(), nullptr));
}
} // namespace
