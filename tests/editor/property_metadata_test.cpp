// The editor's property metadata file: enumerator numbering, the kinds of bounds, flags, owner
// types by name or by hash, type icons, the warnings of a missing or malformed file, and saving
// it back with the members it was read with.
#include "editor/property_metadata.h"

#include "core/file_system.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace Lumbra::Test
{
namespace
{
using namespace Editor::PropertyMetadata;
using Core::Name;

// Seven array elements, of which the nameless entry and the bare string are skipped, leaving five.
// "kind" carries wrongly typed displayName, flags and editor, and offset's max of 1e39 lies beyond
// what a bound can hold.
constexpr const char* metadata = R"({
  "typeIcons": {"Light": "lightbulb", "Spinner": "no_such_icon"},
  "properties": [
    {"name": "mode", "ownerType": "Light", "displayName": "Mode", "editor": "flags_editor",
     "items": ["a", ["b", 4], "c", ["flag", 40]], "flags": 511, "tooltip": "How it shines."},
    {"name": "radius", "ownerType": "Light", "min": 0.5, "max": 2},
    {"name": "offset", "ownerType": "Light", "min": -3, "max": 1e39},
    {"name": "speed", "ownerType": 1234567, "displayName": "Speed"},
    {"name": "kind", "ownerType": "Light", "items": ["low", ["high", 40]], "displayName": 5, "flags": "many",
     "editor": ["flags_editor"]},
    {"ownerType": "Light"},
    "not an entry"
  ]
})";

class PropertyMetadataTest : public ::testing::Test
{
protected:
  TempFolder folder;
  // Declared after folder, so it is constructed after the folder exists. The default file name
  // then resolves inside the temporary folder.
  ScopedWorkingDirectory in_folder{folder.path()};
};

TEST_F(PropertyMetadataTest, EntriesKeepTheirItemsBoundsAndFlags)
{
  ASSERT_TRUE(write_file(folder.file(file_name), metadata));
  // Collects the warnings logged from here on.
  LogMark mark;
  ASSERT_TRUE(load_property_metadata());
  EXPECT_EQ(count(), 5u) << "entries without a name or that are no object are skipped";
  // Each expected warning must appear somewhere in what was logged, and the joined warnings are
  // printed on failure.
  for (const char* warning :
       {"an entry without a \"name\" text", "\"max\" is not a number a bound can hold",
        "the flag 'flag' of 'mode' has the value 40, which is no bit from 0 to 31; it is skipped.",
        "\"displayName\" is not a text; it is ignored.", "\"flags\" of 'kind' is not an integer",
        "\"editor\" is not a text; it is ignored."})
    EXPECT_TRUE(mark.warned(warning)) << warning << "\n" << mark.joined_warnings();
  // Members of the wrong type are left out; an enumeration may use any value.
  const Metadata* kind = find(Name("Light"), Name("kind"));
  ASSERT_NE(kind, nullptr);
  EXPECT_TRUE(kind->display_name.empty());
  EXPECT_FALSE(kind->has_flags);
  EXPECT_FALSE(kind->editor.valid());
  ASSERT_EQ(kind->items.size(), 2u);
  // The enumeration keeps the value 40, because its "editor" was rejected and the bit limit
  // applies only to flags.
  EXPECT_EQ(kind->items[1].value, 40);

  const Metadata* mode = find(Name("Light"), Name("mode"));
  ASSERT_NE(mode, nullptr);
  EXPECT_EQ(mode->display_name, "Mode");
  EXPECT_EQ(mode->editor, Name("flags_editor"));
  EXPECT_EQ(mode->tooltip, "How it shines.");
  EXPECT_TRUE(mode->has_flags);
  EXPECT_EQ(mode->flags, 0xFF) << "the low 8 bits are kept";
  ASSERT_EQ(mode->items.size(), 3u) << "a flag needs a bit from 0 to 31";
  // An item without its own value follows the previous one: a is 0, b is given 4, c becomes 5, and
  // flag's 40 is dropped.
  const i64 values[] = {0, 4, 5};
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(mode->items[i].value, values[i]) << mode->items[i].name;

  struct BoundCase
  {
    const char* property;
    Bound::Kind min_kind;
    float min;
    Bound::Kind max_kind;
  };
  // A whole-number bound such as 2 is held as a uint, and −3 as an int. 0.5 needs a float, and
  // 1e39 fits no kind, so it becomes none.
  const BoundCase bounds[] = {
      {"radius", Bound::Kind::float_value, 0.5f, Bound::Kind::uint_value},
      {"offset", Bound::Kind::int_value, -3.0f, Bound::Kind::none},
  };
  for (const BoundCase& c : bounds)
  {
    const Metadata* entry = find(Name("Light"), Name(c.property));
    ASSERT_NE(entry, nullptr) << c.property;
    EXPECT_EQ(entry->min.kind, c.min_kind) << c.property;
    EXPECT_EQ(entry->min.as_float(), c.min) << c.property;
    EXPECT_EQ(entry->max.kind, c.max_kind) << c.property;
  }
  EXPECT_EQ(find(Name("Light"), Name("radius"))->max.uint_value, 2u);

  Name hashed;
  // A Name made only from a hash, to find an owner type that the file gave as a number.
  hashed.hash = 1234567;
  ASSERT_NE(find(hashed, Name("speed")), nullptr) << "an owner type given as its hash";
  // A lookup needs both the owner type and the property name to match.
  EXPECT_EQ(find(Name("Camera"), Name("mode")), nullptr);

  // No entry, or an icon name the code point table lacks: the default icon.
  EXPECT_EQ(type_icon(Name("Camera")), default_icon);
  EXPECT_EQ(type_icon(Name("Spinner")), default_icon);
  // The label is the icon, three spaces, then the type name.
  EXPECT_EQ(type_label(Name("Spinner")), std::string(default_icon) + "   Spinner");
}

