// The settings table: typing of file values, hostile files, change flags, the user settings
// file (what is written, its form, and that it is replaced whole), and access by name.
#include "core/settings.h"

#include "core/log.h"
#include "tests/core/settings_fixture.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace Lumbra::Core
{
namespace
{
// One history line as the helpers below compare it.
struct Line
{
  Log::Kind kind;
  std::string text; // the message after label and time, indentation kept, line feed removed
};

// What `action` logged: the history after a marker line written just before it.
std::vector<Line> logged_during(const std::function<void()>& action)
{
  // The mark is placed before `action` runs, so lines() returns only what was logged during the
  // action.
  const Lumbra::Test::LogMark mark;
  action();
  std::vector<Line> lines;
  for (const Lumbra::Test::LoggedLine& line : mark.lines())
    lines.push_back(Line{line.kind, line.message});
  return lines;
}

// A substring match on lines of the given kind.
bool has_line(const std::vector<Line>& lines, Log::Kind kind, const std::string& part)
{
  for (const Line& line : lines)
    if (line.kind == kind && line.text.find(part) != std::string::npos)
      return true;
  return false;
}

// Setting values are stored as 32 raw bits, so floats are compared through their bit patterns.
u32 bits(float value)
{
  return std::bit_cast<u32>(value);
}

class SettingsTest : public Lumbra::Test::DefaultSettingsTest
{
protected:
  // `folder` is also the working directory, so the bare names used below find these files.
  void write(const std::string& name, const std::string& json)
  {
    Lumbra::Test::write_file(folder.file(name), json);
  }
};

TEST_F(SettingsTest, FileValuesTakeTheTypeTheirFormImplies)
{
  struct Case
  {
    const char* member;
    const char* json;
    u32 type;
    u32 value;
  };
  // true and false give bool. A non-negative integer that fits in 32 bits gives uint32. Anything
  // else numeric gives float: too large, a fraction, ".0", negative, or with an exponent. Text
  // gives a name whose value is its hash, and an empty string's value is 0.
  const Case cases[] = {
      {"typed_true", "true", hash_bool, 1},
      {"typed_false", "false", hash_bool, 0},
      {"typed_uint", "7", hash_uint32, 7},
      {"typed_uint_max", "4294967295", hash_uint32, 0xFFFFFFFFu},
      {"typed_beyond_32_bits", "4294967296", hash_float, bits(4294967296.0f)},
      {"typed_fraction", "2.5", hash_float, bits(2.5f)},
      {"typed_point_zero", "75.0", hash_float, bits(75.0f)},
      {"typed_negative", "-3", hash_float, bits(-3.0f)},
      {"typed_exponent", "1e3", hash_float, bits(1000.0f)},
      {"typed_float_max", "3.4028234e38", hash_float, bits(FLT_MAX)},
      {"typed_text", R"("hello")", hash_name_type, hash_name("hello")},
      {"typed_empty_text", R"("")", hash_name_type, 0},
  };
  // Joins every case into one object, e.g. {"typed_true": true, "typed_false": false, ...}.
  std::string json = "{";
  for (const Case& c : cases)
    json += std::string(json.size() > 1 ? ", " : "") + "\"" + c.member + "\": " + c.json;
  write("settings.json", json + "}");

  // These names have no registered change flags, so loading reports 0.
  EXPECT_EQ(load_settings_file("settings.json"), 0);
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.member);
    const Setting* setting = get_setting(Name(c.member));
    ASSERT_NE(setting, nullptr);
    EXPECT_EQ(setting->type.hash, c.type);
    EXPECT_EQ(setting->value, c.value);
  }
  // Loading also keeps the text, so the name can be read back as "hello".
  EXPECT_STREQ(get_setting_or(Name("typed_text"), Name()).text(), "hello");
}

