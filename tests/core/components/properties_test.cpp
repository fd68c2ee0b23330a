// Properties by name on a storage with one field of every value type, and their generic JSON form.
#include "core/components/properties.h"

#include "core/log.h"

#include "tests/test_support.h"

#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>

namespace Lumbra::Core
{
namespace
{
// One table row per property: its name, its value type's name, and the value as raw 32-bit words,
// with unused trailing words left zero.
struct Case
{
  const char* property;
  const char* type;
  // Only the first value_type_size(type) bytes are copied or compared, so a float uses one word
  // and a vec4 uses all four.
  u32 words[4]; // the value's 32-bit words as stored
};

// One value per type; floats given by their bits so the table stays exact.
const Case cases[] = {
    {"Speed", "float", {0x3fc00000u}}, // 1.5
    {"Count", "uint", {4000000000u}},
    {"Offset", "int", {static_cast<u32>(-7)}},
    {"Label", "name", {hash_name("lantern")}},
    {"Uv", "vec2", {0x3f800000u, 0xc0000000u}},                               // 1, -2
    {"Position", "vec3", {0x3f800000u, 0x40000000u, 0x40400000u}},            // 1, 2, 3
    {"Colour", "vec4", {0x3e800000u, 0x3f000000u, 0x3f400000u, 0x3f800000u}}, // .25 .5 .75 1
    {"Turn", "quat", {0x3f800000u, 0, 0, 0}},                                 // identity (w first)
    {"Cell", "ivec2", {static_cast<u32>(-1), 2}},
    {"Voxel", "ivec3", {3, static_cast<u32>(-4), 5}},
    {"Rect", "ivec4", {1, 2, 3, static_cast<u32>(-4)}},
    {"Size", "uvec2", {640, 480}},
    {"Grid", "uvec3", {16, 32, 64}},
    {"Mask", "uvec4", {1, 2, 3, 4000000000u}},
};

// Each test gets a fresh storage with one zero-initialised field per table row, then a Mesh
// resource field, and a single object created in it.
class PropertiesTest : public testing::Test
{
protected:
  void SetUp() override
  {
    Name("lantern"); // the name property's value must have a text to be written
    init_storage(storage, Name("PropertyProbe"), 200, true);
    const u32 zero[4] = {};
    // Fields are added in table order, which is why list_properties later reports Speed as the
    // first entry.
    for (const Case& c : cases)
      add_field(storage, Name(c.property), Name(c.type), value_type_size(Name(c.type)), zero);
    const ResourceReference none{Name(), invalid_ref};
    // Mesh starts with an empty name and no resource handle; it is the one property beyond the
    // table.
    add_field(storage, Name("Mesh"), ValueTypes::resource_reference(), sizeof(ResourceReference), &none);
    component = create_object(storage, invalid_ref);
  }

  // Builds a Variant of the row's type by copying just that type's byte count from the row, e.g.
  // 12 bytes for a vec3.
  static Variant variant_of(const Case& c)
  {
    Variant value;
    value.type = Name(c.type);
    std::memcpy(value.payload, c.words, value_type_size(value.type));
    return value;
  }

