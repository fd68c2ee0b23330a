// The settings table with its defaults and change flags, the settings files, and the per-user
// folder. Settings files are edited by hand, so each member is type-checked before it is read.
#include "core/settings.h"

#include "core/app_metadata.h"
#include "core/file_system.h"
#include "core/log.h"
#include "core/platform/files.h"
#include "core/platform/platform.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/filereadstream.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace Lumbra::Core
{
namespace
{
// The one global instance that every overload without a table argument works on: the settings,
// their change flags and the change listeners.
struct State
{
  SettingsTable settings;
  ChangeFlagsTable change_flags;
  Array<SettingChangeListener> listeners;
} state;

// Size of the chunk buffer the file is streamed through while parsing; it does not limit the
// file's size.
constexpr size_t file_buffer_bytes = 64 * 1024;

// One row of the engine's own settings. `text` is set for Name settings, whose value is the
// interned text's hash.
struct BaseSetting
{
  const char* name;
  // Called when the row is registered, to give the setting's type Name.
  Name (*type)();
  // Raw value for rows without `text`: a u32 as is, a float's bits, a bool as 0 or 1.
  u32 value;
  const char* text;
  // Change flags registered for the row; 0 registers none.
  u8 flags;
};

constexpr BaseSetting uint32_row(const char* name, u32 value, u8 flags = 0)
{
  return {name, &setting_type_uint32, value, nullptr, flags};
}
constexpr BaseSetting float_row(const char* name, float value, u8 flags = 0)
{
  // The float's exact bits are kept, so a value set later to the same float compares equal in
  // save_user_settings.
  return {name, &setting_type_float, std::bit_cast<u32>(value), nullptr, flags};
}
constexpr BaseSetting bool_row(const char* name, bool value, u8 flags = 0)
{
  return {name, &setting_type_bool, value ? 1u : 0u, nullptr, flags};
}
constexpr BaseSetting name_row(const char* name, const char* text, u8 flags = 0)
{
  // The value stays 0 here; register_default_settings stores the hash of `text` in its place.
  return {name, &setting_type_name, 0, text, flags};
}

using namespace SettingChange;
constexpr u8 window_and_swapchain = window | rebuild_swapchain;

// The defaults in registration order, which is also the order settings are written to the user
// file. Rows flagged debug_only are never saved.
constexpr BaseSetting base_settings[] = {
    uint32_row("refresh_rate_limit", 0),
    uint32_row("gpu_device_id_hint", 0xFFFFFFFFu, renderer_start),
    uint32_row("window_mode", 0, window),
    uint32_row("screen_resolution_width", 1280, window_and_swapchain),
    uint32_row("screen_resolution_height", 720, window_and_swapchain),
    float_row("backbuffer_scale", 1.0f, rebuild_swapchain),
    uint32_row("vsync", 0, window_and_swapchain),
    float_row("fov", 90.0f),
    bool_row("hdr_enabled", false, rebuild_swapchain),
    float_row("hdr_peak_brightness", 300.0f),
    float_row("hdr_peak_brightness_ui", 200.0f),
    uint32_row("fsr_enabled", 1, rebuild_swapchain),
    uint32_row("fsr", 0, rebuild_swapchain),
    float_row("fsr_sharpening", 1.0f),
    float_row("brightness", 0.0f),
    float_row("sound_effects_volume", 1.0f),
    float_row("sound_music_volume", 1.0f),
    float_row("controller_dead_zone", 0.1f),
    float_row("mouse_sensitivity", 0.5f),
    float_row("controller_sensitivity", 0.5f),
    bool_row("invert_horizontal_mouse_axis", false),
    bool_row("invert_vertical_mouse_axis", false),
    bool_row("invert_horizontal_pad_axis", false),
    bool_row("invert_vertical_pad_axis", false),
    uint32_row("volumetrics_pixels_per_cell", 16, rebuild_swapchain),
    uint32_row("gi_enabled", 0),
    uint32_row("gi_num_diffuse_bounces", 0),
    uint32_row("gi_num_specular_bounces", 0),
    float_row("gi_max_specular_roughness", 0.3f),
    float_row("gi_max_diffuse_distance", 20.0f),
    float_row("gi_max_shadow_distance", 20.0f),
    float_row("gi_max_specular_distance", 20.0f),
    float_row("gi_base_ambient_factor", 0.05f),
    float_row("gi_dynamic_rendering_distance", 50.0f),
    float_row("gi_static_rendering_distance", 0.0f),
    float_row("gi_culling_distance", 20.0f),
    uint32_row("vs_num_to_voxelize_per_frame", 8),
    float_row("vs_area_threshold", 0.25f),
    bool_row("vs_use_aabb_compounds_for_rendering", true),
    float_row("g_taa_jitter", 1.0f, debug_only),
    float_row("g_albedo_debug", 0.0f, debug_only),
    uint32_row("g_rendering_overlay", 0, debug_only),
    float_row("ed_ui_scale", 1.0f),
    float_row("ed_camera_translation_factor", 1.0f),
    float_row("ed_camera_orientation_factor", 1.0f),
    float_row("ed_camera_speedup_factor", 2.0f),
    float_row("ed_camera_zoom_factor", 1.0f),
    float_row("ed_default_shape_size", 0.1f),
    bool_row("ed_camera_smoothed", false),
    name_row("ed_active_data_source", "default"),
    name_row("internal_asset_shader_path", "../../shaders"),
};

// Linear search that returns the first match or nullptr. set_setting keeps names unique, so the
// first match is the only one.
const Setting* find(const SettingsTable& table, Name name)
{
  const auto found =
      std::find_if(table.begin(), table.end(), [&](const Setting& s) { return s.name == name; });
  return found == table.end() ? nullptr : &*found;
}

// The format attribute lets the compiler check the arguments against the format string.
__attribute__((format(printf, 1, 2))) std::string format_text(const char* format, ...)
{
  va_list arguments;
  va_start(arguments, format);
  va_list measuring;
  // The measuring call consumes its list, so it gets a copy and `arguments` stays usable for the
  // real write.
  va_copy(measuring, arguments);
  // With a null buffer vsnprintf returns the length without the terminator, or a negative number
  // on an encoding error.
  const int length = std::vsnprintf(nullptr, 0, format, measuring);
  va_end(measuring);
  // A failed measurement yields an empty string instead of a negative size.
  std::string text(static_cast<size_t>(std::max(length, 0)), '\0');
  // Passing size + 1 lets the terminator land in the slot std::string keeps after its last
  // character.
  std::vsnprintf(text.data(), text.size() + 1, format, arguments);
  va_end(arguments);
  return text;
}

// A settings-file member as a record; false (with a warning) for a value no setting can hold.
bool record_from_member(const rapidjson::Value& key, const rapidjson::Value& value, const char* path,
                        Setting& record)
{
  if (key.GetStringLength() == 0)
  {
    LB_WARNING("A member without a name in settings file '%s' is ignored.", path);
    return false;
  }
  const Name name(key.GetString());
  // The order of the tests decides the type. Bools come first, and IsUint comes before IsNumber,
  // so 5 becomes a uint32 while 5.5 or -1 fall through to float. A number such as 1e39 fails the
  // FLT_MAX test and is refused.
  if (value.IsBool())
    record = make_bool_setting(name, value.GetBool());
  else if (value.IsUint())
    record = make_uint32_setting(name, value.GetUint());
  else if (value.IsNumber() && std::fabs(value.GetDouble()) <= FLT_MAX)
    record = make_float_setting(name, static_cast<float>(value.GetDouble()));
  else if (value.IsNumber())
  {
    LB_WARNING("Setting '%s' in settings file '%s' is beyond the range of a float and is ignored.",
               key.GetString(), path);
    return false;
  }
  else if (value.IsString())
    record = make_name_setting(name, Name(value.GetString()));
  else
  {
    LB_WARNING("Setting '%s' in settings file '%s' is not a number, true, false or a text and is ignored.",
               key.GetString(), path);
    return false;
  }
  return true;
}

// Applies the members in file order, so a name that appears twice ends with its last value.
// Returns the OR of the change flags of every accepted change.
u8 apply_settings_document(const rapidjson::Document& document, const char* path)
{
  // On a parse error nothing at all is applied.
  if (document.HasParseError())
  {
    LB_WARNING("Failed to parse JSON file '%s' with the following error: '%s'", path,
               rapidjson::GetParseError_En(document.GetParseError()));
    return 0;
  }
  if (!document.IsObject())
  {
    LB_WARNING("Settings file '%s' does not hold a JSON object and is ignored.", path);
    return 0;
  }
  u8 flags = 0;
  for (const auto& member : document.GetObject())
  {
    // Value-initialised, so a refused member leaves no partial record behind.
    Setting record{};
    if (!record_from_member(member.name, member.value, path, record))
      continue;
    // set_setting returns 0 for a record that accept_setting refuses.
    flags |= set_setting(record);
    LB_INFO("%s", format_setting(record).c_str());
  }
  LB_INFO("Settings from file '%s' loaded...", path);
  return flags;
}

// False (with a warning) for a record that a settings file could not give back unchanged.
bool can_save(const Setting& setting)
{
  // A name with empty text has no key to write.
  if (!*setting.name.text())
  {
    LB_WARNING("A setting without a known name (hash %u) is not saved.", setting.name.hash);
    return false;
  }
  const u32 type = setting.type.hash;
  // Only these four types are writable, which lets write_settings_file treat every other case as a
  // Name.
  if (type != hash_uint32 && type != hash_float && type != hash_bool && type != hash_name_type)
  {
    LB_WARNING("Setting '%s' has an unknown type and is not saved.", setting.name.text());
    return false;
  }
  // NaN and infinity have no JSON number form.
  if (type == hash_float && !std::isfinite(setting_float(setting)))
  {
    LB_WARNING("Setting '%s' is not a finite number and is not saved.", setting.name.text());
    return false;
  }
  return true;
}

void write_float(rapidjson::PrettyWriter<rapidjson::StringBuffer>& writer, float value)
{
  // The shortest text that reads back to the same double, hence to the same float.
  char text[40];
  // The last two bytes stay free for the ".0" appended below. For example, 2.0f prints as "2" and
  // becomes "2.0", while 1e+20 already holds an 'e' and is left as it is.
  char* end = std::to_chars(text, text + sizeof(text) - 2, static_cast<double>(value)).ptr;
  // Without a point or an exponent the number would read back as an unsigned integer setting.
  if (std::none_of(text, end, [](char c) { return c == '.' || c == 'e'; }))
  {
    *end++ = '.';
    *end++ = '0';
  }
  // RawValue writes the prepared text unchanged as a JSON number.
  writer.RawValue(text, static_cast<size_t>(end - text), rapidjson::kNumberType);
}

// A failure is logged by the platform layer and leaves the old file whole.
void write_settings_file(const std::string& path, const Array<const Setting*>& settings)
{
  // The whole file is built in memory before anything touches the disk.
  rapidjson::StringBuffer output;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(output);
  writer.SetIndent(' ', 2);
  writer.StartObject();
  for (const Setting* setting : settings)
  {
    writer.Key(setting->name.text());
    switch (setting->type.hash)
    {
    case hash_uint32:
      writer.Uint(setting->value);
      break;
    case hash_float:
      write_float(writer, setting_float(*setting));
      break;
    case hash_bool:
      writer.Bool(setting->value != 0);
      break;
    default:
      // Only Name records reach this case, because can_save rejects every other type. The text is
      // looked up again from the stored hash.
      writer.String(Name(setting->value).text());
      break;
    }
  }
  writer.EndObject();
  Platform::write_file_atomically(path, output.GetString(), output.GetSize());
}

// The editor writes below the active data source, so it must stay one folder name: a value with a
// separator, "..", or an absolute path would send saved worlds anywhere. Such a value is refused
// and the old one kept, whoever sets it (a file, the console, the editor, a plugin).
bool accept_setting(const Setting& record)
{
  // Only this one setting is guarded; every other record passes.
  if (record.name != LB_NAME("ed_active_data_source"))
    return true;
  if (record.type == setting_type_name() && is_plain_file_name(Name(record.value).text()))
    return true;
  // The value as the console would show it: a number or a flag is no folder name either.
  const std::string shown = format_setting(record);
  const size_t value = shown.find(" = ");
  LB_WARNING("The active data source '%s' is refused: it must be one folder name without separators "
             "or \"..\"; the old value stays.",
             value == std::string::npos ? "" : shown.c_str() + value + 3);
  return false;
}
} // namespace

// Types are Names compared by hash; the switch statements match them against the header's hash_*
// constants, which are built from these same texts.
Name setting_type_uint32()
{
  return LB_NAME("uint32");
}
Name setting_type_float()
{
  return LB_NAME("float");
}
Name setting_type_bool()
{
  return LB_NAME("bool");
}
Name setting_type_name()
{
  return LB_NAME("Name");
}

Setting make_uint32_setting(Name name, u32 value)
{
  return {name, setting_type_uint32(), value};
}
Setting make_float_setting(Name name, float value)
{
  return {name, setting_type_float(), std::bit_cast<u32>(value)};
}
Setting make_bool_setting(Name name, bool value)
{
  return {name, setting_type_bool(), value ? 1u : 0u};
}
Setting make_name_setting(Name name, Name value)
{
  // Only the hash is stored; the text is recovered through Name(hash).text().
  return {name, setting_type_name(), value.hash};
}
// Reinterprets the bits whatever the record's type.
float setting_float(const Setting& setting)
{
  return std::bit_cast<float>(setting.value);
}

// Writing through these references bypasses accept_setting.
SettingsTable& settings_table()
{
  return state.settings;
}
ChangeFlagsTable& change_flags_table()
{
  return state.change_flags;
}

const Setting* get_setting(Name name)
{
  return find(state.settings, name);
}

u8 set_setting(const Setting& record)
{
  return set_setting(state.settings, state.change_flags, record);
}

// A refused record leaves the table untouched and returns 0. The type is replaced even when the
// value is equal, but a change is reported only by value. For example, replacing uint32 1 with
// bool true (value 1) returns 0.
u8 set_setting(SettingsTable& table, const ChangeFlagsTable& flags, const Setting& record)
{
  if (!accept_setting(record))
    return 0;
  for (Setting& setting : table)
  {
    if (setting.name != record.name)
      continue;
    const bool changed = setting.value != record.value;
    setting.type = record.type;
    setting.value = record.value;
    return changed ? get_change_flags(flags, record.name) : 0;
  }
  // A new name is appended and reports its flags, which are 0 when none are registered.
  table.push_back(record);
  return get_change_flags(flags, record.name);
}

void register_change_flags(Name name, u8 flags)
{
  register_change_flags(state.change_flags, name, flags);
}

// A later registration for the same name overwrites the earlier one.
void register_change_flags(ChangeFlagsTable& flags, Name name, u8 value)
{
  for (SettingChangeFlags& entry : flags)
  {
    if (entry.name == name)
    {
      entry.flags = value;
      return;
    }
  }
  flags.push_back({name, value});
}

u8 get_change_flags(const ChangeFlagsTable& flags, Name name)
{
  for (const SettingChangeFlags& entry : flags)
    if (entry.name == name)
      return entry.flags;
  return 0;
}

// Every default goes through set_setting, so calling this on a filled table resets the engine's
// own settings to their defaults. Text rows are stored as the hash of their text.
void register_default_settings(SettingsTable& table, ChangeFlagsTable& flags)
{
  for (const BaseSetting& row : base_settings)
  {
    const Name name(row.name);
    const u32 value = row.text ? Name(row.text).hash : row.value;
    set_setting(table, flags, Setting{name, row.type(), value});
    // Flags are registered after the row is set, so on first registration the set itself reports
    // none.
    if (row.flags)
      register_change_flags(flags, name, row.flags);
  }
}

u8 load_settings_file(const char* path)
{
  std::FILE* file = std::fopen(path, "rb");
  // A missing or unreadable file warns and changes nothing.
  if (!file)
  {
    LB_WARNING("Failed to load settings file '%s'!", path);
    return 0;
  }
  LB_INFO("Loading settings from file '%s'...", path);
  Log::indent();
  rapidjson::Document document;
  {
    // The scope frees the buffer and closes the file before any setting is applied.
    Array<char> buffer(file_buffer_bytes);
    rapidjson::FileReadStream stream(file, buffer.data(), buffer.size());
    document.ParseStream(stream);
    std::fclose(file);
  }
  const u8 flags = apply_settings_document(document, path);
  Log::unindent();
  return flags;
}

// Each later source overrides the earlier ones. The combined flags are returned, and listeners are
// not notified here.
u8 load_settings()
{
  register_default_settings(state.settings, state.change_flags);
  u8 flags = load_settings_file("settings.json");
  flags |= load_settings_file((get_user_folder() + "settings.user.json").c_str());
  return flags;
}

void save_user_settings()
{
  // A fresh table of defaults to compare against, independent of what has been loaded into the
  // global one.
  SettingsTable baseline;
  ChangeFlagsTable baseline_flags;
  register_default_settings(baseline, baseline_flags);

  const std::string path = get_user_folder() + "settings.user.json";
  LB_INFO("Saving settings to file '%s'...", path.c_str());
  Log::indent();

  Array<const Setting*> changed;
  for (const Setting& setting : state.settings)
  {
    if (get_change_flags(state.change_flags, setting.name) & debug_only)
      continue;
    // A setting without a default, such as one a plugin added, has no baseline and is always
    // saved.
    const Setting* base = find(baseline, setting.name);
    // A value set back to its default is skipped. Since the file is rewritten whole, such a
    // setting drops out of it; for example, fov set back to 90.0 no longer appears.
    if (base && base->type == setting.type && base->value == setting.value)
      continue;
    if (!can_save(setting))
      continue;
    // These pointers into the global table are used only by the write below.
    changed.push_back(&setting);
    LB_INFO("%s", format_setting(setting).c_str());
  }

  write_settings_file(path, changed);
  LB_INFO("Settings saved to file '%s'...", path.c_str());
  Log::unindent();
}

std::string format_setting(const Setting& record)
{
  const char* name = record.name.text();
  switch (record.type.hash)
  {
  case hash_uint32:
    return format_text("%s = %u", name, record.value);
  case hash_float:
    // Console form with six decimals, so 0.1 shows as "0.100000". This is not the exact round-trip
    // text that write_float produces.
    return format_text("%s = %.6f", name, static_cast<double>(setting_float(record)));
  case hash_bool:
    return format_text(record.value ? "%s = true" : "%s = false", name);
  case hash_name_type:
    return format_text("%s = %s", name, Name(record.value).text());
  default:
    return {};
  }
}

std::string get_user_folder(const char* subfolder)
{
  std::string folder = Platform::documents_folder();
  // With an empty application name the folder is the documents folder itself.
  if (const char* application = get_app_metadata().application_name.text(); *application)
  {
    folder += application;
    folder += '/';
  }
  Platform::create_folder(folder);
  // A null or empty subfolder adds nothing.
  if (subfolder && *subfolder)
  {
    folder += subfolder;
    folder += '/';
    Platform::create_folder(folder);
  }
  return folder;
}

// Every specialisation reads the raw value whatever the stored type. For example, a float 1.0 read
// as u32 returns its bit pattern 0x3F800000, and any non-zero float reads as true.
template <> bool get_setting_or<bool>(Name name, bool fallback)
{
  const Setting* setting = get_setting(name);
  return setting ? setting->value != 0 : fallback;
}

template <> u32 get_setting_or<u32>(Name name, u32 fallback)
{
  const Setting* setting = get_setting(name);
  return setting ? setting->value : fallback;
}

template <> float get_setting_or<float>(Name name, float fallback)
{
  const Setting* setting = get_setting(name);
  return setting ? setting_float(*setting) : fallback;
}

template <> Name get_setting_or<Name>(Name name, Name fallback)
{
  const Setting* setting = get_setting(name);
  return setting ? Name(setting->value) : fallback;
}

// These return the change flags without notifying listeners; passing them to
// notify_setting_change_listeners is left to the caller.
u8 set_setting_bool(const char* name, bool value)
{
  return set_setting(make_bool_setting(Name(name), value));
}
u8 set_setting_uint32(const char* name, u32 value)
{
  return set_setting(make_uint32_setting(Name(name), value));
}
u8 set_setting_float(const char* name, float value)
{
  return set_setting(make_float_setting(Name(name), value));
}
u8 set_setting_text(const char* name, const char* value)
{
  return set_setting(make_name_setting(Name(name), Name(value)));
}

std::string active_data_source_text()
{
  const Setting* setting = get_setting(LB_NAME("ed_active_data_source"));
  // A record of another type is treated like a missing one, giving "default".
  return setting && setting->type == setting_type_name() ? Name(setting->value).text() : "default";
}

bool active_data_source_folder(std::string& folder)
{
  // `folder` is filled in even when the name is refused.
  folder = active_data_source_text();
  if (is_plain_file_name(folder.c_str()))
    return true;
  LB_WARNING("The active data source '%s' is not a folder inside the working directory; nothing is saved.",
             folder.c_str());
  return false;
}
void add_setting_change_listener(SettingChangeListener listener)
{
  Array<SettingChangeListener>& listeners = state.listeners;
  // A null listener and a listener already added are both ignored.
  if (listener && std::find(listeners.begin(), listeners.end(), listener) == listeners.end())
    listeners.push_back(listener);
}

void notify_setting_change_listeners(u8 flags)
{
  // Listeners are called in the order they were added, and only when some flag is set.
  if (flags == 0)
    return;
  for (SettingChangeListener listener : state.listeners)
    listener(flags);
}
} // namespace Lumbra::Core
