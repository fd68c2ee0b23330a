// Packing a folder into a data package, and listing and checking one. Compressed blocks go to a
// scratch file first because the index, which holds their offsets, comes before them in the
// package; the package itself is assembled in "<output>.partial" and renamed into place.
#include "core/package_writer.h"

#include "core/log.h"
#include "core/platform/files.h"
#include "core/platform/platform.h"

#include <lz4.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>

namespace Lumbra::Core
{
namespace
{
// Long work reports at most this often.
constexpr i64 progress_interval_ns = 1'000'000'000;

// Default progress sink for a report without one; the context pointer is not used.
void log_progress(void*, const char* line)
{
  LB_INFO("%s", line);
}
// Default problem sink: problems reach the log at WARNING when the report gives no function of its
// own.
void log_problem(void*, const char* line)
{
  LB_WARNING("%s", line);
}

// The same sink is handed to read_package_index and read_package_entry, so their complaints land
// where this file's own problem lines go.
PackageProblemSink problem_sink(const PackageReport& report)
{
  return report.problem ? report.problem : &log_problem;
}

void say(const PackageReport& report, bool problem, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Formats into a 1024-byte buffer, so a longer line is cut short but always ends in a nul, then
// sends it to the problem sink or the progress sink.
void say(const PackageReport& report, bool problem, const char* format, ...)
{
  char line[1024];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof(line), format, arguments);
  va_end(arguments);
  if (problem)
    problem_sink(report)(report.context, line);
  else
    (report.progress ? report.progress : &log_progress)(report.context, line);
}

// Holds the text by value so size_text needs no allocation; the temporary lives to the end of the
// full expression, so passing `.text` straight to say is enough.
struct SizeText
{
  char text[32];
};
SizeText size_text(u64 bytes)
{
  SizeText result;
  if (bytes < 1024)
    std::snprintf(result.text, sizeof(result.text), "%llu bytes", static_cast<unsigned long long>(bytes));
  else if (bytes < 1024 * 1024)
    std::snprintf(result.text, sizeof(result.text), "%.1f KiB", static_cast<double>(bytes) / 1024.0);
  else
    std::snprintf(result.text, sizeof(result.text), "%.1f MiB",
                  static_cast<double>(bytes) / (1024.0 * 1024.0));
  return result;
}

struct SourceFile
{
  String path;     // on disk
  String relative; // inside the package, with '/'
};

// All or nothing: the first unsafe, unmeasurable or oversized file fails the whole collection
// instead of being skipped.
bool collect_files(const char* folder, const std::filesystem::path& output, Array<SourceFile>& files,
                   const PackageReport& report)
{
  namespace fs = std::filesystem;
  std::error_code error;
  if (!fs::is_directory(folder, error))
  {
    say(report, true, "'%s' is not a folder.", folder);
    return false;
  }
  const fs::path root(folder);
  // Both sides are compared in absolute, normalised form, so a relative and an absolute spelling
  // of the output path still match.
  const fs::path output_absolute = fs::absolute(output, error).lexically_normal();
  fs::recursive_directory_iterator walk(root, error);
  // A walk error ends the loop at once and is reported after it.
  for (const fs::recursive_directory_iterator end; !error && walk != end; walk.increment(error))
  {
    std::error_code kind_error;
    // Folders and other non-regular entries are skipped, and so is an entry whose status cannot be
    // read.
    if (!walk->is_regular_file(kind_error))
      continue;
    const fs::path absolute = fs::absolute(walk->path(), kind_error).lexically_normal();
    // Packing a folder into itself must not pick up the package or its partial file.
    if (absolute == output_absolute || absolute.string() == output_absolute.string() + ".partial")
      continue;
    // generic_string gives '/' separators on every platform, so the same tree yields the same
    // member names.
    SourceFile file{String(walk->path().string().c_str()),
                    String(walk->path().lexically_relative(root).generic_string().c_str())};
    // The engine refuses such entries on load, so a package must never contain one.
    if (!is_safe_data_path(file.relative.c_str()))
    {
      say(report, true,
          "'%s' cannot be packed: its path inside the package would not be a plain relative path.",
          file.path.c_str());
      return false;
    }
    // This size is only checked against the 1 GiB cap; read_whole measures the file again before
    // reading it.
    const u64 size = walk->file_size(kind_error);
    if (kind_error)
    {
      say(report, true, "Failed to read the size of '%s'.", file.path.c_str());
      return false;
    }
    if (size > max_package_entry_bytes)
    {
      say(report, true, "'%s' is %llu bytes long, more than the 1 GiB one package entry may hold.",
          file.path.c_str(), static_cast<unsigned long long>(size));
      return false;
    }
    files.push_back(std::move(file));
  }
  if (error)
  {
    say(report, true, "Failed to walk folder '%s': %s.", folder, error.message().c_str());
    return false;
  }
  // Sorting by member name makes the order, and so every offset, independent of how the file
  // system lists the directory.
  std::sort(files.begin(), files.end(),
            [](const SourceFile& a, const SourceFile& b) { return a.relative < b.relative; });
  return true;
}

// False when the file cannot be opened or measured, is over the cap, or cannot be read in full; on
// a failed read, `bytes` may already have been resized.
bool read_whole(const String& path, Array<char>& bytes)
{
  const Platform::FileHandle file = Platform::open_for_reading(path.c_str());
  u64 actual = 0;
  // A file that grew since the walk is measured again; the cap still holds.
  bool ok =
      file != Platform::no_file && Platform::get_file_size(file, actual) && actual <= max_package_entry_bytes;
  if (ok)
  {
    bytes.resize(static_cast<size_t>(actual));
    ok = Platform::read_at(file, 0, bytes.data(), bytes.size());
  }
  Platform::close_file(file);
  return ok;
}

// Copies the scratch file from its start in 1 MiB chunks; a short read means end of file or an
// error, and ferror tells the two apart.
bool copy_stream(std::FILE* from, std::FILE* to)
{
  std::rewind(from);
  Array<char> chunk(1 << 20);
  for (;;)
  {
    const size_t got = std::fread(chunk.data(), 1, chunk.size(), from);
    if (got > 0 && std::fwrite(chunk.data(), 1, got, to) != got)
      return false;
    if (got < chunk.size())
      return !std::ferror(from);
  }
}

// Layout: a 4-byte index length, the index JSON, then the compressed blocks in scratch order;
// byte_offset values count from the start of that data area.
bool write_package(const std::string& partial, const rapidjson::StringBuffer& index, std::FILE* scratch)
{
  std::FILE* out = std::fopen(partial.c_str(), "wb");
  if (!out)
    return false;
  const u32 length = static_cast<u32>(index.GetSize());
  // The length is spelled out low byte first, so it is little-endian on any host: 300 gives 2C 01
  // 00 00.
  const u8 length_bytes[4] = {u8(length), u8(length >> 8), u8(length >> 16), u8(length >> 24)};
  bool ok = std::fwrite(length_bytes, 1, 4, out) == 4 &&
            std::fwrite(index.GetString(), 1, length, out) == length && copy_stream(scratch, out);
  // The close is checked, and done even after a failed write, because buffered data can still fail
  // to reach the disk at close.
  ok = std::fclose(out) == 0 && ok;
  return ok;
}
} // namespace

// Returns the offset basis unchanged for zero bytes.
u32 package_checksum(const void* bytes, size_t count)
{
  const auto* at = static_cast<const u8*>(bytes);
  u32 hash = fnv1a_offset_basis;
  for (size_t i = 0; i < count; ++i)
  {
    hash ^= at[i];
    hash *= fnv1a_prime;
  }
  return hash;
}

bool pack_folder(const char* folder, const char* output, const PackageReport& report,
                 PackStatistics* statistics)
{
  if (!folder || !*folder || !output || !*output)
  {
    say(report, true, "Packing needs a folder and an output file.");
    return false;
  }
  Array<SourceFile> files;
  if (!collect_files(folder, output, files, report))
    return false;
  say(report, false, "Packing %zu files from '%s'...", files.size(), folder);

  // The scratch file is deleted by the C library when it is closed.
  std::FILE* scratch = std::tmpfile();
  if (!scratch)
  {
    say(report, true, "Failed to create a scratch file for the compressed data.");
    return false;
  }

  rapidjson::StringBuffer index;
  // The index is one JSON object keyed by member path, written while the blocks are compressed.
  rapidjson::Writer<rapidjson::StringBuffer> json(index);
  json.StartObject();
  PackStatistics totals;
  u64 offset = 0;
  Array<char> bytes;
  Array<char> packed;
  i64 last_progress = Platform::now_ns();
  bool ok = true;
  for (const SourceFile& file : files)
  {
    if (!read_whole(file.path, bytes))
    {
      say(report, true, "Failed to read '%s'.", file.path.c_str());
      ok = false;
      break;
    }
    // The 1 GiB cap on an entry keeps its size within an int for LZ4.
    const int bound = LZ4_compressBound(static_cast<int>(bytes.size()));
    packed.resize(static_cast<size_t>(bound));
    // LZ4 returns 0 when compression fails, which the check below catches.
    const int size = LZ4_compress_default(bytes.data(), packed.data(), static_cast<int>(bytes.size()), bound);
    if (size <= 0)
    {
      say(report, true, "Failed to compress '%s'.", file.path.c_str());
      ok = false;
      break;
    }
    // byte_offset is 32-bit; the last block has to start and end within reach of it.
    if (offset + static_cast<u64>(size) > std::numeric_limits<u32>::max())
    {
      say(report, true, "The compressed data passes 4 GiB at '%s', more than one package can address.",
          file.relative.c_str());
      ok = false;
      break;
    }
    if (std::fwrite(packed.data(), 1, static_cast<size_t>(size), scratch) != static_cast<size_t>(size))
    {
      say(report, true, "Failed to write the compressed data of '%s' to the scratch file.",
          file.relative.c_str());
      ok = false;
      break;
    }
    json.Key(file.relative.c_str(), static_cast<rapidjson::SizeType>(file.relative.size()));
    json.StartObject();
    json.Key("byte_offset");
    // The cast is exact because of the 4 GiB check above.
    json.Uint(static_cast<u32>(offset));
    json.Key("size_compressed");
    json.Uint(static_cast<u32>(size));
    json.Key("size_uncompressed");
    // At most 1 GiB, so it fits in 32 bits.
    json.Uint(static_cast<u32>(bytes.size()));
    json.Key("checksum");
    json.Uint(package_checksum(bytes.data(), bytes.size()));
    json.EndObject();

    offset += static_cast<u64>(size);
    ++totals.files;
    totals.bytes_uncompressed += bytes.size();
    totals.bytes_compressed += static_cast<u64>(size);
    // Checked after each file, so one slow, large file can stretch the gap past a second.
    if (const i64 now = Platform::now_ns(); now - last_progress >= progress_interval_ns)
    {
      last_progress = now;
      say(report, false, "Packed %u of %zu files (%s)...", totals.files, files.size(),
          size_text(totals.bytes_uncompressed).text);
    }
  }
  json.EndObject();

  const std::string partial = std::string(output) + ".partial";
  // The index length is stored in 4 bytes, so a larger index cannot be described.
  if (ok && index.GetSize() > std::numeric_limits<u32>::max())
  {
    say(report, true, "The index of '%s' passes 4 GiB.", output);
    ok = false;
  }
  if (ok && !write_package(partial, index, scratch))
  {
    say(report, true, "Failed to write '%s'.", partial.c_str());
    ok = false;
  }
  // The scratch file is closed on every path, including after a failed write.
  std::fclose(scratch);
  // The rename happens only after the whole package was written, so a failure leaves `output` as
  // it was.
  if (ok && !Platform::replace_file(partial, output))
  {
    say(report, true, "Failed to move '%s' into place as '%s'.", partial.c_str(), output);
    ok = false;
  }
  if (!ok)
  {
    // Also runs when the partial file was never created; the remove then simply fails.
    std::remove(partial.c_str());
    return false;
  }

  // Matches write_package's layout: 4 length bytes, the index, then every compressed block.
  totals.package_bytes = 4 + index.GetSize() + totals.bytes_compressed;
  say(report, false, "Wrote '%s': %u files, %s packed into %s.", output, totals.files,
      size_text(totals.bytes_uncompressed).text, size_text(totals.package_bytes).text);
  if (statistics)
    *statistics = totals;
  return true;
}

// The index is cleared first, so a failed call never leaves entries from an earlier package in it.
bool list_package(const char* package, PackageIndex& index, const PackageReport& report)
{
  index = PackageIndex{};
  // A null package becomes an empty path, so opening fails and is reported instead of
  // dereferencing null.
  const Platform::FileHandle file = Platform::open_for_reading(package ? package : "");
  if (file == Platform::no_file)
  {
    say(report, true, "Failed to open data package '%s'.", package ? package : "");
    return false;
  }
  const bool ok = read_package_index(file, package, index, problem_sink(report), report.context);
  Platform::close_file(file);
  return ok;
}

bool check_package(const char* package, const PackageReport& report, CheckStatistics* statistics)
{
  CheckStatistics totals;
  const Platform::FileHandle file = Platform::open_for_reading(package ? package : "");
  if (file == Platform::no_file)
  {
    say(report, true, "Failed to open data package '%s'.", package ? package : "");
    if (statistics)
      *statistics = totals;
    return false;
  }
  PackageIndex index;
  const bool usable = read_package_index(file, package, index, problem_sink(report), report.context);
  // Refused entries count both as entries and as failures: 10 accepted and 2 refused give entries
  // 12, failed starting at 2.
  totals.entries = static_cast<u32>(index.entries.size()) + index.rejected_entries;
  totals.failed = index.rejected_entries;
  if (usable)
  {
    say(report, false, "Checking %u entries of '%s'...", totals.entries, package);
    Array<u8> bytes;
    i64 last_progress = Platform::now_ns();
    u32 done = 0;
    for (const PackageIndexEntry& entry : index.entries)
    {
      // read_package_entry reports its own failures through the sink, so only the count changes
      // here.
      if (!read_package_entry(file, package, entry, bytes, problem_sink(report), report.context))
        ++totals.failed;
      else if (const u32 sum = package_checksum(bytes.data(), bytes.size()); sum != entry.checksum)
      {
        say(report, true, "Data package '%s': entry '%s' has checksum %08x, the index says %08x.", package,
            entry.path.c_str(), sum, entry.checksum);
        ++totals.failed;
      }
      ++done;
      if (const i64 now = Platform::now_ns(); now - last_progress >= progress_interval_ns)
      {
        last_progress = now;
        say(report, false, "Checked %u of %zu entries...", done, index.entries.size());
      }
    }
    say(report, false, "Checked %u entries of '%s': %u failed.", totals.entries, package, totals.failed);
  }
  Platform::close_file(file);
  if (statistics)
    *statistics = totals;
  // An unusable index fails the check even when no entry was counted as failed.
  return usable && totals.failed == 0;
}
} // namespace Lumbra::Core
