// Palette resources: defaults, filling from ".vox" content, the damage-extended copy and its
// table, and ".palette.json" files (layout, hostile members, round trips, failed saves). Palettes
// are process-wide, so every test uses names of its own; file tests run in a temporary working
// directory with a data source folder of their own.
#include "core/voxels/palette_manager.h"

#include "core/components/properties.h"
#include "core/file_system.h"
#include "core/json_file.h"
#include "core/resource_registry.h"
#include "tests/renderer/src/render_test_environment.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace
{
using namespace Lumbra;
using namespace Lumbra::Core;
using namespace Lumbra::Core::Voxels;
namespace Support = Lumbra::Test;

// Palettes are process-wide and the tests of one run share them, so init is called only while no
// "Palette" resource operations are registered yet.
void init_once()
{
  if (!get_resource_operations(Name("Palette")))
    PaletteManager::init();
}

// Emission words hold the raw bits of a float; memcpy copies them without breaking aliasing rules,
// so expected values compare bit for bit.
u32 float_bits(float value)
{
  u32 bits;
  std::memcpy(&bits, &value, 4);
  return bits;
}

// The darkening rule written out once more, per channel.
u32 darkened(u32 colour, int level)
{
  // Each colour channel c becomes min(255, c * scale + offset), truncated; for example red 200 at
  // level 0 gives 200 * 0.8 + 10 = 170 and a zero channel gives 10, while alpha is kept as it is.
  const float scale[] = {0.8f, 0.775f, 0.75f};
  const float offset[] = {10.0f, 11.25f, 12.5f};
  u32 result = colour & 0xFF000000u;
  for (int shift = 0; shift < 24; shift += 8)
    result |= std::min(255u, static_cast<u32>(float((colour >> shift) & 0xFF) * scale[level] + offset[level]))
              << shift;
  return result;
}

TEST(PaletteManager, NewPalettesHoldTheDefaults)
{
  init_once();
  bool created = false;
  const Ref palette = PaletteManager::get_or_create(Name("pm_defaults"), Name("filesystem"), &created);
  ASSERT_TRUE(palette.valid());
  EXPECT_TRUE(created);
  // A name that already exists returns the same palette and reports that nothing was created,
  // whatever data source is passed.
  EXPECT_EQ(PaletteManager::get_or_create(Name("pm_defaults"), Name("other"), &created), palette);
  EXPECT_FALSE(created);
  EXPECT_EQ(PaletteManager::find(Name("pm_defaults")), palette);
  EXPECT_FALSE(PaletteManager::find(Name("pm_never_made")).valid());
  EXPECT_EQ(PaletteManager::get_name(palette), Name("pm_defaults"));
  EXPECT_NE(PaletteManager::get_uuid(palette), 0u);
  EXPECT_EQ(get_property(PaletteManager::get_storage(), palette, "Name").as<Name>(), Name("pm_defaults"));
  EXPECT_EQ(get_property(PaletteManager::get_storage(), palette, "DataSource").as<Name>(),
            Name("filesystem"));

  // The words come in three runs of 256, indexed by entry: colours, then materials, then emission
  // bits.
  const u32* words = PaletteManager::get_words(palette);
  for (u32 j = 0; j < 256; ++j)
  {
    ASSERT_EQ(words[j], PaletteManager::default_colour);
    ASSERT_EQ(words[256 + j], PaletteManager::default_material);
    ASSERT_EQ(words[512 + j], 0u);
  }
  // Nothing is used, so nothing gets damage colours.
  for (u32 level = 0; level < 3; ++level)
    EXPECT_EQ(PaletteManager::get_damage_mapping(palette, level, 0), -1);
  // With no damage colours to add, the first 768 extended words are a plain copy of the words.
  EXPECT_EQ(std::memcmp(PaletteManager::get_extended_words(palette), words, 768 * 4), 0);

  // Handles that are not palettes get nothing.
  EXPECT_EQ(PaletteManager::get_words(invalid_ref), nullptr);
  // Only levels 0 to 2 and entries 0 to 255 have a mapping; anything outside gives -1.
  EXPECT_EQ(PaletteManager::get_damage_mapping(palette, 3, 0), -1);
  EXPECT_EQ(PaletteManager::get_damage_mapping(palette, 0, 256), -1);
  // An empty name makes no palette.
  EXPECT_FALSE(PaletteManager::get_or_create(Name(), Name()).valid());
}

TEST(PaletteManager, FillFromVoxContent)
{
  init_once();
  VoxContent content;
  for (u32 i = 0; i < 256; ++i)
    content.palette[i] = 0xFF000000u | (i << 16) | 0x0102u;
  content.has_palette = true;
  content.materials.resize(5);
  content.materials[0] = {0.0f, 0.0f, 8.0f, false};  // emissive
  content.materials[1] = {0.5f, 0.5f, 0.0f, false};  // half metal, half rough
  content.materials[2] = {1.0f, 0.25f, 0.0f, true};  // glass
  content.materials[3] = {2.0f, -1.0f, 0.0f, false}; // out of range: clamped
  const Ref palette = PaletteManager::get_or_create(Name("pm_fill"), Name());
  PaletteManager::fill_from_vox(palette, content);
  const u32* words = PaletteManager::get_words(palette);
  EXPECT_EQ(words[7], 0xFF070102u);
  // Material words as the expectations show: the first float times 255 in bits 8 to 15, the second
  // times 255 in bits 0 to 7, clamped to 0..255 and truncated, the glass flag in bit 16; 0.5 gives
  // 0x7F, 0.25 gives 63.75 so 0x3F, and 2.0 and -1.0 clamp to 0xFF and 0. The third float becomes
  // the emission word.
  struct Expected
  {
    u32 material;
    float emission;
  } expected[] = {
      {0x00000000u, 8.0f}, {0x00007F7Fu, 0.0f}, {0x0001FF3Fu, 0.0f},
      {0x0000FF00u, 0.0f}, {0x000000FFu, 0.0f}, // the starting values
      {0x000000FFu, 0.0f},                      // beyond the file's materials: the starting values too
  };
  for (u32 j = 0; j < std::size(expected); ++j)
  {
    SCOPED_TRACE(j);
    EXPECT_EQ(words[256 + j], expected[j].material);
    EXPECT_EQ(words[512 + j], float_bits(expected[j].emission));
  }
}

TEST(PaletteManager, DamageColoursTakeTheLowestUnusedEntries)
{
  init_once();
  const Ref palette = PaletteManager::get_or_create(Name("pm_damage_lowest"), Name());
  u32* words = PaletteManager::get_words(palette);
  // Entries 1 to 10 get non-default colours, materials and emission, so they count as used; entry
  // 0 and entries 11 to 255 keep the defaults and stay free for damage colours.
  for (u32 j = 1; j <= 10; ++j)
  {
    words[j] = 0xFF000000u | (j * 20u) << 16 | (j * 10u) << 8 | 200u;
    words[256 + j] = 0x00000080u + j;
    words[512 + j] = float_bits(static_cast<float>(j));
  }
  // Snapshot of the words, to show at the end that upload leaves them untouched.
  const std::vector<u32> before(words, words + 768);
  PaletteManager::upload(palette);

  // Entry 1 fills 0, 11, 12; entry 2 fills 13, 14, 15; ... entry 10 ends at 39.
  const u32* extended = PaletteManager::get_extended_words(palette);
  // Indexed by entry, then level; row 0 stays unused. Free entries are handed out in rising order,
  // entry by entry and level by level, so entry 10 at level 2 gets 13 + 8 * 3 + 2 = 39.
  u32 expected_target[11][3] = {};
  expected_target[1][0] = 0;
  expected_target[1][1] = 11;
  expected_target[1][2] = 12;
  u32 next = 13;
  for (u32 j = 2; j <= 10; ++j)
    for (u32 level = 0; level < 3; ++level)
      expected_target[j][level] = next++;
  for (u32 j = 1; j <= 10; ++j)
    for (u32 level = 0; level < 3; ++level)
    {
      SCOPED_TRACE(testing::Message() << "entry " << j << " level " << level);
      const int target = PaletteManager::get_damage_mapping(palette, level, j);
      ASSERT_EQ(target, static_cast<int>(expected_target[j][level]));
      // A damage entry holds the darkened colour but copies the source entry's material and
      // emission words.
      EXPECT_EQ(extended[target], darkened(words[j], static_cast<int>(level)));
      EXPECT_EQ(extended[256 + target], words[256 + j]);
      EXPECT_EQ(extended[512 + target], words[512 + j]);
    }
  // Entry 40, the first one not taken, keeps the default colour.
  EXPECT_EQ(extended[40], PaletteManager::default_colour);
  // Damage colours are not damaged again, and the words themselves are untouched.
  EXPECT_EQ(PaletteManager::get_damage_mapping(palette, 0, 11), -1);
  // Entry 0 was free in the words, so it is only a damage target and has no mapping of its own.
  EXPECT_EQ(PaletteManager::get_damage_mapping(palette, 0, 0), -1);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), words));
}