  ComponentStorage storage;
  Ref component;
};

TEST_F(PropertiesTest, EveryValueTypeIsSetAndReadByName)
{
  for (const Case& c : cases)
  {
    ASSERT_TRUE(set_property(storage, component, c.property, variant_of(c))) << c.property;
    const Variant read = get_property(storage, component, c.property);
    EXPECT_EQ(read.type, Name(c.type)) << c.property;
    // Compares only the value's own bytes, because the words past the type's size play no part in
    // the value.
    EXPECT_EQ(std::memcmp(read.payload, c.words, value_type_size(read.type)), 0) << c.property;
  }
  Array<PropertyInfo> listed;
  list_properties(storage, listed);
  // The 14 table rows plus Mesh make 15 listed properties; the uuid field is not among them.
  ASSERT_EQ(listed.size(), std::size(cases) + 1);
  EXPECT_STREQ(listed[0].name, "Speed");
  EXPECT_STREQ(listed[0].type, "float");
}

TEST_F(PropertiesTest, MismatchesAndUnknownNamesChangeNothing)
{
  // cases[5] is Position, so it holds (1, 2, 3) before the failing writes.
  set_property(storage, component, "Position", variant_of(cases[5]));
  const Variant wrong = Variant::of(ValueTypes::vec4(), glm::vec4(9.0f));
  EXPECT_FALSE(set_property(storage, component, "Position", wrong));
  EXPECT_FALSE(set_property(storage, component, "NoSuchProperty", wrong));
  // An unknown name reads back as a Variant whose type is the empty Name.
  EXPECT_EQ(get_property(storage, component, "NoSuchProperty").type, Name());
  // The rejected vec4 write must leave the earlier value in place.
  EXPECT_EQ(get_property(storage, component, "Position").as<glm::vec3>(), glm::vec3(1, 2, 3));

  const char* expected[] = {"Variant type mismatch. Expected 'vec3', got 'vec4'!",
                            "Failed to find property named 'NoSuchProperty'!"};
  // get_recent_messages fills this array and returns how many entries it wrote.
  auto* history = new Log::HistoryEntry[Log::history_slots];
  const size_t count = Log::get_recent_messages(history);
  std::string recent;
  // Only the last eight messages are searched; with 20 entries that is indices 12 through 19, and
  // with eight or fewer it starts at 0.
  for (size_t i = count > 8 ? count - 8 : 0; i < count; ++i)
    recent += history[i].text;
  delete[] history;
  for (const char* line : expected)
    EXPECT_NE(recent.find(line), std::string::npos) << line << "\n" << recent;
}

TEST_F(PropertiesTest, ResourceReferencesTakeNamesAndForgetTheirHandle)
{
  auto* references = static_cast<ResourceReference*>(get_property_array(storage, "Mesh"));
  // A resource handle is planted directly in the raw array so the test can see that setting the
  // property by name clears it.
  references[dense_position(storage, component)].resource = Ref::make(3, 0, 3);
  // Mesh accepts a name-typed Variant even though its field stores a ResourceReference.
  ASSERT_TRUE(set_property(storage, component, "Mesh", Variant::of(ValueTypes::name_type(), Name("crate"))));
  EXPECT_EQ(references[dense_position(storage, component)].name, Name("crate"));
  EXPECT_EQ(references[dense_position(storage, component)].resource, invalid_ref);
  const Variant read = get_property(storage, component, "Mesh");
  EXPECT_EQ(read.type, ValueTypes::name_type());
  EXPECT_EQ(read.as<Name>(), Name("crate"));
}

TEST_F(PropertiesTest, GenericJsonRoundTripKeepsEveryValue)
{
  for (const Case& c : cases)
    set_property(storage, component, c.property, variant_of(c));
  set_property(storage, component, "Mesh", Variant::of(ValueTypes::name_type(), Name("crate")));

  rapidjson::Document document(rapidjson::kObjectType);
  write_properties_generic(storage, component, document, document.GetAllocator(), {true, false});
  rapidjson::StringBuffer text;
  rapidjson::Writer<rapidjson::StringBuffer> writer(text);
  document.Accept(writer);
  const std::string json = text.GetString();
  // The quat is stored w first as (1, 0, 0, 0), yet its JSON values put w last as [0, 0, 0, 1].
  EXPECT_NE(json.find(R"("Turn":{"type":"quat","values":[0.0,0.0,0.0,1.0]})"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("Label":{"type":"name","value":"lantern"})"), std::string::npos) << json;
  // The uuid is written alongside the properties, which lets the copy take the same uuid further
  // down.
  EXPECT_NE(json.find(R"("uuid":{"value":)"), std::string::npos) << json;

  // The copy is a second object in the same storage, so it starts with its own default values.
  const Ref copy = create_object(storage, invalid_ref);
  rapidjson::Document parsed;
  parsed.Parse(json.c_str());
  read_properties_generic(storage, copy, parsed, {true, false});
  for (const Case& c : cases)
  {
    const Variant original = get_property(storage, component, c.property);
    const Variant restored = get_property(storage, copy, c.property);
    // Both sides come from get_property, so their whole payloads are compared, not just the type's
    // bytes.
    EXPECT_EQ(std::memcmp(original.payload, restored.payload, sizeof(original.payload)), 0) << c.property;
  }
  EXPECT_EQ(get_property(storage, copy, "Mesh").as<Name>(), Name("crate"));
  // Reading the JSON overwrites the copy's uuid with the original's.
  EXPECT_EQ(field_at<u64>(storage, uuid_field, copy), field_at<u64>(storage, uuid_field, component));
}

TEST_F(PropertiesTest, MalformedJsonValuesKeepTheCurrentValue)
{
  set_property(storage, component, "Position", variant_of(cases[5]));
  set_property(storage, component, "Count", variant_of(cases[1]));
  const char* hostile[] = {
      R"({"Position": {"values": [1, 2]}})",      // too short
      R"({"Position": {"values": "1 2 3"}})",     // not an array
      R"({"Position": {"values": [1, "x", 3]}})", // not numbers
      R"({"Position": 5})",                       // not an object
      R"({"Count": {"value": -1}})",              // negative for uint
      R"({"Count": {"value": 1.5}})",             // fraction for uint
      R"({"Count": {"value": "many"}})",          // text for a number
      R"({"Label": {"value": 7}})",               // number for a name
      R"({"uuid": "abc"})",                       // uuid not a number
  };
  // The uuid is saved first, so each document can be checked for leaving it unchanged.
  const u64 uuid = field_at<u64>(storage, uuid_field, component);
  for (const char* json : hostile)
  {
    rapidjson::Document parsed;
    parsed.Parse(json);
    // Every malformed document is read into the same object, and after each one all three values
    // must still be the ones set before the loop.
    read_properties_generic(storage, component, parsed, {true, false});
    EXPECT_EQ(get_property(storage, component, "Position").as<glm::vec3>(), glm::vec3(1, 2, 3)) << json;
    // 4000000000 lies above the signed 32-bit range, so any conversion through a signed int would
    // change this value.
    EXPECT_EQ(get_property(storage, component, "Count").as<u32>(), 4000000000u) << json;
    EXPECT_EQ(field_at<u64>(storage, uuid_field, component), uuid) << json;
  }
}
} // namespace
} // namespace Lumbra::Core
