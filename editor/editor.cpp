// The "Editing" game state and the panels of the editor shell.
#include "editor/editor.h"

#include "core/app_hooks.h"
#include "core/components/world.h"
#include "core/file_system.h"
#include "core/game_state.h"
#include "core/input/input.h"
#include "core/input/key_bindings.h"
#include "core/input/ui_events.h"
#include "core/log.h"
#include "core/name.h"
#include "editor/editor_ui.h"
#include "editor/statistics.h"
#include "editor/world_states.h"

#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace Lumbra::Editor
{
namespace
{
using Core::Name;

constexpr u32 builtin_tool_count = 4;
constexpr u32 frame_time_count = 120;

struct State
{
  bool initialized = false;
  bool editing = false;
  u32 active_tool = 0;
  bool global_space = true;
  float visual_scale = 1.0f;
  float translation_step = 0.5f;
  float rotation_step = 15.0f;
  bool show_grid = true;
  bool show_overlay_icons = true;
  bool show_current_bounds = true;
  bool show_world_bounds = false;
  bool show_all_bounds = false;
  bool show_component_visualization = true;
  bool show_icon = true;
  float frame_times[frame_time_count] = {};
  u32 frame_time_cursor = 0;
  u32 frame_time_samples = 0;
  // Set while play runs from "Game Mode": the return restores the stored state unless Ctrl was
  // held on the click.
  bool returning_from_play = false;
  bool skip_restore = false;
  std::vector<std::string> prefabs;
  int selected_prefab = -1;
} state;

struct ToolButton
{
  const char* icon;
  const char* fallback;
  const char* tooltip;
};
const ToolButton tool_buttons[builtin_tool_count] = {
    {"mouse-pointer", "Select", "Activates the selection tool [1]"},
    {"arrows", "Move", "Activates the translation gizmo [2]"},
    {"refresh", "Rotate", "Activates the rotation gizmo [3]"},
    {"arrows-alt", "Both", "Activates the combined (translation/rotation) gizmo [4]"},
};

// A button label: the icon when the table knows it, else the plain word; the id keeps it unique.
std::string button_label(const char* icon_name, const char* fallback, const char* id)
{
  const char* text = EditorUi::icon(icon_name);
  return std::string(*text ? text : fallback) + "###" + id;
}

// "label [key]" or "label [modifier + key]" for a global binding, the label alone without one.
std::string with_binding(const char* label, Name binding)
{
  const Core::Input::KeyBinding* found =
      Core::Input::find_key_binding(Core::Input::global_key_bindings(), binding);
  if (!found || found->key == Core::Input::InputKey::Invalid)
    return label;
  char text[160];
  if (found->modifier != Core::Input::InputKey::Invalid)
    std::snprintf(text, sizeof(text), "%s [%s + %s]", label, Core::Input::input_key_name(found->modifier),
                  Core::Input::input_key_name(found->key));
  else
    std::snprintf(text, sizeof(text), "%s [%s]", label, Core::Input::input_key_name(found->key));
  return text;
}

void enter_game_mode()
{
  start_game_mode(ImGui::GetIO().KeyCtrl);
}

void draw_main_menu()
{
  if (!ImGui::BeginMainMenuBar())
    return;
  if (ImGui::BeginMenu("World"))
  {
    if (ImGui::MenuItem("Game Mode"))
      enter_game_mode();
    if (ImGui::MenuItem("Store World State"))
      WorldStates::store();
    if (ImGui::IsItemHovered())
      ImGui::SetTooltip("Store the current world state.");
    if (ImGui::MenuItem("Restore World State", nullptr, false, WorldStates::count() > 0))
      WorldStates::restore();
    if (ImGui::IsItemHovered())
      ImGui::SetTooltip("Restore the previous world state.");
    if (ImGui::MenuItem("Save World"))
    {
      const Name world = Core::Components::World::get_current_world_name();
      if (world.valid())
        Core::Components::World::save_world(world);
    }
    ImGui::Separator();
    if (ImGui::MenuItem("Exit"))
      Core::request_quit();
    ImGui::EndMenu();
  }
  ImGui::EndMainMenuBar();
}

void draw_settings_popup()
{
  if (!ImGui::BeginPopup("editing_settings"))
    return;
  ImGui::TextDisabled("Gizmo");
  if (ImGui::BeginCombo(with_binding("Transform Space", LB_NAME("ToggleTransformSpace")).c_str(),
                        state.global_space ? "Global Space" : "Local Space"))
  {
    if (ImGui::Selectable("Global Space", state.global_space))
      state.global_space = true;
    if (ImGui::Selectable("Local Space", !state.global_space))
      state.global_space = false;
    ImGui::EndCombo();
  }
  ImGui::SliderFloat("Visual Scale", &state.visual_scale, 0.1f, 4.0f);
  ImGui::InputFloat("Translation Step Size (Meters)", &state.translation_step, 0.1f, 1.0f);
  ImGui::InputFloat("Rotation Step Size (Degree)", &state.rotation_step, 1.0f, 15.0f);
  state.translation_step = std::max(state.translation_step, 0.0f);
  state.rotation_step = std::clamp(state.rotation_step, 0.0f, 360.0f);
  ImGui::Separator();
  ImGui::TextDisabled("Overlays");
  ImGui::Checkbox("Show Grid", &state.show_grid);
  ImGui::Checkbox("Show Overlay Icons", &state.show_overlay_icons);
  ImGui::Checkbox("Show Current Bounds", &state.show_current_bounds);
  ImGui::Checkbox("Show World Bounds", &state.show_world_bounds);
  ImGui::Checkbox("Show all Bounds", &state.show_all_bounds);
  ImGui::Separator();
  ImGui::TextDisabled("Current Entity");
  ImGui::Checkbox("Show Component Visualization", &state.show_component_visualization);
  ImGui::Checkbox("Show Icon", &state.show_icon);
  ImGui::EndPopup();
}

void draw_toolbar()
{
  ImGui::SetNextWindowPos(ImVec2(10.0f, 30.0f), ImGuiCond_FirstUseEver);
  if (!ImGui::Begin("Toolbar###editing_toolbar", nullptr,
                    ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_AlwaysAutoResize |
                        ImGuiWindowFlags_NoScrollbar))
  {
    ImGui::End();
    return;
  }
  for (u32 tool = 0; tool < builtin_tool_count; ++tool)
  {
    if (tool > 0)
      ImGui::SameLine();
    const bool active = state.active_tool == tool;
    if (active)
      ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyleColorVec4(ImGuiCol_ButtonActive));
    char id[16];
    std::snprintf(id, sizeof(id), "tool_%u", tool);
    if (ImGui::Button(button_label(tool_buttons[tool].icon, tool_buttons[tool].fallback, id).c_str()))
      state.active_tool = tool;
    if (active)
      ImGui::PopStyleColor();
    if (ImGui::IsItemHovered())
      ImGui::SetTooltip("%s", tool_buttons[tool].tooltip);
  }
  ImGui::SameLine();
  if (ImGui::Button(button_label("cog", "Settings", "editing_settings_button").c_str()))
    ImGui::OpenPopup("editing_settings");
  if (ImGui::IsItemHovered())
    ImGui::SetTooltip("Show various editing related settings.");
  draw_settings_popup();
  ImGui::SameLine();
  if (ImGui::Button(button_label("play", "Game Mode", "game_mode").c_str()))
    enter_game_mode();
  if (ImGui::IsItemHovered())
    ImGui::SetTooltip(
        "%s", with_binding("[CTRL] + click to skip restoring the world state when returning to the editor. "
                           "Return to the editor via",
                           LB_NAME("ActivateEditor"))
                  .c_str());
  ImGui::End();
}

void refresh_prefabs()
{
  Core::Array<Core::String> paths;
  Core::list_file_paths("", ".prefab.json", paths, Core::SourceFlags::resources);
  state.prefabs.clear();
  for (const Core::String& path : paths)
    state.prefabs.emplace_back(path.c_str());
  std::sort(state.prefabs.begin(), state.prefabs.end());
  state.selected_prefab = -1;
}

void draw_prefab_browser()
{
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(10.0f, display.y - 230.0f), ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowSize(ImVec2(320.0f, 220.0f), ImGuiCond_FirstUseEver);
  if (!ImGui::Begin("Prefab Browser###prefab_browser"))
  {
    ImGui::End();
    return;
  }
  if (ImGui::Button("Refresh"))
    refresh_prefabs();
  ImGui::SameLine();
  const bool can_spawn = state.selected_prefab >= 0 && state.selected_prefab < int(state.prefabs.size());
  if (ImGui::Button("Spawn") && can_spawn)
  {
    std::string path = state.prefabs[size_t(state.selected_prefab)];
    path.resize(path.size() - std::string(".prefab.json").size());
    const Core::Ref root = Core::Components::World::spawn_prefab(path.c_str());
    if (!root.valid())
      LB_WARNING("Failed to spawn the prefab '%s'.", path.c_str());
  }
  if (state.prefabs.empty())
    ImGui::TextDisabled("No prefabs in the data sources.");
  for (size_t i = 0; i < state.prefabs.size(); ++i)
    if (ImGui::Selectable(state.prefabs[i].c_str(), state.selected_prefab == int(i)))
      state.selected_prefab = int(i);
  ImGui::End();
}

void draw_frame_time_overlay(float dt)
{
  state.frame_times[state.frame_time_cursor] = dt * 1000.0f;
  state.frame_time_cursor = (state.frame_time_cursor + 1) % frame_time_count;
  state.frame_time_samples = std::min(state.frame_time_samples + 1, frame_time_count);
  // Over the samples taken so far (the ring starts empty).
  float minimum = dt * 1000.0f;
  float maximum = minimum;
  float sum = 0.0f;
  for (u32 i = 0; i < state.frame_time_samples; ++i)
  {
    const float t =
        state.frame_times[(state.frame_time_cursor + frame_time_count - 1 - i) % frame_time_count];
    minimum = std::min(minimum, t);
    maximum = std::max(maximum, t);
    sum += t;
  }
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(display.x - 10.0f, display.y - 10.0f), ImGuiCond_FirstUseEver,
                          ImVec2(1.0f, 1.0f));
  ImGui::SetNextWindowBgAlpha(0.6f);
  if (ImGui::Begin("Frame Time###frame_time_overlay", nullptr,
                   ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_AlwaysAutoResize |
                       ImGuiWindowFlags_NoFocusOnAppearing))
  {
    ImGui::PlotLines("###lines", state.frame_times, int(frame_time_count), int(state.frame_time_cursor),
                     nullptr, 0.0f, std::max(maximum, 1.0f) * 1.1f, ImVec2(300.0f, 60.0f));
    ImGui::Text("Min: %.1f", minimum);
    ImGui::SameLine();
    ImGui::Text("Max: %.1f", maximum);
    ImGui::SameLine();
    ImGui::Text("Mean: %.1f", sum / float(state.frame_time_samples));
  }
  ImGui::End();
}

