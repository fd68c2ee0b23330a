// The pool of custom component managers: allocation order and its limits, calls on instances that
// do not exist or are not allocated, declared properties (defaults, late additions, refusals), type
// names held by other managers, and world files written and read with the custom types' form (one
// member per property with its "type").
#include "core/components/custom_component_manager.h"

#include "core/components/world.h"
#include "core/file_system.h"
#include "core/json_file.h"
#include "core/settings.h"
#include "tests/core/components/gameplay_managers.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace Lumbra::Core::Components
{
namespace
{
namespace Support = Lumbra::Test;
namespace Custom = CustomComponentManager;
using namespace ValueTypes;

// Builds a Variant of any payload under an explicitly given value type. This lets a test pair a
// payload with a type that does not match it, as the refusal cases do.
template <typename T> Variant value(Name type, const T& payload)
{
  return Variant::of(type, payload);
}

// Searches the lines recorded by the mark for the given kind and substring. It is used for Info
// lines, which the mark's warned check is not used for.
bool logged(const Support::LogMark& mark, Log::Kind kind, const std::string& message)
{
  for (const Support::LoggedLine& line : mark.lines())
    if (line.kind == kind && line.message.find(message) != std::string::npos)
      return true;
  return false;
}

// Each test starts with an empty world and a freshly initialised pool.
class CustomComponentTest : public testing::Test
{
protected:
  Support::TempFolder folder;
  Support::ScopedWorkingDirectory working_directory{folder.path()};
  Support::ScopedGameplayManagers managers;
  Support::ScopedDataSource source{"custom_test_source", true};

  void SetUp() override
  {
    // The world is unloaded before the pool is initialised, so no components of an earlier test's
    // custom types remain.
    World::unload_world();
    Custom::init_pool();
  }
  void TearDown() override
  {
    // Teardown unloads the world first and only then shuts the pool down.
    World::unload_world();
    Custom::shutdown_pool();
  }

  // An instance running under `type_name`.
  static u16 running(const char* type_name)
  {
    // EXPECT rather than ASSERT lets the test go on and report later failures even when allocation
    // or init fails.
    const u16 instance = Custom::allocate();
    EXPECT_NE(instance, Custom::no_instance);
    EXPECT_TRUE(Custom::init(instance, type_name));
    return instance;
  }
  // An entity under the world root, as a saved world holds it.
  static Ref holder(const char* name)
  {
    // Each call makes a new named entity and attaches it under the world root, so save_world
    // writes it and find_entity can locate it after a load.
    const Ref root = World::create_world_root();
    const Ref entity = EntityManager::create_entity(Name(name));
    NodeManager::attach(EntityManager::get_node(entity), EntityManager::get_node(root));
    return entity;
  }
  // A component made the way the world loader makes one: create, then reset.
  static Ref add(const char* type_name, Ref entity)
  {
    // A missing registration is recorded as a failure and yields invalid_ref instead of crashing
    // on the null pointer.
    const ComponentOperations* operations = get_component_operations(Name(type_name));
    EXPECT_NE(operations, nullptr) << type_name;
    if (!operations)
      return invalid_ref;
    const Ref component = operations->create(entity);
    operations->reset(component);
    return component;
  }
  // Returns a typed reference into the property's dense array at the component's current dense
  // index. T must match the declared value type, and the component must be alive.
  template <typename T> static T& element(u16 instance, const char* property, Ref component)
  {
    // After a swap-remove the same component can sit at another index, so the index is looked up
    // on every call.
    T* array = static_cast<T*>(Custom::get_property_data(instance, Name(property)));
    return array[Custom::get_dense_index(instance, component)];
  }
};

TEST_F(CustomComponentTest, PoolHandsOutEachInstanceOnce)
{
  // The pool hands out instances from the top down. After a release, the released instance is the
  // next one handed out again.
  EXPECT_EQ(Custom::allocate(), 63);
  EXPECT_EQ(Custom::allocate(), 62);
  Custom::release(63);
  EXPECT_EQ(Custom::allocate(), 63);

  // The counter is a u16. Decrementing it from 0 wraps to 0xFFFF and ends the loop, so instances
  // 61 down to 0 are taken and all 64 are in use.
  for (u16 expected = 61; expected != 0xFFFF; --expected)
    ASSERT_EQ(Custom::allocate(), expected);
  // Once all instances are taken, allocate returns no_instance and warns.
  Support::LogMark full;
  EXPECT_EQ(Custom::allocate(), Custom::no_instance);
  EXPECT_TRUE(full.warned("All 64 custom component managers are in use"));

  // A second release of the same instance is refused, so the instance is handed out once.
  Custom::release(5);
  Support::LogMark twice;
  // The second release of 5 only warns. The next allocate proves 5 is in the free list once, not
  // twice.
  Custom::release(5);
  EXPECT_TRUE(twice.warned("Custom component manager 5 is not allocated"));
  // With 5 handed out again the pool is full, so the following allocate fails.
  EXPECT_EQ(Custom::allocate(), 5);
  EXPECT_EQ(Custom::allocate(), Custom::no_instance);
}

// Every manager call must refuse an out-of-range instance (64, 1000) and an allocated-but-unused
// slot number (7), warn naming it, and leave the running type alone.
TEST_F(CustomComponentTest, InstancesOutOfRangeOrNotAllocatedDoNothing)
{
  // One running type, so that a wrong instance number cannot reach it by accident.
  const u16 gauge = running("Gauge");
  // Gauge is the pool's first allocation, 63, so instance 7 is still free.
  const Ref component = Custom::create(gauge, holder("h"));
  ASSERT_TRUE(component.valid());
  // get_owner returns a pointer to the owning entity, null when the lookup fails.
  const Ref entity = *Custom::get_owner(gauge, component);

  // did_nothing returns true when the call with the given instance left no effect. For lookups,
  // that means the empty result.
  struct Call
  {
    const char* name;
    std::function<bool(u16)> did_nothing;
  };
  // Every row passes the bad instance together with Gauge's real entity or component. A call that
  // ignored the instance number would act on Gauge.
  const Call calls[] = {
      {"init", [](u16 i) { return !Custom::init(i, "Other"); }},
      {"create", [&](u16 i) { return !Custom::create(i, entity).valid(); }},
      {"add_property",
       [](u16 i) { return Custom::add_property(i, "speed", value(float_type(), 1.0f)) == nullptr; }},
      {"get_property_data", [](u16 i) { return Custom::get_property_data(i, Name("speed")) == nullptr; }},
      {"get_owners", [](u16 i) { return Custom::get_owners(i) == nullptr; }},
      {"get_num_active", [](u16 i) { return Custom::get_num_active(i) == 0; }},
      {"get_component", [&](u16 i) { return !Custom::get_component(i, entity).valid(); }},
      {"get_owner", [&](u16 i) { return Custom::get_owner(i, component) == nullptr; }},
      {"is_alive", [&](u16 i) { return !Custom::is_alive(i, component); }},
      {"get_handle", [&](u16 i) { return !Custom::get_handle(i, component).valid(); }},
      {"get_dense_index", [&](u16 i) { return Custom::get_dense_index(i, component) == 0xFFFF; }},
      {"get_type_id", [](u16 i) { return Custom::get_type_id(i) == Custom::no_type_id; }},
      {"get_operations", [](u16 i) { return Custom::get_operations(i) == nullptr; }},
      {"destroy",
       [&](u16 i)
       {
         // Success means Gauge's component is still alive after the destroy was aimed at the wrong
         // instance.
         Custom::destroy(i, component);
         return Custom::is_alive(gauge, component);
       }},
      {"release",
       [&](u16 i)
       {
         // Success means Gauge's type is still registered after the wrong release.
         Custom::release(i);
         return get_component_operations(Name("Gauge")) != nullptr;
       }},
  };
  // 64 is one past the last instance, 1000 is far out of range, and 7 is in range but never
  // allocated.
  const u16 instances[] = {64, 1000, 7};
  for (const u16 instance : instances)
  {
    for (const Call& call : calls)
    {
      Support::LogMark log;
      EXPECT_TRUE(call.did_nothing(instance)) << call.name << " on " << instance;
      // Each refusal must log a warning naming the instance number that was passed in.
      EXPECT_TRUE(log.warned("Custom component manager " + std::to_string(instance)))
          << call.name << " on " << instance << ": " << log.joined_warnings();
    }
  }
  // After all the refused calls, Gauge still has its one component and its name.
  EXPECT_EQ(Custom::get_num_active(gauge), 1u);
  EXPECT_EQ(Custom::get_type_name(gauge), Name("Gauge"));
}

TEST_F(CustomComponentTest, HandlesOwnersAndDefaults)
{
  // The two defaults are declared before any component exists, so each create fills them in.
  const u16 gauge = running("Gauge");
  ASSERT_NE(Custom::add_property(gauge, "level", value(float_type(), 0.5f)), nullptr);
  ASSERT_NE(Custom::add_property(gauge, "tint", value(vec3(), glm::vec3(1, 2, 3))), nullptr);
  const Ref a = holder("a"), b = holder("b"), c = holder("c");
  const Ref first = Custom::create(gauge, a);
  const Ref second = Custom::create(gauge, b);
  const Ref third = Custom::create(gauge, c);
  // A component Ref carries its manager's type id, and custom ids start at first_custom.
  EXPECT_EQ(first.type_id(), Custom::get_type_id(gauge));
  EXPECT_GE(Custom::get_type_id(gauge), TypeIds::first_custom);
  EXPECT_EQ(Custom::get_component(gauge, b), second);
  // A new component starts with every declared default.
  EXPECT_EQ(element<float>(gauge, "level", third), 0.5f);
  EXPECT_EQ(element<glm::vec3>(gauge, "tint", third), glm::vec3(1, 2, 3));

  // Swap-remove: the last component moves into the first one's dense position.
  Custom::destroy(gauge, first);
  EXPECT_FALSE(Custom::is_alive(gauge, first));
  EXPECT_FALSE(Custom::get_component(gauge, a).valid());
  EXPECT_EQ(Custom::get_num_active(gauge), 2u);
  // Destroying dense index 0 of three moves the last one (third, index 2) into slot 0, while
  // second stays at 1.
  EXPECT_EQ(Custom::get_dense_index(gauge, third), 0u);
  EXPECT_EQ(Custom::get_owners(gauge)[0], c);
  EXPECT_EQ(*Custom::get_owner(gauge, second), b);
  // A Ref with dense_generation addresses a slot by dense index. Slot 1 maps to second's handle
  // and index.
  const Ref dense = Ref::make(1, Ref::dense_generation, Custom::get_type_id(gauge));
  EXPECT_EQ(Custom::get_handle(gauge, dense), second);
  EXPECT_EQ(Custom::get_dense_index(gauge, dense), 1u);
  // Slot 2 is past the two active components, so it yields no handle.
  EXPECT_FALSE(Custom::get_handle(gauge, Ref::make(2, Ref::dense_generation, first.type_id())).valid());
  // A destroyed handle has no dense index, reported as 0xFFFF.
  EXPECT_EQ(Custom::get_dense_index(gauge, first), 0xFFFFu);

  // A property declared now reaches the components that exist, with its default.
  element<float>(gauge, "level", second) = 9.0f;
  // Setting level to 9 beforehand checks that declaring a new property leaves the existing arrays'
  // values alone.
  ASSERT_NE(Custom::add_property(gauge, "late", value(int_type(), -7)), nullptr);
  EXPECT_EQ(element<i32>(gauge, "late", second), -7);
  EXPECT_EQ(element<i32>(gauge, "late", third), -7);
  EXPECT_EQ(element<float>(gauge, "level", second), 9.0f);

  // Reset writes every property's default; the owner stays.
  element<glm::vec3>(gauge, "tint", second) = glm::vec3(0);
  // Changing every property of second before the reset shows the reset rewrites all of them,
  // including the late one.
  element<i32>(gauge, "late", second) = 1;
  // The reset goes through the registered operations, the same path the world loader uses.
  get_component_operations(Name("Gauge"))->reset(second);
  EXPECT_EQ(element<float>(gauge, "level", second), 0.5f);
  EXPECT_EQ(element<glm::vec3>(gauge, "tint", second), glm::vec3(1, 2, 3));
  EXPECT_EQ(element<i32>(gauge, "late", second), -7);
  // The owner lookup still gives b, so the reset did not detach the component.
  EXPECT_EQ(*Custom::get_owner(gauge, second), b);
}

TEST_F(CustomComponentTest, RefusedPropertiesLeaveTheTypeAsItWas)
{
  // Allocated but never initialised, so the instance has no type to add a property to.
  const u16 idle = Custom::allocate();
  Support::LogMark before_init;
  // The property is refused with an "is not initialized" warning.
  EXPECT_EQ(Custom::add_property(idle, "speed", value(float_type(), 1.0f)), nullptr);
  EXPECT_TRUE(before_init.warned("is not initialized"));

  const u16 gauge = running("Gauge");
  ASSERT_NE(Custom::add_property(gauge, "speed", value(float_type(), 1.0f)), nullptr);
  const Ref component = Custom::create(gauge, holder("h"));
  struct Refusal
  {
    const char* name;
    Variant default_value;
    const char* warning;
  };
  // mat4, a resource reference and an empty Variant are refused as unknown value types. A repeated
  // name is refused whatever its type, and an empty name is refused.
  const Refusal refusals[] = {
      {"spin", value(Name("mat4"), 0), "unknown value type"},
      {"spin", value(resource_reference(), ResourceReference{}), "unknown value type"},
      {"spin", Variant{}, "unknown value type"},
      {"speed", value(float_type(), 2.0f), "already has a property named 'speed'"},
      {"speed", value(vec4(), glm::vec4(1)), "already has a property named 'speed'"},
      {"", value(float_type(), 2.0f), "needs a name"},
  };
  for (const Refusal& refusal : refusals)
  {
    Support::LogMark log;
    EXPECT_EQ(Custom::add_property(gauge, refusal.name, refusal.default_value), nullptr) << refusal.warning;
    EXPECT_TRUE(log.warned(refusal.warning)) << log.joined_warnings();
  }
  Support::LogMark missing;
  // A missing name returns null and warns. The empty Name prints as ''.
  EXPECT_EQ(Custom::get_property_data(gauge, Name("spin")), nullptr);
  EXPECT_EQ(Custom::get_property_data(gauge, Name()), nullptr);
  EXPECT_TRUE(missing.warned("Failed to find property named 'spin'!"));
  EXPECT_TRUE(missing.warned("Failed to find property named ''!"));
  // speed still reads 1.0 on the existing component, so no refused declaration changed the type's
  // arrays.
  EXPECT_EQ(element<float>(gauge, "speed", component), 1.0f);
}

TEST_F(CustomComponentTest, TypeNamesOfOtherManagersAreRefused)
{
  // A copy of Light's operations is taken up front, so its create pointer can be compared after
  // the failed init and release.
  const ComponentOperations light = *get_component_operations(Name("Light"));
  const u16 gauge = running("Gauge");
  const u8 gauge_id = Custom::get_type_id(gauge);
  EXPECT_EQ(get_component_type_name(gauge_id), Name("Gauge"));

  // Light is a built-in type, and Gauge is held by the running instance. Both names must be
  // refused to a second instance.
  const char* taken[] = {"Light", "Gauge"};
  for (const char* type_name : taken)
  {
    const u16 other = Custom::allocate();
    Support::LogMark log;
    // The failed init leaves the instance without a type name.
    EXPECT_FALSE(Custom::init(other, type_name));
    EXPECT_TRUE(log.warned("A component type named '" + std::string(type_name) + "' is already registered"));
    EXPECT_EQ(Custom::get_type_name(other), Name());
    // Releasing the refused instance must not unregister the name it tried to claim.
    Custom::release(other);
    // The release leaves the other manager's type registered.
    const ComponentOperations* operations = get_component_operations(Name(type_name));
    ASSERT_NE(operations, nullptr) << type_name;
    // Only for Light is there a saved operations copy to compare against.
    if (std::strcmp(type_name, "Light") == 0)
    {
      EXPECT_EQ(operations->create, light.create);
    }
  }
  EXPECT_EQ(get_component_operations(Name("Gauge"))->get_type_id(), gauge_id);

  // Initialising a running instance again starts it afresh, under the same type id.
  Custom::create(gauge, holder("h"));
  // Re-initialising under the same name drops the existing components, so num_active falls to 0.
  EXPECT_TRUE(Custom::init(gauge, "Gauge"));
  EXPECT_EQ(Custom::get_num_active(gauge), 0u);
  // Renaming unregisters the old name and registers the new one under the unchanged type id.
  EXPECT_TRUE(Custom::init(gauge, "Dial"));
  EXPECT_EQ(get_component_operations(Name("Gauge")), nullptr);
  EXPECT_EQ(get_component_operations(Name("Dial"))->get_type_id(), gauge_id);
  EXPECT_EQ(get_component_type_name(gauge_id), Name("Dial"));
  // Releasing the instance unregisters its current name, Dial.
  Custom::release(gauge);
  EXPECT_EQ(get_component_operations(Name("Dial")), nullptr);
}

TEST_F(CustomComponentTest, WorldFilesCarryEveryPropertyWithItsType)
{
  const u16 gauge = running("Gauge");
  // The fields are the declared default, the value written into the component, the exact JSON
  // expected in the file, and whether loading restores the saved value. Rows marked false are
  // expected to come back at their default.
  struct Property
  {
    const char* name;
    Variant default_value;
    Variant saved;
    const char* json; // the member as written
    // False for the integer, byte and short vector types.
    bool read_back;
  };
  // 4000000000 is above the int range, so it checks the uint is written unsigned. q's array shows
  // the written component order differs from StoredQuat's initializer order, and a default
  // StoredQuat{} is written as [0,0,0,1].
  const Property properties[] = {
      {"f", value(float_type(), 1.0f), value(float_type(), 2.5f), R"({"type":"float","value":2.5})", true},
      {"u", value(uint_type(), 1u), value(uint_type(), 4000000000u), R"({"type":"uint","value":4000000000})",
       true},
      {"i", value(int_type(), 1), value(int_type(), -12), R"({"type":"int","value":-12})", true},
      {"n", value(name_type(), Name("a")), value(name_type(), Name("brass")),
       R"({"type":"name","value":"brass"})", true},
      {"v2", value(vec2(), glm::vec2(1)), value(vec2(), glm::vec2(0.5f, -2)),
       R"({"type":"vec2","values":[0.5,-2.0]})", true},
      {"v3", value(vec3(), glm::vec3(1)), value(vec3(), glm::vec3(1, 2, 3)),
       R"({"type":"vec3","values":[1.0,2.0,3.0]})", true},
      {"v4", value(vec4(), glm::vec4(1)), value(vec4(), glm::vec4(4, 3, 2, 1)),
       R"({"type":"vec4","values":[4.0,3.0,2.0,1.0]})", true},
      {"q", value(quat(), StoredQuat{}), value(quat(), StoredQuat{0.5f, 0.5f, -0.5f, 0.5f}),
       R"({"type":"quat","values":[0.5,-0.5,0.5,0.5]})", true},
      {"rest", value(quat(), StoredQuat{}), value(quat(), StoredQuat{}),
       R"({"type":"quat","values":[0.0,0.0,0.0,1.0]})", true},
      {"i2", value(ivec2(), glm::ivec2(1)), value(ivec2(), glm::ivec2(-1, 2)),
       R"({"type":"ivec2","values":[-1,2]})", false},
      {"i3", value(ivec3(), glm::ivec3(1)), value(ivec3(), glm::ivec3(-1, 2, -3)),
       R"({"type":"ivec3","values":[-1,2,-3]})", false},
      {"i4", value(ivec4(), glm::ivec4(1)), value(ivec4(), glm::ivec4(5, 6, 7, -8)),
       R"({"type":"ivec4","values":[5,6,7,-8]})", false},
      {"u2", value(uvec2(), glm::uvec2(1)), value(uvec2(), glm::uvec2(9, 10)),
       R"({"type":"uvec2","values":[9,10]})", false},
      {"u3", value(uvec3(), glm::uvec3(1)), value(uvec3(), glm::uvec3(9, 10, 11)),
       R"({"type":"uvec3","values":[9,10,11]})", false},
      {"u4", value(uvec4(), glm::uvec4(1)), value(uvec4(), glm::uvec4(9, 10, 11, 12)),
       R"({"type":"uvec4","values":[9,10,11,12]})", false},
      {"b3", value(u8vec3(), glm::u8vec3(1)), value(u8vec3(), glm::u8vec3(200, 7, 255)),
       R"({"type":"u8vec3","values":[200,7,255]})", false},
      {"s3", value(u16vec3(), glm::u16vec3(1)), value(u16vec3(), glm::u16vec3(60000, 1, 65535)),
       R"({"type":"u16vec3","values":[60000,1,65535]})", false},
  };
  // Every property is declared before the component is added, so the add and its reset fill all
  // seventeen arrays.
  for (const Property& property : properties)
    ASSERT_NE(Custom::add_property(gauge, property.name, property.default_value), nullptr) << property.name;
  const Ref component = add("Gauge", holder("holder"));
  for (const Property& property : properties)
  {
    // Bypasses any setter: the saved bytes are copied into the dense array at the component's
    // index, with value_type_size giving the element stride.
    auto* array = static_cast<u8*>(Custom::get_property_data(gauge, Name(property.name)));
    const u32 size = value_type_size(property.saved.type);
    std::memcpy(array + size * Custom::get_dense_index(gauge, component), property.saved.payload, size);
  }
  // The world is saved with the Gauge instance still running, so its serializer writes the
  // component.
  ASSERT_TRUE(World::save_world(Name("gauges")));

  const std::string text = Support::read_file(folder.file(source.name() + "/worlds/gauges.world.json"));
  JsonDocument document;
  ASSERT_TRUE(parse_json(text.data(), text.size(), document));
  const JsonValue* written = nullptr;
  for (const JsonValue& entity : document.GetArray())
    if (std::string(entity["name"].GetString()) == "holder")
      for (const JsonValue& entry : entity["propertyEntries"].GetArray())
        if (std::string(entry["type"].GetString()) == "Gauge")
          written = &entry["properties"];
  ASSERT_NE(written, nullptr);
  // Besides the declared properties, the written object holds a "uuid" member.
  EXPECT_TRUE(written->HasMember("uuid"));
  for (const Property& property : properties)
  {
    ASSERT_TRUE(written->HasMember(property.name)) << property.name;
    JsonDocument expected;
    ASSERT_TRUE(parse_json(property.json, std::strlen(property.json), expected)) << property.json;
    // Each written member is compared as a parsed JSON value against the expected member.
    EXPECT_TRUE((*written)[property.name] == expected)
        << property.name << " is not written as " << property.json;
  }

  // The pool survives the load, so the same Gauge instance owns the reloaded component, and it
  // must be a new Ref.
  ASSERT_TRUE(World::load_world(Name("gauges")));
  const Ref loaded = Custom::get_component(gauge, EntityManager::find_entity(Name("holder")));
  ASSERT_TRUE(loaded.valid());
  ASSERT_NE(loaded, component);
  for (const Property& property : properties)
  {
    const auto* array = static_cast<const u8*>(Custom::get_property_data(gauge, Name(property.name)));
    const u32 size = value_type_size(property.saved.type);
    // Properties not read back are expected at their declared default, which the loader's reset
    // wrote.
    const Variant& expected = property.read_back ? property.saved : property.default_value;
    EXPECT_EQ(std::memcmp(array + size * Custom::get_dense_index(gauge, loaded), expected.payload, size), 0)
        << property.name << (property.read_back ? " is not read back" : " is read back");
  }
}

TEST_F(CustomComponentTest, FileValuesOfAnotherTypeKeepTheDefault)
{
  const u16 gauge = running("Gauge");
  Custom::add_property(gauge, "speed", value(float_type(), 1.5f));
  Custom::add_property(gauge, "axis", value(vec3(), glm::vec3(0, 1, 0)));
  Custom::add_property(gauge, "label", value(name_type(), Name("plain")));
  const Ref component = add("Gauge", holder("h"));
  struct Case
  {
    const char* properties;
    const char* warning;
  };
  // The cases cover a declared type that does not match, a type that is not a string, a value of
  // the wrong JSON kind, a vec4 for a vec3, one bad vector element, and a name given as a number.
  const Case cases[] = {
      {R"({"speed": {"type": "int", "value": 3}})", "Property 'speed' of 'Gauge' is a 'float'"},
      {R"({"speed": {"type": 7, "value": 3.0}})", "Property 'speed' of 'Gauge' is a 'float'"},
      {R"({"speed": {"type": "float", "value": "fast"}})", "wrong kind"},
      {R"({"axis": {"type": "vec4", "values": [1, 2, 3, 4]}})", "Property 'axis' of 'Gauge' is a 'vec3'"},
      {R"({"axis": {"type": "vec3", "values": [1, "two", 3]}})", "wrong kind"},
      {R"({"label": {"type": "name", "value": 5}})", "needs a text value"},
  };
  // The same component is reused for every case. Each refused read must leave all three defaults
  // in place for the next case.
  const ComponentSerializer* serializer = get_component_serializer(Name("Gauge"));
  for (const Case& c : cases)
  {
    JsonDocument document;
    ASSERT_TRUE(parse_json(c.properties, std::strlen(c.properties), document));
    Support::LogMark log;
    // Reads the properties object directly, as the world loader does for a component entry.
    serializer->read(component, document, SerializeOptions{});
    EXPECT_TRUE(log.warned(c.warning)) << c.properties << ": " << log.joined_warnings();
    // A refused value keeps the default the reset wrote, not a partial or converted value.
    EXPECT_EQ(element<float>(gauge, "speed", component), 1.5f) << c.properties;
    EXPECT_EQ(element<glm::vec3>(gauge, "axis", component), glm::vec3(0, 1, 0)) << c.properties;
    EXPECT_EQ(element<Name>(gauge, "label", component), Name("plain")) << c.properties;
  }
}

TEST_F(CustomComponentTest, ReleasedTypeIsLoggedAndSkippedByTheLoader)
{
  Support::LogMark log;
  // The mark is made before init so it records the Info line the init logs.
  const u16 gauge = running("Gauge");
  EXPECT_TRUE(logged(log, Log::Kind::Info, "Initializing 'Gauge' Component Manager..."));
  Custom::add_property(gauge, "speed", value(float_type(), 1.5f));
  add("Gauge", holder("holder"));
  ASSERT_TRUE(World::save_world(Name("released")));

  Custom::release(gauge);
  // The released type's name is gone from the registry, though the saved file still names it.
  EXPECT_TRUE(logged(log, Log::Kind::Info, "Destryoing and unregistering 'Gauge' Component Manager..."));
  EXPECT_EQ(get_component_operations(Name("Gauge")), nullptr);
  Support::LogMark load;
  ASSERT_TRUE(World::load_world(Name("released")));
  // The loader warns about the unknown type and skips that entry, but still creates the holder
  // entity.
  EXPECT_TRUE(load.warned("Unknown component type Gauge encountered. Skipping...")) << load.joined_warnings();
  EXPECT_TRUE(EntityManager::find_entity(Name("holder")).valid());
}
} // namespace
} // namespace Lumbra::Core::Components
