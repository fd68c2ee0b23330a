// Shared start of the benchmark programs that compare figures across repetitions.
#pragma once
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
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

// The "min" statistic: the fastest repetition.
inline double fastest(const std::vector<double>& times)
{
  return *std::min_element(times.begin(), times.end());
}

// Keeps the fastest repetition of each benchmark (or the plain run) for the speed-up at the end:
// its real time or its CPU time, under its function name or its full name (with its arguments).
class FastestReporter : public benchmark::ConsoleReporter
{
public:
  enum class Clock
  {
    real,
    cpu,
  };
  explicit FastestReporter(Clock measured = Clock::real, bool by_full_name = false)
      : clock(measured), full_names(by_full_name)
  {
  }

  void ReportRuns(const std::vector<Run>& runs) override
  {
    for (const Run& run : runs)
    {
      if (run.error_occurred)
        continue;
      const std::string name = full_names ? run.run_name.str() : run.run_name.function_name;
      const double time = clock == Clock::cpu ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime();
      if (run.run_type == Run::RT_Iteration && !fastest.count(name))
        plain[name] = time;
      else if (run.aggregate_name == "min")
        fastest[name] = time;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  double time_of(const std::string& name) const
  {
    if (const auto found = fastest.find(name); found != fastest.end())
      return found->second;
    const auto found = plain.find(name);
    return found == plain.end() ? 0.0 : found->second;
  }

private:
  Clock clock;
  bool full_names;
  std::map<std::string, double> fastest;
  std::map<std::string, double> plain;
};
} // namespace Lumbra::Bench
