// Data sources, reading and listing files, and hostile data packages. Every test works in its
// own temporary working directory with data source names and paths of its own, because the table
// of data sources lives as long as the process.
#include "core/file_system.h"

#include "core/app_metadata.h"
#include "core/log.h"
#include "core/package_writer.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace Lumbra;
using namespace Lumbra::Core;

// Copies the raw bytes one for one into a std::string, so file contents can be compared with text
// literals.
std::string text_of(const Array<u8>& bytes)
{
  return std::string(bytes.begin(), bytes.end());
}

// The WARNING lines logged since the object was made.
using LogSince = Lumbra::Test::LogMark;

// Members are built in declaration order. folder must exist before working_directory takes
// folder.path(), so relative source folders and package files land inside the temporary folder.
class FileSystemTest : public testing::Test
{
protected:
  Lumbra::Test::TempFolder folder;
  Lumbra::Test::ScopedWorkingDirectory working_directory{folder.path()};

  // Packs `files` (path -> contents) with our own package writer into "<source>.lbpkg".
  void make_package(const std::string& source, const std::map<std::string, std::string>& files)
  {
    // The trailing slash makes each relative path fall under staging/<source>/, which is then
    // packed as the package root.
    const std::string staging = folder.file("staging/" + source + "/");
    for (const auto& [path, contents] : files)
      ASSERT_TRUE(Lumbra::Test::write_file(staging + path, contents));
    // The package is written relative to the working directory, which is the temporary folder, so
    // load_data_package finds "<source>.lbpkg" there.
    ASSERT_TRUE(pack_folder(staging.c_str(), (source + ".lbpkg").c_str(), PackageReport{}));
  }

  void make_loose(const std::string& source, const std::string& path, const std::string& contents)
  {
    // Loose files go under <source>/ in the working directory. An empty source or a leading "../"
    // puts them outside any source folder.
    ASSERT_TRUE(Lumbra::Test::write_file(folder.file(source + "/" + path), contents));
  }
};

// With both a package and a folder for one source, resources reads prefer the package and fall
// back to the folder for paths the package lacks.
TEST_F(FileSystemTest, PackageShadowsFolderOfTheSameSource)
{
  make_package("shadow_source", {{"shadow/config.json", "from the package"}});
  make_loose("shadow_source", "shadow/config.json", "from the folder");
  make_loose("shadow_source", "shadow/loose_only.json", "only loose");
  // This lands beside the source folder, reachable only as a plain path.
  make_loose("shadow_source", "../plain.txt", "plain");
  load_data_package("shadow_source");

  Array<u8> bytes;
  ASSERT_TRUE(read_file("shadow/config.json", bytes, SourceFlags::resources));
  EXPECT_EQ(text_of(bytes), "from the package");
  ASSERT_TRUE(read_file("shadow/config.json", bytes, SourceFlags::folders));
  EXPECT_EQ(text_of(bytes), "from the folder");
  ASSERT_TRUE(read_file("shadow/loose_only.json", bytes, SourceFlags::resources));
  EXPECT_EQ(text_of(bytes), "only loose");

  // Each flag searches only its own places.
  LogSince log;
  // packages alone does not fall back to loose files.
  EXPECT_FALSE(read_file("shadow/loose_only.json", bytes, SourceFlags::packages));
  // A file outside every source is invisible to resources reads and logs a not-found warning.
  EXPECT_FALSE(read_file("plain.txt", bytes, SourceFlags::resources));
  EXPECT_TRUE(log.warned("File 'plain.txt' not found."));
  // plain_path resolves the name against the working directory.
  ASSERT_TRUE(read_file("plain.txt", bytes, SourceFlags::plain_path));
  EXPECT_EQ(text_of(bytes), "plain");
}

