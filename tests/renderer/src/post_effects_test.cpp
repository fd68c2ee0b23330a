// Post effects: the blend rule (factors, switched names, autofocus), the volumes' fade and
// priorities, saving only blended properties with a round trip, and a table of hostile files.
#include "renderer/src/post_effects.h"

#include "core/file_system.h"
#include "core/json_file.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace
{
using namespace Lumbra;
using namespace Lumbra::Core;
namespace PE = Lumbra::Renderer::PostEffects;
namespace Support = Lumbra::Test;

// Each test gets a fresh temporary folder as its working directory, with post effects initialised
// before it runs and shut down after it. The data source is created inside that folder.
class PostEffectsTest : public testing::Test
{
protected:
  Support::TempFolder folder;
  // Members are constructed in declaration order, so `folder` must stay above this line: its path
  // is read here.
  Support::ScopedWorkingDirectory working_directory{folder.path()};
  // Held in an optional so the data source is created only in SetUp, after `PE::init()`, rather
  // than when the fixture is constructed.
  std::optional<Support::ScopedDataSource> source;

  void SetUp() override
  {
    PE::init();
    source.emplace("post_effect_source");
  }
  void TearDown() override { PE::shutdown(); }
  // Builds the file path for a post effect under the data source. For example, "pe_saved" gives
  // "<source>/managers/post_effects/pe_saved.post_effect.json" inside the temporary folder.
  std::string path(const std::string& name) const
  {
    return folder.file(source->name() + "/managers/post_effects/" + name + ".post_effect.json");
  }
  // Creates the folder before writing. A failed write is a fatal gtest failure, but it returns
  // only from this helper, not from the calling test.
  void write(const std::string& name, const std::string& json) const
  {
    std::filesystem::create_directories(folder.file(source->name() + "/managers/post_effects"));
    ASSERT_TRUE(Support::write_file(path(name), json));
  }
  // Sets only the height fog density and its blend factor. Every other field keeps what
  // `get_description` returned, so only fog takes part in blending.
  static Ref make(const char* name, float fog, float factor)
  {
    const Ref effect = PE::get_or_create(Name(name), Name());
    PE::PostEffectDescription d = PE::get_description(effect);
    d.values.height_fog_density = fog;
    d.factors[PE::find_property("heightFogDensity")] = factor;
    PE::set_description(effect, d);
    return effect;
  }
  static float target_fog() { return PE::get_target_values().height_fog_density; }
  // With the camera at the origin, as every call in this file uses, the volume's distance from the
  // camera is |x|.
  static PE::VolumeRecord volume(const char* effect, float priority, float radius, float blend_range, float x)
  {
    PE::VolumeRecord record;
    record.post_effect = Name(effect);
    record.priority = priority;
    record.radius = radius;
    record.blend_range = blend_range;
    record.position = glm::vec3(x, 0.0f, 0.0f);
    return record;
  }
};

TEST_F(PostEffectsTest, DefaultsAndTheTwoBuiltInPostEffects)
{
  ASSERT_TRUE(PE::get_default().valid());
  ASSERT_TRUE(PE::get_blend_target().valid());
  EXPECT_EQ(PE::find(Name("_default")), PE::get_default());
  const PE::PostEffectDescription d = PE::get_description(PE::get_default());
  EXPECT_FLOAT_EQ(d.values.sun_intensity, 10.0f);
  EXPECT_EQ(d.values.sun_azimuth_elevation, glm::vec2(0.0f, 45.0f));
  EXPECT_EQ(d.values.background_color, glm::vec4(0.0625f));
  EXPECT_EQ(d.values.grading_lut, Name("neutral"));
  EXPECT_FLOAT_EQ(d.values.grain_response, 0.8f);
  // Every factor of the default is zero, so blending the default as a source changes nothing.
  for (float factor : d.factors)
    EXPECT_EQ(factor, 0.0f);
  // Destroying the default is refused: the same handle must stay valid and live.
  PE::destroy(PE::get_default());
  EXPECT_TRUE(PE::get_default().valid() && PE::is_live(PE::get_default()));
}

TEST_F(PostEffectsTest, BlendRules)
{
  // Each row blends the source into the base with weight factor × amount. "a quarter": 0.5 × 0.5 =
  // 0.25, and 0.25 × 10 = 2.5 fog. "just below 0.5": 0.499 × 1 gives 4.99 fog, and the panorama
  // name does not switch. "switch exactly at 0.5": 1 × 0.5 takes "stars". Autofocus keeps the
  // base's true value at every row except "full".
  struct Case
  {
    const char* what;
    float factor;
    float amount;
    float fog;           // expected heightFogDensity (base 0, source 10)
    bool panorama;       // the source's skyPanorama taken
    bool autofocus_base; // base true, source false
  } cases[] = {
      {"all factors 0 change nothing", 0.0f, 1.0f, 0.0f, false, true},
      {"a quarter", 0.5f, 0.5f, 2.5f, false, true},
      {"switch exactly at 0.5", 1.0f, 0.5f, 5.0f, true, true},
      {"just below 0.5", 0.499f, 1.0f, 4.99f, false, true},
      {"full", 1.0f, 1.0f, 10.0f, true, false},
  };
  // The base turns autofocus on and keeps every other default, including sun intensity 10 and
  // tonemapper 0.
  const Ref base = PE::get_or_create(Name("pe_base"), Name());
  PE::PostEffectDescription b = PE::get_description(base);
  b.values.autofocus = 1;
  PE::set_description(base, b);
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    // The same name is fetched each iteration, and `set_description` replaces the whole
    // description. As a result, no row inherits factors from the previous one.
    const Ref blended = PE::get_or_create(Name("pe_source"), Name());
    // Starts from a default-constructed description, so only the four properties listed below get
    // `c.factor`.
    PE::PostEffectDescription s;
    s.values.height_fog_density = 10.0f;
    s.values.sky_panorama = Name("stars");
    s.values.sun_intensity = 99.0f; // factor 0 throughout: never blended
    s.values.autofocus = 0;
    s.values.tonemapper = 7; // not blended, whatever its factor
    for (const char* p : {"heightFogDensity", "skyPanorama", "autofocus", "tonemapper"})
      s.factors[PE::find_property(p)] = c.factor;
    PE::set_description(blended, s);
    // The final argument is false here. The LUT test passes true and expects its hook to be
    // called.
    PE::blend_post_effect(PE::get_blend_target(), base, blended, c.amount, false);
    const PE::PostEffectValues t = PE::get_target_values();
    EXPECT_NEAR(t.height_fog_density, c.fog, 1e-4f);
    EXPECT_EQ(t.sky_panorama, c.panorama ? Name("stars") : Name());
    EXPECT_EQ(t.autofocus != 0, c.autofocus_base);
    // Sun intensity and tonemapper stay at the base's values in every row.
    EXPECT_FLOAT_EQ(t.sun_intensity, 10.0f);
    EXPECT_EQ(t.tonemapper, 0u);
  }
  // Or-blend: a false base with a true source is on as soon as anything blends.
  const Ref off = PE::get_or_create(Name("pe_off"), Name());
  const Ref on = PE::get_or_create(Name("pe_on"), Name());
  PE::PostEffectDescription o;
  o.values.autofocus = 1;
  // Weight 0.1 × 0.1 = 0.01, which is tiny but above zero, so autofocus turns on.
  o.factors[PE::find_property("autofocus")] = 0.1f;
  PE::set_description(on, o);
  PE::blend_post_effect(PE::get_blend_target(), off, on, 0.1f, false);
  EXPECT_EQ(PE::get_target_values().autofocus, 1u);
  // Amount 0 makes the weight 0, so the false base is kept.
  PE::blend_post_effect(PE::get_blend_target(), off, on, 0.0f, false);
  EXPECT_EQ(PE::get_target_values().autofocus, 0u);
}