TEST_F(SettingsTest, FileValueReplacesTheTypeOfABaseSetting)
{
  struct Case
  {
    const char* json;
    const char* name;
    Name type;
    u32 as_uint32;
    float as_float;
  };
  // get_setting_or reinterprets the stored bits in the fallback's type. A file's 75 under fov
  // stores uint32 bits, so reading it as a float gives bit_cast<float>(75u).
  const Case cases[] = {
      {R"({"vsync": true})", "vsync", setting_type_bool(), 1, std::bit_cast<float>(1u)},
      // An integer where a float is expected is read as the bits of a tiny number.
      {R"({"fov": 75})", "fov", setting_type_uint32(), 75, std::bit_cast<float>(75u)},
      {R"({"fov": 75.0})", "fov", setting_type_float(), bits(75.0f), 75.0f},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.json);
    // Each case starts from the defaults, because two cases write fov.
    reset();
    write("settings.json", c.json);
    load_settings_file("settings.json");
    EXPECT_EQ(get_setting(Name(c.name))->type, c.type);
    EXPECT_EQ(get_setting_or(Name(c.name), 0u), c.as_uint32);
    EXPECT_EQ(get_setting_or(Name(c.name), 0.0f), c.as_float);
  }
}

TEST_F(SettingsTest, MembersNoSettingCanHoldAreIgnoredWithAWarning)
{
  // Arrays, objects and null fit no setting type, and ±1e39 are beyond float range. Each is
  // dropped with its own warning, while "kept" still loads.
  write("settings.json", R"({"ignored_array": [1], "ignored_object": {"a": 1}, "ignored_null": null,
                             "ignored_huge": 1e39, "ignored_negative_huge": -1e39, "kept": 1})");
  const std::vector<Line> lines = logged_during([] { load_settings_file("settings.json"); });

  for (const char* name :
       {"ignored_array", "ignored_object", "ignored_null", "ignored_huge", "ignored_negative_huge"})
  {
    SCOPED_TRACE(name);
    EXPECT_EQ(get_setting(Name(name)), nullptr);
    EXPECT_TRUE(
        has_line(lines, Log::Kind::Warning, std::string("'") + name + "' in settings file 'settings.json'"));
  }
  EXPECT_EQ(get_setting_or(Name("kept"), 0u), 1u);
}

TEST_F(SettingsTest, UnreadableFilesContributeNothing)
{
  struct Case
  {
    const char* contents; // nullptr: no file
    const char* warning;
  };
  // A missing file, broken JSON, an empty file, a trailing comma and a non-object all load
  // nothing. Each of them warns and returns no flags.
  const Case cases[] = {
      {nullptr, "Failed to load settings file 'settings.json'!"},
      {"{", "Failed to parse JSON file 'settings.json' with the following error: '"},
      {"", "Failed to parse JSON file 'settings.json'"},
      {R"({"fov": 1.5, "vsync": 1,})", "Failed to parse JSON file 'settings.json'"},
      {"[1, 2]", "Settings file 'settings.json' does not hold a JSON object"},
  };
  // Copied before the loop, so every case compares against the untouched defaults.
  const SettingsTable defaults = settings_table();
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.warning);
    std::remove("settings.json");
    if (c.contents)
      write("settings.json", c.contents);
    // Starts non-zero, so a returned 0 is visible.
    u8 flags = 0xFF;
    const std::vector<Line> lines = logged_during([&] { flags = load_settings_file("settings.json"); });
    EXPECT_EQ(flags, 0);
    EXPECT_TRUE(has_line(lines, Log::Kind::Warning, c.warning));
    ASSERT_EQ(settings_table().size(), defaults.size());
    for (size_t i = 0; i < defaults.size(); ++i)
      EXPECT_EQ(settings_table()[i].value, defaults[i].value) << settings_table()[i].name.text();
  }
}