TEST(PaletteManager, ADamageColourEqualToTheUnusedColourIsNotTakenTwice)
{
  init_once();
  // Grey 83 darkens at level 1 to grey 75, the colour that marks unused entries.
  const Ref palette = PaletteManager::get_or_create(Name("pm_damage_grey"), Name());
  u32* words = PaletteManager::get_words(palette);
  // 0x53 is 83: level 0 gives 83 * 0.8 + 10 = 76.4, so 76, and level 1 gives 75.575, so 75.
  words[0] = 0xFF535353u;
  PaletteManager::upload(palette);
  ASSERT_EQ(darkened(words[0], 1), PaletteManager::default_colour);
  // Entry 0 is used, so its damage colours take free entries 1, 2 and 3; entry 2 receives the
  // level-1 grey although it equals the unused colour, and level 2 still moves on to entry 3.
  EXPECT_EQ(PaletteManager::get_damage_mapping(palette, 0, 0), 1);
  EXPECT_EQ(PaletteManager::get_damage_mapping(palette, 1, 0), 2);
  EXPECT_EQ(PaletteManager::get_damage_mapping(palette, 2, 0), 3);
  // The generated grey is not a source of damage colours either.
  EXPECT_EQ(PaletteManager::get_damage_mapping(palette, 0, 2), -1);
}

