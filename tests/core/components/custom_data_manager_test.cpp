// Custom data components: the typed list as files hold it, and hostile lists, whose bad entries are
// skipped with a warning while the rest loads.
#include "core/components/custom_data_manager.h"

#include "core/json_file.h"
#include "tests/core/components/gameplay_managers.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstring>
#include <string>

namespace Lumbra::Core::Components
{
namespace
{
namespace Support = Lumbra::Test;
namespace Data = CustomDataManager;

class CustomDataTest : public testing::Test
{
protected:
  Support::ScopedGameplayManagers managers;
  Ref entity;
  Ref component;

  void SetUp() override
  {
    entity = EntityManager::create_entity(Name("custom_data_holder"));
    component = Data::create(entity);
  }
  void TearDown() override { EntityManager::destroy_entities(&entity, 1); }

  // Parses `properties` as JSON and passes it to the registered "CustomData" serializer, the same
  // path a file load takes. A parse failure stops only this helper, because ASSERT_TRUE returns
  // from it, and the input is streamed into the failure message.
  void read(const std::string& properties)
  {
    // The document lives only for this call, so anything the component keeps must be copied out of
    // it during `read`.
    JsonDocument document;
    ASSERT_TRUE(parse_json(properties.data(), properties.size(), document)) << properties;
    get_component_serializer(Name("CustomData"))->read(component, document, SerializeOptions{});
  }
};

// Two kinds of entry in one list: a scalar is written under "value" and a vector under "values" as
// a JSON list, and the expected text also fixes the list order.
TEST_F(CustomDataTest, ListIsWrittenInOrderAsTypedEntries)
{
  const Variant values[] = {Variant::of(ValueTypes::float_type(), 1.5f),
                            Variant::of(ValueTypes::vec3(), glm::vec3(1, 2, 3))};
  Data::set_data(component, values, 2);
  JsonDocument document;
  document.SetObject();
  get_component_serializer(Name("CustomData"))->write(component, document, document.GetAllocator(), {});
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  document.Accept(writer);
  EXPECT_EQ(std::string(buffer.GetString()),
            R"({"data":[{"type":"float","value":1.5},{"type":"vec3","values":[1.0,2.0,3.0]}]})");
}

// Values at the top of the byte and 16-bit ranges (255, 65535) and a u16 above a byte (300) check
// that packed vectors are written as plain unsigned numbers and read back untruncated.
TEST_F(CustomDataTest, PackedVectorsRoundTripAsUnsignedNumbers)
{
  const Variant values[] = {Variant::of(ValueTypes::u8vec3(), glm::u8vec3(200, 0, 255)),
                            Variant::of(ValueTypes::u16vec3(), glm::u16vec3(65535, 7, 300)),
                            Variant::of(ValueTypes::float_type(), -1.0f)};
  Data::set_data(component, values, 3);
  JsonDocument document;
  document.SetObject();
  get_component_serializer(Name("CustomData"))->write(component, document, document.GetAllocator(), {});
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  document.Accept(writer);
  const std::string text = buffer.GetString();
  // The float -1.0 after the packed vectors shows that a negative number in the same list still
  // writes as a float.
  EXPECT_EQ(text,
            R"({"data":[{"type":"u8vec3","values":[200,0,255]},{"type":"u16vec3","values":[65535,7,300]},)"
            R"({"type":"float","value":-1.0}]})");

  // Empties the list first, so the sizes and payloads checked below can only come from reading
  // `text`.
  Data::set_data(component, nullptr, 0);
  read(text);
  const Array<Variant>& data = Data::get_data(component);
  ASSERT_EQ(data.size(), 3u);
  for (u32 i = 0; i < 3; ++i)
  {
    EXPECT_EQ(data[i].type, values[i].type) << i;
    // Compares the raw payload bytes, so one check covers every value type without a typed
    // accessor.
    EXPECT_EQ(std::memcmp(data[i].payload, values[i].payload, sizeof(values[i].payload)), 0) << i;
  }
}

// Each case puts one bad entry between two good ones. Both good entries must load in order and a
// warning must be logged; for example, "too few values" leaves [float 2.5, uvec2 (4, 5)].
TEST_F(CustomDataTest, BadEntriesAreSkippedAndTheRestLoads)
{
  struct Case
  {
    const char* what;
    const char* entry;
  };
  const Case cases[] = {
      {"unknown type", R"({"type": "matrix", "value": 1})"},
      {"no type", R"({"value": 1})"},
      {"type not text", R"({"type": 5, "value": 1})"},
      {"not an object", R"(42)"},
      {"too few values", R"({"type": "vec3", "values": [1, 2]})"},
      {"too many values", R"({"type": "vec2", "values": [1, 2, 3]})"},
      {"values not a list", R"({"type": "vec4", "values": 4})"},
      {"text for a number", R"({"type": "float", "value": "heavy"})"},
      {"negative uint", R"({"type": "uint", "value": -3})"},
      {"number for a name", R"({"type": "name", "value": 12})"},
      {"missing value", R"({"type": "int"})"},
      {"resource reference", R"({"type": "resourceReference", "value": "x"})"},
      {"byte too large", R"({"type": "u8vec3", "values": [1, 256, 3]})"},
      {"packed vector of four", R"({"type": "u16vec3", "values": [1, 2, 3, 4]})"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    // Made inside the loop, so each case's check looks at the log of its own read.
    Support::LogMark log;
    read(std::string(R"({"data": [{"type": "float", "value": 2.5}, )") + c.entry +
         R"(, {"type": "uvec2", "values": [4, 5]}]})");
    const Array<Variant>& data = Data::get_data(component);
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0].as<float>(), 2.5f);
    // Checking the type shows that the entry after the bad one keeps its own type and does not
    // slide into the dropped slot.
    EXPECT_EQ(data[1].type, ValueTypes::uvec2());
    EXPECT_EQ(data[1].as<glm::uvec2>(), glm::uvec2(4, 5));
    EXPECT_FALSE(log.warnings().empty());
  }
}

// A single object where a list is expected loads nothing, and the warning names the expected list
// shape.
TEST_F(CustomDataTest, DataThatIsNoListLeavesTheListEmpty)
{
  Support::LogMark log;
  read(R"({"data": {"type": "float", "value": 1}})");
  EXPECT_TRUE(Data::get_data(component).empty());
  EXPECT_TRUE(log.warned("as a list"));
}
} // namespace
} // namespace Lumbra::Core::Components