TEST_F(SettingsTest, ChangeFlagsComeWithNewOrChangedValuesOnly)
{
  register_change_flags(Name("flagged_new"), 0x10);
  // The second registration replaces the first. The new setting's first write returns 0x01, not
  // 0x10.
  register_change_flags(Name("flagged_new"), SettingChange::rebuild_swapchain); // replaces the entry
  struct Step
  {
    Setting record;
    u8 flags;
  };
  // Flags come only with a new or different value: repeating 1920 or 1.0f gives 0. A new setting
  // with no registered flags also gives 0.
  const Step steps[] = {
      {make_uint32_setting(Name("screen_resolution_width"), 1920), 0x09},
      {make_uint32_setting(Name("screen_resolution_width"), 1920), 0},
      {make_uint32_setting(Name("screen_resolution_width"), 1280), 0x09},
      {make_float_setting(Name("flagged_new"), 1.0f), 0x01},
      {make_float_setting(Name("flagged_new"), 1.0f), 0},
      {make_bool_setting(Name("unflagged_new"), true), 0},
      // Only the 32 bits count: a new type with the same bits is no change.
      {make_uint32_setting(Name("fov"), bits(90.0f)), 0},
  };
  for (const Step& step : steps)
    EXPECT_EQ(set_setting(step.record), step.flags) << format_setting(step.record);
  // The value kept its bits, yet the type was still replaced.
  EXPECT_EQ(get_setting(Name("fov"))->type, setting_type_uint32());
  EXPECT_EQ(get_change_flags(change_flags_table(), Name("flagged_new")), SettingChange::rebuild_swapchain);
}

TEST_F(SettingsTest, LoadSettingsJoinsBothFilesAndTheUserFileWins)
{
  write("settings.json", R"({"gpu_device_id_hint": 0, "fov": 80.0})");
  Lumbra::Test::write_file(user_file(), R"({"window_mode": 2, "fov": 70.0})");
  set_setting_float("fov", 10.0f); // load_settings starts from the defaults again

  // The default table, then settings.json, then the user file, which overrides fov to 70. The
  // returned flags are renderer_start | window.
  EXPECT_EQ(load_settings(), SettingChange::renderer_start | SettingChange::window);
  EXPECT_EQ(get_setting_or(Name("gpu_device_id_hint"), 0u), 0u);
  EXPECT_EQ(get_setting_or(Name("window_mode"), 0u), 2u);
  EXPECT_EQ(get_setting_or(Name("fov"), 0.0f), 70.0f);
}

TEST_F(SettingsTest, SaveRightAfterTheDefaultsWritesAnEmptyObject)
{
  save_user_settings();
  // Nothing differs from the defaults, so an empty object is written.
  EXPECT_EQ(Lumbra::Test::read_file(user_file()), "{}");
}

TEST_F(SettingsTest, SaveWritesChangedSettingsOnlyAndTheyReadBack)
{
  write("settings.json", R"({"fov": 80.5})");
  load_settings_file("settings.json");
  set_setting_uint32("screen_resolution_width", 1920);
  set_setting_bool("hdr_enabled", true);
  set_setting_text("ed_active_data_source", "mine");
  set_setting_float("plugin_volume", 0.1f);
  // Set to its default, so it is left out of the file.
  set_setting_float("brightness", 0.0f); // its default
  // This and the next two are not in the file either. The read-back loop skips settings flagged
  // debug_only.
  set_setting_float("g_taa_jitter", 0.5f);
  set_setting_float("g_albedo_debug", 1.0f);
  set_setting_uint32("g_rendering_overlay", 3);

  const std::vector<Line> lines = logged_during(&save_user_settings);
  // The file follows table order, not call order: fov was loaded first but is written after the
  // width. 0.1f is written as the exact double of that float, so it reads back bit for bit.
  EXPECT_EQ(Lumbra::Test::read_file(user_file()), "{\n"
                                                  "  \"screen_resolution_width\": 1920,\n"
                                                  "  \"fov\": 80.5,\n"
                                                  "  \"hdr_enabled\": true,\n"
                                                  "  \"ed_active_data_source\": \"mine\",\n"
                                                  "  \"plugin_volume\": 0.10000000149011612\n"
                                                  "}");
  // A header line, one line for each of the five saved settings, and a closing line. Setting lines
  // start with a space and show floats with six decimals.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines.front().text, "Saving settings to file '" + user_file() + "'...");
  EXPECT_EQ(lines[2].text, " fov = 80.500000");
  EXPECT_EQ(lines.back().text, " Settings saved to file '" + user_file() + "'...");

  // Rebuilds the defaults and loads only the user file. Every non-debug setting must come back
  // with the same type and the same bits.
  const SettingsTable saved = settings_table();
  settings_table().clear();
  register_default_settings(settings_table(), change_flags_table());
  load_settings_file(user_file().c_str());
  for (const Setting& setting : saved)
  {
    if (get_change_flags(change_flags_table(), setting.name) & SettingChange::debug_only)
      continue;
    SCOPED_TRACE(setting.name.text());
    const Setting* loaded = get_setting(setting.name);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->type, setting.type);
    EXPECT_EQ(loaded->value, setting.value);
  }
}