TEST(PaletteManager, AFullPaletteMapsToTheNearestColourOfTheSameTransparency)
{
  init_once();
  const Ref palette = PaletteManager::get_or_create(Name("pm_damage_full"), Name());
  u32* words = PaletteManager::get_words(palette);
  // Every usable entry holds its own red; entry 255 stays unused but no voxel reaches it.
  for (u32 j = 0; j <= 254; ++j)
    words[j] = 0xFF000000u | (j << 16);
  // Bit 16 of the material word marks the entry transparent; damage mapping keeps to entries with
  // the same bit.
  words[256 + 170] |= 1u << 16; // entry 170 is transparent
  PaletteManager::upload(palette);
  // Entry 200 (red 200) darkens to (170, 10, 10) at level 0: red 170 is transparent, so the
  // nearest opaque reds are 169 and 171 at equal distance, and the lower index wins.
  EXPECT_EQ(PaletteManager::get_damage_mapping(palette, 0, 200), 169);
  // Level 2: 200 * 0.75 + 12.5 = 162.
  EXPECT_EQ(PaletteManager::get_damage_mapping(palette, 2, 200), 162);
  // The transparent entry only has itself to go to.
  EXPECT_EQ(PaletteManager::get_damage_mapping(palette, 0, 170), 170);
  // With no free entry left, every mapping points at an existing entry, and none goes past 254.
  for (u32 j = 0; j <= 254; ++j)
    for (u32 level = 0; level < 3; ++level)
      ASSERT_LE(PaletteManager::get_damage_mapping(palette, level, j), 254);
  // Entry 255 keeps its default colour in the extended words.
  EXPECT_EQ(PaletteManager::get_extended_words(palette)[255], PaletteManager::default_colour);
}

// ---- Files ----