TEST_F(PropertyMetadataTest, MissingOrMalformedFilesLeaveNoMetadata)
{
  const struct
  {
    const char* contents; // null: no file
    const char* first_warning;
  } cases[] = {
      {nullptr, "File 'property_metadata.json' not found."},
      {"{\"properties\": [",
       "Failed to parse JSON file 'property_metadata.json' with the following error: '"},
      {"[1, 2]", "Failed to parse JSON file 'property_metadata.json' with the following error: '"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.contents ? c.contents : "no file");
    // Each case first loads the good file, so there is metadata for the failed load to clear.
    ASSERT_TRUE(write_file(folder.file(file_name), metadata));
    ASSERT_TRUE(load_property_metadata());
    std::filesystem::remove(folder.file(file_name));
    if (c.contents)
    {
      ASSERT_TRUE(write_file(folder.file(file_name), c.contents));
    }
    LogMark mark;
    // "[1, 2]" is valid JSON, yet it is reported with the same parse failure as the truncated
    // file.
    EXPECT_FALSE(load_property_metadata());
    EXPECT_EQ(count(), 0u) << "loading replaces all metadata";
    const std::vector<std::string> warnings = mark.messages(Core::Log::Kind::Warning);
    // Exactly two warnings per case: the specific cause first, then the general skip message.
    ASSERT_EQ(warnings.size(), 2u) << mark.joined_warnings();
    EXPECT_NE(warnings[0].find(c.first_warning), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[1].find("Failed to find 'property_metadata.json'! Skipping..."), std::string::npos);
  }
}

TEST_F(PropertyMetadataTest, SavedMetadataLoadsBackTheSame)
{
  ASSERT_TRUE(write_file(folder.file(file_name), metadata));
  ASSERT_TRUE(load_property_metadata());
  // Writes what was loaded to a second file, which is then read back in place of the original.
  ASSERT_TRUE(save_property_metadata("saved.json"));
  ASSERT_TRUE(load_property_metadata("saved.json"));
  EXPECT_EQ(count(), 5u);
  const Metadata* mode = find(Name("Light"), Name("mode"));
  ASSERT_NE(mode, nullptr);
  ASSERT_EQ(mode->items.size(), 3u) << "a flag needs a bit from 0 to 31";
  const i64 values[] = {0, 4, 5};
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(mode->items[i].value, values[i]) << mode->items[i].name;
  EXPECT_EQ(mode->flags, 0xFF);
  EXPECT_EQ(mode->tooltip, "How it shines.");
  EXPECT_EQ(find(Name("Light"), Name("radius"))->min.kind, Bound::Kind::float_value);
  EXPECT_EQ(find(Name("Light"), Name("radius"))->max.kind, Bound::Kind::uint_value);
  Name hashed;
  hashed.hash = 1234567;
  EXPECT_NE(find(hashed, Name("speed")), nullptr);

  // A folder that cannot be made (a file stands in its place).
  ASSERT_TRUE(write_file(folder.file("blocker"), "x"));
  LogMark mark;
  // A plain file named "blocker" occupies the folder's place in the path, so the save fails and
  // warns.
  EXPECT_FALSE(save_property_metadata("blocker/property_metadata.json"));
  EXPECT_TRUE(mark.warned("Failed to write file 'blocker/property_metadata.json'")) << mark.joined_warnings();
}
} // namespace
} // namespace Lumbra::Test