void draw_statistics_overlay()
{
  ImGui::SetNextWindowPos(ImVec2(10.0f, 80.0f), ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowBgAlpha(0.6f);
  if (ImGui::Begin("Statistics###statistics_overlay", nullptr,
                   ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_AlwaysAutoResize |
                       ImGuiWindowFlags_NoFocusOnAppearing))
  {
    ImGui::PushFont(EditorUi::fixed_font());
    for (const std::string& line : Statistics::format_lines())
      ImGui::TextUnformatted(line.c_str());
    ImGui::PopFont();
  }
  ImGui::End();
}

// The number keys 1 to 4 pick the tool of that number while the interface does not take the keys.
void select_tool_by_key()
{
  if (Core::Input::UiEvents::captures_keyboard())
    return;
  using Core::Input::InputKey;
  const InputKey keys[builtin_tool_count] = {InputKey::Key1, InputKey::Key2, InputKey::Key3, InputKey::Key4};
  for (u32 tool = 0; tool < builtin_tool_count; ++tool)
    if (Core::Input::get_key_state(keys[tool]) == Core::Input::KeyState::JustReleased)
      state.active_tool = tool;
}

// Argument 1 marks a world being replaced under the editor (it leaves and enters again around the
// load); only a real entry restores the state play started from.
constexpr u32 world_reload = 1;

void enter_editing(u32 argument)
{
  state.editing = true;
  if (argument == world_reload)
    return;
  refresh_prefabs();
  if (state.returning_from_play)
  {
    state.returning_from_play = false;
    if (!state.skip_restore)
      WorldStates::restore();
  }
}

void leave_editing(u32)
{
  state.editing = false;
}

void update_editing(float dt)
{
  if (!EditorUi::is_initialized())
    return;
  select_tool_by_key();
  draw_main_menu();
  draw_toolbar();
  draw_prefab_browser();
  draw_frame_time_overlay(dt);
  draw_statistics_overlay();
  // The editor works with the free cursor.
  Core::request_free_cursor();
}
} // namespace

void init()
{
  if (state.initialized)
    return;
  Core::register_game_state(
      Core::GameState{LB_NAME("Editing"), 0, &enter_editing, &leave_editing, &update_editing});
  EditorUi::init();
  state.initialized = true;
}

void shutdown()
{
  if (!state.initialized)
    return;
  EditorUi::shutdown();
  state = State{};
}

void begin_frame(float dt)
{
  EditorUi::begin_frame(dt);
}

void end_frame()
{
  EditorUi::end_frame();
}

bool start_game_mode(bool keep_world_on_return)
{
  if (!WorldStates::store())
    return false;
  state.returning_from_play = true;
  state.skip_restore = keep_world_on_return;
  Core::set_game_state(LB_NAME("Main"), 0);
  return true;
}

u32 get_active_tool()
{
  return state.active_tool;
}

void set_active_tool(u32 tool)
{
  state.active_tool = tool < builtin_tool_count ? tool : 0;
}

bool is_editing()
{
  return state.editing;
}
} // namespace Lumbra::Editor