// With the renderer running, every upload lands the extended words in the palette's buffer.
TEST(PaletteManager, UploadsReachTheGpuBuffer)
{
  LB_REQUIRE_RENDER_SYSTEM();
  init_once();
  const Ref palette = PaletteManager::get_or_create(Name("gpu_buffer_test"), Name("filesystem"));
  PaletteManager::get_words(palette)[4] = 0xFF102030u;
  PaletteManager::upload(palette);
  const Ref buffer = PaletteManager::get_buffer(palette);
  ASSERT_TRUE(buffer.valid());
  EXPECT_EQ(Renderer::ResourcesBuffer::get_name(buffer), Name("_VoxelShapeColorPaletteBuffer"));
  // The buffer holds the extended words, 4 bytes each.
  ASSERT_EQ(Renderer::ResourcesBuffer::get_size(buffer), PaletteManager::num_words * 4);

  // A later edit rewrites the same buffer.
  PaletteManager::get_words(palette)[5] = 0xFF405060u;
  PaletteManager::upload(palette);
  // The second upload writes into the buffer the first one made rather than a new one.
  EXPECT_EQ(PaletteManager::get_buffer(palette), buffer);
  // The copy is only queued; running one frame submits it and wait_idle waits for the device
  // before the bytes are read.
  Support::ReadbackBuffer readback(PaletteManager::num_words * 4);
  Renderer::ResourcesBuffer::queue_copy(readback.ref(), buffer);
  Support::run_frames(1);
  Renderer::RenderSystem::wait_idle();
  const std::vector<u8> bytes = readback.bytes();
  const u8* extended = reinterpret_cast<const u8*>(PaletteManager::get_extended_words(palette));
  EXPECT_EQ(bytes, std::vector<u8>(extended, extended + PaletteManager::num_words * 4));
  EXPECT_EQ(PaletteManager::get_extended_words(palette)[5], 0xFF405060u);
  // Destroyed so the process-wide palette set does not carry it into later tests.
  PaletteManager::destroy(palette);
}

// Each test gets a temporary working directory; the data source is made in SetUp, after init_once,
// so its folder lands in that directory, and the optional lets its construction wait until then.
class PaletteFiles : public testing::Test
{
protected:
  Support::TempFolder folder;
  Support::ScopedWorkingDirectory working_directory{folder.path()};
  std::optional<Support::ScopedDataSource> source;

  void SetUp() override
  {
    init_once();
    source.emplace("palette_test_source");
  }

  std::string palette_path(const std::string& name) const
  {
    // Palette files live in "<source>/managers/palettes/<name>.palette.json" under the temporary
    // folder.
    return folder.file(source->name() + "/managers/palettes/" + name + ".palette.json");
  }
  void write_palette(const std::string& file, const std::string& json) const
  {
    std::filesystem::create_directories(folder.file(source->name() + "/managers/palettes"));
    ASSERT_TRUE(Support::write_file(palette_path(file), json));
  }

  // Builds a JSON array of count [colour, material, emission] triples counting up from first,
  // first + 1000 and first + 2000; entries(2, 5) is [[5,1005,2005],[6,1006,2006]].
  static std::string entries(u32 count, u32 first)
  {
    std::string text = "[";
    for (u32 i = 0; i < count; ++i)
      text += (i ? "," : "") + std::string("[") + std::to_string(first + i) + "," +
              std::to_string(first + 1000 + i) + "," + std::to_string(first + 2000 + i) + "]";
    return text + "]";
  }
};

TEST_F(PaletteFiles, TenEntriesFillTheFirstTen)
{
  // The uuid is read from the "value" member of the "uuid" object.
  write_palette("pm_ten", R"({"name": "pm_ten", "uuid": {"value": 77}, "properties": {}, "palette": )" +
                              entries(10, 5) + "}");
  Support::LogMark log;
  PaletteManager::load_all();
  // A well-formed file loads without any warning.
  EXPECT_TRUE(log.warnings().empty()) << log.joined_warnings();
  const Ref palette = PaletteManager::find(Name("pm_ten"));
  ASSERT_TRUE(palette.valid());
  EXPECT_EQ(PaletteManager::get_uuid(palette), 77u);
  // The palette records the data source its file came from.
  EXPECT_EQ(get_property(PaletteManager::get_storage(), palette, "DataSource").as<Name>(),
            Name(source->name().c_str()));
  const u32* words = PaletteManager::get_words(palette);
  for (u32 j = 0; j < 10; ++j)
  {
    EXPECT_EQ(words[j], 5 + j);
    EXPECT_EQ(words[256 + j], 1005 + j);
    EXPECT_EQ(words[512 + j], 2005 + j);
  }
  for (u32 j = 10; j < 256; ++j)
  {
    ASSERT_EQ(words[j], PaletteManager::default_colour);
    ASSERT_EQ(words[256 + j], PaletteManager::default_material);
    ASSERT_EQ(words[512 + j], 0u);
  }
  // The damage table follows the file's entries, not the defaults they replaced.
  EXPECT_EQ(PaletteManager::get_damage_mapping(palette, 0, 0), 10);
}

