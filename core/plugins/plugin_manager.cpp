// Plugin records in file order, one library handle each. A plugin's registrations are attributed
// to it while its load_plugin and unload_plugin run, so whatever it leaves registered can be
// removed before its code is unmapped.
#include "core/plugins/plugin_manager.h"

#include "core/file_system.h"
#include "core/file_watcher.h"
#include "core/json_file.h"
#include "core/log.h"
#include "core/platform/platform.h"
#include "core/plugins/api_registry.h"
#include "core/plugins/engine_apis.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace Lumbra::Core::PluginManager
{
namespace
{
// Read by register_and_load_plugins; it must hold an array of objects with "name", "filename" and
// an optional "load_on_startup".
constexpr const char* plugin_list_file = "plugins.json";
constexpr const char* library_extension = ".so";
// A file with this extension under a watched folder triggers swap_plugin_file for the matching
// library.
constexpr const char* swap_extension = ".so_swap";

// One record per accepted list entry. flags holds the Status bits of the last load attempt and is
// reset by load and unload.
struct Plugin
{
  Name name;
  std::string filename;
  std::string path; // resolved at the last load
  u32 flags = 0;
  u32 error_code = 0;
  std::string error_text;
  // Taken from next_owner at registration and set as the registry owner during load_plugin and
  // unload_plugin, so leftovers can be traced to this record.
  u32 owner = 0; // registry attribution id, unique per record
  // Non-null only while the library is open. close_module nulls it together with unload.
  Platform::LibraryHandle module = nullptr;
  // Set only after load_plugin succeeded; unload() calls it without a null check.
  lb_unload_plugin_fn unload = nullptr;
};

struct State
{
  Array<Plugin> plugins;
  // Starts at 1 and only grows, so no record gets owner 0. Ids are not reused even after the list
  // is cleared.
  u32 next_owner = 1;
} state;

// Linear search returning the first match. register_element keeps names unique.
Plugin* find_plugin(Name name)
{
  for (Plugin& plugin : state.plugins)
    if (plugin.name == name)
      return &plugin;
  return nullptr;
}

// Why a filename may not be handed to the loader, or nullptr when it may.
const char* unsafe_filename_reason(const std::string& filename)
{
  if (filename.empty())
    return "The filename is empty.";
  // Rejects a leading slash or backslash and the drive form where the second character is ':',
  // such as "C:plugins".
  if (filename.front() == '/' || filename.front() == '\\' || (filename.size() > 1 && filename[1] == ':'))
    return "The filename is an absolute path; plugins are named relative to the data folder.";
  if (!is_safe_data_path(filename.c_str()))
    return "The filename has a '..' part; plugins stay below the data folder or the executable's folder.";
  return nullptr;
}

// Whatever the plugin left registered goes now, while its code is still mapped.
void remove_leftovers(const Plugin& plugin)
{
  // Leftovers are matched by both the owner id and the module handle.
  Array<ApiRegistry::Leftover> leftovers;
  ApiRegistry::find_leftovers(plugin.owner, plugin.module, leftovers);
  for (const ApiRegistry::Leftover& leftover : leftovers)
  {
    LB_WARNING("Plugin '%s' left interface '%s' registered; removing it.", plugin.name.text(),
               leftover.name.text());
    ApiRegistry::unregister_api(leftover.api);
  }
}

void close_module(Plugin& plugin)
{
  // Leftover interfaces and file watches go before close_library because they may point into the
  // library's code.
  remove_leftovers(plugin);
  if (const u32 watches = ApiRegistry::remove_plugin_file_watches(plugin.module))
    LB_WARNING("Plugin '%s' left %u file watches; removing them.", plugin.name.text(), watches);
  Platform::close_library(plugin.module);
  plugin.module = nullptr;
  plugin.unload = nullptr;
}

void refuse_library(Plugin& plugin, const char* reason)
{
  // The module stays null, so unload() later skips this record.
  plugin.flags |= Status::library_failed;
  LB_WARNING("Failed to load plugin '%s', skipping...", plugin.name.text());
  Log::indent();
  LB_WARNING("%s", reason);
  Log::unindent();
}

// A null symbol marks the record validation_failed and warns. The caller must still close the
// module.
bool has_export(Plugin& plugin, void* symbol, const char* export_name)
{
  if (symbol)
    return true;
  plugin.flags |= Status::validation_failed;
  LB_WARNING("Validation of plugin '%s' failed, '%s' function is required, skipping...", plugin.name.text(),
             export_name);
  return false;
}

void load(Plugin& plugin)
{
  // Resets status so a reload does not keep the flags or error of an earlier attempt.
  plugin.flags = 0;
  plugin.error_code = 0;
  plugin.error_text.clear();
  if (const char* reason = unsafe_filename_reason(plugin.filename))
  {
    refuse_library(plugin, reason);
    return;
  }
  // The path is stored even if a later step fails, so get_plugin shows where the loader looked.
  plugin.path = resolve_library_path(plugin.filename);
  // A library that an earlier unload could not unmap would be handed back as it is, old code
  // and all, instead of the file now on disk.
  if (Platform::library_is_mapped(plugin.path.c_str()))
  {
    const std::string reason =
        "The library '" + plugin.path + "' is still mapped from an earlier load and would run its old code.";
    refuse_library(plugin, reason.c_str());
    return;
  }
  plugin.module = Platform::open_library(plugin.path.c_str());
  if (!plugin.module)
  {
    // The loader error is kept in the record so get_plugin can report it after this call.
    plugin.error_text = Platform::last_library_error();
    refuse_library(plugin, plugin.error_text.c_str());
    return;
  }

  auto get_api_version =
      reinterpret_cast<lb_get_api_version_fn>(Platform::find_symbol(plugin.module, "get_api_version"));
  if (!has_export(plugin, reinterpret_cast<void*>(get_api_version), "get_api_version"))
  {
    close_module(plugin);
    return;
  }
  const u32 version = get_api_version();
  // The version packs major in the top byte, then minor and patch; the low byte is ignored. For
  // example, 0x01020300 reads as 1.2.3, and all three parts must match exactly.
  const u32 major = version >> 24, minor = (version >> 16) & 0xFF, patch = (version >> 8) & 0xFF;
  LB_INFO("Plugin '%s' is using API version %u.%u.%u...", plugin.name.text(), major, minor, patch);
  if (major != LB_API_VERSION_MAJOR || minor != LB_API_VERSION_MINOR || patch != LB_API_VERSION_PATCH)
  {
    plugin.flags |= Status::incompatible_version;
    LB_WARNING("Plugin '%s' is using an incompatible version of the API (%u.%u.%u/%u.%u.%u), skipping...",
               plugin.name.text(), major, minor, patch, LB_API_VERSION_MAJOR, LB_API_VERSION_MINOR,
               LB_API_VERSION_PATCH);
    close_module(plugin);
    return;
  }
  auto load_plugin_export =
      reinterpret_cast<lb_load_plugin_fn>(Platform::find_symbol(plugin.module, "load_plugin"));
  auto unload_plugin_export =
      reinterpret_cast<lb_unload_plugin_fn>(Platform::find_symbol(plugin.module, "unload_plugin"));
  // Short-circuiting means a missing load_plugin stops the check before unload_plugin, so only one
  // warning is logged.
  if (!has_export(plugin, reinterpret_cast<void*>(load_plugin_export), "load_plugin") ||
      !has_export(plugin, reinterpret_cast<void*>(unload_plugin_export), "unload_plugin"))
  {
    close_module(plugin);
    return;
  }

  auto* api_manager = static_cast<lb_api_manager_i*>(ApiRegistry::get_api("lb_api_manager_i"));
  // Registrations made inside load_plugin are attributed to this record. The previous owner is
  // restored afterwards rather than reset to zero.
  const u32 previous_owner = ApiRegistry::set_owner(plugin.owner);
  const i32 result = load_plugin_export(api_manager);
  ApiRegistry::set_owner(previous_owner);
  // Only negative results count as failure; zero and positive are accepted.
  if (result < 0)
  {
    plugin.flags |= Status::load_returned_error;
    LB_WARNING("Plugin '%s' returned error code '%i' while loading, skipping...", plugin.name.text(), result);
    close_module(plugin);
    return;
  }
  // Recorded only on success. Together with the loaded flag, this is what lets unload() call the
  // plugin's unload_plugin.
  plugin.unload = unload_plugin_export;
  plugin.flags |= Status::loaded;
  LB_INFO("Plugin '%s' loaded successfully...", plugin.name.text());
}

void unload(Plugin& plugin)
{
  // Records that never loaded, or were already unloaded, are skipped, so repeated calls do
  // nothing.
  if (!(plugin.flags & Status::loaded) || !plugin.module)
    return;
  const u32 previous_owner = ApiRegistry::set_owner(plugin.owner);
  plugin.unload();
  ApiRegistry::set_owner(previous_owner);
  close_module(plugin);
  // Clearing flags drops the loaded bit, so a second unload returns early.
  plugin.flags = 0;
  LB_INFO("Plugin '%s' unloaded successfully...", plugin.name.text());
}

void on_file_changed(const char* path)
{
  swap_plugin_file(path);
}

void watch_plugin_folder(const Plugin& plugin)
{
  // No watch is set for a filename that load would refuse.
  if (unsafe_filename_reason(plugin.filename))
    return;
  const std::filesystem::path folder =
      std::filesystem::path(resolve_library_path(plugin.filename)).parent_path();
  std::error_code error;
  // The error_code overload keeps a missing or unreadable folder from throwing; such a folder is
  // simply not watched.
  if (std::filesystem::is_directory(folder, error))
    SimpleFileWatcher::watch_tree(folder.string().c_str(), &on_file_changed);
}

const JsonValue* string_member(const JsonValue& element, const char* member, u32 index)
{
  const auto found = element.FindMember(member);
  if (found != element.MemberEnd() && found->value.IsString())
    return &found->value;
  // index is the entry's position in the list array.
  LB_WARNING("Plugin %u in '%s' has no string '%s'; skipping it.", index, plugin_list_file, member);
  return nullptr;
}

void register_element(const JsonValue& element, u32 index)
{
  if (!element.IsObject())
  {
    LB_WARNING("Plugin %u in '%s' is not an object; skipping it.", index, plugin_list_file);
    return;
  }
  const JsonValue* name = string_member(element, "name", index);
  // filename is looked up only when name is present, so an entry lacking both logs one warning.
  const JsonValue* filename = name ? string_member(element, "filename", index) : nullptr;
  if (!name || !filename)
    return;
  // An absent "load_on_startup" means true. A present value that is not a bool rejects the whole
  // entry.
  bool load_on_startup = true;
  const auto on_startup = element.FindMember("load_on_startup");
  if (on_startup != element.MemberEnd())
  {
    if (!on_startup->value.IsBool())
    {
      LB_WARNING("Plugin %u in '%s' has a 'load_on_startup' that is not true or false; skipping it.", index,
                 plugin_list_file);
      return;
    }
    load_on_startup = on_startup->value.GetBool();
  }
  const Name plugin_name(name->GetString());
  // On duplicate names, the first entry wins and later ones are not registered.
  if (find_plugin(plugin_name))
  {
    LB_WARNING("Plugin names need to be unique, ignoring additional plugin with the name '%s'...",
               name->GetString());
    return;
  }
  Plugin plugin;
  plugin.name = plugin_name;
  plugin.filename.assign(filename->GetString(), filename->GetStringLength());
  plugin.owner = state.next_owner++;
  state.plugins.push_back(std::move(plugin));
  // back() is taken after push_back because the vector may have moved its elements. The folder is
  // watched before the first load.
  watch_plugin_folder(state.plugins.back());
  if (load_on_startup)
    load(state.plugins.back());
}
} // namespace

std::string resolve_library_path(const std::string& filename)
{
  // An unsafe filename resolves to an empty string.
  if (unsafe_filename_reason(filename))
    return "";
  std::error_code error;
  // The current folder is tried first, then the executable's folder. If neither file exists, the
  // current-folder path is returned, so the loader error names it. For example, "plugins/foo"
  // gives "<cwd>/plugins/foo.so".
  const std::filesystem::path in_data =
      (std::filesystem::current_path(error) / (filename + library_extension)).lexically_normal();
  if (std::filesystem::exists(in_data, error))
    return in_data.string();
  const std::filesystem::path beside_executable =
      (std::filesystem::path(Platform::executable_folder()) / (filename + library_extension))
          .lexically_normal();
  if (std::filesystem::exists(beside_executable, error))
    return beside_executable.string();
  return in_data.string();
}

void register_and_load_plugins()
{
  LB_INFO("Registering and loading plugins...");
  Log::indent();
  JsonDocument document;
  // Unloading happens only when the list can be read, so an unreadable file leaves the current
  // plugins running.
  if (read_json_file(plugin_list_file, document))
  {
    unload_all_plugins();
    // A readable list that is not an array still leaves no plugins, because everything was
    // unloaded above.
    if (!document.IsArray())
      LB_WARNING("'%s' holds no array of plugins; no plugin is loaded.", plugin_list_file);
    else
      for (u32 i = 0; i < document.Size(); ++i)
        register_element(document[i], i);
  }
  Log::unindent();
}

void load_plugin(Name name)
{
  // Acts as a reload: unload is a no-op when the plugin is not loaded. An unknown name does
  // nothing.
  if (Plugin* plugin = find_plugin(name))
  {
    unload(*plugin);
    load(*plugin);
  }
}

void unload_plugin(Name name)
{
  if (Plugin* plugin = find_plugin(name))
    unload(*plugin);
}

void unload_all_plugins()
{
  // The watch callback is removed first, so no swap can start while plugins are being torn down.
  SimpleFileWatcher::unwatch(&on_file_changed);
  // The reverse of the load order, so a plugin that uses another's interface goes first.
  for (size_t i = state.plugins.size(); i-- > 0;)
    unload(state.plugins[i]);
  // Clearing drops every record, so names can be registered again with fresh owner ids.
  state.plugins.clear();
}

void swap_plugin_file(const char* changed)
{
  std::string path = changed ? changed : "";
  // Backslashes become slashes so Windows-style paths split the same way.
  std::replace(path.begin(), path.end(), '\\', '/');
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // The dot must lie in the last path component. For example, "dir.v2/lib" has no extension and is
  // ignored.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return;
  // Everything from the last dot on must be exactly ".so_swap".
  if (path.compare(dot, std::string::npos, swap_extension) != 0)
    return;
  // For example, "bin/foo.so_swap" gives stem "bin/foo", which must equal
  // resolve_library_path(filename) without ".so" as an exact string, including normalisation.
  const std::string stem = path.substr(0, dot);

  LB_INFO("Trying to swap in plugin '%s'...", path.c_str());
  Log::indent();
  Plugin* plugin = nullptr;
  for (Plugin& candidate : state.plugins)
  {
    // Only the first record whose resolved path matches is swapped.
    if (!plugin && resolve_library_path(candidate.filename) == stem + library_extension)
      plugin = &candidate;
  }
  if (plugin)
  {
    LB_INFO("Matching plugin found, replacing plugin...");
    // The plugin is unloaded before the file is replaced, so its code is unmapped first.
    unload(*plugin);
    const std::string library = stem + library_extension;
    const std::string temporary = library + ".swapping";
    // The old library stays in place until the new one is whole beside it: a failed copy leaves
    // the plugin as it was.
    std::error_code error;
    std::filesystem::copy_file(path, temporary, std::filesystem::copy_options::overwrite_existing, error);
    // If the copy or the replace fails, the temporary file is removed and the old library stays in
    // place.
    if (error || !Platform::replace_file(temporary, library))
    {
      LB_WARNING("Failed to swap in plugin '%s': copy_file from '%s' to '%s' failed.", plugin->name.text(),
                 path.c_str(), library.c_str());
      std::filesystem::remove(temporary, error);
    }
    else if (!std::filesystem::remove(path, error) || error)
      LB_WARNING("Failed to swap in plugin '%s': remove of '%s' failed.", plugin->name.text(), path.c_str());
    // Runs in every branch, so after a failed swap the plugin loads again from the old library.
    load(*plugin);
    LB_INFO("Plugin reloaded!");
  }
  Log::unindent();
}

u32 get_plugin_count()
{
  return static_cast<u32>(state.plugins.size());
}

PluginInfo get_plugin(u32 index)
{
  // An out-of-range index returns a default PluginInfo instead of failing.
  if (index >= state.plugins.size())
    return PluginInfo{};
  const Plugin& plugin = state.plugins[index];
  return {plugin.name, plugin.filename, plugin.path, plugin.flags, plugin.error_code, plugin.error_text};
}
} // namespace Lumbra::Core::PluginManager
