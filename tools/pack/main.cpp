// lumbra-pack: the command-line front of core/package_writer.h. Progress goes to standard
// output, problems to standard error; the exit code is 0 on success, 1 when the work failed and
// 2 for a command line it does not understand.
#include "core/package_writer.h"

#include <cstdio>
#include <cstring>

namespace
{
using namespace Lumbra;
using namespace Lumbra::Core;

// Exit codes that main returns through the run_ functions: 1 when pack, list or check reports
// failure, and 2 from usage_error.
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;

constexpr const char* usage_text =
    "Usage:\n"
    "  lumbra-pack pack FOLDER OUTPUT.lbpkg   pack every file below FOLDER into a data package\n"
    "  lumbra-pack list FILE.lbpkg            list the files of a data package\n"
    "  lumbra-pack check FILE.lbpkg           decompress every file and verify its size and checksum\n"
    "  lumbra-pack --help                     show this text\n"
    "\n"
    "A data package is a 4-byte little-endian index length N, N bytes of JSON index and the data\n"
    "area. Each index member is a file's path with '/' and the object {\"byte_offset\",\n"
    "\"size_compressed\", \"size_uncompressed\", \"checksum\"} of unsigned 32-bit integers; each file\n"
    "is one raw LZ4 block at 4 + N + byte_offset. The checksum is the 32-bit FNV-1a hash (offset\n"
    "basis 0x811C9DC5, prime 0x01000193) of the file's uncompressed bytes. A file may hold at most\n"
    "1 GiB and the compressed data at most 4 GiB. The package is written to OUTPUT.lbpkg.partial\n"
    "and renamed into place when complete.\n"
    "\n"
    "Exit codes: 0 success, 1 the work failed, 2 the command line was not understood.\n";

// Flushing after each line makes progress appear at once, even when standard output is a pipe or a
// file and so fully buffered.
void print_progress(void*, const char* line)
{
  std::fprintf(stdout, "%s\n", line);
  std::fflush(stdout);
}

// Problems carry the tool's name as a prefix. Both callbacks ignore their void* argument.
void print_problem(void*, const char* line)
{
  std::fprintf(stderr, "lumbra-pack: %s\n", line);
}

// One report is shared by all three commands, so pack, list and check print progress and problems
// the same way.
const PackageReport report{&print_progress, &print_problem, nullptr};

int usage_error(const char* message)
{
  std::fprintf(stderr, "lumbra-pack: %s\n\n%s", message, usage_text);
  return exit_usage;
}

// pack_folder's bool becomes the exit code: true gives 0, false gives 1.
int run_pack(const char* folder, const char* output)
{
  return pack_folder(folder, output, report) ? 0 : exit_failed;
}

int run_list(const char* package)
{
  PackageIndex index;
  // A package that cannot be read fails before the table header is printed.
  if (!list_package(package, index, report))
    return exit_failed;
  std::printf("%12s %12s %12s %10s  %s\n", "offset", "compressed", "size", "checksum", "path");
  // The totals are 64-bit because the sum of many 32-bit sizes can pass 4 GiB and would wrap in 32
  // bits.
  u64 packed = 0;
  u64 unpacked = 0;
  for (const PackageIndexEntry& entry : index.entries)
  {
    std::printf("%12u %12u %12u   %08x  %s\n", entry.byte_offset, entry.size_compressed,
                entry.size_uncompressed, entry.checksum, entry.path.c_str());
    packed += entry.size_compressed;
    unpacked += entry.size_uncompressed;
  }
  std::printf("%zu files, %llu bytes compressed, %llu bytes uncompressed.\n", index.entries.size(),
              static_cast<unsigned long long>(packed), static_cast<unsigned long long>(unpacked));
  // Damaged entries still make the command fail, but only after the readable entries and the
  // totals have been printed.
  if (index.rejected_entries > 0)
  {
    std::fprintf(stderr, "lumbra-pack: %u entries of '%s' are damaged and were not listed.\n",
                 index.rejected_entries, package);
    return exit_failed;
  }
  return 0;
}

int run_check(const char* package)
{
  CheckStatistics statistics;
  // Only the final verdict is printed here; any details arrive earlier through the report
  // callbacks.
  if (check_package(package, report, &statistics))
  {
    std::printf("'%s' is sound.\n", package);
    return 0;
  }
  std::fprintf(stderr, "lumbra-pack: '%s' failed the check.\n", package);
  return exit_failed;
}
} // namespace

int main(int argc, char** argv)
{
  // Every command needs argv[1]. The argc checks below count the program name and the command, so
  // 'pack' needs argc 4 and 'list' or 'check' need 3; any extra argument is a usage error.
  if (argc < 2)
    return usage_error("no command given.");
  const char* command = argv[1];
  if (std::strcmp(command, "--help") == 0 || std::strcmp(command, "-h") == 0 ||
      std::strcmp(command, "help") == 0)
  {
    std::fputs(usage_text, stdout);
    return 0;
  }
  if (std::strcmp(command, "pack") == 0)
    return argc == 4 ? run_pack(argv[2], argv[3]) : usage_error("'pack' takes a folder and an output file.");
  if (std::strcmp(command, "list") == 0)
    return argc == 3 ? run_list(argv[2]) : usage_error("'list' takes one package file.");
  if (std::strcmp(command, "check") == 0)
    return argc == 3 ? run_check(argv[2]) : usage_error("'check' takes one package file.");
  // snprintf cuts an overly long command name to fit the 256-byte message instead of writing past
  // it.
  char message[256];
  std::snprintf(message, sizeof(message), "unknown command '%s'.", command);
  return usage_error(message);
}
