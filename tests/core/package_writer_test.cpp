// Packing a folder, listing and checking the package, and reading every file back through the
// engine's own file access.
#include "core/package_writer.h"

#include "core/file_system.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace
{
using namespace Lumbra;
using namespace Lumbra::Core;

// Holds the lines a PackageReport sends, split into progress and problem lines, so tests can
// search them afterwards.
struct Captured
{
  std::vector<std::string> progress;
  std::vector<std::string> problems;
};

// The callbacks are captureless lambdas, so they convert to plain function pointers and reach the
// Captured only through the context pointer; into must outlive every call made with the returned
// report.
PackageReport capture(Captured& into)
{
  PackageReport report;
  report.context = &into;
  report.progress = [](void* context, const char* line)
  { static_cast<Captured*>(context)->progress.emplace_back(line); };
  report.problem = [](void* context, const char* line)
  { static_cast<Captured*>(context)->problems.emplace_back(line); };
  return report;
}

// Matches a substring of any line, so tests check message fragments rather than whole lines.
bool contains(const std::vector<std::string>& lines, const std::string& part)
{
  for (const std::string& line : lines)
    if (line.find(part) != std::string::npos)
      return true;
  return false;
}

// A fixed seed makes std::mt19937 give the same bytes on every run, and random bytes barely
// compress, unlike repetitive text.
std::string random_bytes(size_t count, unsigned seed)
{
  std::mt19937 generator(seed);
  std::string bytes(count, '\0');
  for (char& byte : bytes)
    byte = static_cast<char>(generator() & 0xFF);
  return bytes;
}

// Each test runs with a fresh temporary folder as the working directory, so relative paths such as
// "source" or "round_trip_source.lbpkg" land inside it and nothing carries over between tests.
class PackageWriterTest : public testing::Test
{
protected:
  Lumbra::Test::TempFolder folder;
  Lumbra::Test::ScopedWorkingDirectory working_directory{folder.path()};

  // ASSERT_TRUE inside a void helper returns only from the helper, so the calling test keeps
  // running after a failed write.
  void write_tree(const std::string& root, const std::map<std::string, std::string>& files)
  {
    for (const auto& [path, contents] : files)
      ASSERT_TRUE(Lumbra::Test::write_file(folder.file(root + "/" + path), contents));
  }
};

TEST(PackageChecksum, IsThirtyTwoBitFnv1a)
{
  // Empty input yields the FNV-1a offset basis unchanged, since no byte is mixed in.
  EXPECT_EQ(package_checksum("", 0), 0x811C9DC5u);
  EXPECT_EQ(package_checksum("a", 1), 0xE40C292Cu);
  EXPECT_EQ(package_checksum("foobar", 6), 0xBF9CF968u);
}

TEST_F(PackageWriterTest, FolderRoundTripsThroughPackListReadAndCheck)
{
  // 20000 lines cycling through 50 values give a large, very repetitive file that compresses well,
  // so the total compressed size can fall below the uncompressed size even though the noise file
  // hardly shrinks.
  std::string repetitive;
  for (int i = 0; i < 20000; ++i)
    repetitive += "voxel " + std::to_string(i % 50) + "\n";
  // The tree mixes a nested path, incompressible data, compressible text and an empty file;
  // std::map keeps the paths sorted, which the listing loop below relies on.
  const std::map<std::string, std::string> files = {
      {"round_trip/readme.txt", "hello package"},
      {"round_trip/worlds/first.world.json", "{\"entities\": []}"},
      {"round_trip/media/deep/nested/noise.bin", random_bytes(200000, 7)},
      {"round_trip/media/deep/repetitive.txt", repetitive},
      {"round_trip/empty.txt", ""},
  };
  write_tree("source", files);

  Captured report;
  PackStatistics statistics;
  ASSERT_TRUE(pack_folder("source", "round_trip_source.lbpkg", capture(report), &statistics));
  EXPECT_TRUE(report.problems.empty());
  EXPECT_TRUE(contains(report.progress, "Packing 5 files from 'source'..."));
  EXPECT_TRUE(contains(report.progress, "Wrote 'round_trip_source.lbpkg': 5 files"));
  // After a successful pack no ".partial" file may remain beside the output.
  EXPECT_FALSE(Lumbra::Test::file_exists(folder.file("round_trip_source.lbpkg.partial")));
  EXPECT_EQ(statistics.files, 5u);
  EXPECT_LT(statistics.bytes_compressed, statistics.bytes_uncompressed);

  // The listing holds every file, sorted by path, with its sizes and checksum.
  PackageIndex index;
  ASSERT_TRUE(list_package("round_trip_source.lbpkg", index, capture(report)));
  EXPECT_EQ(index.rejected_entries, 0u);
  ASSERT_EQ(index.entries.size(), files.size());
  // Index entries and the sorted map are walked in step, so this only passes if the listing is
  // sorted by path in the same byte order that std::map uses for std::string.
  auto expected = files.begin();
  for (const PackageIndexEntry& entry : index.entries)
  {
    EXPECT_EQ(entry.path.c_str(), expected->first);
    EXPECT_EQ(entry.size_uncompressed, expected->second.size());
    EXPECT_EQ(entry.checksum, package_checksum(expected->second.data(), expected->second.size()));
    ++expected;
  }

  // The engine reads every file back byte for byte.
  load_data_package("round_trip_source");
  for (const auto& [path, contents] : files)
  {
    Array<u8> bytes;
    ASSERT_TRUE(read_file(path.c_str(), bytes, SourceFlags::packages)) << path;
    EXPECT_TRUE(std::string(bytes.begin(), bytes.end()) == contents) << path;
  }

  CheckStatistics checked;
  EXPECT_TRUE(check_package("round_trip_source.lbpkg", capture(report), &checked));
  EXPECT_EQ(checked.entries, 5u);
  EXPECT_EQ(checked.failed, 0u);
  EXPECT_TRUE(report.problems.empty());
}

TEST_F(PackageWriterTest, CheckFindsDamagedEntries)
{
  write_tree("damaged", {{"a.bin", random_bytes(4096, 1)}, {"b.txt", std::string(3000, 'b')}});
  ASSERT_TRUE(pack_folder("damaged", "damaged.lbpkg", PackageReport{}));
  PackageIndex index;
  ASSERT_TRUE(list_package("damaged.lbpkg", index, PackageReport{}));
  ASSERT_EQ(index.entries.size(), 2u);
  // The intact package bytes; each damaged copy below is built from this string, so damaged.lbpkg
  // itself stays untouched.
  const std::string sound = Lumbra::Test::read_file(folder.file("damaged.lbpkg"));

  // The last bytes of an LZ4 block are always literals: flipping one still decompresses to the
  // right size, and only the checksum notices.
  std::string flipped = sound;
  // absolute_offset plus size_compressed minus one addresses the last compressed byte of the first
  // entry, which is a.bin because the listing is sorted by path.
  flipped[index.entries[0].absolute_offset + index.entries[0].size_compressed - 1] ^= 0x5A;
  ASSERT_TRUE(Lumbra::Test::write_file(folder.file("flipped.lbpkg"), flipped));
  Captured report;
  CheckStatistics checked;
  EXPECT_FALSE(check_package("flipped.lbpkg", capture(report), &checked));
  EXPECT_EQ(checked.failed, 1u);
  EXPECT_TRUE(contains(report.problems, "entry 'a.bin' has checksum"));

  // An index length past the end of the file fails the package as a whole.
  std::string cut = sound.substr(0, sound.size() / 2);
  cut[0] = '\xFF';
  cut[1] = '\xFF';
  ASSERT_TRUE(Lumbra::Test::write_file(folder.file("cut.lbpkg"), cut));
  Captured cut_report;
  EXPECT_FALSE(check_package("cut.lbpkg", capture(cut_report), &checked));
  EXPECT_TRUE(contains(cut_report.problems, "runs past the end of the file"));

  Captured missing_report;
  // A missing package returns false with a problem line; no statistics pointer is passed here, so
  // that argument is optional.
  EXPECT_FALSE(check_package("no_such.lbpkg", capture(missing_report)));
  EXPECT_TRUE(contains(missing_report.problems, "Failed to open data package 'no_such.lbpkg'."));
}

// A missing source folder fails before anything is written, so the existing output keeps its old
// contents.
TEST_F(PackageWriterTest, FailedPackingLeavesTheOutputAlone)
{
  ASSERT_TRUE(Lumbra::Test::write_file(folder.file("existing.lbpkg"), "old contents"));
  Captured report;
  EXPECT_FALSE(pack_folder("no_such_folder", "existing.lbpkg", capture(report)));
  EXPECT_TRUE(contains(report.problems, "'no_such_folder' is not a folder."));
  EXPECT_EQ(Lumbra::Test::read_file(folder.file("existing.lbpkg")), "old contents");

  write_tree("fine", {{"a.txt", "a"}});
  Captured unwritable;
  // The parent folder of the output does not exist, so writing the ".partial" file fails, and no
  // partial file is left behind.
  EXPECT_FALSE(pack_folder("fine", "missing_folder/out.lbpkg", capture(unwritable)));
  EXPECT_TRUE(contains(unwritable.problems, "Failed to write 'missing_folder/out.lbpkg.partial'."));
  EXPECT_FALSE(Lumbra::Test::file_exists(folder.file("missing_folder/out.lbpkg.partial")));
}

// The output lies inside the folder being packed; on the second run the first self.lbpkg is
// present in that folder and must be skipped, so only the two data files are listed.
TEST_F(PackageWriterTest, PackingIntoTheSourceFolderSkipsThePackage)
{
  write_tree("self", {{"data/a.txt", "a"}, {"data/b.txt", "b"}});
  ASSERT_TRUE(pack_folder("self", "self/self.lbpkg", PackageReport{}));
  // A second run must not pack the first package into the second.
  ASSERT_TRUE(pack_folder("self", "self/self.lbpkg", PackageReport{}));
  PackageIndex index;
  ASSERT_TRUE(list_package("self/self.lbpkg", index, PackageReport{}));
  ASSERT_EQ(index.entries.size(), 2u);
  EXPECT_EQ(index.entries[0].path, String("data/a.txt"));
  EXPECT_EQ(index.entries[1].path, String("data/b.txt"));
}

TEST_F(PackageWriterTest, EmptyFolderMakesAnEmptyPackage)
{
  // Writing a file and then removing it leaves "nothing" holding only an empty subfolder, so the
  // folder exists but has no files to pack.
  ASSERT_TRUE(Lumbra::Test::write_file(folder.file("nothing/.keep_folder/x"), ""));
  std::filesystem::remove(folder.file("nothing/.keep_folder/x"));
  ASSERT_TRUE(pack_folder("nothing", "nothing.lbpkg", PackageReport{}));
  // These exact six bytes pin the on-disk form of a package with no entries, and check_package
  // must still accept it.
  EXPECT_EQ(Lumbra::Test::read_file(folder.file("nothing.lbpkg")), std::string("\x02\x00\x00\x00{}", 6));
  EXPECT_TRUE(check_package("nothing.lbpkg", PackageReport{}));
}
} // namespace
