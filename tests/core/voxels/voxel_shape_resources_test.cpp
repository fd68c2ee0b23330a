// Voxel shape resources: one compressed resource per model of every ".vox" file, their names,
// palettes, hashes and data sources, the log of a load, and clearing for a reload. The files are
// written with the engine's own ".vox" writer into a data source folder of each test's own.
#include "core/voxels/voxel_shape_resources.h"

#include "core/file_system.h"
#include "core/resource_registry.h"
#include "core/voxels/palette_manager.h"
#include "core/voxels/vox_writer.h"
#include "core/voxels/voxel_grid.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace
{
using namespace Lumbra;
using namespace Lumbra::Core;
using namespace Lumbra::Core::Voxels;
namespace Support = Lumbra::Test;

// Every fourth voxel (indices 0, 4, 8, ...) is filled with seed + i % 7 and the rest stay 0. For
// example, seed 1 gives voxel 0 = 1, voxel 4 = 5 and voxel 8 = 2, so models with different seeds
// get different grids and hashes.
VoxModel model(glm::u16vec3 dimensions, u8 seed)
{
  VoxModel result;
  result.dimensions = dimensions;
  result.voxels.resize(voxel_count(dimensions));
  for (size_t i = 0; i < result.voxels.size(); ++i)
    result.voxels[i] = i % 4 == 0 ? static_cast<u8>(seed + i % 7) : 0;
  return result;
}

// Every entry of the full 256-word palette is opaque (0xFF000000) with i * 0x010203 below it, so
// entry 5 is 0xFF050A0F. has_palette is set so the loader takes its colours from the file.
VoxContent content_of(std::initializer_list<VoxModel> models)
{
  VoxContent content;
  for (const VoxModel& m : models)
    content.models.push_back(m);
  for (u32 i = 0; i < 256; ++i)
    content.palette[i] = 0xFF000000u | (i * 0x010203u);
  content.has_palette = true;
  return content;
}

// A line matches if it contains the text anywhere, so any prefix or suffix the log adds around a
// message does not matter.
bool contains_line(const std::vector<std::string>& lines, const std::string& text)
{
  return std::any_of(lines.begin(), lines.end(),
                     [&text](const std::string& line) { return line.find(text) != std::string::npos; });
}

// Members are built in declaration order, and the working directory needs folder.path(), so folder
// must stay first. Files are written under the folder inside a subfolder named after the data
// source, so load_all finds them by their relative path.
class VoxelShapeResourcesTest : public testing::Test
{
protected:
  Support::TempFolder folder;
  Support::ScopedWorkingDirectory working_directory{folder.path()};
  Support::ScopedDataSource source{"voxel_shape_test_source"};

  // Loading a shape gives it a palette, so palettes start before shape resources here and stop
  // after them in TearDown.
  void SetUp() override
  {
    PaletteManager::init();
    VoxelShapeResources::init();
  }
  void TearDown() override
  {
    VoxelShapeResources::shutdown();
    PaletteManager::shutdown();
  }

  // The content is encoded with the engine's own writer and stored at `path` relative to the data
  // source folder.
  void write_vox(const std::string& path, const VoxContent& content)
  {
    Array<u8> bytes;
    ASSERT_TRUE(Voxels::write_vox(content, bytes));
    ASSERT_TRUE(Support::write_file(folder.file(source.name() + "/" + path),
                                    std::string(bytes.begin(), bytes.end())));
  }
};

// tree.vox holds three models and crate.vox one. The first model of a file takes the bare file
// name and later ones add _1, _2. Each file gets one palette named after it, which is why two
// palettes are created.
TEST_F(VoxelShapeResourcesTest, EveryModelBecomesACompressedResourceSharingItsFilesPalette)
{
  const VoxContent tree = content_of({model({3, 4, 5}, 1), model({2, 2, 2}, 9), model({16, 8, 1}, 30)});
  write_vox("media/voxels/tree.vox", tree);
  write_vox("media/voxels/crate.vox", content_of({model({6, 6, 6}, 50)}));

  const auto totals = VoxelShapeResources::load_all("media/voxels/", ".vox");
  EXPECT_EQ(totals.shapes, 4u);
  EXPECT_EQ(totals.palettes_created, 2u);
  ASSERT_EQ(VoxelShapeResources::get_num_active(), 4u);

  const Ref tree_palette = PaletteManager::find(Name("tree"));
  ASSERT_TRUE(tree_palette.valid());
  EXPECT_NE(PaletteManager::get_words(tree_palette)[5],
            PaletteManager::default_colour); // filled from the file
  // Collecting every id in a set shows that all four shapes have distinct ids and that none of
  // them is 0.
  std::set<u64> ids;
  const char* names[] = {"tree", "tree_1", "tree_2"};
  for (u32 i = 0; i < 3; ++i)
  {
    SCOPED_TRACE(names[i]);
    const Ref shape = VoxelShapeResources::find(Name(names[i]));
    ASSERT_TRUE(shape.valid());
    EXPECT_EQ(shape.type_id(), VoxelShapeResources::get_type_id());
    EXPECT_EQ(VoxelShapeResources::get_name(shape), Name(names[i]));
    EXPECT_EQ(VoxelShapeResources::get_palette(shape), tree_palette);
    EXPECT_EQ(VoxelShapeResources::get_data_source(shape), Name(source.name().c_str()));
    EXPECT_EQ(VoxelShapeResources::get_state(shape), 0u);
    // The reader maps file axes to engine axes, so the grid is compared with what it reads.
    VoxContent read;
    // Each pass reads the file again with its models and palette and compares shape i with model i
    // as read.
    ASSERT_TRUE(read_vox("media/voxels/tree.vox", VoxParts::models | VoxParts::palette, read));
    const VoxModel& expected = read.models[i];
    EXPECT_EQ(VoxelShapeResources::get_dimensions(shape), expected.dimensions);
    EXPECT_EQ(VoxelShapeResources::get_content_hash(shape), voxel_hash(expected.voxels));
    Array<u8> grid;
    ASSERT_TRUE(VoxelShapeResources::decompress_grid(shape, grid));
    EXPECT_EQ(grid, expected.voxels);
    u32 announced = 0;
    // The compressed blob announces its payload size. This equals the voxel count, 60 for the
    // 3x4x5 model whatever axis order the reader picks, so the blob holds the grid alone.
    const Array<u8>& blob = VoxelShapeResources::get_compressed_grid(shape);
    ASSERT_TRUE(blob_payload_size(blob.data(), blob.size(), announced));
    EXPECT_EQ(announced, expected.voxels.size()); // the bare grid, no dimensions
    ids.insert(VoxelShapeResources::get_id(shape));
  }
  const Ref crate = VoxelShapeResources::find(Name("crate"));
  ASSERT_TRUE(crate.valid());
  EXPECT_NE(VoxelShapeResources::get_palette(crate), tree_palette);
  ids.insert(VoxelShapeResources::get_id(crate));
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids.count(0), 0u);
  // tree.vox has only three models, so there is no tree_3, and an empty name finds no shape.
  EXPECT_FALSE(VoxelShapeResources::find(Name("tree_3")).valid());
  EXPECT_FALSE(VoxelShapeResources::find(Name()).valid());
  // The shapes are also registered under "VoxelShape" in the resource registry, whose count agrees
  // with get_num_active.
  ASSERT_NE(get_resource_operations(Name("VoxelShape")), nullptr);
  EXPECT_EQ(resource_num_active(Name("VoxelShape")), 4u);
}

