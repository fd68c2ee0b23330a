// The editor's tool windows in one place for the frame and the main menu: the console, the debug
// view, the editor settings, the key bindings and the plugins windows, and the global bindings
// that show the first two. Main thread only.
#pragma once

#include "core/input/key_bindings.h"

namespace Lumbra::Editor::Windows
{
// "ToggleConsole" and "ToggleDebugView" (global bindings, whatever the interface takes); call once
// per frame, in play as in the editor.
void handle_global_bindings();
// Once per interface frame: the console and the debug view (in play too), and while `editing`
// the settings, key bindings and plugins windows; `editor_bindings` is the editor's own map.
void draw(bool editing, const Core::Input::KeyBindingMap& editor_bindings);
// Entries for the main menu, each group where it belongs:
// - "Console", "Editor Settings" and "Key Bindings";
void draw_window_menu_entries();
// - the top-level "Debug Views" menu (a menu of its own: "None" and one entry per view);
void draw_debug_views_menu();
// - "Plugin Manager" and "Reload All Plugins", at the top of the "Plugins" menu (the entries of
//   lb_user_editor_i implementations follow them).
void draw_plugin_menu_entries();
} // namespace Lumbra::Editor::Windows