TEST_F(PostEffectsTest, LutBlendHookGetsAmountTimesTheLutFactor)
{
  // Static, so the captureless lambda can write it and still convert to the callback type.
  static float weight = -1.0f;
  PE::set_lut_blend_callback([](Ref, Ref, float w) { weight = w; });
  const Ref lut = PE::get_or_create(Name("pe_lut"), Name());
  PE::PostEffectDescription s;
  s.factors[PE::find_property("gradingLut")] = 0.5f;
  PE::set_description(lut, s);
  // The expected weight is amount 0.5 × gradingLut factor 0.5 = 0.25.
  PE::blend_post_effect(PE::get_blend_target(), PE::get_default(), lut, 0.5f, true);
  EXPECT_FLOAT_EQ(weight, 0.25f);
  // Clears the hook so later blends never call this lambda.
  PE::set_lut_blend_callback(nullptr);
}

// The radius is 20 throughout. The fade runs linearly from full at radius − blendRange to none at
// the radius. For example, at distance 18 with range 4, the weight is (20 − 18) / 4 = 0.5, so fog
// is 5 and `record.amount` is 0.5.
TEST_F(PostEffectsTest, VolumesFadeByDistanceAndPriority)
{
  make("pe_fog", 10.0f, 1.0f);
  make("pe_thick", 100.0f, 1.0f);
  struct Case
  {
    const char* what;
    float distance;
    float blend_range;
    float fog;
  } cases[] = {
      {"exactly at the radius", 20.0f, 4.0f, 0.0f},
      {"beyond", 25.0f, 4.0f, 0.0f},
      {"half way through the range", 18.0f, 4.0f, 5.0f},
      {"at radius - blendRange", 16.0f, 4.0f, 10.0f},
      {"inside", 1.0f, 4.0f, 10.0f},
      {"blendRange 0 is a hard edge", 19.99f, 0.0f, 10.0f},
      {"blendRange 0 at the radius", 20.0f, 0.0f, 0.0f},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    PE::VolumeRecord record = volume("pe_fog", 0.0f, 20.0f, c.blend_range, c.distance);
    // `record.amount` is written back by the update and checked against fog / 10, the blend
    // weight.
    PE::update_post_effect_volumes(&record, 1, glm::vec3(0.0f));
    EXPECT_NEAR(target_fog(), c.fog, 1e-4f);
    EXPECT_NEAR(record.amount, c.fog / 10.0f, 1e-4f);
  }
  // The higher priority blends last and wins, whatever the order of the records; a disabled node, a
  // missing post effect and the blend weight count.
  PE::VolumeRecord volumes[] = {
      volume("pe_thick", 5.0f, 50.0f, 1.0f, 0.0f),
      volume("pe_fog", 1.0f, 50.0f, 1.0f, 0.0f),
      volume("pe_missing", 9.0f, 50.0f, 1.0f, 0.0f),
  };
  // pe_thick, priority 5, blends after pe_fog, priority 1, so the target ends at 100. The missing
  // effect keeps amount 0 despite its priority of 9.
  PE::update_post_effect_volumes(volumes, 3, glm::vec3(0.0f));
  EXPECT_FLOAT_EQ(target_fog(), 100.0f);
  EXPECT_EQ(volumes[2].amount, 0.0f);
  // Half weight on the last blend gives 10 + (100 − 10) × 0.5 = 55.
  volumes[0].blend_weight = 0.5f;
  PE::update_post_effect_volumes(volumes, 3, glm::vec3(0.0f));
  EXPECT_FLOAT_EQ(target_fog(), 55.0f);
  // An inactive record is skipped, leaving only pe_fog's 10.
  volumes[0].active = false;
  PE::update_post_effect_volumes(volumes, 3, glm::vec3(0.0f));
  EXPECT_FLOAT_EQ(target_fog(), 10.0f);
  // With no records the target returns to the default fog of 0.
  PE::update_post_effect_volumes(nullptr, 0, glm::vec3(0.0f));
  EXPECT_FLOAT_EQ(target_fog(), 0.0f);
}

