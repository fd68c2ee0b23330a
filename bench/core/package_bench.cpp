// Reading many small files from one data package against reading the same files loose from the
// data source's folder, both through read_file and with the page cache warm. The custom main
// prints how many times slower the loose reads are.
#include "core/file_system.h"
#include "core/log.h"
#include "core/package_writer.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace
{
using namespace Lumbra;
using namespace Lumbra::Core;

constexpr int file_count = 2000;

struct Data
{
  std::filesystem::path root;
  std::vector<std::string> paths;
  u64 bytes = 0;
} data;

// A material-like JSON file of 0.5 to 4 KiB: the typical size of the engine's resource files.
std::string make_file(std::mt19937& random, int index)
{
  std::string text = "{\n  \"name\": \"material " + std::to_string(index) + "\",\n  \"passes\": [\n";
  const int lines = 8 + static_cast<int>(random() % 90);
  for (int line = 0; line < lines; ++line)
    text += "    {\"pass\": \"pass_" + std::to_string(random() % 16) +
            "\", \"value\": " + std::to_string(random() % 100000) + "},\n";
  return text + "    {}\n  ]\n}\n";
}

bool prepare()
{
  std::random_device seed;
  data.root = std::filesystem::temp_directory_path() / ("lumbra-package-bench-" + std::to_string(seed()));
  const std::filesystem::path loose = data.root / "bench_data";
  std::mt19937 random(1234);
  for (int i = 0; i < file_count; ++i)
  {
    char path[64];
    std::snprintf(path, sizeof(path), "materials/group%02d/m%04d.material.json", i % 20, i);
    std::filesystem::create_directories((loose / path).parent_path());
    const std::string contents = make_file(random, i);
    std::ofstream(loose / path, std::ios::binary) << contents;
    data.paths.emplace_back(path);
    data.bytes += contents.size();
  }
  // One data source in both forms: flag 0x1 reads the package, 0x2 the folder.
  const std::string package = (data.root / "bench_data.lbpkg").string();
  if (!pack_folder(loose.string().c_str(), package.c_str(), PackageReport{}))
    return false;
  std::filesystem::current_path(data.root);
  load_data_package("bench_data");
  return true;
}

void read_all(benchmark::State& state, u32 flags)
{
  Array<u8> bytes;
  for (auto _ : state)
    for (const std::string& path : data.paths)
    {
      if (!read_file(path.c_str(), bytes, flags))
        state.SkipWithError("a read failed");
      benchmark::DoNotOptimize(bytes.data());
    }
  state.SetItemsProcessed(state.iterations() * static_cast<i64>(data.paths.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<i64>(data.bytes));
}

void BM_ReadSmallFilesFromPackage(benchmark::State& state)
{
  read_all(state, SourceFlags::packages);
}
void BM_ReadSmallFilesLoose(benchmark::State& state)
{
  read_all(state, SourceFlags::folders);
}
BENCHMARK(BM_ReadSmallFilesFromPackage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadSmallFilesLoose)->Unit(benchmark::kMillisecond);

// Keeps the time per iteration of every benchmark for the ratio.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
  std::map<std::string, double> seconds;     // wall clock per iteration
  std::map<std::string, double> cpu_seconds; // this process's processor time per iteration

  void ReportRuns(const std::vector<Run>& runs) override
  {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration && run.iterations > 0)
      {
        seconds[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
        cpu_seconds[run.benchmark_name()] = run.cpu_accumulated_time / static_cast<double>(run.iterations);
      }
    ConsoleReporter::ReportRuns(runs);
  }
};
} // namespace

int main(int argc, char** argv)
{
  // The engine log writes to the per-user folder; a benchmark keeps it in its own scratch space.
  const std::filesystem::path documents =
      std::filesystem::temp_directory_path() / "lumbra-package-bench-documents";
  setenv("XDG_DOCUMENTS_DIR", documents.c_str(), 1);

  benchmark::Initialize(&argc, argv);
  const std::filesystem::path start = std::filesystem::current_path();
  int result = 0;
  if (!prepare())
  {
    std::fprintf(stderr, "Failed to prepare the benchmark's package.\n");
    result = 1;
  }
  else
  {
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double packed = reporter.seconds["BM_ReadSmallFilesFromPackage"];
    const double loose = reporter.seconds["BM_ReadSmallFilesLoose"];
    const double packed_cpu = reporter.cpu_seconds["BM_ReadSmallFilesFromPackage"];
    const double loose_cpu = reporter.cpu_seconds["BM_ReadSmallFilesLoose"];
    if (packed > 0 && loose > 0 && packed_cpu > 0)
      std::printf("%d files, %.1f KiB on average: loose %.2f us per file, package %.2f us per file; "
                  "loose / package = %.2f (wall clock), %.2f (processor time)\n",
                  file_count, static_cast<double>(data.bytes) / file_count / 1024.0, loose * 1e6 / file_count,
                  packed * 1e6 / file_count, loose / packed, loose_cpu / packed_cpu);
  }
  std::filesystem::current_path(start);
  Log::shutdown_log();
  std::error_code ignored;
  std::filesystem::remove_all(data.root, ignored);
  std::filesystem::remove_all(documents, ignored);
  benchmark::Shutdown();
  return result;
}
