// Particle effect resources: defaults and property order, the ".particle_effect.json" files with
// a table of hostile ones, and saving.
#include "core/particles/particle_effects.h"

#include "core/components/properties.h"
#include "core/file_system.h"
#include "core/json_file.h"
#include "core/resource_registry.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace
{
using namespace Lumbra;
using namespace Lumbra::Core;
namespace Effects = Lumbra::Core::Particles::ParticleEffects;
namespace Support = Lumbra::Test;

// The effect manager is process-wide state, so init runs only on first use and later tests reuse
// it; effects a test does not destroy remain visible to tests that run after it.
void init_once()
{
  if (!Effects::is_initialized())
    Effects::init();
}

TEST(ParticleEffects, NewEffectsHoldTheDefaultsInTheFixedOrder)
{
  init_once();
  bool created = false;
  // The name is fresh, so created must come back true; a later find with the same name must return
  // this same Ref.
  const Ref effect = Effects::get_or_create(Name("pe_defaults"), Name("default"), &created);
  ASSERT_TRUE(effect.valid());
  EXPECT_TRUE(created);
  EXPECT_EQ(Effects::find(Name("pe_defaults")), effect);
  // The generic resource registry, asked by the type name "ParticleEffect", must count the same
  // active effects as the manager does.
  EXPECT_EQ(resource_num_active(Name("ParticleEffect")), Effects::get_num_active());

  Array<PropertyInfo> listed;
  list_properties(Effects::get_storage(), listed);
  // list_properties must give the properties in exactly this order; the size is asserted first so
  // the index loop cannot run past the end of order.
  const char* order[] = {"name",
                         "dataSource",
                         "emitterFlags",
                         "emitterType",
                         "initialVelocity",
                         "scaleMin",
                         "scaleMax",
                         "scaleFactor",
                         "scaleFactorCurveEdgeStart",
                         "scaleFactorCurveEdgeEnd",
                         "spawnRate",
                         "lifetime",
                         "emissiveIntensity",
                         "colorStart",
                         "colorEnd",
                         "colorCurveEdgeStart",
                         "colorCurveEdgeEnd",
                         "emissionDirection",
                         "emissionSpread",
                         "emissionRadius",
                         "vectorFieldIntensity",
                         "vectorFieldTightness",
                         "vectorFieldScale",
                         "velocityScale",
                         "gravity",
                         "linearDamping",
                         "collisionDamping"};
  ASSERT_EQ(listed.size(), std::size(order));
  for (size_t i = 0; i < listed.size(); ++i)
    EXPECT_STREQ(listed[i].name, order[i]);

  // A newly created effect holds these defaults; later tests compare loaded or refused values
  // against them.
  const Effects::EffectDescription d = Effects::get_description(effect);
  EXPECT_EQ(d.emitter_flags, 1u);
  EXPECT_EQ(d.emitter_type, 0u);
  EXPECT_FLOAT_EQ(d.initial_velocity, 5.0f);
  EXPECT_FLOAT_EQ(d.scale_min, 0.05f);
  EXPECT_FLOAT_EQ(d.scale_max, 0.1f);
  EXPECT_FLOAT_EQ(d.spawn_rate, 100.0f);
  EXPECT_FLOAT_EQ(d.lifetime, 1.0f);
  EXPECT_FLOAT_EQ(d.emissive_intensity, 25.0f);
  EXPECT_EQ(d.color_start, glm::vec4(0.98f, 0.0f, 1.0f, 1.0f));
  EXPECT_EQ(d.color_end, glm::vec4(1.0f, 0.42f, 0.0f, 1.0f));
  EXPECT_EQ(d.emission_direction, glm::vec3(0.0f, 0.0f, 1.0f));
  EXPECT_FLOAT_EQ(d.vector_field_intensity, 150.0f);
  EXPECT_FLOAT_EQ(d.gravity, -9.81f);
  EXPECT_FLOAT_EQ(d.collision_damping, 0.5f);
  // After destroy, find by the same name gives an invalid Ref.
  Effects::destroy(effect);
  EXPECT_FALSE(Effects::find(Name("pe_defaults")).valid());
}

// source is optional so it is built in SetUp after init_once, once the temporary folder and
// working directory members already exist; effect files then live at
// <source>/managers/particle_effects/<name>.particle_effect.json.
class ParticleEffectFiles : public testing::Test
{
protected:
  Support::TempFolder folder;
  Support::ScopedWorkingDirectory working_directory{folder.path()};
  std::optional<Support::ScopedDataSource> source;

  void SetUp() override
  {
    init_once();
    source.emplace("particle_effect_source");
  }
  std::string effect_path(const std::string& name) const
  {
    return folder.file(source->name() + "/managers/particle_effects/" + name + ".particle_effect.json");
  }
  // create_directories does nothing when the folder already exists, so this helper can be called
  // once per file.
  void write_effect(const std::string& file, const std::string& json) const
  {
    std::filesystem::create_directories(folder.file(source->name() + "/managers/particle_effects"));
    ASSERT_TRUE(Support::write_file(effect_path(file), json));
  }
};

TEST_F(ParticleEffectFiles, PropertiesLoadAndTheRestKeepDefaults)
{
  // Scalars use "value" and vectors use "values" with one number per component; properties left
  // out of the file must keep their defaults, as the last two checks below show.
  write_effect("pe_sparks", R"({"name": "pe_sparks", "uuid": {"value": 91}, "properties": {
      "emitterFlags": {"value": 7}, "emitterType": {"value": 1}, "spawnRate": {"value": 250.5},
      "lifetime": {"value": 2}, "colorStart": {"values": [0.1, 0.2, 0.3, 0.4]},
      "emissionDirection": {"values": [0, 1, 0]}, "gravity": {"value": -1.5}}})");
  // LogMark collects warnings logged from this point on, so an empty list means this load logged
  // none.
  Support::LogMark log;
  Effects::load_all();
  EXPECT_TRUE(log.warnings().empty()) << log.joined_warnings();
  const Ref effect = Effects::find(Name("pe_sparks"));
  ASSERT_TRUE(effect.valid());
  // The file names no dataSource, yet the loaded effect carries the name of the data source it was
  // read from.
  EXPECT_EQ(get_property(Effects::get_storage(), effect, "dataSource").as<Name>(),
            Name(source->name().c_str()));
  const Effects::EffectDescription d = Effects::get_description(effect);
  EXPECT_EQ(d.emitter_flags, 7u);
  EXPECT_EQ(d.emitter_type, 1u);
  EXPECT_FLOAT_EQ(d.spawn_rate, 250.5f);
  EXPECT_FLOAT_EQ(d.lifetime, 2.0f);
  EXPECT_EQ(d.color_start, glm::vec4(0.1f, 0.2f, 0.3f, 0.4f));
  EXPECT_EQ(d.emission_direction, glm::vec3(0.0f, 1.0f, 0.0f));
  EXPECT_FLOAT_EQ(d.gravity, -1.5f);
  EXPECT_FLOAT_EQ(d.initial_velocity, 5.0f);
  EXPECT_EQ(d.color_end, glm::vec4(1.0f, 0.42f, 0.0f, 1.0f));
}