TEST_F(FileSystemTest, MissingPackageWarnsAndTheFolderStillServes)
{
  LogSince log;
  // The source is still registered when its package is missing, so its folder serves reads.
  load_data_package("folder_only_source");
  EXPECT_TRUE(is_data_source_registered("folder_only_source"));
  EXPECT_TRUE(log.warned("Failed to load data package 'folder_only_source.lbpkg'..."));

  // A world the editor saves after start-up is found by the next read.
  make_loose("folder_only_source", "worlds/saved.world.json", "{\"entities\":[]}");
  // The file was written after loading, so folder reads are expected to look at the disk at read
  // time.
  Array<u8> bytes;
  ASSERT_TRUE(read_file("worlds/saved.world.json", bytes, SourceFlags::resources));
  EXPECT_EQ(text_of(bytes), "{\"entities\":[]}");

  // The package appears later (another working directory, a later build step): loading the
  // name again picks it up without a second record.
  make_package("folder_only_source", {{"late/arrival.txt", "late"}});
  // Loading the same name a second time is expected to attach the package that now exists.
  load_data_package("folder_only_source");
  ASSERT_TRUE(read_file("late/arrival.txt", bytes, SourceFlags::packages));
  EXPECT_EQ(text_of(bytes), "late");
}

TEST_F(FileSystemTest, MissingFileWarnsAndLeavesBytesAlone)
{
  // Preset bytes let the test prove that a failed read does not clear or change the output.
  Array<u8> bytes = {1, 2, 3};
  LogSince log;
  EXPECT_FALSE(read_file("nowhere/none.json", bytes, SourceFlags::resources | SourceFlags::plain_path));
  EXPECT_TRUE(log.warned("File 'nowhere/none.json' not found."));
  EXPECT_EQ(bytes, (Array<u8>{1, 2, 3}));

  // A folder is not a file.
  make_loose("folder_is_no_file_source", "a_folder/inside.txt", "x");
  load_data_package("folder_is_no_file_source");
  // A directory with the requested name counts as not found, and the bytes stay as they were.
  EXPECT_FALSE(read_file("a_folder", bytes, SourceFlags::folders));
  EXPECT_EQ(bytes, (Array<u8>{1, 2, 3}));
}

TEST_F(FileSystemTest, PathsThatLeaveTheDataSourceAreRefused)
{
  // The working directory is a folder below the temporary one, so "../" has somewhere to go.
  make_loose("inner", "traversal_source/keep.txt", "kept");
  make_loose("inner", "secret.txt", "inner secret");
  make_loose("", "secret.txt", "outer secret");
  // From folder/inner, "../secret.txt" reaches the outer file, while the source folder sits at
  // inner/traversal_source.
  Lumbra::Test::ScopedWorkingDirectory inner(folder.file("inner"));
  load_data_package("traversal_source");

  // Hostile forms include parent steps with either slash, a rooted path with either slash, a drive
  // letter, and a bare "..".
  const char* hostile[] = {"../secret.txt",
                           "a/../../secret.txt",
                           "..\\secret.txt",
                           "/etc/hostname",
                           "\\secret.txt",
                           "C:/secret.txt",
                           ".."};
  for (const char* path : hostile)
  {
    SCOPED_TRACE(path);
    Array<u8> bytes = {7};
    LogSince log;
    // Each path is rejected both by the check itself and by read_file, which warns and leaves the
    // single preset byte in place.
    EXPECT_FALSE(is_safe_data_path(path));
    EXPECT_FALSE(read_file(path, bytes, SourceFlags::resources));
    EXPECT_TRUE(log.warned("Refused to read"));
    EXPECT_EQ(bytes, Array<u8>{7});
  }

  // Under plain_path the caller chose the path, and it stands.
  Array<u8> bytes;
  // resources refuses the path, but plain_path then reads it relative to the inner working
  // directory, giving the outer file.
  ASSERT_TRUE(read_file("../secret.txt", bytes, SourceFlags::resources | SourceFlags::plain_path));
  EXPECT_EQ(text_of(bytes), "outer secret");
  ASSERT_TRUE(read_file("keep.txt", bytes, SourceFlags::folders));
  EXPECT_EQ(text_of(bytes), "kept");
  // ".." counts only as a whole path component, so "a..b" and "..hidden" pass, and so does "./x".
  for (const char* safe : {"keep.txt", "a/b/c.json", "a..b/c", "./x", "..hidden"})
    EXPECT_TRUE(is_safe_data_path(safe)) << safe;

  // Listings do not walk out either.
  Array<String> paths;
  LogSince log;
  // A refused listing adds nothing to the output and logs its own warning.
  list_file_paths("../", ".txt", paths, SourceFlags::folders);
  EXPECT_TRUE(paths.empty());
  EXPECT_TRUE(log.warned("Refused to list '../'"));
}

