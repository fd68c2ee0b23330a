// The snapshot store: when components get a snapshot and under which uuid, restoring into grids of
// other sizes, ".lvs" folders (loading, rebuilding, interrupted saves, hostile files) and the trip
// through a world save and load with a small "VoxelShape" component type of the tests' own.
#include "core/voxels/snapshot_store.h"

#include "core/component_storage.h"
#include "core/components/component_registry.h"
#include "core/components/entity_manager.h"
#include "core/components/node_manager.h"
#include "core/components/world.h"
#include "core/file_system.h"
#include "core/game_state.h"
#include "core/settings.h"
#include "core/voxels/voxel_grid.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace
{
using namespace Lumbra;
using namespace Lumbra::Core;
using namespace Lumbra::Core::Components;
using namespace Lumbra::Core::Voxels;
namespace Store = Lumbra::Core::Voxels::SnapshotStore;
namespace Support = Lumbra::Test;
namespace fs = std::filesystem;

using Grid = std::vector<u8>;

// Tests the snapshot store that keeps compressed copies of edited voxel grids, keyed by uuid. The
// free helpers build deterministic grids, compress them and read stored grids back, and the
// fixture empties the store and resets its file writer before and after every test so no entries
// or writers leak between tests. Component wraps a 4x4x4 grid and builds the Subject that
// refresh() inspects. The world tests register TestShape under "VoxelShape" through
// ScopedTestShapeType: its serializer calls Store::refresh on save and its load_resources calls
// Store::restore, so a World save and load drives the store the same way a shape manager would.
Grid pattern(glm::u16vec3 dimensions, u8 seed)
{
  Grid grid(voxel_count(dimensions));
  for (size_t i = 0; i < grid.size(); ++i)
    grid[i] = (i + seed) % 3 == 0 ? 0 : static_cast<u8>((i * 7 + seed) % 255 + 1);
  return grid;
}

Array<u8> blob_of(const Grid& grid)
{
  Array<u8> blob;
  // A failed compression is reported but does not stop the test; the caller gets whatever the blob
  // holds.
  EXPECT_TRUE(compress_blob(grid.data(), grid.size(), blob));
  return blob;
}

Grid stored_grid(u64 uuid, glm::u16vec3 dimensions)
{
  // Prefilled with 0xEE so any voxel that restore fails to write shows up as a mismatch against
  // the expected grid.
  Grid grid(voxel_count(dimensions), 0xEE);
  // restore takes the uuid by reference and may rewrite it, so the caller's value is copied first.
  u64 id = uuid;
  EXPECT_TRUE(Store::restore(id, grid.data(), dimensions)) << std::hex << uuid;
  return grid;
}

std::set<std::string> files_in(const std::string& folder)
{
  std::set<std::string> names;
  // The error_code overload turns a missing folder into an empty set instead of an exception,
  // which the tests rely on after a folder is removed.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error))
    names.insert(entry.path().filename().string());
  return names;
}

class SnapshotStoreTest : public testing::Test
{
protected:
  // Members are built in declaration order: the temp folder must exist before the working
  // directory moves into it and before the data source is set up.
  Support::TempFolder folder;
  Support::ScopedWorkingDirectory working_directory{folder.path()};
  Support::ScopedDataSource source{"snapshot_test_source"};

  void SetUp() override
  {
    // Resetting the writer to nullptr undoes a failing writer such as fail_after_one_file, which a
    // later save would otherwise keep using.
    Store::clear();
    Store::set_file_writer(nullptr);
  }
  void TearDown() override
  {
    Store::clear();
    Store::set_file_writer(nullptr);
  }

  // A component of a 4x4x4 resource, its grid equal to the resource unless changed.
  struct Component
  {
    // resource must be declared before voxels and resource_blob because their initialisers copy
    // and compress it.
    glm::u16vec3 dimensions{4, 4, 4};
    Grid resource = pattern({4, 4, 4}, 1);
    Grid voxels = resource;
    Array<u8> resource_blob = blob_of(resource);
    u64 node_uuid = 0;
    u64 snapshot_uuid = Store::no_snapshot;

    // The Subject points into this Component's vectors, so it is only usable while the Component
    // lives and its grids are not resized.
    Store::Subject subject() const
    {
      Store::Subject s;
      s.voxels = voxels.data();
      s.dimensions = dimensions;
      s.has_resource = true;
      // The hash is recomputed from resource each call, but resource_blob is not, so a test that
      // changes resource must rebuild the blob itself.
      s.resource_hash = voxel_hash(resource.data(), resource.size());
      s.resource_blob = resource_blob.data();
      s.resource_blob_size = resource_blob.size();
      s.node_uuid = node_uuid;
      s.snapshot_uuid = snapshot_uuid;
      return s;
    }
    // The returned uuid is what the component must store: no_snapshot, its own node uuid, or the
    // uuid of a snapshot it shares.
    void refresh() { snapshot_uuid = Store::refresh(subject()); }
  };

  std::string write_lvs(const std::string& relative_folder, const std::string& name, const Array<u8>& bytes)
  {
    const std::string path = folder.file(source.name() + "/" + relative_folder + "/" + name);
    EXPECT_TRUE(Support::write_file(path, std::string(bytes.begin(), bytes.end())));
    return path;
  }
};

// ---- Refreshing ----

TEST_F(SnapshotStoreTest, OnlyComponentsThatDifferFromTheirResourceGetASnapshot)
{
  Component unchanged;
  unchanged.node_uuid = 0x1111;
  unchanged.refresh();
  EXPECT_EQ(unchanged.snapshot_uuid, Store::no_snapshot);
  EXPECT_EQ(Store::count(), 0u);

  Component edited;
  edited.node_uuid = 0x2222;
  // Flipping one bit makes the grid differ from its resource; the snapshot is then keyed by the
  // node uuid.
  edited.voxels[5] ^= 0x10;
  edited.refresh();
  EXPECT_EQ(edited.snapshot_uuid, 0x2222u);
  EXPECT_EQ(Store::count(), 1u);
  EXPECT_EQ(stored_grid(0x2222, edited.dimensions), edited.voxels);

  // Once a component has a snapshot it keeps one, even after its voxels went back.
  edited.voxels = edited.resource;
  edited.refresh();
  EXPECT_EQ(edited.snapshot_uuid, 0x2222u);
  EXPECT_EQ(stored_grid(0x2222, edited.dimensions), edited.resource);
}

TEST_F(SnapshotStoreTest, ComponentsWithoutAResourceNeedACompleteCustomSize)
{
  const struct
  {
    glm::u16vec3 custom_size;
    bool snapshot;
  } cases[] = {{{2, 3, 4}, true}, {{2, 0, 4}, false}, {{0, 0, 0}, false}};
  for (const auto& test : cases)
  {
    Store::clear();
    // For a zero-sized case voxel_count gives 0, so the grid is empty.
    const Grid grid(voxel_count(test.custom_size), 3);
    Store::Subject subject;
    subject.voxels = grid.data();
    subject.dimensions = test.custom_size;
    subject.custom_size = test.custom_size;
    subject.node_uuid = 77;
    // The y size is streamed so a failure names the case.
    EXPECT_EQ(Store::refresh(subject), test.snapshot ? 77u : Store::no_snapshot) << test.custom_size.y;
    EXPECT_EQ(Store::count(), test.snapshot ? 1u : 0u);
  }
}

TEST_F(SnapshotStoreTest, AnEditThatKeepsTheHashIsStillSaved)
{
  // djb2 is blind to +1 on one byte and -33 on the next: the bytes decide.
  Component edited;
  edited.node_uuid = 0x3333;
  // The resource bytes are set first and voxels then differ by +1 at index 10 (5 to 6) and by -33
  // at index 11 (40 to 7).
  edited.resource[10] = 5;
  edited.resource[11] = 40;
  // The blob built by Component's initialiser still holds the old resource, so it is rebuilt here.
  edited.resource_blob = blob_of(edited.resource);
  edited.voxels = edited.resource;
  edited.voxels[10] = 6;
  edited.voxels[11] = 7;
  // This confirms the hashes really collide, so the snapshot can only come from a byte-by-byte
  // comparison.
  ASSERT_EQ(voxel_hash(edited.voxels.data(), 64), voxel_hash(edited.resource.data(), 64));
  edited.refresh();
  EXPECT_EQ(edited.snapshot_uuid, 0x3333u);
  EXPECT_EQ(stored_grid(0x3333, edited.dimensions), edited.voxels);
}

TEST_F(SnapshotStoreTest, CopiesShareASnapshotWhileTheirVoxelsAreTheSame)
{
  Component original;
  original.node_uuid = 0xA;
  original.voxels[0] = 200;
  original.refresh();
  ASSERT_EQ(original.snapshot_uuid, 0xAu);

  // The copy also copies snapshot_uuid 0xA, so it starts out referring to the original's snapshot.
  Component copy = original; // a pasted copy points at the original's snapshot
  copy.node_uuid = 0xB;
  copy.refresh();
  EXPECT_EQ(copy.snapshot_uuid, 0xAu);
  EXPECT_EQ(Store::count(), 1u);

  copy.voxels[1] = 201;
  copy.refresh();
  // Once the copy differs it gets its own entry under its node uuid, while the shared entry still
  // holds the original's voxels.
  EXPECT_EQ(copy.snapshot_uuid, 0xBu);
  EXPECT_EQ(Store::count(), 2u);
  EXPECT_EQ(stored_grid(0xA, original.dimensions), original.voxels);
  EXPECT_EQ(stored_grid(0xB, copy.dimensions), copy.voxels);
}

TEST_F(SnapshotStoreTest, AnOwnerWrittenAfterItsCopyDoesNotChangeTheCopysVoxels)
{
  Component original;
  original.node_uuid = 0xA;
  original.voxels[0] = 200;
  original.refresh();
  Component copy = original;
  copy.node_uuid = 0xB;

  // The copy is written out first and keeps sharing; then the original's voxels change.
  original.voxels[2] = 99;
  copy.refresh();
  // The original cannot overwrite 0xA because the copy now relies on it, so it is given some other
  // uuid; the test only checks that it is neither 0xA nor none.
  original.refresh();
  EXPECT_EQ(copy.snapshot_uuid, 0xAu);
  EXPECT_NE(original.snapshot_uuid, 0xAu);
  EXPECT_NE(original.snapshot_uuid, Store::no_snapshot);
  EXPECT_EQ(stored_grid(0xA, copy.dimensions), copy.voxels);
  EXPECT_EQ(stored_grid(original.snapshot_uuid, original.dimensions), original.voxels);
}

TEST_F(SnapshotStoreTest, GridsBeyond255PerAxisGetNoSnapshot)
{
  Support::LogMark mark;
  // An x size of 256 exceeds the 255 a snapshot can describe per axis.
  const glm::u16vec3 dimensions(256, 1, 2);
  const Grid grid(voxel_count(dimensions), 1);
  Store::Subject subject;
  subject.voxels = grid.data();
  subject.dimensions = dimensions;
  subject.custom_size = dimensions;
  subject.node_uuid = 5;
  EXPECT_EQ(Store::refresh(subject), Store::no_snapshot);
  EXPECT_EQ(Store::count(), 0u);
  EXPECT_TRUE(mark.warned("larger than a snapshot can hold")) << mark.joined_warnings();
  Array<u8> blob;
  EXPECT_FALSE(Store::build_snapshot_payload(grid.data(), dimensions, blob));
  // 255 is the largest size per axis that a payload accepts.
  EXPECT_TRUE(Store::build_snapshot_payload(grid.data(), {255, 1, 1}, blob));
}

// ---- Restoring ----

TEST_F(SnapshotStoreTest, RestoringClipsToTheCommonBox)
{
  const glm::u16vec3 small(4, 4, 4);
  const Grid source_grid = pattern(small, 3);
  Array<u8> blob;
  ASSERT_TRUE(Store::build_snapshot_payload(source_grid.data(), small, blob));
  // put stores the blob as given under the uuid without checking it.
  Store::put(0x55, blob);

  const glm::u16vec3 large(8, 2, 8);
  Grid grid(voxel_count(large), 0xEE); // leftovers of an earlier content must not survive
  u64 uuid = 0x55;
  ASSERT_TRUE(Store::restore(uuid, grid.data(), large));
  // A successful restore leaves the uuid unchanged.
  EXPECT_EQ(uuid, 0x55u);
  for (u32 z = 0; z < 8; ++z)
    for (u32 y = 0; y < 2; ++y)
      for (u32 x = 0; x < 8; ++x)
      {
        // Only the 4x2x4 box shared by both grids is copied, since y is limited by the target's 2
        // layers; everything outside is zeroed, so (5,0,1) must be 0 and (1,1,2) must equal the
        // source voxel.
        const u8 expected = x < 4 && z < 4 ? source_grid[voxel_index(small, x, y, z)] : 0;
        ASSERT_EQ(grid[voxel_index(large, x, y, z)], expected) << x << "," << y << "," << z;
      }
}

TEST_F(SnapshotStoreTest, MissingAndDamagedSnapshotsFallBackToTheResource)
{
  const glm::u16vec3 dimensions(2, 2, 2);
  Array<u8> good;
  ASSERT_TRUE(Store::build_snapshot_payload(pattern(dimensions, 0).data(), dimensions, good));
  // Compresses raw payload bytes directly, so a test can write dimensions that disagree with the
  // voxel count that follows.
  auto payload_blob = [](std::vector<u8> payload)
  {
    Array<u8> blob;
    compress_blob(payload.data(), payload.size(), blob);
    return blob;
  };
  Array<u8> lying = good;
  // Raising the blob's first byte makes its header, as the label says, claim more than the block
  // holds.
  lying[0] += 1;
  const struct
  {
    const char* label;
    std::optional<Array<u8>> blob;
    // A missing entry is not damage, so only the damaged cases must log the warning.
    bool warned;
  } cases[] = {
      {"no entry", std::nullopt, false},
      {"header larger than the block", lying, true},
      {"dimensions promise more voxels", payload_blob({3, 3, 3, 1, 2, 3}), true},
      {"dimensions promise fewer voxels", payload_blob({1, 1, 1, 1, 2, 3}), true},
      {"no dimensions", payload_blob({1, 1}), true},
      {"truncated", Array<u8>(good.begin(), good.end() - 1), true},
  };
  for (const auto& test : cases)
  {
    SCOPED_TRACE(test.label);
    Store::clear();
    if (test.blob)
      Store::put(0x77, *test.blob);
    Support::LogMark mark;
    Grid grid(voxel_count(dimensions), 0xEE);
    u64 uuid = 0x77;
    EXPECT_FALSE(Store::restore(uuid, grid.data(), dimensions));
    // A failed restore resets the uuid to no_snapshot so the caller drops its reference to the bad
    // entry.
    EXPECT_EQ(uuid, Store::no_snapshot);
    EXPECT_EQ(grid, Grid(8, 0xEE)); // untouched: the caller copies the resource
    EXPECT_EQ(mark.warned("is damaged"), test.warned) << mark.joined_warnings();
  }
  // Restoring with no_snapshot itself fails and leaves the uuid as it is.
  u64 none = Store::no_snapshot;
  Grid grid(8, 0xEE);
  EXPECT_FALSE(Store::restore(none, grid.data(), dimensions));
  EXPECT_EQ(none, Store::no_snapshot);
}

// ---- Folders ----

TEST_F(SnapshotStoreTest, FileAndFolderNamesFollowTheWorldFile)
{
  // Names are the uuid as 16 zero-padded lowercase hex digits plus ".lvs".
  EXPECT_EQ(Store::file_name(255), "00000000000000ff.lvs");
  EXPECT_EQ(Store::file_name(0xDEADBEEF01234567ull), "deadbeef01234567.lvs");
  EXPECT_EQ(Store::folder_of_world_file("worlds/level1.world.json"), "worlds/level1.world.snapshots");
  // Only the file name's extension is replaced; without ".world.json", ".snapshots" is appended,
  // and the dot in "a.b" is ignored.
  EXPECT_EQ(Store::folder_of_world_file("a.b/level"), "a.b/level.snapshots");
}

TEST_F(SnapshotStoreTest, LoadingTakesEveryLvsFileOfTheFolderByItsHexStem)
{
  const std::string snapshots = "worlds/w.world.snapshots";
  Array<u8> blob;
  ASSERT_TRUE(Store::build_snapshot_payload(pattern({2, 2, 2}, 4).data(), {2, 2, 2}, blob));
  write_lvs(snapshots, "00000000000000ff.lvs", blob);
  write_lvs(snapshots, "ABCDEF.lvs", blob);            // upper case is still hexadecimal
  write_lvs(snapshots, "12g4.lvs", blob);              // parsed up to the first other character
  write_lvs(snapshots, "notes.lvs", blob);             // no hex digit at all: 0, never a component's
  write_lvs(snapshots, "11112222333344445.lvs", blob); // 17 digits: no uuid
  write_lvs(snapshots, "ffffffffffffffff.lvs", blob);  // the none value
  // Four entries are expected: ff, abcdef, 12 and 0. Every other file here must be skipped,
  // whether it is too long, the none value, too short, oversized, a .tmp leftover, inside a
  // subfolder or in a sibling folder.
  write_lvs(snapshots, "0000000000000abc.lvs", Array<u8>{9, 0, 0});                   // shorter than a header
  write_lvs(snapshots, "0000000000000abd.lvs", Array<u8>{0xFF, 0xFF, 0xFF, 0x0F, 1}); // beyond any grid
  write_lvs(snapshots, "0000000000000abe.lvs.tmp", blob);
  write_lvs(snapshots + "/inner", "0000000000000abf.lvs", blob);
  write_lvs("worlds/w.world.snapshots_other", "0000000000000ac0.lvs", blob);

  Support::LogMark mark;
  EXPECT_EQ(Store::load_folder(snapshots.c_str()), 4u);
  EXPECT_EQ(Store::count(), 4u);
  for (u64 uuid : {0xFFull, 0xABCDEFull, 0x12ull, 0ull})
  {
    ASSERT_NE(Store::find(uuid), nullptr) << std::hex << uuid;
    // Entries keep the file's bytes exactly rather than re-encoding them.
    EXPECT_EQ(*Store::find(uuid), blob); // bytes as they are in the file
  }
  EXPECT_TRUE(mark.warned("11112222333344445.lvs")) << mark.joined_warnings();
  EXPECT_TRUE(mark.warned("ffffffffffffffff.lvs"));
  EXPECT_TRUE(mark.warned("0000000000000abc.lvs"));
  EXPECT_TRUE(mark.warned("0000000000000abd.lvs"));

  // A second load replaces entries of the same uuid.
  Array<u8> other;
  ASSERT_TRUE(Store::build_snapshot_payload(pattern({1, 1, 1}, 0).data(), {1, 1, 1}, other));
  write_lvs(snapshots, "00000000000000ff.lvs", other);
  // The return count is ignored here; only the replacement of 0xFF matters.
  Store::load_folder(snapshots.c_str());
  EXPECT_EQ(*Store::find(0xFF), other);
}

TEST_F(SnapshotStoreTest, SavingRebuildsTheFolderWithExactlyTheLiveSnapshots)
{
  const std::string target = folder.file("out/w.world.snapshots");
  // Both stale files must be gone after the save, including the one that is not a snapshot.
  ASSERT_TRUE(Support::write_file(target + "/00000000000000aa.lvs", "stale"));
  ASSERT_TRUE(Support::write_file(target + "/readme.txt", "stale too"));
  for (u64 uuid : {1ull, 2ull, 3ull, 4ull})
    Store::put(uuid, blob_of(Grid(3 + uuid, 1)));

  // Uuid 3 is in both arrays and stays in the store but is not written; 4 is in neither and is
  // dropped from the store.
  ASSERT_TRUE(Store::save_folder(target, Array<u64>{1, 2, 3}, Array<u64>{3}));
  EXPECT_EQ(files_in(target), (std::set<std::string>{Store::file_name(1), Store::file_name(2)}));
  EXPECT_EQ(Support::read_file(target + "/" + Store::file_name(2)),
            std::string(Store::find(2)->begin(), Store::find(2)->end()));
  EXPECT_EQ(Store::count(), 3u); // 4 was dropped; 3 stays in the store, only not on disk
  EXPECT_FALSE(Store::contains(4));
  // After a successful save neither the temporary saving folder nor the set-aside folder remains.
  EXPECT_FALSE(fs::exists(Store::saving_folder(target)));
  EXPECT_FALSE(fs::exists(Store::set_aside_folder(target)));

  // Nothing left to write: no folder at all.
  ASSERT_TRUE(Store::save_folder(target, Array<u64>{}, Array<u64>{}));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(Store::count(), 0u);
}

// Global because the writer is a plain function pointer with no context; it must be reset before
// each use.
u32 files_written = 0;
bool fail_after_one_file(const std::string& path, const u8* bytes, size_t size)
{
  // The first call writes the file and every later call fails, so a save breaks on its second
  // file.
  if (files_written++ >= 1)
    return false;
  return Support::write_file(path, std::string(bytes, bytes + size));
}

TEST_F(SnapshotStoreTest, AnInterruptedSaveKeepsTheOldSet)
{
  const std::string target = folder.file("out/w.world.snapshots");
  for (u64 uuid : {1ull, 2ull})
    Store::put(uuid, blob_of(Grid(8, static_cast<u8>(uuid))));
  ASSERT_TRUE(Store::save_folder(target, Array<u64>{1, 2}, Array<u64>{}));
  const std::set<std::string> old_files = files_in(target);
  const std::string old_bytes = Support::read_file(target + "/" + Store::file_name(1));

  // The next save fails on its second file.
  Store::put(1, blob_of(Grid(8, 9)));
  Store::put(3, blob_of(Grid(8, 3)));
  files_written = 0;
  Store::set_file_writer(&fail_after_one_file);
  Support::LogMark mark;
  EXPECT_FALSE(Store::save_folder(target, Array<u64>{1, 2, 3}, Array<u64>{}));
  EXPECT_TRUE(mark.warned("Failed to write the voxel snapshot")) << mark.joined_warnings();
  // The old files and their bytes survive because the new set is built apart and only swapped in
  // when complete.
  EXPECT_EQ(files_in(target), old_files);
  EXPECT_EQ(Support::read_file(target + "/" + Store::file_name(1)), old_bytes);
  // The partial saving folder is removed after the failure.
  EXPECT_FALSE(fs::exists(Store::saving_folder(target)));

  // A folder that cannot be made (a file stands where it should go) fails cleanly too.
  Store::set_file_writer(nullptr);
  // A file named "blocked" stands where the parent directory would have to be created.
  ASSERT_TRUE(Support::write_file(folder.file("blocked"), "a file"));
  EXPECT_FALSE(Store::save_folder(folder.file("blocked/w.world.snapshots"), Array<u64>{1}, Array<u64>{}));
}

TEST_F(SnapshotStoreTest, AnInterruptionBetweenTheRenamesIsRecoveredFromTheSetAsideFolder)
{
  // What an interrupted swap leaves: the old set aside, the new one complete but not renamed in.
  const std::string snapshots = "worlds/w.world.snapshots";
  Array<u8> old_blob;
  ASSERT_TRUE(Store::build_snapshot_payload(pattern({2, 2, 2}, 1).data(), {2, 2, 2}, old_blob));
  write_lvs(Store::set_aside_folder(snapshots), Store::file_name(0x42), old_blob);
  write_lvs(Store::saving_folder(snapshots), Store::file_name(0x43), old_blob);
  // With the main folder missing, loading takes the set-aside folder (0x42) and ignores the saving
  // folder (0x43).
  EXPECT_EQ(Store::load_folder(snapshots.c_str()), 1u);
  EXPECT_TRUE(Store::contains(0x42));

  // The next save puts a complete set in place and tidies both leftovers away.
  const std::string target = folder.file(source.name() + "/" + snapshots);
  ASSERT_TRUE(Store::save_folder(target, Array<u64>{0x42}, Array<u64>{}));
  EXPECT_EQ(files_in(target), (std::set<std::string>{Store::file_name(0x42)}));
  EXPECT_FALSE(fs::exists(Store::set_aside_folder(target)));
  EXPECT_FALSE(fs::exists(Store::saving_folder(target)));
}

TEST_F(SnapshotStoreTest, MutatedSnapshotFilesNeverCrashLoadingOrRestoring)
{
  const glm::u16vec3 dimensions(5, 3, 4);
  const Grid original = pattern(dimensions, 2);
  Array<u8> good;
  ASSERT_TRUE(Store::build_snapshot_payload(original.data(), dimensions, good));
  // An xorshift generator with a fixed seed, so every run applies the same mutations.
  u64 random = 0x9E3779B97F4A7C15ull;
  auto next = [&random]
  {
    random ^= random << 13;
    random ^= random >> 7;
    random ^= random << 17;
    return random;
  };
  u32 restored = 0, refused = 0;
  for (u32 round = 0; round < 6; ++round)
  {
    const std::string snapshots = "fuzz/round" + std::to_string(round);
    for (u64 file = 1; file <= 50; ++file)
    {
      Array<u8> bytes = good;
      switch (next() % 4)
      {
      case 0:
        // Cuts the file to a random length shorter than before, possibly empty.
        bytes.resize(next() % bytes.size());
        break; // truncation
      case 1:
        for (u64 flips = next() % 4 + 1; flips > 0; --flips)
          bytes[next() % bytes.size()] ^= static_cast<u8>(1u << (next() % 8));
        break;
      case 2: // a huge or slightly wrong header size
        // Overwrites one of the first four bytes, which is where the case label puts the header
        // size.
        bytes[next() % 4] = static_cast<u8>(next());
        break;
      default: // garbage appended or a byte inserted
        // Inserts one random byte at a position inside the file.
        bytes.insert(bytes.begin() + static_cast<long>(next() % bytes.size()), static_cast<u8>(next()));
        break;
      }
      // round * 100 + file keeps uuids distinct across rounds, and each round uses its own folder.
      write_lvs(snapshots, Store::file_name(round * 100 + file), bytes);
    }
    Store::clear();
    // Some files may be refused here; restoring their uuids then fails like a missing entry.
    Store::load_folder(snapshots.c_str());
    for (u64 file = 1; file <= 50; ++file)
    {
      // Restored into a grid of another size too, so clipping runs on whatever survived.
      for (const glm::u16vec3 into : {dimensions, glm::u16vec3(7, 2, 9)})
      {
        Grid grid(voxel_count(into), 0xEE);
        u64 uuid = round * 100 + file;
        if (Store::restore(uuid, grid.data(), into))
          ++restored;
        else
        {
          ++refused;
          // A refused restore must leave the target untouched so the caller can fall back to the
          // resource.
          EXPECT_EQ(grid, Grid(grid.size(), 0xEE));
        }
      }
    }
  }
  // The mutations are strong enough that at least one file must be refused.
  EXPECT_GT(refused, 0u);
  EXPECT_GT(restored + refused, 0u);
}

// ---- Through a world save and load ----

// A stand-in for the voxel shape component: a 4x4x4 grid initialised from a fixed "resource"
// and its snapshot, and a serializer that refreshes the snapshot as the real one does.
struct TestShape
{
  Grid voxels;
  u64 snapshot_uuid = Store::no_snapshot;
};

const glm::u16vec3 shape_dimensions(4, 4, 4);
const Grid& shape_resource()
{
  // Built once on first use and shared by creation, reset and the comparisons in the tests.
  static const Grid resource = pattern(shape_dimensions, 5);
  return resource;
}

struct TestShapes
{
  ComponentStorage storage;
  // operator[] in shape_of adds a default entry for an unknown handle rather than failing.
  std::map<u32, TestShape> shapes; // by component handle
} test_shapes;

TestShape& shape_of(Ref component)
{
  return test_shapes.shapes[component.value];
}
Ref shape_create(Ref entity)
{
  // Every new shape starts with the resource voxels and no snapshot.
  const Ref component = create_object(test_shapes.storage, entity);
  shape_of(component) = TestShape{shape_resource(), Store::no_snapshot};
  return component;
}
void shape_destroy(Ref component)
{
  // The map entry is erased before the storage slot is released.
  test_shapes.shapes.erase(component.value);
  destroy_object(test_shapes.storage, component);
}
Ref shape_get(Ref entity)
{
  return component_of(test_shapes.storage, entity);
}
u32 shape_count()
{
  return active_count(test_shapes.storage);
}
u8 shape_type_id()
{
  return 201;
}
// Reset drops any snapshot reference along with the edits.
void shape_reset(Ref component)
{
  shape_of(component) = TestShape{shape_resource(), Store::no_snapshot};
}
u64 shape_node_uuid(Ref component)
{
  // The owning entity's node uuid is the key under which refresh stores this shape's snapshot.
  const Ref owner = field_at<Ref>(test_shapes.storage, owner_field, component);
  return NodeManager::get_uuid(EntityManager::get_node(owner));
}
void shape_load_resources(const Ref* components, u32 count)
{
  for (u32 i = 0; i < count; ++i)
  {
    TestShape& shape = shape_of(components[i]);
    // The grid is zeroed first; restore leaves it untouched on failure, so the resource is copied
    // then.
    shape.voxels.assign(voxel_count(shape_dimensions), 0);
    // restore receives the shape's own uuid, so a damaged or missing snapshot also resets
    // snapshot_uuid to no_snapshot.
    if (!Store::restore(shape.snapshot_uuid, shape.voxels.data(), shape_dimensions))
      shape.voxels = shape_resource();
  }
}
void shape_write(Ref component, JsonValue& properties, JsonAllocator& allocator, const SerializeOptions&)
{
  TestShape& shape = shape_of(component);
  Store::Subject subject;
  subject.voxels = shape.voxels.data();
  subject.dimensions = shape_dimensions;
  subject.has_resource = true;
  subject.resource_hash = voxel_hash(shape_resource().data(), shape_resource().size());
  subject.node_uuid = shape_node_uuid(component);
  subject.snapshot_uuid = shape.snapshot_uuid;
  // Refreshing during the write makes the uuid written to JSON match the store's current state.
  shape.snapshot_uuid = Store::refresh(subject);
  JsonValue value(rapidjson::kObjectType);
  // Written as an object holding "value", which is the shape shape_read checks for.
  value.AddMember("value", JsonValue(static_cast<uint64_t>(shape.snapshot_uuid)), allocator);
  properties.AddMember("snapshotUuid", value, allocator);
}
void shape_read(Ref component, const JsonValue& properties, const SerializeOptions&)
{
  const auto found = properties.FindMember("snapshotUuid");
  // A missing or malformed property leaves the uuid as shape_create set it, no_snapshot.
  if (found != properties.MemberEnd() && found->value.IsObject() && found->value.HasMember("value") &&
      found->value["value"].IsUint64())
    shape_of(component).snapshot_uuid = found->value["value"].GetUint64();
}

// Puts the stand-in under the name "VoxelShape" for one test and gives the name back afterwards
// to whatever held it (the real manager, once it exists).
class ScopedTestShapeType
{
public:
  ScopedTestShapeType()
  {
    // Any existing registration is copied out so the destructor can put it back.
    if (const ComponentOperations* operations = get_component_operations(type))
    {
      previous_operations = *operations;
      previous_serializer = *get_component_serializer(type);
      had_previous = true;
    }
    init_storage(test_shapes.storage, type, shape_type_id(), true);
    // Entries left by an earlier test would refer to handles of freed storage.
    test_shapes.shapes.clear();
    ComponentOperations operations;
    operations.create = &shape_create;
    operations.destroy = &shape_destroy;
    operations.load_resources = &shape_load_resources;
    operations.get_num_active = &shape_count;
    operations.reset = &shape_reset;
    operations.get_type_id = &shape_type_id;
    operations.get_component = &shape_get;
    // Registering replaces whatever operations the name had until the destructor restores them.
    register_component_type(type, operations, ComponentSerializer{&shape_write, &shape_read});
  }
  ~ScopedTestShapeType()
  {
    if (had_previous)
      register_component_type(type, previous_operations, previous_serializer);
    else
      unregister_component_type(type);
    // The storage block is freed and the storage value cleared so the next construction starts
    // from nothing.
    Memory::free(Memory::main_heap(), test_shapes.storage.block);
    test_shapes.storage = ComponentStorage{};
    test_shapes.shapes.clear();
  }
  // Copying would restore the registration and free the storage twice.
  ScopedTestShapeType(const ScopedTestShapeType&) = delete;
  ScopedTestShapeType& operator=(const ScopedTestShapeType&) = delete;

private:
  Name type{"VoxelShape"};
  ComponentOperations previous_operations;
  ComponentSerializer previous_serializer;
  bool had_previous = false;
};

class SnapshotWorldTest : public SnapshotStoreTest
{
protected:
  // Held in an optional so it is built in SetUp after the managers exist and destroyed in TearDown
  // before the base teardown.
  std::optional<ScopedTestShapeType> shape_type;

  void SetUp() override
  {
    SnapshotStoreTest::SetUp();
    // Managers are only initialised when not yet registered, since an earlier test may already
    // have done so.
    if (!get_component_operations(Name("Entity")))
      EntityManager::init();
    if (!get_component_operations(Name("Node")))
      NodeManager::init();
    source.make_active();
    // Any world left loaded is unloaded before the shape type is registered.
    World::unload_world();
    shape_type.emplace();
  }
  void TearDown() override
  {
    // Unloading first lets the world's shapes be destroyed through the test operations while they
    // are still registered.
    World::unload_world();
    shape_type.reset();
    SnapshotStoreTest::TearDown();
  }

  Ref make_shape(const char* name, Ref parent)
  {
    const Ref entity = EntityManager::create_entity(Name(name));
    // Attaching under the world root makes the entity part of what save_world writes.
    NodeManager::attach(EntityManager::get_node(entity), EntityManager::get_node(parent));
    // Created directly rather than through the registry; shape_get still finds it through the
    // shared storage.
    shape_create(entity);
    return entity;
  }
  TestShape& shape(const char* name) { return shape_of(shape_get(EntityManager::find_entity(Name(name)))); }
  u64 node_uuid(const char* name)
  {
    return NodeManager::get_uuid(EntityManager::get_node(EntityManager::find_entity(Name(name))));
  }
  std::string snapshot_folder(const char* world) const
  {
    return folder.file(source.name() + "/worlds/" + world + ".world.snapshots");
  }
};

TEST_F(SnapshotWorldTest, SnapshotsAreSavedBesideTheWorldAndRestoredWhenItLoads)
{
  const Ref root = World::create_world_root();
  make_shape("edited", root);
  make_shape("untouched", root);
  ASSERT_TRUE(World::save_world(Name("st_world")));
  // No snapshot folder is created while every shape matches its resource.
  EXPECT_FALSE(fs::exists(snapshot_folder("st_world"))); // nothing differs from its resource

  shape("edited").voxels[21] ^= 0x40;
  const Grid edited = shape("edited").voxels;
  // A stale file that the next save must remove.
  ASSERT_TRUE(Support::write_file(snapshot_folder("st_world") + "/00000000000000ab.lvs", "stale"));
  {
    // Spawned during play: its snapshot stays in the store but is not part of the saved world.
    push_game_state(LB_NAME("Main"), 0);
    make_shape("spawned", root);
    set_game_state(Name(), 0);
    shape("spawned").voxels[0] = 1;
  }
  // The uuid is read now because the entity no longer exists after the world is loaded again.
  const u64 spawned_uuid = node_uuid("spawned");
  ASSERT_TRUE(World::save_world(Name("st_world")));
  EXPECT_EQ(files_in(snapshot_folder("st_world")),
            (std::set<std::string>{Store::file_name(node_uuid("edited"))}));
  // The save refreshed the spawned shape's snapshot into the store without writing it to disk.
  EXPECT_TRUE(Store::contains(spawned_uuid));

  ASSERT_TRUE(World::load_world(Name("st_world")));
  // Loading leaves only the snapshots of the saved folder in the store, so the spawned entry is
  // gone.
  EXPECT_EQ(Store::count(), 1u);
  EXPECT_EQ(shape("edited").voxels, edited);
  EXPECT_EQ(shape("edited").snapshot_uuid, node_uuid("edited"));
  EXPECT_EQ(shape("untouched").voxels, shape_resource());
  EXPECT_EQ(shape("untouched").snapshot_uuid, Store::no_snapshot);
  EXPECT_FALSE(EntityManager::find_entity(Name("spawned")).valid());

  World::unload_world();
  // Unloading the world empties the store.
  EXPECT_EQ(Store::count(), 0u);
}

TEST_F(SnapshotWorldTest, AWorldThatFailsToLoadKeepsTheStore)
{
  Store::put(0x99, blob_of(Grid(8, 1)));
  ASSERT_TRUE(Support::write_file(folder.file(source.name() + "/worlds/st_broken.world.json"), "{ not json"));
  // The world file is unreadable JSON, so loading fails before the store is touched.
  EXPECT_FALSE(World::load_world(Name("st_broken")));
  EXPECT_TRUE(Store::contains(0x99));
}
} // namespace
