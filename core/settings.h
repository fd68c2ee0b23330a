// The settings table: named, typed values with defaults, overridden by "settings.json" and the
// per-user "settings.user.json", with change flags that say what must be rebuilt when a value
// changes. Also the per-user folder. Main thread only.
#pragma once
#include "core/memory.h"
#include "core/name.h"

#include <string>

namespace Lumbra::Core
{
struct Setting
{
  Name name;
  Name type; // setting_type_uint32, _float, _bool or _name
  u32 value; // uint32 as is, float as its bits, bool 0/1, Name as its hash
};

struct SettingChangeFlags
{
  Name name;
  u8 flags;
};

using SettingsTable = Array<Setting>;
using ChangeFlagsTable = Array<SettingChangeFlags>;

namespace SettingChange
{
constexpr u8 rebuild_swapchain = 0x01; // the renderer rebuilds its swapchain and sized resources
constexpr u8 renderer_start = 0x02;    // read when the renderer starts
constexpr u8 window = 0x08;            // window mode, size and position are applied again
constexpr u8 debug_only = 0x10;        // never written to the user settings file
} // namespace SettingChange

constexpr u32 hash_uint32 = hash_name("uint32");
constexpr u32 hash_float = hash_name("float");
constexpr u32 hash_bool = hash_name("bool");
constexpr u32 hash_name_type = hash_name("Name");
Name setting_type_uint32();
Name setting_type_float();
Name setting_type_bool();
Name setting_type_name();

// Record constructors.
Setting make_uint32_setting(Name name, u32 value);
Setting make_float_setting(Name name, float value);
Setting make_bool_setting(Name name, bool value);
Setting make_name_setting(Name name, Name value);
float setting_float(const Setting& setting);

// The global tables.
SettingsTable& settings_table();
ChangeFlagsTable& change_flags_table();

// The record itself, for callers that need its type (the console, the renderer's conditions).
const Setting* get_setting(Name name);
// The value of a setting read as T (bool, u32, float or Name), or `fallback` when the table has no
// setting of that name. Like every reader it takes the raw value as T, whatever the record's type.
template <typename T> T get_setting_or(Name name, T fallback);
template <> bool get_setting_or<bool>(Name name, bool fallback);
template <> u32 get_setting_or<u32>(Name name, u32 fallback);
template <> float get_setting_or<float>(Name name, float fallback);
template <> Name get_setting_or<Name>(Name name, Name fallback);
// Replaces type and value of the setting with that name, or appends it. Returns the name's
// change flags when the setting is new or its value differs, else 0.
u8 set_setting(const Setting& record);
u8 set_setting(SettingsTable& table, const ChangeFlagsTable& flags, const Setting& record);
void register_change_flags(Name name, u8 flags);
void register_change_flags(ChangeFlagsTable& flags, Name name, u8 value);
u8 get_change_flags(const ChangeFlagsTable& flags, Name name);
void register_default_settings(SettingsTable& table, ChangeFlagsTable& flags);

u8 load_settings_file(const char* path);
// Defaults, then "settings.json" (working directory), then the user folder's "settings.user.json".
u8 load_settings();
// Writes every setting that differs from its default (debug-only settings never) to the user
// folder's "settings.user.json", through a temporary file renamed into place.
void save_user_settings();

// "name = value" in the form of the setting's type; "" for an unknown type.
std::string format_setting(const Setting& record);

// The per-user folder: documents folder + application name + "/" (+ subfolder + "/"),
// created when missing.
std::string get_user_folder(const char* subfolder = nullptr);

// Typed writes by name (the plugin settings interface), through set_setting.
u8 set_setting_bool(const char* name, bool value);
u8 set_setting_uint32(const char* name, u32 value);
u8 set_setting_float(const char* name, float value);
u8 set_setting_text(const char* name, const char* value);

// The data source folder that receives what the editor saves (`ed_active_data_source`, "default"
// without the setting).
std::string active_data_source_text();
// The same, refused with a warning unless it is one plain folder name (the settings refuse others;
// a record written into the table directly may still hold one).
bool active_data_source_folder(std::string& folder);

// Told the change flags of settings changed at run time, so that a higher layer (the renderer)
// follows a change without this layer knowing it. Adding a listener twice keeps one.
using SettingChangeListener = void (*)(u8 flags);
void add_setting_change_listener(SettingChangeListener listener);
void notify_setting_change_listeners(u8 flags);
} // namespace Lumbra::Core
