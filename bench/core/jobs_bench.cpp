// The job system's two costs that frames feel: the speed-up of a loop of about 1 ms of work run on
// a pool of one worker plus the submitting thread (a two-core machine's "Main" pool) against the
// same loop run serially, and the fixed cost of a run_parallel whose batches do nothing. Ends
// with the figures: the speed-up (goal at least 1.8x) and the empty loop's cost (goal at most
// 2 us).
#include "core/jobs.h"
#include "core/platform/platform.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace
{
using namespace Lumbra;
using namespace Lumbra::Core;

Jobs::JobPool* pool = nullptr;
u32 item_count = 4096; // set by calibrate() so the serial loop takes about 1 ms
std::vector<u32> output;

// Compute-bound work of even cost per item, written out so nothing is optimised away.
u32 work_on(u32 item)
{
  u32 x = item * 2654435761u + 1;
  for (int i = 0; i < 200; ++i)
  {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
  }
  return x;
}

void run_items(glm::uvec2 range, u32, u32)
{
  for (u32 i = range.x; i < range.y; ++i)
    output[i] = work_on(i);
}

// A few rounds of "time the loop, scale the count", each timed as the best of five, so one
// descheduled run does not skew the count.
void calibrate()
{
  output.assign(1u << 20, 0);
  for (int round = 0; round < 3; ++round)
  {
    i64 best = std::numeric_limits<i64>::max();
    for (int repeat = 0; repeat < 5; ++repeat)
    {
      const i64 start = Platform::now_ns();
      run_items(glm::uvec2(0, item_count), 0, 0);
      best = std::min(best, Platform::now_ns() - start);
    }
    const double scaled =
        static_cast<double>(item_count) * 1'000'000.0 / static_cast<double>(std::max<i64>(best, 1));
    item_count = static_cast<u32>(std::clamp(scaled, 256.0, static_cast<double>(output.size())));
  }
}

void BM_SerialLoop(benchmark::State& state)
{
  for (auto _ : state)
  {
    run_items(glm::uvec2(0, item_count), 0, 0);
    benchmark::ClobberMemory();
  }
}

void BM_ParallelLoop(benchmark::State& state)
{
  for (auto _ : state)
  {
    Jobs::run_parallel(*pool, item_count, run_items);
    benchmark::ClobberMemory();
  }
}

// The argument is the item count: 8 items make 8 batches of one (4 per participating thread),
// so both threads take part; 1 item is one batch; 0 items queue nothing.
void BM_EmptyRunParallel(benchmark::State& state)
{
  const u32 items = static_cast<u32>(state.range(0));
  for (auto _ : state)
    Jobs::run_parallel(*pool, items, [](glm::uvec2, u32, u32) {});
}

BENCHMARK(BM_SerialLoop)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ParallelLoop)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_EmptyRunParallel)->Arg(8)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Keeps the real time per iteration (in microseconds) of every run for the summary.
class FigureReporter : public benchmark::ConsoleReporter
{
public:
  void ReportRuns(const std::vector<Run>& runs) override
  {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration)
        microseconds[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  double get(const std::string& name) const
  {
    const auto found = microseconds.find(name);
    return found == microseconds.end() ? 0.0 : found->second;
  }

private:
  std::map<std::string, double> microseconds;
};
} // namespace

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  calibrate();
  pool = new Jobs::JobPool();
  Jobs::create(*pool, "Main", Jobs::ThreadPriority::Normal, 1);

  FigureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  Jobs::destroy(*pool);
  delete pool;

  const double serial = reporter.get("BM_SerialLoop/real_time");
  const double parallel = reporter.get("BM_ParallelLoop/real_time");
  std::printf(
      "\nLoop of %u items: serial %.1f us, 1 worker + submitter %.1f us, speed-up %.2fx (goal >= 1.8x)\n",
      item_count, serial, parallel, parallel > 0.0 ? serial / parallel : 0.0);
  std::printf(
      "Empty run_parallel: %.3f us with 8 batches (goal <= 2 us), %.3f us with 1, %.3f us with 0 items\n",
      reporter.get("BM_EmptyRunParallel/8/real_time"), reporter.get("BM_EmptyRunParallel/1/real_time"),
      reporter.get("BM_EmptyRunParallel/0/real_time"));
  benchmark::Shutdown();
  return 0;
}
