// The job system on real worker threads: batch splitting, every item exactly once, workers that
// sleep and must be woken, a ring that wraps, refused submissions from jobs, and the process-wide
// pools with their thread names and priorities.
#include "core/jobs.h"

#include "core/log.h"
#include "core/platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace Lumbra::Core::Jobs
{
namespace
{
// Ends the process when a scope outlives its limit, so a hang fails the run instead of blocking it.
class Watchdog
{
public:
  Watchdog(const char* what, int seconds)
      : watcher(
            [this, what, seconds]
            {
              std::unique_lock<std::mutex> hold(mutex);
              if (!wakeup.wait_for(hold, std::chrono::seconds(seconds), [this] { return finished; }))
              {
                std::fprintf(stderr, "Watchdog: %s did not finish within %d s.\n", what, seconds);
                std::abort();
              }
            })
  {
  }
  ~Watchdog()
  {
    {
      std::lock_guard<std::mutex> hold(mutex);
      finished = true;
    }
    wakeup.notify_all();
    watcher.join();
  }

private:
  std::mutex mutex;
  std::condition_variable wakeup;
  bool finished = false;
  std::thread watcher; // last: starts once the members above exist
};

struct PoolDestroyer
{
  void operator()(JobPool* pool) const
  {
    destroy(*pool);
    delete pool;
  }
};
using ScopedPool = std::unique_ptr<JobPool, PoolDestroyer>;

ScopedPool make_pool(const char* name, u32 workers, ThreadPriority priority = ThreadPriority::Normal,
                     u32 spin_limit = 50)
{
  ScopedPool pool(new JobPool());
  pool->spin_limit = spin_limit;
  create(*pool, name, priority, workers);
  return pool;
}

bool eventually(const std::function<bool()>& condition, int seconds = 10)
{
  const i64 deadline = Platform::now_ns() + static_cast<i64>(seconds) * 1'000'000'000;
  while (!condition())
  {
    if (Platform::now_ns() > deadline)
      return false;
    std::this_thread::yield();
  }
  return true;
}

// A tight poll, for tests whose timing matters.
bool spin_until(const std::function<bool()>& condition, int seconds)
{
  const i64 deadline = Platform::now_ns() + static_cast<i64>(seconds) * 1'000'000'000;
  while (!condition())
  {
    if (Platform::now_ns() > deadline)
      return false;
    Platform::cpu_pause();
  }
  return true;
}

void spin_for_ns(i64 ns)
{
  const i64 end = Platform::now_ns() + ns;
  while (Platform::now_ns() < end)
    Platform::cpu_pause();
}

void spin_for_cycles(u64 cycles)
{
  const u64 start = __builtin_ia32_rdtsc();
  while (__builtin_ia32_rdtsc() - start < cycles)
    Platform::cpu_pause();
}

bool all_workers_asleep(const JobPool& pool)
{
  return eventually([&] { return pool.sleeping.load() == worker_count(pool); });
}

int count_warnings_containing(const char* text)
{
  std::vector<Log::HistoryEntry> entries(Log::history_slots);
  const size_t count = Log::get_recent_messages(entries.data());
  return static_cast<int>(std::count_if(
      entries.begin(), entries.begin() + static_cast<long>(count),
      [&](const auto& e) { return e.kind == Log::Kind::Warning && std::strstr(e.text, text); }));
}

TEST(Jobs, WorkerCountFromHardwareThreads)
{
  const struct
  {
    u32 hardware;
    u32 workers;
  } cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {16, 8}};
  for (const auto& c : cases)
    EXPECT_EQ(default_worker_count(c.hardware), c.workers) << c.hardware << " hardware threads";
}

// Each case runs for real on a pool of that many workers and checks the batches it saw.
TEST(Jobs, BatchSplittingTable)
{
  struct Case
  {
    const char* what;
    u32 items, minimum, per_thread, workers;
    u32 size, batches, last;
  };
  const Case cases[] = {
      {"no items", 0, 0, 4, 1, 0, 0, 0},
      {"16 hardware threads", 1000, 0, 4, 8, 28, 36, 20},
      {"1 hardware thread", 1000, 0, 4, default_worker_count(1), 125, 8, 125},
      {"minimum per batch", 150, 100, 4, 1, 100, 2, 50},
      {"0 batches per thread counts as 1", 1000, 0, 0, 1, 500, 2, 500},
      {"fewer items than batches", 3, 0, 4, 1, 1, 3, 1},
      {"more batches than the ring", 10'000, 0, 10'000, 1, 1, 10'000, 1},
      {"ring wraps twice with big batches", 30'000, 3, 10'000, 2, 3, 10'000, 3},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(batch_size(c.items, c.minimum, c.per_thread, c.workers + 1), c.size);

    ScopedPool pool = make_pool("Splitting", c.workers);
    std::vector<std::atomic<u32>> runs(c.items);
    std::vector<glm::uvec2> ranges(c.batches + 1, glm::uvec2(0));
    std::atomic<u32> batches_seen{0};
    std::atomic<u32> bad_thread_index{0};
    JobGroup group;
    group.item_count = c.items;
    group.minimum_items_per_batch = c.minimum;
    group.batches_per_thread = c.per_thread;
    group.function = [&](glm::uvec2 range, u32 thread_index, u32 batch_index)
    {
      ranges[std::min(batch_index, c.batches)] = range;
      batches_seen.fetch_add(1);
      if (thread_index > c.workers)
        bad_thread_index.fetch_add(1);
      for (u32 i = range.x; i < range.y; ++i)
        runs[i].fetch_add(1);
    };
    // Asleep, so only the submitter's wake-ups get them going, also while the ring is full.
    ASSERT_TRUE(all_workers_asleep(*pool));
    {
      Watchdog watchdog(c.what, 30);
      EXPECT_TRUE(dispatch(*pool, group));
      wait(*pool, group);
    }
    EXPECT_TRUE(is_done(group));
    EXPECT_EQ(batches_seen.load(), c.batches);
    EXPECT_EQ(bad_thread_index.load(), 0u);
    EXPECT_EQ(std::count_if(runs.begin(), runs.end(), [](const auto& r) { return r.load() != 1; }), 0);
    u32 wrong_ranges = 0;
    for (u32 b = 0; b < c.batches; ++b)
      wrong_ranges += ranges[b] != glm::uvec2(b * c.size, std::min(b * c.size + c.size, c.items));
    EXPECT_EQ(wrong_ranges, 0u);
    if (c.batches > 0)
    {
      EXPECT_EQ(ranges[c.batches - 1].y - ranges[c.batches - 1].x, c.last);
    }
    EXPECT_EQ(pool->tail.load(), pool->head.load());
  }
}

TEST(Jobs, EveryItemRunsOnceAcrossBackToBackLoops)
{
  ScopedPool pool = make_pool("BackToBack", 3);
  constexpr u32 max_items = 1000;
  std::vector<std::atomic<u32>> runs(max_items);
  std::atomic<u32> bad_thread_index{0};
  u32 wrong_items = 0;
  Watchdog watchdog("2000 parallel loops", 120);
  for (u32 loop = 0; loop < 2000; ++loop)
  {
    const u32 items = 1 + (loop * 37) % max_items;
    run_parallel(*pool, items,
                 [&](glm::uvec2 range, u32 thread_index, u32)
                 {
                   if (thread_index > 3)
                     bad_thread_index.fetch_add(1);
                   for (u32 i = range.x; i < range.y; ++i)
                     runs[i].fetch_add(1, std::memory_order_relaxed);
                 });
    // Checked right after the return: run_parallel must not come back before every batch ran.
    for (u32 i = 0; i < max_items; ++i)
      wrong_items += runs[i].exchange(0) != (i < items ? 1u : 0u);
  }
  EXPECT_EQ(wrong_items, 0u);
  EXPECT_EQ(bad_thread_index.load(), 0u);

  bool called = false;
  run_parallel(*pool, 0, [&](glm::uvec2, u32, u32) { called = true; });
  EXPECT_FALSE(called);
}

// Plugins hand in a plain function and no std::function.
std::atomic<u64> plain_entry_items{0};
void add_range_length(u64 range, u32, u32, JobGroup*)
{
  plain_entry_items.fetch_add(static_cast<u32>(range >> 32) - static_cast<u32>(range));
}

TEST(Jobs, GroupWithPlainEntry)
{
  ScopedPool pool = make_pool("Plain", 2);
  JobGroup group;
  group.item_count = 12'345;
  group.entry = &add_range_length;
  ASSERT_TRUE(dispatch(*pool, group));
  wait(*pool, group);
  EXPECT_EQ(plain_entry_items.load(), 12'345u);
}

TEST(Jobs, BackgroundWorkCompletesWhileTheSubmitterDoesNotWait)
{
  ScopedPool pool = make_pool("Idle", 2, ThreadPriority::Lowest);
  ASSERT_TRUE(all_workers_asleep(*pool));

  std::vector<std::atomic<u32>> runs(64);
  std::atomic<u32> ran_on_submitter{0};
  JobGroup group;
  group.item_count = 64;
  group.function = [&](glm::uvec2 range, u32 thread_index, u32)
  {
    ran_on_submitter += thread_index == 0;
    for (u32 i = range.x; i < range.y; ++i)
      runs[i].fetch_add(1);
  };
  ASSERT_TRUE(dispatch(*pool, group));
  // Polled only, never helped: the sleeping workers alone must finish it.
  EXPECT_TRUE(eventually([&] { return is_done(group); }));
  EXPECT_EQ(ran_on_submitter.load(), 0u);
  EXPECT_EQ(std::count_if(runs.begin(), runs.end(), [](const auto& r) { return r.load() != 1; }), 0);

  ASSERT_TRUE(all_workers_asleep(*pool));
  {
    Watchdog watchdog("destroying a pool of sleeping workers", 10);
    destroy(*pool);
  }
  EXPECT_FALSE(pool->running.load());
  EXPECT_EQ(worker_count(*pool), 0u);
  EXPECT_EQ(pool->sleeping.load(), 0u);
}

// Workers try to sleep as soon as the ring is empty (spin limit 1) and the submitter never helps.
// Each job pauses a while after signalling its start; the next dispatch follows that signal after
// a delay that hunts for the moment the worker falls asleep (shorter after a dispatch that had to
// wake the worker, longer after one it found by itself), so publishes keep landing on the
// worker's way from "ring empty" to "asleep". A wake-up lost there leaves a group that never
// starts.
TEST(Jobs, NoLostWakeUpsWhileWorkersFallAsleep)
{
  for (u32 workers : {1u, 3u})
  {
    SCOPED_TRACE(testing::Message() << workers << " workers");
    ScopedPool pool = make_pool("WakeUps", workers, ThreadPriority::Normal, 1);
    std::atomic<u32> started{0};
    JobGroup groups[2];
    for (JobGroup& group : groups)
    {
      group.item_count = 1;
      group.function = [&](glm::uvec2, u32, u32)
      {
        started.fetch_add(1);
        spin_for_ns(2000);
      };
    }
    const i64 budget_end = Platform::now_ns() + 2'500'000'000;
    u64 delay = 0; // cycles
    u32 dispatches = 0;
    for (; dispatches < 200'000 && Platform::now_ns() < budget_end; ++dispatches)
    {
      JobGroup& group = groups[dispatches % 2];
      ASSERT_TRUE(spin_until([&] { return is_done(group); }, 5));
      const i64 dispatched = Platform::now_ns();
      ASSERT_TRUE(dispatch(*pool, group));
      ASSERT_TRUE(spin_until([&] { return started.load() == dispatches + 1; }, 5))
          << "dispatch " << dispatches << " was never picked up";
      // A slow start means the worker had to be woken: the publish came after it fell asleep.
      const bool woken = Platform::now_ns() - dispatched > 4000;
      delay = woken ? delay - std::min<u64>(delay, 16) : std::min<u64>(delay + 8, 1'000'000);
      spin_for_cycles(delay);
    }
    EXPECT_GT(dispatches, 100u); // even on a loaded machine
  }
}

// A job of a pool submits to that pool: the dispatch is refused, the parallel loop runs serially
// on the job's own thread, and the ring stays sound.
TEST(Jobs, SubmissionFromAJobOfThePoolIsRefused)
{
  ScopedPool pool = make_pool("Refusal", 1);
  const int warnings_before = count_warnings_containing("\"Refusal\"");

  bool inner_dispatched = true;
  i64 inner_pending = -1;
  std::atomic<u32> inner_runs{0};
  std::vector<u32> serial_runs(100, 0);
  u32 serial_thread_mismatch = 0;
  JobGroup outer;
  outer.item_count = 1;
  outer.function = [&](glm::uvec2, u32 thread_index, u32)
  {
    JobGroup inner;
    inner.item_count = 10;
    inner.function = [&](glm::uvec2, u32, u32) { inner_runs.fetch_add(1); };
    inner_dispatched = dispatch(*pool, inner);
    inner_pending = inner.pending.load();
    run_parallel(*pool, 100,
                 [&](glm::uvec2 range, u32 inner_thread, u32)
                 {
                   serial_thread_mismatch += inner_thread != thread_index;
                   for (u32 i = range.x; i < range.y; ++i)
                     ++serial_runs[i]; // serial: a plain counter is enough
                 });
  };
  ASSERT_TRUE(dispatch(*pool, outer));
  ASSERT_TRUE(eventually([&] { return is_done(outer); })); // the worker runs it, not this thread

  EXPECT_FALSE(inner_dispatched);
  EXPECT_EQ(inner_pending, 0);
  EXPECT_EQ(inner_runs.load(), 0u);
  EXPECT_EQ(std::count(serial_runs.begin(), serial_runs.end(), 1u), 100);
  EXPECT_EQ(serial_thread_mismatch, 0u);
  EXPECT_EQ(count_warnings_containing("\"Refusal\"") - warnings_before, 2);

  // Nested loops from batches this thread helps with too, each refused once.
  std::atomic<u32> nested_items{0};
  std::atomic<u32> nested_thread_mismatch{0};
  run_parallel(*pool, 8,
               [&](glm::uvec2, u32 thread_index, u32)
               {
                 run_parallel(*pool, 10,
                              [&](glm::uvec2 range, u32 inner_thread, u32)
                              {
                                nested_thread_mismatch += inner_thread != thread_index;
                                nested_items += range.y - range.x;
                              });
               });
  EXPECT_EQ(nested_items.load(), 80u);
  EXPECT_EQ(nested_thread_mismatch.load(), 0u);
  EXPECT_EQ(count_warnings_containing("\"Refusal\"") - warnings_before, 2 + 8);

  EXPECT_EQ(pool->tail.load(), pool->head.load());
  std::vector<std::atomic<u32>> runs(1000);
  run_parallel(*pool, 1000,
               [&](glm::uvec2 range, u32, u32)
               {
                 for (u32 i = range.x; i < range.y; ++i)
                   runs[i].fetch_add(1);
               });
  EXPECT_EQ(std::count_if(runs.begin(), runs.end(), [](const auto& r) { return r.load() != 1; }), 0);
}

// A job may own a private pool and run loops on it, but may never submit to "Main", whose only
// submitter is the main thread.
TEST(Jobs, JobsSubmitToPrivatePoolsButNotToSharedOnes)
{
  ScopedPool outer_pool = make_pool("Owner", 1);
  ScopedPool private_pool = make_pool("Private", 1);
  const int warnings_before = count_warnings_containing("Refused");
  const int main_before = count_warnings_containing("Refused a submission to pool \"Main\"");

  std::atomic<u32> private_items{0};
  bool main_dispatched = true;
  JobGroup outer;
  outer.item_count = 1;
  outer.function = [&](glm::uvec2, u32, u32)
  {
    run_parallel(*private_pool, 500, [&](glm::uvec2 range, u32, u32) { private_items += range.y - range.x; });
    JobGroup shared;
    shared.item_count = 4;
    shared.function = [](glm::uvec2, u32, u32) {};
    main_dispatched = dispatch(main_pool(), shared);
  };
  ASSERT_TRUE(dispatch(*outer_pool, outer));
  ASSERT_TRUE(eventually([&] { return is_done(outer); }));
  EXPECT_EQ(private_items.load(), 500u);
  EXPECT_FALSE(main_dispatched);
  EXPECT_EQ(count_warnings_containing("Refused") - warnings_before, 1);
  EXPECT_EQ(count_warnings_containing("Refused a submission to pool \"Main\"") - main_before, 1);
}

// /proc/self/task/<id>/{comm,stat}: the system's name and nice value of each thread.
struct ThreadInfo
{
  std::string name;
  int nice;
};

int nice_of(const std::filesystem::path& task)
{
  std::ifstream file(task / "stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 19; ++i) // field 19 is the nice value; field 3 follows the name
    fields >> field;
  return field.empty() ? 0 : std::stoi(field);
}

std::vector<ThreadInfo> process_threads()
{
  std::vector<ThreadInfo> threads;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
  {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) // a thread that just ended has no files left
      threads.push_back({name, nice_of(task.path())});
  }
  return threads;
}

TEST(Jobs, ProcessWidePoolsStartNamedAtTheirPrioritiesAndShutDownAsleep)
{
  init_job_pools();
  const u32 workers = default_worker_count(std::thread::hardware_concurrency());
  EXPECT_EQ(main_pool().name, "Main");
  EXPECT_EQ(background_pool().name, "Background");
  EXPECT_EQ(worker_count(main_pool()), workers);
  EXPECT_EQ(worker_count(background_pool()), workers);
  EXPECT_EQ(main_pool().thread_names.front(), "Main Worker #1");
  EXPECT_EQ(background_pool().thread_names.back(), "Background Worker #" + std::to_string(workers));

  std::atomic<u32> items{0};
  run_parallel(main_pool(), 300, [&](glm::uvec2 range, u32, u32) { items += range.y - range.x; });
  JobGroup background;
  background.item_count = 50;
  background.function = [&](glm::uvec2 range, u32, u32) { items += range.y - range.x; };
  ASSERT_TRUE(dispatch(background_pool(), background));
  EXPECT_TRUE(eventually([&] { return is_done(background); }));
  EXPECT_EQ(items.load(), 350u);

  // Workers name themselves and set their priority as they start; wait for sleep so all have.
  ASSERT_TRUE(all_workers_asleep(main_pool()));
  ASSERT_TRUE(all_workers_asleep(background_pool()));
  const int own_nice = nice_of("/proc/thread-self");
  u32 main_seen = 0, background_seen = 0;
  for (const ThreadInfo& thread : process_threads())
  {
    if (thread.name.rfind("Main Worker #", 0) == 0)
    {
      ++main_seen;
      // 0, unless this process runs niced without the right to go back up.
      EXPECT_TRUE(thread.nice == 0 || thread.nice == own_nice) << thread.name << ": " << thread.nice;
    }
    if (thread.name.rfind("Background #", 0) == 0)
    {
      ++background_seen;
      EXPECT_EQ(thread.nice, 19) << thread.name;
    }
  }
  EXPECT_EQ(main_seen, workers);
  EXPECT_EQ(background_seen, workers);

  {
    Watchdog watchdog("shutting down the process-wide pools", 10);
    shutdown_job_pools();
  }
  EXPECT_EQ(worker_count(main_pool()), 0u);
  EXPECT_EQ(worker_count(background_pool()), 0u);
}
} // namespace
} // namespace Lumbra::Core::Jobs