TEST_F(VoxelShapeResourcesTest, TheLoadLogsEachFileAndTheTotals)
{
  write_vox("media/voxels/tree.vox",
            content_of({model({8, 8, 8}, 1), model({4, 4, 4}, 2), model({2, 2, 2}, 3)}));
  // The file starts with "VOX" but is otherwise garbage, so reading it fails and yields no shapes.
  ASSERT_TRUE(Support::write_file(folder.file(source.name() + "/media/voxels/broken.vox"), "VOX not really"));
  PaletteManager::get_or_create(Name("tree"),
                                Name("elsewhere")); // an existing palette is shared, not created

  Support::LogMark mark;
  const auto totals = VoxelShapeResources::load_all("media/voxels/", ".vox");
  const std::vector<std::string> lines = mark.messages(Log::Kind::Info);
  EXPECT_TRUE(contains_line(lines, "Loading voxel shapes..."));
  EXPECT_TRUE(contains_line(lines, "Parsing 'media/voxels/tree.vox'..."));
  EXPECT_TRUE(contains_line(lines, "Parsing 'media/voxels/broken.vox'..."));
  EXPECT_TRUE(contains_line(lines, "Successfully loaded 3 voxel shapes..."));
  // This line comes from broken.vox, which loads nothing but is still logged.
  EXPECT_TRUE(contains_line(lines, "Successfully loaded 0 voxel shapes..."));
  EXPECT_FALSE(mark.warnings().empty()); // the reader's complaint about the broken file
  // Only one palette counts as created: "tree" already existed, and only "broken" is new.
  EXPECT_TRUE(contains_line(lines, "Loaded 3 voxel shapes and created 1 unique palettes..."));
  EXPECT_TRUE(PaletteManager::find(Name("broken")).valid()); // made before the file was parsed

  // The bare grids are 8^3 + 4^3 + 2^3 bytes, which is 512 + 64 + 8 = 584.
  ASSERT_EQ(totals.uncompressed_bytes, 512u + 64u + 8u);
  u64 compressed = 0;
  for (const char* name : {"tree", "tree_1", "tree_2"})
    compressed += VoxelShapeResources::get_compressed_grid(VoxelShapeResources::find(Name(name))).size();
  EXPECT_EQ(totals.compressed_bytes, compressed);
  // The expected line is rebuilt with the same format: MiB is bytes / 1048576, and the ratio is
  // uncompressed bytes over compressed bytes. With 584 bytes both sizes print as 0.00, so only the
  // ratio depends on the compressed size.
  char expected[160];
  std::snprintf(expected, sizeof(expected),
                "Total memory usage is %.2f MiB (Uncompressed: %.2f MiB, Ratio: %.2f)",
                compressed / 1048576.0, 584 / 1048576.0, 584.0 / static_cast<double>(compressed));
  EXPECT_TRUE(contains_line(lines, expected)) << expected;
}