TEST_F(PostEffectsTest, BlurRadiusSwitchesDepthOfField)
{
  // With blur radius at its default, depth of field stays off and the focus distance reads 20.
  PE::update_post_effect_volumes(nullptr, 0, glm::vec3(0.0f));
  PE::apply_to_frame(0.016f, glm::vec3(0.0f), glm::vec3(0, 0, -1));
  EXPECT_FALSE(PE::is_dof_active());
  EXPECT_FLOAT_EQ(PE::get_focus_distance(), 20.0f);
  PE::PostEffectDescription d = PE::get_description(PE::get_default());
  d.values.blur_radius = 2.0f;
  d.values.focus_distance = 7.0f;
  PE::set_description(PE::get_default(), d);
  // The update runs again so the changed default reaches the blend target before `apply_to_frame`
  // reads it.
  PE::update_post_effect_volumes(nullptr, 0, glm::vec3(0.0f));
  PE::apply_to_frame(0.016f, glm::vec3(0.0f), glm::vec3(0, 0, -1));
  EXPECT_TRUE(PE::is_dof_active());
  EXPECT_FLOAT_EQ(PE::get_focus_distance(), 7.0f);
}

TEST_F(PostEffectsTest, SavingWritesOnlyBlendedPropertiesAndLoadsBack)
{
  // The effect belongs to the test's data source, so `save_all` for that source writes its file.
  const Ref effect = PE::get_or_create(Name("pe_saved"), Name(source->name().c_str()));
  PE::PostEffectDescription d;
  d.blend_factor = 0.75f;
  d.values.sun_color = glm::vec4(1.0f, 0.8f, 0.6f, 1.0f);
  d.factors[PE::find_property("sunColor")] = 0.5f;
  d.values.autofocus = 1;
  d.factors[PE::find_property("autofocus")] = 1.0f;
  d.values.grading_lut = Name("warm");
  d.factors[PE::find_property("gradingLut")] = 1.0f;
  d.values.sun_intensity = 3.0f; // factor 0: not written
  PE::set_description(effect, d);
  ASSERT_TRUE(PE::save_all(source->name().c_str()));
  // The blend target is never written to disk.
  EXPECT_FALSE(Support::file_exists(path("_blend_target")));

  JsonDocument document;
  ASSERT_TRUE(read_json_file(path("pe_saved").c_str(), document));
  // A vector property is stored as a "values" array with its "blendFactor"; bools and names use
  // "value". Index 2 of sunColor is the 0.6 blue component.
  const JsonValue& properties = document["properties"];
  EXPECT_FALSE(properties.HasMember("sunIntensity"));
  EXPECT_FALSE(properties.HasMember("heightFogDensity"));
  EXPECT_FLOAT_EQ(properties["sunColor"]["values"][2].GetFloat(), 0.6f);
  EXPECT_FLOAT_EQ(properties["sunColor"]["blendFactor"].GetFloat(), 0.5f);
  EXPECT_TRUE(properties["autofocus"]["value"].GetBool());
  EXPECT_STREQ(properties["gradingLut"]["value"].GetString(), "warm");

  // Clearing the description proves that `load_all` restores it from the file into the same
  // handle.
  PE::set_description(effect, PE::PostEffectDescription{});
  PE::load_all();
  EXPECT_EQ(PE::find(Name("pe_saved")), effect);
  const PE::PostEffectDescription back = PE::get_description(effect);
  EXPECT_FLOAT_EQ(back.blend_factor, 0.75f);
  EXPECT_EQ(back.values.sun_color, d.values.sun_color);
  EXPECT_EQ(back.values.autofocus, 1u);
  EXPECT_EQ(back.values.grading_lut, Name("warm"));
  // Sun intensity was not saved, so it comes back as the default 10, not 3.
  EXPECT_FLOAT_EQ(back.values.sun_intensity, 10.0f);
  // Every factor round-trips, the zero ones included.
  for (u32 p = 0; p < PE::property_count; ++p)
    EXPECT_EQ(back.factors[p], d.factors[p]) << PE::get_property_name(p);
}

