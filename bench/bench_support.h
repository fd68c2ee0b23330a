// Shared start of the benchmark programs that compare figures across repetitions.
#pragma once
#include <benchmark/benchmark.h>

#include <vector>

namespace Lumbra::Bench
{
// Initialises Google Benchmark with five interleaved repetitions and aggregates only, so one busy
// moment on a shared machine does not decide a ratio; arguments given on the command line come
// later and win. False when an argument was not understood (already reported).
inline bool initialize_with_repetitions(int argc, char** argv)
{
  std::vector<char*> arguments(argv, argv + argc);
  static char repetitions[] = "--benchmark_repetitions=5";
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char aggregates[] = "--benchmark_report_aggregates_only=true";
  arguments.insert(arguments.begin() + 1, {repetitions, interleave, aggregates});
  int count = static_cast<int>(arguments.size());
  benchmark::Initialize(&count, arguments.data());
  return !benchmark::ReportUnrecognizedArguments(count, arguments.data());
}
} // namespace Lumbra::Bench