// With nothing loaded there are zero compressed bytes, and the ratio prints as 0.00.
TEST_F(VoxelShapeResourcesTest, AnEmptyFolderReportsARatioOfZero)
{
  Support::LogMark mark;
  const auto totals = VoxelShapeResources::load_all("media/voxels/", ".vox");
  EXPECT_EQ(totals.shapes, 0u);
  EXPECT_TRUE(contains_line(mark.messages(Log::Kind::Info),
                            "Total memory usage is 0.00 MiB (Uncompressed: 0.00 MiB, Ratio: 0.00)"));
}

TEST_F(VoxelShapeResourcesTest, ClearingMakesOldHandlesStaleAndAReloadDrawsNewIds)
{
  write_vox("media/voxels/crate.vox", content_of({model({6, 6, 6}, 50), model({1, 1, 1}, 1)}));
  VoxelShapeResources::load_all("media/voxels/", ".vox");
  const Ref old_crate = VoxelShapeResources::find(Name("crate"));
  const u64 old_id = VoxelShapeResources::get_id(old_crate);
  ASSERT_TRUE(old_crate.valid());

  // clear removes every shape. Handles taken before it stop being live, and getters on them give
  // zero dimensions and an empty grid.
  VoxelShapeResources::clear();
  EXPECT_EQ(VoxelShapeResources::get_num_active(), 0u);
  EXPECT_FALSE(VoxelShapeResources::is_live(old_crate));
  EXPECT_FALSE(VoxelShapeResources::find(Name("crate")).valid());
  EXPECT_EQ(VoxelShapeResources::get_dimensions(old_crate), glm::u16vec3(0));
  EXPECT_TRUE(VoxelShapeResources::get_compressed_grid(old_crate).empty());

  // Reloading the same file gives a handle and an id that both differ from the stale ones, and the
  // stale handle stays dead.
  VoxelShapeResources::load_all("media/voxels/", ".vox");
  const Ref new_crate = VoxelShapeResources::find(Name("crate"));
  ASSERT_TRUE(new_crate.valid());
  EXPECT_NE(new_crate, old_crate);
  EXPECT_FALSE(VoxelShapeResources::is_live(old_crate));
  EXPECT_NE(VoxelShapeResources::get_id(new_crate), old_id);
  EXPECT_EQ(VoxelShapeResources::get_dimensions(new_crate), glm::u16vec3(6, 6, 6));
}
} // namespace
