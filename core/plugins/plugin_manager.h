// The plugin manager: the plugin list of "plugins.json" in the data folder, loading and unloading
// plugin libraries (the exports get_api_version, load_plugin and unload_plugin, the API version
// check), and the hot swap of a library replaced by "<filename>.so_swap" while the engine runs.
// Main thread only.
#pragma once
#include "core/memory.h"
#include "core/name.h"

#include <string>

namespace Lumbra::Core::PluginManager
{
// Status bits of a plugin record.
namespace Status
{
constexpr u32 loaded = 1;
constexpr u32 validation_failed = 2;   // a required export is missing
constexpr u32 load_returned_error = 4; // load_plugin returned a negative value
constexpr u32 library_failed = 8;      // the library could not be (or must not be) opened
constexpr u32 incompatible_version = 32;
} // namespace Status

struct PluginInfo
{
  Name name;
  std::string filename;   // as listed, without ".so"
  std::string path;       // the library file it resolves to
  u32 flags;              // Status bits
  u32 error_code;         // always 0 here: the loader reports text, not numbers
  std::string error_text; // the loader's message of the last failed open, "" otherwise
};

// Reads "plugins.json", unloads and forgets the plugins listed so far, lists the new ones, watches
// their folders for swaps and loads those marked "load_on_startup" (the default).
void register_and_load_plugins();
// Loads the plugin of that name (unloading it first when it is loaded); nothing without a record.
void load_plugin(Name name);
// Unloads the plugin of that name; nothing when it has no record or is not loaded.
void unload_plugin(Name name);
// Unloads every loaded plugin and forgets the list and the folder watches (engine shutdown).
void unload_all_plugins();
// The swap steps for one finished file: a path ending in ".so_swap" whose rest names a listed
// plugin's library replaces that library and reloads the plugin. The folder watcher calls this.
void swap_plugin_file(const char* path);

u32 get_plugin_count();
PluginInfo get_plugin(u32 index);
// The library file a filename resolves to: "<data folder>/<filename>.so" when it exists, else the
// same beside the executable. "" for a filename that is empty, absolute or has a ".." part.
std::string resolve_library_path(const std::string& filename);
} // namespace Lumbra::Core::PluginManager
