// The engine's heaps against the C runtime's malloc on identical traffic: a working set of live
// blocks from 16 B to 64 KiB (log-uniform: as many requests between 16 and 32 B as between 32 and
// 64 KiB), where each step frees one random block and allocates a new one in its place. Runs on
// one and two threads and ends with the speed ratios (malloc's time over the heap's).
#include "bench/bench_support.h"
#include "core/memory.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace
{
using namespace Lumbra;
using namespace Lumbra::Core;

constexpr size_t live_blocks = 1024;
constexpr size_t step_count = size_t(1) << 16; // pre-generated steps, replayed in a loop
constexpr size_t smallest = 16;
constexpr size_t largest = 64 * 1024;
constexpr size_t warm_block = 64u * 1024 * 1024;

struct Traffic
{
  std::vector<u32> sizes;
  std::vector<u32> slots;
};

Traffic make_traffic(u32 seed)
{
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> exponent(std::log2(double(smallest)), std::log2(double(largest)));
  std::uniform_int_distribution<u32> slot(0, live_blocks - 1);
  Traffic traffic;
  for (size_t i = 0; i < step_count; ++i)
  {
    traffic.sizes.push_back(static_cast<u32>(std::exp2(exponent(random))));
    traffic.slots.push_back(slot(random));
  }
  return traffic;
}

// One stream of traffic per thread, made before any timing starts.
const Traffic& traffic_for(int thread)
{
  static const Traffic streams[2] = {make_traffic(11), make_traffic(29)};
  return streams[thread];
}

struct MallocSide
{
  static void* allocate(size_t bytes) { return std::malloc(bytes); }
  static void release(void* p) { std::free(p); }
  static void warm() {}
};

// One heap that every thread shares, so two threads contend for its lock.
Memory::Heap& shared_heap()
{
  static Memory::Heap* heap = []
  {
    auto* made = new Memory::Heap;
    Memory::create(*made);
    return made;
  }();
  return *heap;
}

// Touching one large block once gives the heap a pool that has reached its working size with its
// pages mapped in, as a heap has after the first seconds of a game.
void warm(Memory::Heap& heap)
{
  if (heap.pools.empty() || heap.pools[0].size < warm_block)
  {
    void* block = Memory::allocate(heap, warm_block);
    std::memset(block, 0, warm_block);
    Memory::free(heap, block);
  }
}

struct SharedHeapSide
{
  static void* allocate(size_t bytes) { return Memory::allocate(shared_heap(), bytes); }
  static void release(void* p) { Memory::free(shared_heap(), p); }
  static void warm() { ::warm(shared_heap()); }
};

// Google Benchmark starts fresh threads for every run, so each run's thread heaps start empty.
struct ThreadHeapSide
{
  static void* allocate(size_t bytes) { return Memory::allocate(Memory::thread_heap(), bytes); }
  static void release(void* p) { Memory::free(Memory::thread_heap(), p); }
  static void warm() { ::warm(Memory::thread_heap()); }
};

template <typename Side> void churn(benchmark::State& state)
{
  const Traffic& traffic = traffic_for(state.thread_index());
  if (!std::is_same_v<Side, SharedHeapSide> || state.thread_index() == 0)
    Side::warm();
  std::vector<void*> live(live_blocks, nullptr);
  // Fill the working set and replay one full round untimed, so timing starts in a steady state.
  for (size_t i = 0; i < live_blocks; ++i)
    live[i] = Side::allocate(traffic.sizes[i]);
  for (size_t i = 0; i < step_count; ++i)
  {
    Side::release(live[traffic.slots[i]]);
    live[traffic.slots[i]] = Side::allocate(traffic.sizes[i]);
  }

  size_t step = 0;
  for (auto _ : state)
  {
    const u32 slot = traffic.slots[step];
    Side::release(live[slot]);
    char* block = static_cast<char*>(Side::allocate(traffic.sizes[step]));
    block[0] = 1; // callers touch what they get
    live[slot] = block;
    step = (step + 1) & (step_count - 1);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  for (void* block : live)
    Side::release(block);
}

void BM_Malloc(benchmark::State& state)
{
  churn<MallocSide>(state);
}
void BM_SharedHeap(benchmark::State& state)
{
  churn<SharedHeapSide>(state);
}
void BM_ThreadHeap(benchmark::State& state)
{
  churn<ThreadHeapSide>(state);
}

// The fastest repetition is the one least disturbed by whatever else the machine was doing.
double fastest(const std::vector<double>& times)
{
  return *std::min_element(times.begin(), times.end());
}

BENCHMARK(BM_Malloc)->Threads(1)->Threads(2)->UseRealTime()->ComputeStatistics("min", fastest);
BENCHMARK(BM_SharedHeap)->Threads(1)->Threads(2)->UseRealTime()->ComputeStatistics("min", fastest);
BENCHMARK(BM_ThreadHeap)->Threads(1)->Threads(2)->UseRealTime()->ComputeStatistics("min", fastest);

// Keeps the time per step of every benchmark for the ratios at the end: the fastest repetition
// when there are several, otherwise the average of the runs. Wall-clock time is what callers
// wait for; processor time is printed beside it because it shrugs off a busy machine better.
class StepTimeReporter : public benchmark::ConsoleReporter
{
public:
  struct StepTime
  {
    double real = 0;
    double cpu = 0;
  };

  void ReportRuns(const std::vector<Run>& runs) override
  {
    for (const Run& run : runs)
    {
      if (run.error_occurred)
        continue;
      Times& times = by_name[run.run_name.function_name + "/" + run.run_name.threads];
      if (run.run_type == Run::RT_Iteration)
      {
        times.total.real += run.GetAdjustedRealTime();
        times.total.cpu += run.GetAdjustedCPUTime();
        ++times.count;
      }
      else if (run.aggregate_name == "min")
      {
        times.fastest = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Time per step of one benchmark at one thread count; zeros when it did not run.
  StepTime step_time(const std::string& function, int threads) const
  {
    const auto found = by_name.find(function + "/threads:" + std::to_string(threads));
    if (found == by_name.end())
      return {};
    const Times& times = found->second;
    if (times.fastest.real > 0)
      return times.fastest;
    if (times.count == 0)
      return {};
    return {times.total.real / times.count, times.total.cpu / times.count};
  }

private:
  struct Times
  {
    StepTime total;
    int count = 0;
    StepTime fastest;
  };
  std::map<std::string, Times> by_name;
};

void print_ratio(const StepTimeReporter& reporter, const char* label, const char* heap, int threads)
{
  const StepTimeReporter::StepTime malloc_time = reporter.step_time("BM_Malloc", threads);
  const StepTimeReporter::StepTime heap_time = reporter.step_time(heap, threads);
  if (malloc_time.real > 0 && heap_time.real > 0 && heap_time.cpu > 0)
    std::printf("heap vs malloc, %s: %.2fx (processor time: %.2fx)\n", label,
                malloc_time.real / heap_time.real, malloc_time.cpu / heap_time.cpu);
}
} // namespace

int main(int argc, char** argv)
{
  if (!Lumbra::Bench::initialize_with_repetitions(argc, argv))
    return 1;
  // The engine process always has other threads (the log writer, the job pools), and glibc's
  // malloc drops its locking while a process has only one thread. A thread that only waits puts
  // malloc in the mode it runs in under the engine, from the first benchmark on.
  std::atomic<bool> finished{false};
  std::thread bystander(
      [&finished]
      {
        while (!finished.load())
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
      });
  StepTimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  finished = true;
  bystander.join();
  // Malloc's time over the heap's for the same traffic: above 1 the heap is faster.
  std::printf("\n");
  print_ratio(reporter, "1 thread", "BM_SharedHeap", 1);
  print_ratio(reporter, "2 threads, one shared heap", "BM_SharedHeap", 2);
  print_ratio(reporter, "2 threads, thread heaps", "BM_ThreadHeap", 2);
  benchmark::Shutdown();
  return 0;
}
