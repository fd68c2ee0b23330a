// The editor's tool windows, wired to the frame, the global bindings and the main menu.
#include "editor/windows.h"

#include "core/name.h"
#include "editor/console.h"
#include "editor/debug_views.h"
#include "editor/key_bindings_window.h"
#include "editor/plugins_window.h"
#include "editor/settings_window.h"

#include <imgui.h>

namespace Lumbra::Editor::Windows
{
void handle_global_bindings()
{
  if (Core::Input::global_binding_just_released(LB_NAME("ToggleConsole")))
    Console::toggle();
  if (Core::Input::global_binding_just_released(LB_NAME("ToggleDebugView")))
    DebugViews::cycle();
}

void draw(bool editing, const Core::Input::KeyBindingMap& editor_bindings)
{
  // Nothing to draw into before the interface exists (a run without a window).
  if (!ImGui::GetCurrentContext())
    return;
  if (editing)
  {
    SettingsWindow::draw();
    KeyBindingsWindow::draw(editor_bindings);
    PluginsWindow::draw();
  }
  DebugViews::draw(editing);
  Console::draw(editing);
}

void draw_window_menu_entries()
{
  if (ImGui::MenuItem("Console", nullptr, Console::is_visible()))
    Console::toggle();
  if (ImGui::MenuItem("Editor Settings"))
    SettingsWindow::open();
  if (ImGui::MenuItem("Key Bindings"))
    KeyBindingsWindow::open();
}

void draw_debug_views_menu()
{
  if (ImGui::BeginMenu("Debug Views"))
  {
    DebugViews::draw_menu_entries();
    ImGui::EndMenu();
  }
}

void draw_plugin_menu_entries()
{
  if (ImGui::MenuItem("Plugin Manager"))
    PluginsWindow::open();
  if (ImGui::MenuItem("Reload All Plugins"))
    PluginsWindow::reload_all_plugins();
}
} // namespace Lumbra::Editor::Windows