// A file that fails to parse, is not an object, or lacks a string "name" is refused as a whole,
// while a bad property only drops that property and the effect still loads. 1e39 overflows a float
// and -1e300 is far below its range, so both count as not finite, and -1 for emitterFlags is
// rejected as the wrong kind rather than as negative.
TEST_F(ParticleEffectFiles, HostileFiles)
{
  struct Case
  {
    const char* name;
    std::string json;
    const char* warning;
    bool loaded;
  } cases[] = {
      {"pe_h_broken", R"({"name": "pe_h_broken", )", "Failed to parse JSON file with the following error: '",
       false},
      {"pe_h_array", R"([1, 2])", "is not a JSON object", false},
      {"pe_h_no_name", R"({"properties": {}})", "no usable \"name\"", false},
      {"pe_h_name_kind", R"({"name": 4})", "no usable \"name\"", false},
      {"pe_h_properties", R"({"name": "pe_h_properties", "properties": 3})", "are not an object", true},
      {"pe_h_kind", R"({"name": "pe_h_kind", "properties": {"lifetime": {"value": "long"}}})",
       "Property 'lifetime' holds a value of the wrong kind", true},
      {"pe_h_short_colour",
       R"({"name": "pe_h_short_colour", "properties": {"colorEnd": {"values": [1, 0]}}})",
       "Property 'colorEnd' needs \"values\" with 4 numbers", true},
      {"pe_h_infinite", R"({"name": "pe_h_infinite", "properties": {"initialVelocity": {"value": 1e39}}})",
       "\"initialVelocity\" that is not a finite number", true},
      {"pe_h_infinite_colour",
       R"({"name": "pe_h_infinite_colour", "properties": {"colorStart": {"values": [0, -1e300, 0, 1]}}})",
       "\"colorStart\" that is not a finite number", true},
      {"pe_h_negative_life", R"({"name": "pe_h_negative_life", "properties": {"lifetime": {"value": -2}}})",
       "\"lifetime\" that is negative", true},
      {"pe_h_negative_rate", R"({"name": "pe_h_negative_rate", "properties": {"spawnRate": {"value": -5}}})",
       "\"spawnRate\" that is negative", true},
      {"pe_h_negative_flags",
       R"({"name": "pe_h_negative_flags", "properties": {"emitterFlags": {"value": -1}}})",
       "Property 'emitterFlags' holds a value of the wrong kind", true},
  };
  // Every file is written before a single load_all, so each bad file must be skipped without
  // stopping the others from loading.
  for (const Case& c : cases)
    write_effect(c.name, c.json);
  Support::LogMark log;
  Effects::load_all();
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(log.warned(c.warning)) << log.joined_warnings();
    EXPECT_EQ(Effects::find(Name(c.name)).valid(), c.loaded);
  }
  // Whatever was refused holds its default.
  const Effects::EffectDescription defaults;
  // Only called for names whose case has loaded set to true, so find returns a valid Ref.
  const auto loaded = [](const char* name) { return Effects::get_description(Effects::find(Name(name))); };
  EXPECT_EQ(loaded("pe_h_kind").lifetime, defaults.lifetime);
  EXPECT_EQ(loaded("pe_h_short_colour").color_end, defaults.color_end);
  EXPECT_EQ(loaded("pe_h_infinite").initial_velocity, defaults.initial_velocity);
  EXPECT_EQ(loaded("pe_h_infinite_colour").color_start, defaults.color_start);
  EXPECT_EQ(loaded("pe_h_negative_life").lifetime, defaults.lifetime);
  EXPECT_EQ(loaded("pe_h_negative_rate").spawn_rate, defaults.spawn_rate);
  EXPECT_EQ(loaded("pe_h_negative_flags").emitter_flags, defaults.emitter_flags);
}

