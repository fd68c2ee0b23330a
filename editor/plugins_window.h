// The plugins window "plugins": one row per listed plugin with its name, its status and a button
// to load or unload it, and "Reload All Plugins". Main thread only.
#pragma once

#include "core/types.h"

#include <string>

namespace Lumbra::Editor::PluginsWindow
{
void open();
bool is_open();
// Draws the window while it is open.
void draw();

// A row's button: unloads the plugin of row `index` when it is loaded, else loads it.
void toggle_plugin(u32 index);
// Reads "plugins.json" again and loads the plugins it lists (those loaded are unloaded first).
void reload_all_plugins();

// The status of a plugin record as shown, from its status bits and error code, by the first
// condition that holds: "Loaded", "Validation Failed", "Load Failed",
// "Module Load Failed [EC: 0x%x]" (with a code), "Module Load Failed", "API Incompatible",
// "Unloaded".
std::string status_text(u32 flags, u32 error_code);
} // namespace Lumbra::Editor::PluginsWindow
