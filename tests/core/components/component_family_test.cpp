// The gameplay component family: every member's defaults, narrow flag fields refusing values they
// cannot hold, and a world file round trip of every property of every member (with the file form
// the built-in types share: one member per property holding "value" or "values", no "type").
#include "core/components/component_family.h"

#include "core/components/world.h"
#include "core/file_system.h"
#include "core/json_file.h"
#include "core/settings.h"
#include "tests/core/components/gameplay_managers.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace Lumbra::Core::Components
{
namespace
{
namespace Support = Lumbra::Test;
using namespace ValueTypes;

// Binds a member's type name to its manager's property getter and setter, so one table-driven loop
// can read and write any member's properties by type and property name.
struct Access
{
  const char* type;
  // Both function pointers take the component and the property name; set reports whether the value
  // was taken, and the round trip test asserts on it.
  Variant (*get)(Ref, const char*);
  bool (*set)(Ref, const char*, const Variant&);
};
// Covers eight members. KillPlane and CustomData have no entry because the tests check them
// through their own manager calls instead.
const Access members[] = {
    {"Despawn", &DespawnManager::get_property, &DespawnManager::set_property},
    {"CameraController", &CameraControllerManager::get_property, &CameraControllerManager::set_property},
    {"Light", &LightManager::get_property, &LightManager::set_property},
    {"Sound", &SoundManager::get_property, &SoundManager::set_property},
    {"Particle", &ParticleManager::get_property, &ParticleManager::set_property},
    {"Text", &TextManager::get_property, &TextManager::set_property},
    {"FlipbookAnimation", &FlipbookAnimationManager::get_property, &FlipbookAnimationManager::set_property},
    {"PostEffectVolume", &PostEffectVolumeManager::get_property, &PostEffectVolumeManager::set_property},
};
// Searches the table with a linear strcmp. When nothing matches it returns the first entry
// (Despawn), so every type string used in a case table must appear in members.
const Access& access(const char* type)
{
  for (const Access& member : members)
    if (std::strcmp(member.type, type) == 0)
      return member;
  // No match means the caller gets Despawn's accessors, not a failure.
  return members[0];
}

// One row of expectations: which member, which property, and the exact Variant the getter must
// return.
struct PropertyCase
{
  const char* type;
  const char* property;
  Variant value;
};

// The helpers tag each value with the value type the managers report, so the type check in
// expect_same compares like with like. For example, u(3) is a uint Variant, not an int one.
Variant f(float value)
{
  return Variant::of(float_type(), value);
}
Variant u(u32 value)
{
  return Variant::of(uint_type(), value);
}
Variant n(const char* text)
{
  return Variant::of(name_type(), Name(text));
}
Variant v3(float x, float y, float z)
{
  return Variant::of(vec3(), glm::vec3(x, y, z));
}
Variant v4(float x, float y, float z, float w)
{
  return Variant::of(vec4(), glm::vec4(x, y, z, w));
}

// Renders the type's text followed by the first sixteen payload bytes as four unsigned 32-bit
// words. Floats therefore show by bit pattern: the first word of f(1.0f) prints as 1065353216.
std::string describe(const Variant& value)
{
  std::string text = value.type.text();
  // Reading four words assumes the payload holds at least sixteen bytes, enough for a vec4.
  for (u32 i = 0; i < 4; ++i)
  {
    u32 word;
    std::memcpy(&word, value.payload + 4 * i, 4);
    text += " " + std::to_string(word);
  }
  return text;
}

// Equality is by type and by every payload byte, not by value. Bytes past the value's own size
// also take part, so both Variants must be built the same way.
void expect_same(const Variant& actual, const Variant& expected, const std::string& what)
{
  EXPECT_EQ(actual.type, expected.type) << what;
  // When the bytes differ, the message adds both payloads as words to show which component of a
  // vector differs.
  EXPECT_EQ(std::memcmp(actual.payload, expected.payload, sizeof(actual.payload)), 0)
      << what << ": " << describe(actual) << " instead of " << describe(expected);
}

// Members are built in declaration order. The temp folder comes first, then the working directory
// moves into it, then the gameplay managers and the data source. They are torn down in reverse.
class ComponentFamilyTest : public testing::Test
{
protected:
  Support::TempFolder folder;
  // The working directory must point at the folder before the data source is built, since the
  // saved world is later read back under folder.file(source.name() + "/worlds/...").
  Support::ScopedWorkingDirectory working_directory{folder.path()};
  Support::ScopedGameplayManagers managers;
  Support::ScopedDataSource source{"family_test_source", true};

  // Unloading in SetUp and TearDown keeps components from another test off the world root these
  // tests create.
  void SetUp() override { World::unload_world(); }
  void TearDown() override { World::unload_world(); }

  // A new component of the type as every creator makes it: create, then reset.
  static Ref add(const char* type, Ref entity)
  {
    // No null check here: every type passed in must be registered, or the call through operations
    // fails.
    const ComponentOperations* operations = get_component_operations(Name(type));
    const Ref component = operations->create(entity);
    operations->reset(component);
    return component;
  }
  // Returns the entity's existing component of that type. The callers treat an invalid Ref as
  // meaning there is none yet.
  static Ref component_of(const char* type, Ref entity)
  {
    return get_component_operations(Name(type))->get_component(entity);
  }
};

TEST_F(ComponentFamilyTest, NewComponentsHoldTheirDefaults)
{
  // Several rows share one member type. The loop below makes the component once and then reads
  // each row's property from it.
  const PropertyCase cases[] = {
      {"Despawn", "time", f(10.0f)},
      {"Despawn", "flags", u(0)},
      {"CameraController", "cameraControllerType", u(0)},
      {"CameraController", "flags", u(3)},
      {"CameraController", "offset", v3(0, 2, 0)},
      {"CameraController", "distance", f(5.0f)},
      {"CameraController", "yawOffset", f(0.0f)},
      {"CameraController", "resetTimeout", f(2.0f)},
      {"Light", "radius", f(5.0f)},
      {"Light", "color", v3(1, 1, 1)},
      {"Light", "intensity", f(5.0f)},
      {"Light", "iesProfileName", n("")},
      {"Light", "fogIntensity", f(1.0f)},
      {"Light", "shadowIntensity", f(0.0f)},
      {"Sound", "effectName", n("")},
      {"Particle", "particleEffectName", n("")},
      {"Text", "text", n("Text Component")},
      {"Text", "size", f(22.0f)},
      {"Text", "outlineWidth", f(1.0f)},
      {"Text", "wrapWidth", f(0.0f)},
      {"Text", "margin", f(10.0f)},
      {"Text", "color", v4(1, 1, 1, 1)},
      {"Text", "outlineColor", v4(0, 0, 0, 1)},
      {"Text", "backgroundColor", v4(0, 0, 0, 0)},
      {"Text", "flags", u(0)},
      {"FlipbookAnimation", "firstFrame", u(0)},
      {"FlipbookAnimation", "lastFrame", u(0)},
      {"FlipbookAnimation", "currentFrame", u(0)},
      {"FlipbookAnimation", "speed", f(1.0f)},
      {"FlipbookAnimation", "flags", u(4)},
      {"PostEffectVolume", "postEffectName", n("")},
      {"PostEffectVolume", "radius", f(10.0f)},
      {"PostEffectVolume", "blendRange", f(2.0f)},
      {"PostEffectVolume", "priority", f(0.0f)},
  };
  // All defaults are read from components on the world root itself.
  const Ref root = World::create_world_root();
  for (const PropertyCase& c : cases)
  {
    const std::string what = std::string(c.type) + "." + c.property;
    // Only the first row of a type finds no component and adds one. Later rows reuse it, so each
    // property is read from the same freshly reset component.
    Ref component = component_of(c.type, root);
    if (!component.valid())
      component = add(c.type, root);
    // The getter's Variant must match the default byte for byte. For example, the row for
    // FlipbookAnimation flags expects u(4).
    expect_same(access(c.type).get(component, c.property), c.value, what);
  }
  // The run-time handles start empty, the volume fully blended.
  EXPECT_EQ(SoundManager::get_voice(SoundManager::get_component(root)), SoundManager::no_voice);
  // These components were made by the property loop above, so get_component finds them on the
  // root.
  EXPECT_EQ(ParticleManager::get_emitter(ParticleManager::get_component(root)), ParticleManager::no_emitter);
  EXPECT_EQ(PostEffectVolumeManager::get_blend_weight(PostEffectVolumeManager::get_component(root)), 1.0f);
  const Ref controller = CameraControllerManager::get_component(root);
  EXPECT_FALSE(CameraControllerManager::get_target(controller).valid());
  // 3.4028235e38f is the largest finite float, the value the idle time starts at.
  EXPECT_EQ(CameraControllerManager::get_idle_time(controller), 3.4028235e38f);
  // CustomData and KillPlane are added only here, since no property rows cover them.
  EXPECT_TRUE(CustomDataManager::get_data(add("CustomData", root)).empty());
  EXPECT_TRUE(add("KillPlane", root).valid());
}

TEST_F(ComponentFamilyTest, NarrowFlagsRefuseValuesTheyCannotHold)
{
  // Despawn's flags reject values above one byte: 0x103 is 259 and is refused with a warning,
  // leaving 0, while 0xFF (255) is accepted.
  const Ref root = World::create_world_root();
  const Ref despawn = add("Despawn", root);
  Support::LogMark log;
  // The refused set returns false and leaves the stored flags untouched.
  EXPECT_FALSE(DespawnManager::set_property(despawn, "flags", u(0x103)));
  EXPECT_EQ(DespawnManager::get_flags(despawn), 0);
  EXPECT_TRUE(log.warned("does not fit"));
  // 255 is the largest value the test expects the field to take.
  EXPECT_TRUE(DespawnManager::set_property(despawn, "flags", u(0xFF)));
  EXPECT_EQ(DespawnManager::get_flags(despawn), 0xFF);

  // The same in a file: the value is ignored, the rest of the component loads.
  JsonDocument document;
  // 258 is 0x102, also above 255. Flags keep the 0xFF set above, while time still loads as 4.5.
  const char* text = R"({"flags": {"value": 258}, "time": {"value": 4.5}})";
  ASSERT_TRUE(parse_json(text, std::strlen(text), document));
  Support::LogMark file_log;
  // The serializer reads straight from the parsed document with default options, the same path a
  // world file's properties take.
  get_component_serializer(Name("Despawn"))->read(despawn, document, SerializeOptions{});
  EXPECT_EQ(DespawnManager::get_flags(despawn), 0xFF);
  EXPECT_EQ(DespawnManager::get_time(despawn), 4.5f);
  EXPECT_TRUE(file_log.warned("does not fit"));
}

TEST_F(ComponentFamilyTest, WorldRoundTripKeepsEveryProperty)
{
  // Every value here differs from its default in the first test. A property that is not saved or
  // not read back would come back at its default and fail the comparison.
  const PropertyCase cases[] = {
      {"Despawn", "time", f(0.75f)},
      {"Despawn", "flags", u(3)},
      {"CameraController", "cameraControllerType", u(1)},
      {"CameraController", "flags", u(2)},
      {"CameraController", "offset", v3(0.5f, 1.25f, -3)},
      {"CameraController", "distance", f(7.5f)},
      {"CameraController", "yawOffset", f(-0.3f)},
      {"CameraController", "resetTimeout", f(4)},
      {"Light", "radius", f(9.5f)},
      {"Light", "color", v3(1.0f, 0.72f, 0.38f)},
      {"Light", "intensity", f(6.0f)},
      {"Light", "iesProfileName", n("spot_narrow")},
      {"Light", "fogIntensity", f(0.25f)},
      {"Light", "shadowIntensity", f(0.75f)},
      {"Sound", "effectName", n("wind_loop")},
      {"Particle", "particleEffectName", n("chimney_smoke")},
      {"Text", "text", n("Hello there")},
      {"Text", "size", f(30)},
      {"Text", "outlineWidth", f(2.5f)},
      {"Text", "wrapWidth", f(120)},
      {"Text", "margin", f(4)},
      {"Text", "color", v4(0.1f, 0.2f, 0.3f, 0.4f)},
      {"Text", "outlineColor", v4(0.9f, 0.8f, 0.7f, 0.6f)},
      {"Text", "backgroundColor", v4(0, 0, 0.5f, 0.25f)},
      {"Text", "flags", u(2)},
      {"FlipbookAnimation", "firstFrame", u(1)},
      {"FlipbookAnimation", "lastFrame", u(3)},
      {"FlipbookAnimation", "currentFrame", u(2)},
      {"FlipbookAnimation", "speed", f(2.5f)},
      {"FlipbookAnimation", "flags", u(3)},
      {"PostEffectVolume", "postEffectName", n("meadow")},
      {"PostEffectVolume", "radius", f(33)},
      {"PostEffectVolume", "blendRange", f(6)},
      {"PostEffectVolume", "priority", f(2)},
  };
  const Ref root = World::create_world_root();
  // The holder hangs under the world root so that save_world writes it, and it can be found again
  // by name after loading.
  const Ref holder = EntityManager::create_entity(Name("holder"));
  NodeManager::attach(EntityManager::get_node(holder), EntityManager::get_node(root));
  for (const PropertyCase& c : cases)
  {
    Ref component = component_of(c.type, holder);
    if (!component.valid())
      component = add(c.type, holder);
    // ASSERT stops the test at the first refused set, since a refused value would make the round
    // trip compare the wrong thing.
    ASSERT_TRUE(access(c.type).set(component, c.property, c.value)) << c.type << "." << c.property;
  }
  add("KillPlane", holder);
  // The list mixes six value types, including int and quat, which no family property uses, so the
  // custom data writer and reader handle each of them.
  const Variant list[] = {f(1.5f),
                          v3(1, 2, 3),
                          n("tag"),
                          u(7),
                          Variant::of(int_type(), -4),
                          Variant::of(quat(), StoredQuat{0.5f, 0.5f, 0.5f, 0.5f})};
  CustomDataManager::set_data(add("CustomData", holder), list, 6);

  // Loading after saving replaces the world. The holder must come back as a new entity, so the
  // values below come from the file and not from memory.
  ASSERT_TRUE(World::save_world(Name("family")));
  ASSERT_TRUE(World::load_world(Name("family")));
  const Ref loaded = EntityManager::find_entity(Name("holder"));
  ASSERT_TRUE(loaded.valid());
  // An equal Ref would mean the old entity survived the load and the check proves nothing.
  ASSERT_NE(loaded, holder);
  // component_of on the loaded entity finds the single component of each type that loading
  // created.
  for (const PropertyCase& c : cases)
    expect_same(access(c.type).get(component_of(c.type, loaded), c.property), c.value,
                std::string(c.type) + "." + c.property);
  EXPECT_TRUE(component_of("KillPlane", loaded).valid());
  const Array<Variant>& data = CustomDataManager::get_data(component_of("CustomData", loaded));
  ASSERT_EQ(data.size(), 6u);
  for (u32 i = 0; i < 6; ++i)
    expect_same(data[i], list[i], "custom data #" + std::to_string(i));

  // The file form: {"value"} or {"values"} without a "type"; custom data as a typed list.
  const std::string text = Support::read_file(folder.file(source.name() + "/worlds/family.world.json"));
  // The world file's top level is an array of entities. Each has a "name" and "propertyEntries",
  // and each entry has a "type" and a "properties" object.
  JsonDocument document;
  ASSERT_TRUE(parse_json(text.data(), text.size(), document));
  const JsonValue* entries = nullptr;
  // If several entities were named holder, the last one found would be checked.
  for (const JsonValue& entity : document.GetArray())
    if (std::string(entity["name"].GetString()) == "holder")
      entries = &entity["propertyEntries"];
  ASSERT_NE(entries, nullptr);
  for (const JsonValue& entry : entries->GetArray())
  {
    const std::string type = entry["type"].GetString();
    for (const auto& member : entry["properties"].GetObject())
    {
      // Custom data's "data" member is the typed list, so its elements may carry types. Only the
      // family's properties must go without one.
      if (type == "CustomData" && std::string(member.name.GetString()) == "data")
        continue;
      // Built-in members write only "value" or "values" for each property.
      EXPECT_FALSE(member.value.HasMember("type")) << type << "." << member.name.GetString();
    }
  }
  // Only the custom data list writes typed elements, so finding these literals shows its vec3 and
  // quat entries carry their type.
  EXPECT_NE(text.find(R"("type": "vec3",)"), std::string::npos);
  EXPECT_NE(text.find(R"("type": "quat",)"), std::string::npos);
}
} // namespace
} // namespace Lumbra::Core::Components
