// The plugins window, over the plugin manager's records.
#include "editor/plugins_window.h"

#include "core/plugins/plugin_manager.h"

#include <imgui.h>

#include <cstdio>

namespace Lumbra::Editor::PluginsWindow
{
namespace
{
namespace PluginManager = Core::PluginManager;
namespace Status = Core::PluginManager::Status;

// Whether the window is drawn; open() sets it, and the window's close button clears it through the
// pointer passed to Begin.
struct State
{
  bool open = false;
} state;

void draw_row(u32 index)
{
  // A copy of the record is read for each row on every frame, so the row always shows the
  // manager's current state.
  const PluginManager::PluginInfo plugin = PluginManager::get_plugin(index);
  // Each row's index is pushed as an ID so that the equally labelled "Load" and "Unload" buttons
  // of different rows do not collide.
  ImGui::PushID(int(index));
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  ImGui::TextUnformatted(plugin.name.text());
  // The tooltip over the name appears only when the record carries error text.
  if (!plugin.error_text.empty() && ImGui::IsItemHovered())
    ImGui::SetTooltip("%s", plugin.error_text.c_str());
  ImGui::TableNextColumn();
  ImGui::TextUnformatted(status_text(plugin.flags, plugin.error_code).c_str());
  ImGui::TableNextColumn();
  // The label follows the loaded bit; a click goes through toggle_plugin, which reads the record
  // again before acting.
  if (ImGui::SmallButton(plugin.flags & Status::loaded ? "Unload" : "Load"))
    toggle_plugin(index);
  ImGui::PopID();
}
} // namespace

void open()
{
  state.open = true;
}

bool is_open()
{
  return state.open;
}

void draw()
{
  if (!state.open)
    return;
  // FirstUseEver applies this size only while the window has no stored size yet.
  ImGui::SetNextWindowSize(ImVec2(480.0f, 260.0f), ImGuiCond_FirstUseEver);
  // The text after "###" is the window's ID, so the visible title can change without losing its
  // state; passing state.open lets the close button clear it.
  if (ImGui::Begin("Plugins###plugins", &state.open))
  {
    if (ImGui::Button("Reload All Plugins"))
      reload_all_plugins();
    if (ImGui::BeginTable("###plugin_table", 3, ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerV))
    {
      ImGui::TableSetupColumn("Name");
      ImGui::TableSetupColumn("Status");
      ImGui::TableSetupColumn("###actions", ImGuiTableColumnFlags_WidthFixed);
      ImGui::TableHeadersRow();
      const u32 count = PluginManager::get_plugin_count();
      for (u32 i = 0; i < count; ++i)
        draw_row(i);
      ImGui::EndTable();
    }
  }
  // ImGui needs End after every Begin, even when Begin returned false, so it stays outside the if.
  ImGui::End();
}

void toggle_plugin(u32 index)
{
  // An index at or past the current count does nothing.
  if (index >= PluginManager::get_plugin_count())
    return;
  const PluginManager::PluginInfo plugin = PluginManager::get_plugin(index);
  if (plugin.flags & Status::loaded)
    PluginManager::unload_plugin(plugin.name);
  else
    PluginManager::load_plugin(plugin.name);
}

void reload_all_plugins()
{
  PluginManager::register_and_load_plugins();
}

std::string status_text(u32 flags, u32 error_code)
{
  // The bits are tested in a fixed order and the first one set wins, so a record with both loaded
  // and validation_failed shows "Loaded".
  if (flags & Status::loaded)
    return "Loaded";
  if (flags & Status::validation_failed)
    return "Validation Failed";
  if (flags & Status::load_returned_error)
    return "Load Failed";
  if (flags & Status::library_failed)
  {
    if (error_code == 0)
      return "Module Load Failed";
    char text[64];
    // For example, error code 0x7e gives "Module Load Failed [EC: 0x7e]"; 64 bytes hold the text
    // with any 32-bit code.
    std::snprintf(text, sizeof(text), "Module Load Failed [EC: 0x%x]", error_code);
    return text;
  }
  if (flags & Status::incompatible_version)
    return "API Incompatible";
  return "Unloaded";
}
} // namespace Lumbra::Editor::PluginsWindow