TEST_F(FileSystemTest, ListingRulesOfPackagesAndFolders)
{
  make_package("listing_a", {{"listing/mats/a.material.json", "pa"},
                             {"listing/mats/sub/b.material.json", "pb"},
                             {"listing/mats/c.txt", "pc"},
                             {"other/listing/mats/x.material.json", "px"}});
  // In folder listings this loose file still appears under listing_a. In combined listings the
  // package entry is used instead.
  make_loose("listing_a", "listing/mats/a.material.json", "fa"); // shadowed by the package
  make_loose("listing_a", "listing/mats/d.material.json", "fd");
  make_loose("listing_a", "listing/mats/sub/e.material.json", "fe"); // subfolder: not listed from folders
  make_loose("listing_a", "listing/mats/notes.json", "fn");
  make_loose("listing_a", "listing/mats/old.material.json.bak", "fo"); // the extension contains the text
  // This is a folder whose name ends like the extension. It is not expected in any listing.
  make_loose("listing_a", "listing/mats/folder.material.json/inside.txt", "ff");
  make_loose("listing_b", "listing/mats/f.material.json", "ff");
  load_data_package("listing_a");
  load_data_package("listing_b");
  const Name a("listing_a");
  const Name b("listing_b");

  using Entries = std::vector<std::pair<Name, std::string>>;
  // The lambda turns entries into (source, text) pairs so whole listings can be compared in one
  // expectation.
  auto list = [](const char* where, u32 flags)
  {
    Array<FileListingEntry> listing;
    // The filter is ".material.json", which also matches "old.material.json.bak" and misses
    // "notes.json".
    list_files(where, ".material.json", listing, flags);
    Entries result;
    for (const FileListingEntry& entry : listing)
      result.emplace_back(entry.data_source, entry.path.c_str());
    return result;
  };

  // Packages: substring tests on the whole path, so subfolders and other roots that contain the
  // folder text are included.
  EXPECT_EQ(list("listing/mats/", SourceFlags::packages),
            (Entries{{a, "listing/mats/a.material.json"},
                     {a, "listing/mats/sub/b.material.json"},
                     {a, "other/listing/mats/x.material.json"}}));
  // Folders: direct files only, sorted, with the folder's text in front.
  EXPECT_EQ(list("listing/mats/", SourceFlags::folders), (Entries{{a, "listing/mats/a.material.json"},
                                                                  {a, "listing/mats/d.material.json"},
                                                                  {a, "listing/mats/old.material.json.bak"},
                                                                  {b, "listing/mats/f.material.json"}}));
  // Both: each path once, the package's entry first.
  EXPECT_EQ(list("listing/mats", SourceFlags::resources), (Entries{{a, "listing/mats/a.material.json"},
                                                                   {a, "listing/mats/sub/b.material.json"},
                                                                   {a, "other/listing/mats/x.material.json"},
                                                                   {a, "listing/mats/d.material.json"},
                                                                   {a, "listing/mats/old.material.json.bak"},
                                                                   {b, "listing/mats/f.material.json"}}));
  // A folder as it stands is listed as `filesystem`.
  const Name filesystem("filesystem");
  // With plain_path, the folder is read as a path below the working directory and the source name
  // is reported as filesystem.
  EXPECT_EQ(list("listing_b/listing/mats", SourceFlags::plain_path),
            (Entries{{filesystem, "listing_b/listing/mats/f.material.json"}}));
  // A folder that exists nowhere gives an empty listing rather than an error.
  EXPECT_TRUE(list("listing/missing/", SourceFlags::resources | SourceFlags::plain_path).empty());

  // Paths already in the output are not listed again.
  Array<String> paths = {String("listing/mats/d.material.json")};
  // d.material.json is already present, so it is skipped. New paths are appended after the
  // existing one.
  list_file_paths("listing/mats/", ".material.json", paths, SourceFlags::folders);
  EXPECT_EQ(
      paths,
      (Array<String>{String("listing/mats/d.material.json"), String("listing/mats/a.material.json"),
                     String("listing/mats/old.material.json.bak"), String("listing/mats/f.material.json")}));
}