TEST_F(PaletteFiles, HostileMembers)
{
  // Each case gives a file, the warning it must raise and whether a palette still loads from it.
  struct Case
  {
    const char* name;
    std::string json;
    const char* warning;
    bool loaded;
  } cases[] = {
      {"pm_h_long", R"({"name": "pm_h_long", "palette": )" + entries(300, 1) + "}",
       "those after the first 256", true},
      {"pm_h_shapes",
       R"({"name": "pm_h_shapes", "palette": [[1,2], ["a",1,2], [-1,0,0], [1.5,0,0], {"x":1}, [9,8,7], [1,2,3,4]]})",
       "6 entries of the palette", true},
      {"pm_h_palette_kind", R"({"name": "pm_h_palette_kind", "palette": {"0": [1,2,3]}})", "is not an array",
       true},
      {"pm_h_uuid", R"({"name": "pm_h_uuid", "uuid": "12"})", "not a whole number", true},
      {"pm_h_properties", R"({"name": "pm_h_properties", "properties": [1]})", "are not an object", true},
      {"pm_h_no_name", R"({"uuid": 5, "palette": []})", "no usable \"name\"", false},
      {"pm_h_name_kind", R"({"name": 12})", "no usable \"name\"", false},
      {"pm_h_not_object", R"([1, 2, 3])", "is not a JSON object", false},
      {"pm_h_broken", R"({"name": "pm_h_broken", )", "Failed to parse JSON file with the following error: '",
       false},
  };
  // All files are written first, so a single load_all meets every case together.
  for (const Case& c : cases)
    write_palette(c.name, c.json);
  Support::LogMark log;
  PaletteManager::load_all();
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(log.warned(c.warning)) << log.joined_warnings();
    EXPECT_EQ(PaletteManager::find(Name(c.name)).valid(), c.loaded);
  }
  // Only the first 256 of 300 entries are kept: entry 255 is the 256th, so colour 1 + 255 = 256
  // and material 1256.
  const u32* long_words = PaletteManager::get_words(PaletteManager::find(Name("pm_h_long")));
  EXPECT_EQ(long_words[255], 256u);
  EXPECT_EQ(long_words[256 + 255], 1256u);
  const u32* shaped = PaletteManager::get_words(PaletteManager::find(Name("pm_h_shapes")));
  // Rejected entries keep their position: of the seven, only [9,8,7] at index 5 loads, and the
  // slots around it keep the default colour.
  for (u32 j = 0; j < 5; ++j)
    EXPECT_EQ(shaped[j], PaletteManager::default_colour) << j;
  EXPECT_EQ(shaped[5], 9u);
  EXPECT_EQ(shaped[256 + 5], 8u);
  EXPECT_EQ(shaped[6], PaletteManager::default_colour);
  // A uuid that is not a whole number still leaves the palette with a non-zero uuid.
  EXPECT_NE(PaletteManager::get_uuid(PaletteManager::find(Name("pm_h_uuid"))), 0u);
}