TEST_F(ParticleEffectFiles, SaveAndLoadRoundTrip)
{
  const Ref effect = Effects::get_or_create(Name("pe_round_trip"), Name(source->name().c_str()));
  Effects::EffectDescription d;
  // 16 | 4 is 20, the value expected both in the saved JSON and after reloading.
  d.emitter_flags = 16 | 4;
  d.spawn_rate = 12.5f;
  d.color_end = glm::vec4(0.25f, 0.5f, 0.75f, 1.0f);
  d.emission_direction = glm::vec3(1.0f, 0.0f, 0.0f);
  d.collision_damping = 0.125f;
  Effects::set_description(effect, d);

  ASSERT_TRUE(Effects::save_all(source->name().c_str()));
  JsonDocument document;
  ASSERT_TRUE(read_json_file(effect_path("pe_round_trip").c_str(), document));
  EXPECT_STREQ(document["name"].GetString(), "pe_round_trip");
  EXPECT_EQ(document["properties"]["emitterFlags"]["value"].GetUint(), 20u);
  EXPECT_FLOAT_EQ(document["properties"]["colorEnd"]["values"][2].GetFloat(), 0.75f);
  // The name is stored at the top level of the file and not repeated among the properties.
  EXPECT_FALSE(document["properties"].HasMember("name"));

  // Resetting to defaults before load_all ensures the values read back come from the saved file
  // rather than from memory.
  Effects::set_description(effect, Effects::EffectDescription{});
  Effects::load_all();
  // Loading a file whose name matches an existing effect updates that effect in place, so find
  // returns the same Ref.
  EXPECT_EQ(Effects::find(Name("pe_round_trip")), effect);
  const Effects::EffectDescription back = Effects::get_description(effect);
  EXPECT_EQ(back.emitter_flags, 20u);
  EXPECT_FLOAT_EQ(back.spawn_rate, 12.5f);
  EXPECT_EQ(back.color_end, d.color_end);
  EXPECT_EQ(back.emission_direction, d.emission_direction);
  EXPECT_FLOAT_EQ(back.collision_damping, 0.125f);
  Effects::destroy(effect);
}

TEST_F(ParticleEffectFiles, FailedWritesAreReported)
{
  // "blocked" is an ordinary file, so no folders can be created beneath it; save_all returns false
  // and logs the failed write.
  const Ref effect = Effects::get_or_create(Name("pe_unwritable"), Name());
  ASSERT_TRUE(Support::write_file(folder.file("blocked"), "x"));
  Support::LogMark log;
  EXPECT_FALSE(Effects::save_all("blocked"));
  EXPECT_TRUE(log.warned("Failed to write file '")) << log.joined_warnings();
  // A name containing "../" would point outside the effect folder; save_all refuses it as not a
  // file name and returns false.
  const Ref escape = Effects::get_or_create(Name("../pe_escape"), Name());
  Support::LogMark escape_log;
  EXPECT_FALSE(Effects::save_all(source->name().c_str()));
  EXPECT_TRUE(escape_log.warned("'../pe_escape' is not a file name")) << escape_log.joined_warnings();
  Effects::destroy(effect);
  Effects::destroy(escape);
}
} // namespace