// Two threads read every file in one package many times. This checks that concurrent reads return
// whole, correct contents.
TEST_F(FileSystemTest, TwoThreadsReadOnePackage)
{
  std::map<std::string, std::string> files;
  for (int i = 0; i < 8; ++i)
  {
    std::string contents;
    for (int line = 0; line < 2000; ++line)
      contents += "file " + std::to_string(i) + " line " + std::to_string(line * (i + 3)) + "\n";
    files["threads/file" + std::to_string(i) + ".txt"] = contents;
  }
  make_package("threads_source", files);
  load_data_package("threads_source");

  // Both threads increment this counter, so it is atomic.
  std::atomic<int> mismatches{0};
  auto reader = [&](int offset)
  {
    Array<u8> bytes;
    for (int round = 0; round < 40; ++round)
      for (int i = 0; i < 8; ++i)
      {
        // Offset 3 shifts the second thread's order, so the two threads mostly read different
        // entries at the same moment. Each thread makes 40 × 8 = 320 reads.
        const std::string path = "threads/file" + std::to_string((i + offset) % 8) + ".txt";
        // A failed read and wrong contents both count as one mismatch.
        if (!read_file(path.c_str(), bytes, SourceFlags::packages) || text_of(bytes) != files.at(path))
          ++mismatches;
      }
  };
  std::thread first(reader, 0);
  std::thread second(reader, 3);
  first.join();
  second.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(FileSystemTest, LoadDataSourcesLoadsBaseThenTheMetadataList)
{
  // The metadata file is written to the working directory, where load_app_metadata is expected to
  // read it.
  ASSERT_TRUE(Lumbra::Test::write_file(folder.file("app_metadata.json"),
                                       "{\"data_sources\": [\"startup_first\", \"startup_second\"]}"));
  // Metadata must be loaded before load_data_sources, which takes its list of sources from it.
  load_app_metadata();
  // Only startup_second gets a package. startup_first exists only as a name, so it must warn.
  make_package("startup_second", {{"startup/second.txt", "second"}});

  LogSince log;
  load_data_sources();
  // base is expected to be registered even though no base package or folder was made here.
  EXPECT_TRUE(is_data_source_registered("base"));
  EXPECT_TRUE(is_data_source_registered("startup_first"));
  EXPECT_TRUE(is_data_source_registered("startup_second"));
  EXPECT_TRUE(log.warned("Failed to load data package 'startup_first.lbpkg'..."));
  // A source whose package exists logs no failure warning.
  EXPECT_FALSE(log.warned("startup_second.lbpkg"));
  Array<u8> bytes;
  EXPECT_TRUE(read_file("startup/second.txt", bytes, SourceFlags::resources));

  // Back to the defaults for whoever runs next in this process.
  load_app_metadata("missing_app_metadata.json");
}

// ---- Hostile packages ----

std::string lz4_block(const std::string& text)
{
  // LZ4_compressBound gives the worst-case output size. The buffer is then shrunk to the bytes
  // actually written.
  std::string block(static_cast<size_t>(LZ4_compressBound(static_cast<int>(text.size()))), '\0');
  const int size = LZ4_compress_default(text.data(), block.data(), static_cast<int>(text.size()),
                                        static_cast<int>(block.size()));
  block.resize(static_cast<size_t>(size));
  return block;
}

// Prefixes four bytes holding length with the lowest byte first. For 1 << 20 these are 00 00 10
// 00.
std::string with_length(u32 length, const std::string& rest)
{
  std::string bytes = {char(length & 0xFF), char((length >> 8) & 0xFF), char((length >> 16) & 0xFF),
                       char(length >> 24)};
  return bytes + rest;
}

// A package is the index length, the index JSON text, then the data area. Entry offsets count from
// the start of the data area, which is why the first entry sits at 0.
std::string package_of(const std::string& index, const std::string& data)
{
  return with_length(static_cast<u32>(index.size()), index + data);
}

// Builds one index member, path mapped to an object with offset, both sizes and a zero checksum,
// as raw text so tests can splice in bad values.
std::string entry_json(const std::string& path, u64 offset, u64 compressed, u64 uncompressed)
{
  return "\"" + path + "\":{\"byte_offset\":" + std::to_string(offset) +
         ",\"size_compressed\":" + std::to_string(compressed) +
         ",\"size_uncompressed\":" + std::to_string(uncompressed) + ",\"checksum\":0}";
}

// One hand-built package file, with the path it must refuse and the warning text it must cause.
struct HostileCase
{
  std::string source;    // data source name and folder of its paths
  std::string package;   // the whole file
  std::string bad_path;  // must not read
  std::string warning;   // part of the WARNING it must cause
  bool good_still_reads; // the sound entry beside it still serves
};

std::vector<HostileCase> hostile_cases()
{
  const std::string good_text = "good data, read back whole";
  const std::string good = lz4_block(good_text);
  // This text is 17 bytes long, which is the uncompressed size used by the entries below.
  const std::string hello = lz4_block("hello hello hello");
  const std::string garbage(16, '\xFF');
  std::vector<HostileCase> cases;

  // One package of a sound entry at offset 0 and one hostile entry, as raw index text.
  auto beside_good = [&](const std::string& source, const std::string& hostile_member,
                         const std::string& data, const std::string& bad_path, const std::string& warning,
                         bool good_reads = true)
  {
    const std::string index =
        "{" + entry_json(source + "/good.txt", 0, good.size(), good_text.size()) + "," + hostile_member + "}";
    cases.push_back({source, package_of(index, good + data), bad_path, warning, good_reads});
  };
  // Builds a well-formed entry with the given numbers. Only the numbers themselves are wrong.
  auto plain = [&](const std::string& source, u64 offset, u64 compressed, u64 uncompressed,
                   const std::string& data, const std::string& warning)
  {
    beside_good(source, entry_json(source + "/bad.txt", offset, compressed, uncompressed), data,
                source + "/bad.txt", warning);
  };
  // value is the raw JSON text of the member, so its type and fields can be wrong.
  auto typed = [&](const std::string& source, const std::string& value, const std::string& warning)
  { beside_good(source, "\"" + source + "/bad.txt\":" + value, hello, source + "/bad.txt", warning); };

  const std::string sound_index =
      "{" + entry_json("hostile_truncated/good.txt", 0, good.size(), good_text.size()) + "}";
  const std::string sound = package_of(sound_index, good);
  // The cut keeps the four-byte length plus half the index. The stated length then runs past the
  // end, and even good.txt cannot be read.
  cases.push_back({"hostile_truncated", sound.substr(0, 4 + sound_index.size() / 2),
                   "hostile_truncated/good.txt", "runs past the end of the file", false});
  // Two bytes cannot hold the four-byte length, so the whole package is refused.
  cases.push_back({"hostile_tiny", std::string("\x01\x00", 2), "hostile_tiny/good.txt",
                   "too short to hold an index", false});
  // The stated index length of 1048576 is far beyond the file.
  cases.push_back({"hostile_length_past_end", with_length(1u << 20, sound_index + good),
                   "hostile_length_past_end/good.txt", "runs past the end of the file", false});
  cases.push_back({"hostile_not_json", package_of("{\"hostile_not_json/good.txt\": {", good),
                   "hostile_not_json/good.txt", "Failed to parse JSON file with the following error: '",
                   false});
  cases.push_back({"hostile_not_object", package_of("[1, 2, 3]", good), "hostile_not_object/good.txt",
                   "index is not a JSON object", false});

  // Offset 4096 lies beyond the data area, which holds only good and hello.
  plain("hostile_offset_past_end", 4096, hello.size(), 17, hello, "run past the end of the file");
  // 0xFFFFFFFF + 2 wraps to 1 in 32-bit arithmetic, which would fit the data area.
  plain("hostile_offset_wraps", 0xFFFFFFFFull, 2, 17, hello, "run past the end of the file");
  // The compressed size is one byte longer than the bytes that remain.
  plain("hostile_size_past_end", good.size(), hello.size() + 1, 17, hello, "run past the end of the file");
  plain("hostile_bad_lz4", good.size(), garbage.size(), 64, garbage, "the LZ4 block is damaged");
  // The block inflates to 17 bytes, so announcing 40 is caught as a size mismatch.
  plain("hostile_announces_more", good.size(), hello.size(), 40, hello, "gives 17 bytes instead of 40");
  // A 5-byte destination cannot hold the 17 bytes, and the decoder reports the block as damaged.
  plain("hostile_announces_less", good.size(), hello.size(), 5, hello, "the LZ4 block is damaged");
  plain("hostile_zero_compressed", good.size(), 0, 8, "", "the LZ4 block is damaged");
  // 0x80000000 is 2 GiB, above the limit.
  plain("hostile_huge", good.size(), hello.size(), 0x80000000ull, hello, "1 GiB limit");

  // The member's value is a number or an array instead of an object.
  typed("hostile_value_number", "5", "its value is not an object");
  typed("hostile_value_array", "[0, 17, 17, 0]", "its value is not an object");
  // The byte offset is quoted as a string, so it fails the integer check.
  typed("hostile_string_member",
        "{\"byte_offset\":\"0\",\"size_compressed\":19,\"size_uncompressed\":17,\"checksum\":0}",
        "\"byte_offset\" is missing or not an unsigned 32-bit integer");
  typed("hostile_negative_member",
        "{\"byte_offset\":0,\"size_compressed\":-1,\"size_uncompressed\":17,\"checksum\":0}",
        "\"size_compressed\" is missing or not an unsigned 32-bit integer");
  typed("hostile_float_member",
        "{\"byte_offset\":0,\"size_compressed\":19,\"size_uncompressed\":17,\"checksum\":1.5}",
        "\"checksum\" is missing or not an unsigned 32-bit integer");
  // 4294967296 is 2^32, one past the largest unsigned 32-bit value.
  typed("hostile_wide_member",
        "{\"byte_offset\":0,\"size_compressed\":19,\"size_uncompressed\":4294967296,\"checksum\":0}",
        "\"size_uncompressed\" is missing or not an unsigned 32-bit integer");
  typed("hostile_missing_member", "{\"byte_offset\":0,\"size_compressed\":19,\"size_uncompressed\":17}",
        "\"checksum\" is missing or not an unsigned 32-bit integer");

  for (const char* path :
       {"../hostile_escape.txt", "/hostile_absolute.txt", "hostile_nested/../../escape.txt"})
  {
    // Naming each source by the current case count keeps the names unique within the process-wide
    // table.
    const std::string source = std::string("hostile_path_") + std::to_string(cases.size());
    beside_good(source, entry_json(path, good.size(), hello.size(), 17), hello, path,
                "must not contain '..'");
  }
  // A path listed twice keeps its first entry.
  beside_good("hostile_duplicate", entry_json("hostile_duplicate/good.txt", good.size(), hello.size(), 17),
              hello, "hostile_duplicate/never.txt", "the path is listed twice");
  return cases;
}

// Each package is written as raw bytes and loaded as its own source. A broken package still
// registers its source, logs a warning and never changes the caller's bytes.
TEST_F(FileSystemTest, HostilePackagesAreRefusedWithAWarning)
{
  for (const HostileCase& test : hostile_cases())
  {
    SCOPED_TRACE(test.source);
    ASSERT_TRUE(Lumbra::Test::write_file(folder.file(test.source + ".lbpkg"), test.package));
    LogSince log;
    load_data_package(test.source.c_str());
    EXPECT_TRUE(is_data_source_registered(test.source.c_str()));

    Array<u8> bytes = {42};
    EXPECT_FALSE(read_file(test.bad_path.c_str(), bytes, SourceFlags::packages));
    EXPECT_EQ(bytes, Array<u8>{42}) << "a failed read must leave the bytes alone";
    EXPECT_TRUE(log.warned(test.warning)) << "expected a warning containing: " << test.warning;

    const std::string good_path = test.source + "/good.txt";
    // Only entry-level faults leave the rest of the index usable. Faults in the header or the
    // whole index make every path unreadable.
    if (test.good_still_reads)
    {
      ASSERT_TRUE(read_file(good_path.c_str(), bytes, SourceFlags::packages));
      EXPECT_EQ(text_of(bytes), "good data, read back whole");
    }
    else
    {
      EXPECT_FALSE(read_file(good_path.c_str(), bytes, SourceFlags::packages));
    }
  }
}

// An entry with no contents is a successful read that empties the bytes, unlike a failed read,
// which leaves them alone.
TEST_F(FileSystemTest, EmptyFileInAPackageReadsAsEmpty)
{
  make_package("empty_entry_source", {{"empty_entry/nothing.txt", ""}});
  load_data_package("empty_entry_source");
  // The preset byte shows that success replaces the previous contents.
  Array<u8> bytes = {1};
  ASSERT_TRUE(read_file("empty_entry/nothing.txt", bytes, SourceFlags::packages));
  EXPECT_TRUE(bytes.empty());
}
} // namespace