TEST_F(SettingsTest, SavedFloatsReadBackBitForBitAndStayFloats)
{
  // The set covers -0.0, FLT_MIN, a denormal, 2^24 and near-maximal values. Whole numbers such as
  // 75.0f would load as uint32 if written without a fraction.
  const float values[] = {0.1f, 1e-7f, -2.5f, 75.0f, -0.0f, 16777216.0f, 3.4e38f, FLT_MIN, 1e-45f};
  for (size_t i = 0; i < std::size(values); ++i)
    set_setting_float(("float_case_" + std::to_string(i)).c_str(), values[i]);
  save_user_settings();

  // Cleared without the defaults, so every found setting came from the file.
  settings_table().clear();
  load_settings_file(user_file().c_str());
  for (size_t i = 0; i < std::size(values); ++i)
  {
    const Setting* loaded = get_setting(Name(("float_case_" + std::to_string(i)).c_str()));
    ASSERT_NE(loaded, nullptr) << i;
    EXPECT_EQ(loaded->type, setting_type_float()) << i;
    EXPECT_EQ(loaded->value, bits(values[i])) << i;
  }
}

TEST_F(SettingsTest, SaveReplacesAnExistingFileWhole)
{
  // The old file is longer than the new one and ends in garbage. The save must not keep any of it.
  Lumbra::Test::write_file(user_file(), "{\"fov\": 1.0}" + std::string(20000, ' ') + "garbage");
  set_setting_uint32("refresh_rate_limit", 60);
  save_user_settings();

  EXPECT_EQ(Lumbra::Test::read_file(user_file()), "{\n  \"refresh_rate_limit\": 60\n}");
  // No temporary file is left behind in the user folder.
  for (const auto& entry : std::filesystem::directory_iterator(get_user_folder()))
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST_F(SettingsTest, FailedSaveWarnsAndLeavesTheOldFileUntouched)
{
  Lumbra::Test::write_file(user_file(), "the old file");
  // A folder where the temporary file should go makes the write fail before the old file is touched.
  std::filesystem::create_directory(user_file() + ".tmp");
  set_setting_uint32("refresh_rate_limit", 60);

  const std::vector<Line> lines = logged_during(&save_user_settings);
  // Removed before any assertion, so a failing ASSERT cannot leave the directory behind for later
  // tests.
  std::filesystem::remove(user_file() + ".tmp");
  EXPECT_EQ(Lumbra::Test::read_file(user_file()), "the old file");
  EXPECT_TRUE(has_line(lines, Log::Kind::Warning, "Failed to write file '" + user_file() + "'"));
  ASSERT_FALSE(lines.empty());
  // The closing line is logged even after the failed write.
  EXPECT_EQ(lines.back().text, " Settings saved to file '" + user_file() + "'...");
}

TEST_F(SettingsTest, UserFolderIsInTheDocumentsFolderAndExists)
{
  const std::string base = Lumbra::Test::test_documents_folder() + "LUMBRA/";
  EXPECT_EQ(get_user_folder(), base);
  // Asking for a subfolder also creates it, as the next check shows.
  EXPECT_EQ(get_user_folder("saves"), base + "saves/");
  EXPECT_TRUE(std::filesystem::is_directory(base + "saves"));
}

TEST_F(SettingsTest, FormatShowsTheValueInTheFormOfItsType)
{
  struct Case
  {
    Setting record;
    const char* text;
  };
  // uint32 is shown in decimal, float with six decimals, bool as true or false, and a name as its
  // text. An unknown hash shows as nothing after "= ", and an unknown type formats to an empty
  // string.
  const Case cases[] = {
      {make_uint32_setting(Name("width"), 1920), "width = 1920"},
      {make_float_setting(Name("scale"), 0.5f), "scale = 0.500000"},
      {make_bool_setting(Name("on"), true), "on = true"},
      {make_bool_setting(Name("off"), false), "off = false"},
      {make_name_setting(Name("source"), Name("mine")), "source = mine"},
      {make_name_setting(Name("source"), Name(hash_name("a text never interned"))), "source = "},
      {Setting{Name("odd"), Name("double"), 1}, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(format_setting(c.record), c.text);
}

TEST_F(SettingsTest, TypedAccessByName)
{
  // A missing setting gives the fallback, whatever its type.
  EXPECT_TRUE(get_setting_or(Name("missing_setting"), true));
  EXPECT_EQ(get_setting_or(Name("missing_setting"), 7u), 7u);
  EXPECT_EQ(get_setting_or(Name("missing_setting"), 0.25f), 0.25f);
  EXPECT_EQ(get_setting_or(Name("missing_setting"), Name("fallback")), Name("fallback"));

  // Changing the width returns the same 0x09 as in the change-flags test.
  EXPECT_EQ(set_setting_uint32("screen_resolution_width", 1920), 0x09);
  EXPECT_EQ(set_setting_bool("typed_bool", true), 0);
  EXPECT_EQ(set_setting_float("typed_float", 2.5f), 0);
  EXPECT_EQ(set_setting_text("typed_text", "hello"), 0);

  // A stored setting gives its value, never the fallback (false, 0 and 0.0 included).
  EXPECT_EQ(get_setting_or(Name("screen_resolution_width"), 0u), 1920u);
  EXPECT_TRUE(get_setting_or(Name("typed_bool"), false));
  EXPECT_EQ(get_setting_or(Name("typed_float"), 0.0f), 2.5f);
  EXPECT_STREQ(get_setting_or(Name("typed_text"), Name()).text(), "hello");
  // A default entry that no test set gives its default text.
  EXPECT_STREQ(get_setting_or(Name("ed_active_data_source"), Name()).text(), "default");
  EXPECT_EQ(set_setting_bool("typed_bool", false), 0);
  EXPECT_EQ(set_setting_uint32("window_mode", 0), 0);
  EXPECT_FALSE(get_setting_or(Name("typed_bool"), true));
  EXPECT_EQ(get_setting_or(Name("window_mode"), 5u), 0u);
  EXPECT_EQ(get_setting(Name("typed_text"))->type, setting_type_name());
}
TEST_F(SettingsTest, ActiveDataSourceTakesOnlyAPlainFolderName)
{
  struct Case
  {
    const char* value;
    bool accepted;
  };
  // Rejects separators of either kind, "." and "..", absolute or drive-prefixed paths, and the
  // empty string. "level..2" passes because ".." is refused only as the whole name.
  const Case cases[] = {
      {"a/b", false},   {"a\\b", false}, {"..", false},     {".", false},       {"/abs", false},
      {"C:abs", false}, {"", false},     {"ok_name", true}, {"level..2", true},
  };
  for (const Case& c : cases)
  {
    // Every case starts from "before", so a rejected value leaves it in place and only that case's
    // warning is counted.
    ASSERT_EQ(set_setting_text("ed_active_data_source", "before"), 0);
    const std::vector<Line> lines =
        logged_during([&] { set_setting_text("ed_active_data_source", c.value); });
    const char* expected = c.accepted ? c.value : "before";
    EXPECT_STREQ(get_setting_or(Name("ed_active_data_source"), Name()).text(), expected) << c.value;
    EXPECT_EQ(has_line(lines, Log::Kind::Warning, "active data source"), !c.accepted) << c.value;
  }
  // Another type is no folder name either, and a settings file is held to the same rule.
  set_setting_text("ed_active_data_source", "before");
  // Another type is refused and the name type stays.
  set_setting_uint32("ed_active_data_source", 5);
  EXPECT_EQ(get_setting(Name("ed_active_data_source"))->type, setting_type_name());
  write("hostile.json", "{\"ed_active_data_source\": \"../up\"}");
  // A value from a file goes through the same check and is refused too.
  load_settings_file(folder.file("hostile.json").c_str());
  EXPECT_STREQ(get_setting_or(Name("ed_active_data_source"), Name()).text(), "before");
}
} // namespace
} // namespace Lumbra::Core