// The first four rows reject the whole file, so no effect is found. The others load with the bad
// property dropped, leaving all factors zero. 1e39 overflows a float, so it counts as the wrong
// type.
TEST_F(PostEffectsTest, HostileFiles)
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
      {"pe_h_array", R"([1])", "is not a JSON object", false},
      {"pe_h_no_name", R"({"properties": {}})", "no usable \"name\"", false},
      {"pe_h_target", R"({"name": "_blend_target"})", "names the blend target", false},
      {"pe_h_props", R"({"name": "pe_h_props", "properties": 3})", "are not an object", true},
      {"pe_h_kind",
       R"({"name": "pe_h_kind", "properties": {"sunIntensity": {"value": "x", "blendFactor": 1}}})",
       "property 'sunIntensity' holds a value of the wrong type", true},
      {"pe_h_short",
       R"({"name": "pe_h_short", "properties": {"sunColor": {"values": [1, 0], "blendFactor": 1}}})",
       "property 'sunColor' needs \"values\" with 4 finite numbers", true},
      {"pe_h_inf", R"({"name": "pe_h_inf", "properties": {"bloomRamp": {"value": 1e39, "blendFactor": 1}}})",
       "property 'bloomRamp' holds a value of the wrong type", true},
      {"pe_h_bool", R"({"name": "pe_h_bool", "properties": {"autofocus": {"value": 1, "blendFactor": 1}}})",
       "property 'autofocus' holds a value of the wrong type", true},
      {"pe_h_factor",
       R"({"name": "pe_h_factor", "properties": {"bloomRamp": {"value": 2, "blendFactor": "a"}}})",
       "property 'bloomRamp' has no usable \"blendFactor\"", true},
  };
  for (const Case& c : cases)
    write(c.name, c.json);
  // Out-of-range factors are clamped into [0, 1], giving 7 → 1 and −1 → 0, while the value itself
  // is kept.
  write("pe_h_clamped",
        R"({"name": "pe_h_clamped", "properties": {"bloomRamp": {"value": 2, "blendFactor": 7},
      "bloomThreshold": {"value": 3, "blendFactor": -1}}})");
  // Captures the warnings raised from here on, so only those of `load_all` are checked.
  Support::LogMark log;
  PE::load_all();
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(log.warned(c.warning)) << log.joined_warnings();
    EXPECT_EQ(PE::find(Name(c.name)).valid(), c.loaded);
    if (!c.loaded)
      continue;
    for (float factor : PE::get_description(PE::find(Name(c.name))).factors)
      EXPECT_EQ(factor, 0.0f);
  }
  const PE::PostEffectDescription clamped = PE::get_description(PE::find(Name("pe_h_clamped")));
  EXPECT_EQ(clamped.factors[PE::find_property("bloomRamp")], 1.0f);
  EXPECT_EQ(clamped.factors[PE::find_property("bloomThreshold")], 0.0f);
  EXPECT_FLOAT_EQ(clamped.values.bloom_ramp, 2.0f);
}
} // namespace