TEST_F(PaletteFiles, SaveAndLoadRoundTrip)
{
  const Ref palette = PaletteManager::get_or_create(Name("pm_round_trip"), Name(source->name().c_str()));
  u32* words = PaletteManager::get_words(palette);
  // 0x01000193 is odd, so multiplying it by j + 1 with unsigned wrap-around gives each of the 768
  // words a different value, and a swapped or shifted word would show.
  for (u32 j = 0; j < 768; ++j)
    words[j] = 0x01000193u * (j + 1);
  words[255] = 0xABCDEF01u; // entry 255 is not written: it comes back as the default
  PaletteManager::upload(palette);
  const u64 uuid = PaletteManager::get_uuid(palette);
  const std::vector<u32> saved(words, words + 768);

  // Saving writes the file into the source folder; it is then read back as plain JSON to check the
  // layout.
  ASSERT_TRUE(PaletteManager::save_all(source->name().c_str()));
  JsonDocument document;
  ASSERT_TRUE(read_json_file(palette_path("pm_round_trip").c_str(), document));
  ASSERT_TRUE(document.IsObject());
  EXPECT_STREQ(document["name"].GetString(), "pm_round_trip");
  EXPECT_EQ(document["uuid"]["value"].GetUint64(), uuid);
  EXPECT_TRUE(document["properties"].IsObject());
  // 255 entries are written; entry 255 is left out.
  ASSERT_EQ(document["palette"].Size(), 255u);
  // palette[3][2] is the emission word of entry 3.
  EXPECT_EQ(document["palette"][3][2].GetUint(), saved[512 + 3]);

  // Zeroing the words shows that load_all refills the existing palette in place: find still
  // returns the same handle.
  for (u32 j = 0; j < 768; ++j)
    words[j] = 0;
  PaletteManager::load_all();
  EXPECT_EQ(PaletteManager::find(Name("pm_round_trip")), palette);
  EXPECT_EQ(PaletteManager::get_uuid(palette), uuid);
  for (u32 j = 0; j < 768; ++j)
  {
    if (j == 255)
      EXPECT_EQ(words[j], PaletteManager::default_colour);
    else if (j == 256 + 255)
      EXPECT_EQ(words[j], PaletteManager::default_material);
    else if (j == 512 + 255)
      EXPECT_EQ(words[j], 0u);
    else
      ASSERT_EQ(words[j], saved[j]) << j;
  }
}

TEST_F(PaletteFiles, FailedWritesAreReported)
{
  // Created with no data source, yet the later save into the test's source writes its file too.
  PaletteManager::get_or_create(Name("pm_unwritable"), Name());
  // A plain file where the palette folder should be: nothing can be written below it.
  ASSERT_TRUE(Support::write_file(folder.file("blocked"), "x"));
  Support::LogMark log;
  // A failed write makes save_all return false.
  EXPECT_FALSE(PaletteManager::save_all("blocked"));
  EXPECT_TRUE(log.warned("Failed to write file '")) << log.joined_warnings();

  // A name that would leave the folder is never used as a path.
  const Ref escape = PaletteManager::get_or_create(Name("../pm_escape"), Name());
  const Ref after = PaletteManager::get_or_create(Name("pm_after_escape"), Name());
  PaletteManager::get_words(after)[4] = 0xFF102030u;
  PaletteManager::upload(after);
  Support::LogMark escape_log;
  // The bad name makes the save report false, yet the other palettes are still written, as the
  // file of pm_unwritable shows.
  EXPECT_FALSE(PaletteManager::save_all(source->name().c_str()));
  EXPECT_TRUE(escape_log.warned("'../pm_escape' is not a file name")) << escape_log.joined_warnings();
  EXPECT_FALSE(Support::file_exists(folder.file(source->name() + "/managers/pm_escape.palette.json")));
  EXPECT_TRUE(Support::file_exists(palette_path("pm_unwritable")));

  // Removed, it is no longer saved; the palette that moves into its place keeps its words.
  PaletteManager::destroy(escape);
  EXPECT_FALSE(PaletteManager::find(Name("../pm_escape")).valid());
  // A destroyed handle no longer yields words.
  EXPECT_EQ(PaletteManager::get_words(escape), nullptr);
  EXPECT_EQ(PaletteManager::find(Name("pm_after_escape")), after);
  EXPECT_EQ(PaletteManager::get_words(after)[4], 0xFF102030u);
  // Entry 4 is the only used entry of this palette, so its level-0 damage colour takes entry 0,
  // the lowest free one.
  EXPECT_EQ(PaletteManager::get_damage_mapping(after, 0, 4), 0);
  // With the bad name gone, the save succeeds.
  EXPECT_TRUE(PaletteManager::save_all(source->name().c_str()));
}
} // namespace
