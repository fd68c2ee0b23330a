// The editor settings window. Values are read from the settings table every frame, so a change
// from the console or a plugin shows at once; edits go through the same setters as theirs.
#include "editor/settings_window.h"

#include "core/log.h"
#include "core/settings.h"

#include <imgui.h>

#include <cstdio>
#include <cstring>

namespace Lumbra::Editor::SettingsWindow
{
namespace
{
using Core::Name;

const Row table[] = {
    {"ed_active_data_source", "Active Data Source",
     "The currently active data source to store resources in."},
    {"ed_ui_scale", "UI Scaling Factor", "Scales the editor UI fonts by the given factor."},
    {"ed_default_shape_size", "Default Shape Size", "The default size for (voxel) shapes."},
    {"ed_camera_translation_factor", "Camera Translation Factor",
     "The factor applied to the translation of the camera."},
    {"ed_camera_orientation_factor", "Camera Orientation Factor",
     "The factor applied to the orientation of the camera."},
    {"ed_camera_zoom_factor", "Camera Zoom Factor", "The factor applied to the zoom of the camera."},
    {"ed_camera_speedup_factor", "Camera Speed Up Factor",
     "The factor applied to the translation of the camera when preessing the corresponding modifier key."},
    {"ed_camera_smoothed", "Smoothed Camera",
     "Controls whether the camera operates using smoothacceleration, or not."},
};

struct State
{
  bool open = false;
  char source[256] = {}; // the text field while it is being edited
  bool editing_source = false;
} state;

void tooltip(const Row& row)
{
  if (ImGui::IsItemHovered())
    ImGui::SetTooltip("%s", row.tooltip);
}

const char* active_source_text()
{
  const Core::Setting* setting = Core::get_setting(Name(table[0].setting));
  return setting && setting->type == Core::setting_type_name() ? Name(setting->value).text() : "";
}

// The text field shows the setting until the user edits it; Enter or leaving the field applies it.
void draw_source(const Row& row)
{
  if (!state.editing_source)
    std::snprintf(state.source, sizeof(state.source), "%s", active_source_text());
  ImGui::InputText(row.label, state.source, sizeof(state.source));
  state.editing_source = ImGui::IsItemActive();
  if (ImGui::IsItemDeactivatedAfterEdit())
    set_active_data_source(state.source);
  tooltip(row);
}

void draw_value(const Row& row)
{
  const Name name(row.setting);
  const Core::Setting* setting = Core::get_setting(name);
  if (!setting)
  {
    ImGui::TextDisabled("%s: not set", row.label);
    return;
  }
  if (setting->type == Core::setting_type_bool())
  {
    bool value = setting->value != 0;
    if (ImGui::Checkbox(row.label, &value))
      Core::set_setting(Core::make_bool_setting(name, value));
  }
  else
  {
    // A whole number in a settings file is read as uint32; the window edits it as the float it means.
    float value =
        setting->type == Core::setting_type_uint32() ? float(setting->value) : Core::setting_float(*setting);
    if (ImGui::DragFloat(row.label, &value, 0.01f, 0.0f, 100.0f, "%.3f"))
      Core::set_setting(Core::make_float_setting(name, value));
  }
  tooltip(row);
}
} // namespace

std::span<const Row> rows()
{
  return table;
}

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
  ImGui::SetNextWindowSize(ImVec2(460.0f, 0.0f), ImGuiCond_FirstUseEver);
  if (ImGui::Begin("Editor Settings###editor_settings", &state.open, ImGuiWindowFlags_AlwaysAutoResize))
  {
    draw_source(table[0]);
    for (size_t i = 1; i < std::size(table); ++i)
      draw_value(table[i]);
    ImGui::Separator();
    if (ImGui::Button("Save Settings"))
      Core::save_user_settings();
  }
  ImGui::End();
}

bool set_active_data_source(const char* text)
{
  // The settings refuse anything but one folder name, with a warning, and keep the old value.
  Core::set_setting_text(table[0].setting, text ? text : "");
  return text && std::strcmp(active_source_text(), text) == 0;
}
} // namespace Lumbra::Editor::SettingsWindow
