// The "Editing" game state and the panels of the editor shell.
#include "editor/editor.h"

#include "core/app_hooks.h"
#include "core/audio/sound_system.h"
#include "core/components/entity_manager.h"
#include "core/components/node_manager.h"
#include "core/components/world.h"
#include "core/file_system.h"
#include "core/game_state.h"
#include "core/input/input.h"
#include "core/input/key_bindings.h"
#include "core/input/ui_events.h"
#include "core/log.h"
#include "core/name.h"
#include "core/physics/spatial_queries.h"
#include "core/plugins/api_registry.h"
#include "core/voxels/voxel_shape_manager.h"
#include "editor/editor_bindings.h"
#include "editor/editor_camera.h"
#include "editor/editor_ui.h"
#include "editor/entity_inspector.h"
#include "editor/gizmos.h"
#include "editor/notifications.h"
#include "editor/overlays.h"
#include "editor/property_metadata.h"
#include "editor/resource_inspectors.h"
#include "editor/selection.h"
#include "editor/statistics.h"
#include "editor/undo.h"
#include "editor/windows.h"
#include "editor/world_inspector.h"
#include "editor/world_states.h"
#include "renderer/src/camera_view.h"
#include "renderer/src/picking.h"
#include "renderer/src/renderer.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace Lumbra::Editor
{
namespace
{
using Core::Name;

// Tools 0 to 3 are the built-in ones; plugin tools take the indexes from 4 on, in registration
// order.
constexpr u32 builtin_tool_count = 4;
// Frame times are kept for the last 120 frames in a ring buffer.
constexpr u32 frame_time_count = 120;

struct State
{
  bool initialized = false;
  bool editing = false;
  // An index into the built-in tools followed by the plugin tools. set_active_tool and
  // update_editing fall back to 0 when it points past the end.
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
  bool show_toolbar = true;
  bool show_prefab_browser = true;
  bool show_frame_time = true;
  bool show_statistics = true;
  bool show_world_inspector = true;
  bool show_entity_inspector = true;
  // One visibility flag per resource inspector kind, indexed by ResourceInspectors::Kind. All
  // start hidden.
  bool show_resource_inspectors[ResourceInspectors::kind_count] = {};
  float frame_times[frame_time_count] = {};
  // The next slot to write, which is also the oldest sample once the ring is full.
  u32 frame_time_cursor = 0;
  // How many slots hold real samples, capped at frame_time_count, so the statistics ignore the
  // zeros of an unfilled ring.
  u32 frame_time_samples = 0;
  // Set while play runs from "Game Mode": the return restores the stored state unless Ctrl was
  // held on the click.
  bool returning_from_play = false;
  bool skip_restore = false;
  std::vector<std::string> prefabs;
  // -1 means nothing selected. refresh_prefabs resets it because a new list shifts the indexes.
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

// The tools plugins add, in the order they were registered.
std::vector<const lb_user_editor_tool_i*> plugin_tools()
{
  std::vector<const lb_user_editor_tool_i*> tools;
  // Rebuilt from the registry on every call, so an index taken from one call matches only while
  // the set of plugins stays the same.
  for (void* api = Core::ApiRegistry::get_api("lb_user_editor_tool_i"); api;
       api = Core::ApiRegistry::get_next_api(api))
    tools.push_back(static_cast<const lb_user_editor_tool_i*>(api));
  return tools;
}

const lb_user_editor_tool_i* plugin_tool(u32 tool)
{
  if (tool < builtin_tool_count)
    return nullptr;
  const std::vector<const lb_user_editor_tool_i*> tools = plugin_tools();
  // An index past the plugin list yields null rather than reading out of range. With two plugin
  // tools, tool 6 is past the end.
  return tool - builtin_tool_count < tools.size() ? tools[tool - builtin_tool_count] : nullptr;
}

// Calls `call` for every plugin's editor hooks, in registration order.
template <typename Call> void for_each_editor_hook(const Call& call)
{
  Core::ApiRegistry::for_each<lb_user_editor_i>("lb_user_editor_i", call);
}

// "label [key]" or "label [modifier + key]" for a binding, the label alone without one.
std::string label_with(const char* label, const Core::Input::KeyBinding* found)
{
  // A missing binding, or one whose key is Invalid, leaves the label bare; the modifier appears
  // only when set. Longer text is cut off at 159 characters by snprintf.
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

// The same for a global binding and for one of the editor's own.
std::string with_binding(const char* label, Name binding)
{
  return label_with(label, Core::Input::find_key_binding(Core::Input::global_key_bindings(), binding));
}
std::string with_editor_binding(const char* label, Name binding)
{
  return label_with(label, Core::Input::find_key_binding(Bindings::map(), binding));
}

void enter_game_mode()
{
  // Holding Ctrl during the click keeps the played world on return instead of restoring the stored
  // state.
  start_game_mode(ImGui::GetIO().KeyCtrl);
}

// A new world: an empty root and an "editing_camera" looking at the origin from above.
void create_new_world()
{
  namespace World = Core::Components::World;
  namespace Entities = Core::Components::EntityManager;
  namespace Nodes = Core::Components::NodeManager;
  // The current world is unloaded first, so the new root and camera are the only entities that
  // exist afterwards.
  World::unload_world();
  const Core::Ref root = World::create_world_root();
  const Core::Ref camera = Entities::create_entity(LB_NAME("editing_camera"));
  const Core::Ref node = Entities::get_node(camera);
  Nodes::attach(node, Entities::get_node(root));
  Nodes::set_local_position(node, glm::vec3(0.0f, 10.0f, 20.0f));
  // Refreshes the node's world transform after setting its local position, so the camera's world
  // position matches (0, 10, 20) under the root.
  Nodes::update_transforms(&node, 1);
  EditorCamera::activate();
  EditorCamera::frame(root);
  // Any selection referred to the unloaded world, so it is cleared.
  Selection::clear();
}

// "Save World As...": a name asked for in a popup; the world manager refuses names that leave
// their folder.
void draw_save_as_popup(bool open)
{
  // Static so the typed name survives between frames. It is filled from the current world name
  // only on the frame the popup opens, so typing is not overwritten.
  static char name[128] = "";
  if (open)
  {
    const Name current = Core::Components::World::get_current_world_name();
    std::snprintf(name, sizeof(name), "%s", current.valid() ? current.text() : "");
    ImGui::OpenPopup("save_world_as");
  }
  if (!ImGui::BeginPopup("save_world_as"))
    return;
  ImGui::InputText("World Name", name, sizeof(name));
  // Save does nothing while the name is empty and the popup stays open.
  if (ImGui::Button("Save") && name[0])
  {
    Core::Components::World::save_world(Name(name));
    ImGui::CloseCurrentPopup();
  }
  ImGui::SameLine();
  if (ImGui::Button("Cancel"))
    ImGui::CloseCurrentPopup();
  ImGui::EndPopup();
}

void draw_main_menu()
{
  if (!ImGui::BeginMainMenuBar())
    return;
  // The popup is opened after EndMainMenuBar, through draw_save_as_popup, so OpenPopup and
  // BeginPopup run under the same ID stack.
  bool save_as = false;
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
    ImGui::Separator();
    const Name world = Core::Components::World::get_current_world_name();
    // Save and Reload need a current world name and are disabled without one; "Save World As..."
    // is the way to name a new world.
    if (ImGui::MenuItem("Save World", nullptr, false, world.valid()))
      Core::Components::World::save_world(world);
    save_as = ImGui::MenuItem("Save World As...");
    if (ImGui::MenuItem("Reload World", nullptr, false, world.valid()))
      Core::Components::World::load_world(world);
    if (ImGui::MenuItem("Create New World"))
      create_new_world();
    if (ImGui::MenuItem("Reload Sound Effects"))
      Core::Audio::reload_sound_effects();
    if (ImGui::MenuItem("Reload Property Metadata"))
      PropertyMetadata::load_property_metadata();
    if (ImGui::MenuItem("Save Property Metadata"))
      PropertyMetadata::save_property_metadata();
    ImGui::Separator();
    if (ImGui::MenuItem("Exit"))
      Core::request_quit();
    ImGui::EndMenu();
  }
  if (ImGui::BeginMenu("Windows"))
  {
    Windows::draw_window_menu_entries();
    ImGui::EndMenu();
  }
  Windows::draw_debug_views_menu();
  if (ImGui::BeginMenu("Toolbars"))
  {
    ImGui::MenuItem("Editing Toolbar", nullptr, &state.show_toolbar);
    ImGui::EndMenu();
  }
  if (ImGui::BeginMenu("Edit"))
  {
    if (ImGui::MenuItem(with_editor_binding("Undo", LB_NAME("Undo")).c_str(), nullptr, false,
                        Undo::undo_count() > 0))
      Undo::undo();
    if (ImGui::MenuItem(with_editor_binding("Redo", LB_NAME("Redo")).c_str(), nullptr, false,
                        Undo::redo_count() > 0))
      Undo::redo();
    ImGui::EndMenu();
  }
  if (ImGui::BeginMenu("Browsers and Inspectors"))
  {
    ImGui::MenuItem("World Inspector", nullptr, &state.show_world_inspector);
    ImGui::MenuItem("Entity Inspector", nullptr, &state.show_entity_inspector);
    ImGui::MenuItem("Prefab Browser", nullptr, &state.show_prefab_browser);
    ImGui::MenuItem("Frame Time", nullptr, &state.show_frame_time);
    ImGui::MenuItem("Statistics", nullptr, &state.show_statistics);
    ImGui::EndMenu();
  }
  if (ImGui::BeginMenu("Resource Inspectors"))
  {
    for (u32 kind = 0; kind < ResourceInspectors::kind_count; ++kind)
      ImGui::MenuItem(ResourceInspectors::inspector_name(ResourceInspectors::Kind(kind)), nullptr,
                      &state.show_resource_inspectors[kind]);
    ImGui::EndMenu();
  }
  if (ImGui::BeginMenu("Debug Geometry"))
  {
    ImGui::MenuItem("Show Grid", nullptr, &state.show_grid);
    ImGui::MenuItem("Show World Bounds", nullptr, &state.show_world_bounds);
    ImGui::MenuItem("Show all Bounds", nullptr, &state.show_all_bounds);
    ImGui::EndMenu();
  }
  if (ImGui::BeginMenu("Camera"))
  {
    if (ImGui::MenuItem("Frame Selection", nullptr, false, Selection::primary().valid()))
      EditorCamera::frame(Selection::primary());
    // The axis passed is 1 for top/bottom, 2 for front/back and 0 for left/right, the same mapping
    // apply_actions uses for the bindings.
    if (ImGui::MenuItem("Top / Bottom View"))
      EditorCamera::toggle_axis_view(1);
    if (ImGui::MenuItem("Front / Back View"))
      EditorCamera::toggle_axis_view(2);
    if (ImGui::MenuItem("Left / Right View"))
      EditorCamera::toggle_axis_view(0);
    ImGui::EndMenu();
  }
  if (ImGui::BeginMenu("Plugins"))
  {
    Windows::draw_plugin_menu_entries();
    // Every plugin hook with a menu callback gets a separator and then draws its own entries
    // inside this menu.
    for_each_editor_hook(
        [](const lb_user_editor_i& hook)
        {
          if (!hook.draw_plugin_menu)
            return;
          ImGui::Separator();
          hook.draw_plugin_menu();
        });
    ImGui::EndMenu();
  }
  ImGui::EndMainMenuBar();
  draw_save_as_popup(save_as);
}

void draw_settings_popup()
{
  if (!ImGui::BeginPopup("editing_settings"))
    return;
  ImGui::TextDisabled("Gizmo");
  // The combo's label carries the key of the global "ToggleTransformSpace" binding, which flips
  // the same state.global_space.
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
  // The entered steps are clamped after input: translation to at least 0, and rotation to 0
  // through 360 degrees.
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
  const std::vector<const lb_user_editor_tool_i*> tools = plugin_tools();
  // Built-in tools come first, then one button per plugin tool; the count is taken from the same
  // list the labels are read from.
  for (u32 tool = 0; tool < builtin_tool_count + tools.size(); ++tool)
  {
    if (tool > 0)
      ImGui::SameLine();
    const bool active = state.active_tool == tool;
    // The active tool's button is drawn in the pressed colour. The push comes before Button and
    // the pop after it, so only that button changes.
    if (active)
      ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyleColorVec4(ImGuiCol_ButtonActive));
    char id[16];
    std::snprintf(id, sizeof(id), "tool_%u", tool);
    std::string label;
    if (tool < builtin_tool_count)
      label = EditorUi::button_label(tool_buttons[tool].icon, tool_buttons[tool].fallback, id);
    else
    {
      const lb_user_editor_tool_i* plugin = tools[tool - builtin_tool_count];
      const char* text = plugin->get_label ? plugin->get_label() : nullptr;
      // The "###" suffix fixes the button's ID to "tool_N", so a plugin changing its label does
      // not change the ID. A null or empty label shows as "Tool".
      label = std::string(text && *text ? text : "Tool") + "###" + id;
    }
    if (ImGui::Button(label.c_str()))
      set_active_tool(tool);
    if (active)
      ImGui::PopStyleColor();
    if (ImGui::IsItemHovered())
      ImGui::SetTooltip("%s", tool_tooltip(tool).c_str());
  }
  ImGui::SameLine();
  if (ImGui::Button(EditorUi::button_label("cog", "Settings", "editing_settings_button").c_str()))
    ImGui::OpenPopup("editing_settings");
  if (ImGui::IsItemHovered())
    ImGui::SetTooltip("Show various editing related settings.");
  // The popup is drawn inside the toolbar window, where the cog button opened it, so both use the
  // same ID stack.
  draw_settings_popup();
  ImGui::SameLine();
  if (ImGui::Button(EditorUi::button_label("play", "Game Mode", "game_mode").c_str()))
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
  // The data sources' "prefabs/" folders and every folder below them.
  Core::Array<Core::String> folders;
  // The top "prefabs/" folder is added by hand because list_subfolders only adds the folders below
  // it.
  folders.push_back(Core::String("prefabs/"));
  Core::list_subfolders("prefabs/", folders);
  Core::Array<Core::String> paths;
  for (const Core::String& folder : folders)
    Core::list_file_paths(folder.c_str(), ".prefab.json", paths, Core::SourceFlags::resources);
  state.prefabs.clear();
  for (const Core::String& path : paths)
    state.prefabs.emplace_back(path.c_str());
  // The list is sorted by path for a stable order; the old selection is dropped since its index no
  // longer refers to the same entry.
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
  // Checked before the button, so a click with no valid selection does nothing.
  const bool can_spawn = state.selected_prefab >= 0 && state.selected_prefab < int(state.prefabs.size());
  if (ImGui::Button("Spawn") && can_spawn)
  {
    std::string path = state.prefabs[size_t(state.selected_prefab)];
    // Strips the 12-character ".prefab.json" suffix: "prefabs/tree.prefab.json" is spawned as
    // "prefabs/tree".
    path.resize(path.size() - std::string(".prefab.json").size());
    const Core::Ref root = Core::Components::World::spawn_prefab(path.c_str());
    // A failed spawn only logs a warning; the browser stays as it is.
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
  // The sample is written before the statistics are taken, so frame_time_samples is at least 1 and
  // the mean never divides by zero.
  state.frame_time_samples = std::min(state.frame_time_samples + 1, frame_time_count);
  // Over the samples taken so far (the ring starts empty).
  float minimum = dt * 1000.0f;
  float maximum = minimum;
  float sum = 0.0f;
  for (u32 i = 0; i < state.frame_time_samples; ++i)
  {
    // Walks backwards from the newest sample. With the cursor at 0 after a wrap, i = 0 reads slot
    // 119.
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
    // Passing the cursor as the offset plots the ring oldest first. The top of the scale is 10%
    // above the maximum and never below 1.1 ms.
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

} // namespace

void select_tool_by_key()
{
  if (Core::Input::UiEvents::captures_keyboard())
    return;
  for (u32 number = 1; number <= 9; ++number)
  {
    // Keys 1 to 9 select tools 0 to 8 on release. This relies on Key1 through Key9 being
    // consecutive in InputKey. Numbers past tool_count are ignored, and so are all keys while the
    // interface has the keyboard.
    const auto key = Core::Input::InputKey(u32(Core::Input::InputKey::Key1) + number - 1);
    if (Core::Input::get_key_state(key) == Core::Input::KeyState::JustReleased && number - 1 < tool_count())
      set_active_tool(number - 1);
  }
}

namespace
{

// The ray from the camera through the mouse cursor.
Core::Math::Ray mouse_ray()
{
  Core::Math::Ray ray;
  Renderer::ray_through(Renderer::get_current_camera_view(), Core::Input::get_mouse_pos_viewport(),
                        ray.origin, ray.direction);
  return ray;
}

// The nearest voxel hit along a ray, the entity's own shape left out.
bool hit_beside(Core::Ref entity, const Core::Math::Ray& ray, Core::SpatialQueries::VoxelRaycastHit& hit)
{
  const Core::Ref own = Core::Voxels::VoxelShapeManager::get_component(entity);
  // The entity's own voxel shape is passed as the one to leave out, or none when it has none, so
  // the ray cannot hit the entity being moved. The search reaches 1000 units.
  return Core::SpatialQueries::raycast_voxel_shapes(ray, 1000.0f, &hit, &own, own.valid() ? 1u : 0u);
}

void move_to_world_position(Core::Ref entity, const glm::vec3& position)
{
  const Core::Ref node = Core::Components::EntityManager::get_node(entity);
  glm::vec3 local;
  // A world position that cannot be expressed in the node's parent space leaves the entity where
  // it is.
  if (!Gizmos::local_position_for(node, position, local))
    return;
  Core::Components::NodeManager::set_local_position(node, local);
  Core::Components::NodeManager::update_transforms(&node, 1);
}

// The selection operations: to the middle of the view at its distance, down onto what lies below
// it, or onto what the cursor points at.
void center_selected(Core::Ref entity)
{
  const Core::Ref node = Core::Components::EntityManager::get_node(entity);
  const glm::vec3 camera = EditorCamera::get_position();
  const float distance = glm::length(Core::Components::NodeManager::get_world_position(node) - camera);
  // The distance is at least 1, so an entity at the camera is put 1 unit in front of it.
  move_to_world_position(entity, camera + EditorCamera::get_forward() * std::max(distance, 1.0f));
}

void snap_selected_to_ground(Core::Ref entity)
{
  const Core::Ref node = Core::Components::EntityManager::get_node(entity);
  const Core::Components::NodeManager::Bounds bounds = Core::Components::NodeManager::get_world_bounds(node);
  const glm::vec3 position = Core::Components::NodeManager::get_world_position(node);
  // Bounds with min.y above max.y are taken as empty, and the node's own height is used as the
  // bottom instead.
  const float bottom = bounds.min.y <= bounds.max.y ? bounds.min.y : position.y;
  Core::SpatialQueries::VoxelRaycastHit hit;
  // The ray starts just below the bottom and the move adds the same 0.001. With the bottom at 5
  // and ground at 2, the hit distance is 2.999, the move is 3.0 and the bottom ends on the ground.
  if (hit_beside(entity,
                 Core::Math::Ray{glm::vec3(position.x, bottom - 0.001f, position.z), glm::vec3(0, -1, 0)},
                 hit))
    move_to_world_position(entity, position - glm::vec3(0.0f, hit.distance + 0.001f, 0.0f));
}

void position_selected(Core::Ref entity)
{
  Core::SpatialQueries::VoxelRaycastHit hit;
  if (hit_beside(entity, mouse_ray(), hit))
    move_to_world_position(entity, hit.position);
}

void apply_actions(const Bindings::FrameActions& actions)
{
  using Bindings::Action;
  namespace World = Core::Components::World;
  // Read before the switch; the is_live check below keeps the selection operations off an entity
  // that DeleteSelectedEntity has just removed.
  const Core::Ref primary = Selection::primary();
  // At most one action of this chain runs per frame, as chosen by Bindings::evaluate.
  switch (actions.first_chain)
  {
  case Action::DeleteSelectedEntity:
    Selection::delete_primary();
    break;
  case Action::ToggleTransformSpace:
    state.global_space = !state.global_space;
    break;
  case Action::CloneSelectedEntity:
    Selection::clone_primary();
    break;
  case Action::SaveWorld:
    if (World::get_current_world_name().valid())
      World::save_world(World::get_current_world_name());
    break;
  case Action::ReloadWorld:
    if (World::get_current_world_name().valid())
      World::load_world(World::get_current_world_name());
    break;
  default:
    break;
  }
  // XOR with the action's flag flips a switch only in a frame where its binding fired.
  state.show_grid ^= actions.toggle_grid;
  state.show_overlay_icons ^= actions.toggle_overlay_icons;
  state.show_current_bounds ^= actions.toggle_current_bounds;
  // Undo runs before redo when both fire in one frame.
  if (actions.undo)
    Undo::undo();
  if (actions.redo)
    Undo::redo();
  if (Core::Components::EntityManager::is_live(primary))
  {
    if (actions.center_selected_entity)
      center_selected(primary);
    if (actions.snap_selected_entity_to_ground)
      snap_selected_to_ground(primary);
    if (actions.position_selected_entity)
      position_selected(primary);
  }
  // FrameEntity reads the primary selection again, so it frames whatever a clone or delete above
  // left selected.
  switch (actions.view_chain)
  {
  case Action::FrameEntity:
    EditorCamera::frame(Selection::primary());
    break;
  case Action::ToggleTopBottomView:
    EditorCamera::toggle_axis_view(1);
    break;
  case Action::ToggleFrontBackView:
    EditorCamera::toggle_axis_view(2);
    break;
  case Action::ToggleLeftRightView:
    EditorCamera::toggle_axis_view(0);
    break;
  default:
    break;
  }
}

void draw_overlays()
{
  const Overlays::Switches switches{
      state.show_grid,         state.show_overlay_icons, state.show_current_bounds,
      state.show_world_bounds, state.show_all_bounds,    state.show_component_visualization,
      state.show_icon};
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  Overlays::draw(switches, Selection::primary(), Renderer::get_current_camera_view().view_projection,
                 glm::vec2(display.x, display.y), EditorCamera::get_position(), 1.0f);
}

// The inspectors, placed on first use in the fixed layout: the world inspector on the left between
// the statistics and the prefab browser, the entity inspector along the right edge, the resource inspectors
// in the middle.
void draw_inspectors()
{
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  if (state.show_world_inspector)
  {
    ImGui::SetNextWindowPos(ImVec2(10.0f, 290.0f), ImGuiCond_FirstUseEver);
    // Heights follow the display but have floors, 180 and 200 pixels, so a small window still gets
    // usable panels.
    ImGui::SetNextWindowSize(ImVec2(300.0f, std::max(display.y - 540.0f, 180.0f)), ImGuiCond_FirstUseEver);
    WorldInspector::draw_world_inspector(&state.show_world_inspector);
  }
  if (state.show_entity_inspector)
  {
    ImGui::SetNextWindowPos(ImVec2(display.x - 10.0f, 30.0f), ImGuiCond_FirstUseEver, ImVec2(1.0f, 0.0f));
    ImGui::SetNextWindowSize(ImVec2(400.0f, std::max(display.y - 180.0f, 200.0f)), ImGuiCond_FirstUseEver);
    EntityInspector::draw_entity_inspector(&state.show_entity_inspector);
  }
  for (u32 kind = 0; kind < ResourceInspectors::kind_count; ++kind)
  {
    if (!state.show_resource_inspectors[kind])
      continue;
    ImGui::SetNextWindowPos(ImVec2(display.x * 0.5f, display.y * 0.5f), ImGuiCond_FirstUseEver,
                            ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(640.0f, 420.0f), ImGuiCond_FirstUseEver);
    // Each inspector gets a pointer to its own flag, so its close button hides it through the same
    // state the menu shows.
    ResourceInspectors::draw_resource_inspector(ResourceInspectors::Kind(kind),
                                                &state.show_resource_inspectors[kind]);
  }
}

// Argument 1 marks a world being replaced under the editor (it leaves and enters again around the
// load); only a real entry restores the state play started from.
constexpr u32 world_reload = 1;

void enter_editing(u32 argument)
{
  state.editing = true;
  // A world loaded under the editor brings its own "editing_camera".
  EditorCamera::activate();
  // A reload skips the bindings, metadata, prefab refresh and plugin activation, and never
  // restores a stored world state.
  if (argument == world_reload)
    return;
  Bindings::load();
  PropertyMetadata::load_property_metadata();
  // The layout is written soon after the panels first show (not only at shutdown), so a session
  // that ends abruptly still keeps it.
  if (EditorUi::is_initialized())
    ImGui::MarkIniSettingsDirty();
  refresh_prefabs();
  for_each_editor_hook(
      [](const lb_user_editor_i& hook)
      {
        if (hook.on_editor_activate)
          hook.on_editor_activate();
      });
  // The flag is cleared before the restore, so a later plain entry does not restore again.
  if (state.returning_from_play)
  {
    state.returning_from_play = false;
    if (!state.skip_restore)
      WorldStates::restore();
  }
}

void leave_editing(u32 argument)
{
  state.editing = false;
  // The camera is deactivated even on a reload, so activation and deactivation stay paired around
  // the load.
  EditorCamera::deactivate();
  if (argument == world_reload)
    return;
  for_each_editor_hook(
      [](const lb_user_editor_i& hook)
      {
        if (hook.on_editor_deactivate)
          hook.on_editor_deactivate();
      });
}

void update_editing(float dt)
{
  if (!EditorUi::is_initialized())
    return;
  // Selections that point at destroyed entities are dropped first, so the actions, the gizmo and
  // the overlays below see only live ones.
  Selection::drop_destroyed();
  const ImGuiIO& io = ImGui::GetIO();
  const bool takes_keyboard = Core::Input::UiEvents::captures_keyboard();
  // The bindings are evaluated with the interface's keyboard capture and text-input state, so
  // typing into a field does not trigger editor actions.
  apply_actions(Bindings::evaluate(Bindings::map(), takes_keyboard, io.WantTextInput));
  const Core::Input::KeyBindingMap& bindings = Bindings::map();
  EditorCamera::update(
      dt, EditorCamera::Controls{Bindings::held(bindings, LB_NAME("RotateCamera"), takes_keyboard),
                                 Bindings::held(bindings, LB_NAME("PanCamera"), takes_keyboard),
                                 Bindings::held(bindings, LB_NAME("SpeedUpCamera"), takes_keyboard),
                                 !io.WantCaptureMouse});

  // The gizmo takes the clicks on its handles; other clicks into the view select what they hit.
  const Gizmos::Settings gizmo{state.active_tool, state.global_space, state.visual_scale,
                               state.translation_step, state.rotation_step};
  const bool on_gizmo =
      Gizmos::update(Selection::primary(), gizmo, Renderer::get_current_camera_view().view_projection,
                     glm::vec2(io.DisplaySize.x, io.DisplaySize.y));
  // A left-button release selects the picked entity only when the gizmo did not take the click and
  // the interface does not want the mouse.
  if (!on_gizmo && !io.WantCaptureMouse && Renderer::Picking::is_initialized() &&
      Core::Input::get_key_state(Core::Input::InputKey::MouseLeft) == Core::Input::KeyState::JustReleased)
    Selection::select(Renderer::Picking::get_picked());
  draw_overlays();
  select_tool_by_key();
  // select_tool_by_key runs first, and then an index left dangling by a plugin that went away is
  // reset to the selection tool.
  if (state.active_tool >= tool_count())
    set_active_tool(0); // its plugin went away
  if (const lb_user_editor_tool_i* tool = plugin_tool(state.active_tool); tool && tool->on_tool_update)
    tool->on_tool_update(dt);
  for_each_editor_hook(
      [dt](const lb_user_editor_i& hook)
      {
        if (hook.on_editor_update)
          hook.on_editor_update(dt);
      });
  draw_main_menu();
  if (state.show_toolbar)
    draw_toolbar();
  if (state.show_prefab_browser)
    draw_prefab_browser();
  if (state.show_frame_time)
    draw_frame_time_overlay(dt);
  if (state.show_statistics)
    draw_statistics_overlay();
  draw_inspectors();
  Notifications::draw(dt);
  // Undo is told which interface item is active this frame.
  Undo::end_frame(ImGui::GetActiveID());
  // The editor works with the free cursor.
  Core::request_free_cursor();
}
} // namespace

void init()
{
  if (state.initialized)
    return;
  // Guarded by `initialized`, so repeated calls register the "Editing" state once.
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
  // Resetting the whole state to its defaults lets a later init register and set up again from
  // scratch.
  state = State{};
}

void begin_frame(float dt)
{
  EditorUi::begin_frame(dt);
  // The console and the debug view work in play as in the editor.
  Windows::handle_global_bindings();
  if (EditorUi::is_initialized())
    Windows::draw(state.editing, Bindings::map());
}

void end_frame()
{
  EditorUi::end_frame();
}

bool start_game_mode(bool keep_world_on_return)
{
  // When the world state cannot be stored, the editor stays and returns false without touching the
  // return flags.
  if (!WorldStates::store())
    return false;
  state.returning_from_play = true;
  // The flags are set before the switch to "Main", so a later entry into "Editing" knows whether
  // to restore.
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
  // An out-of-range tool becomes the selection tool, and choosing the tool already active does
  // nothing, so no deactivate/activate pair fires for it.
  if (tool >= tool_count())
    tool = 0;
  if (tool == state.active_tool)
    return;
  // The old plugin tool is deactivated before the index changes and the new one is activated
  // after, so the callbacks come in that order.
  if (const lb_user_editor_tool_i* old = plugin_tool(state.active_tool); old && old->on_tool_deactivate)
    old->on_tool_deactivate();
  state.active_tool = tool;
  if (const lb_user_editor_tool_i* now = plugin_tool(tool); now && now->on_tool_activate)
    now->on_tool_activate();
}

u32 tool_count()
{
  return builtin_tool_count + u32(plugin_tools().size());
}

std::string tool_tooltip(u32 tool)
{
  if (tool < builtin_tool_count)
    return tool_buttons[tool].tooltip;
  const lb_user_editor_tool_i* plugin = plugin_tool(tool);
  const char* text = plugin && plugin->get_tooltip ? plugin->get_tooltip() : nullptr;
  char line[256];
  // The number shown is tool + 1, the same digit select_tool_by_key maps to this tool. Text beyond
  // 255 characters is cut off.
  if (text && *text)
    std::snprintf(line, sizeof(line), "%s [%u]", text, tool + 1);
  else
    std::snprintf(line, sizeof(line), "No tooltip available. [%u]", tool + 1);
  return line;
}

bool is_editing()
{
  return state.editing;
}

bool select_entity_by_name(const char* name)
{
  // A null name is looked up as an empty name.
  const Core::Ref entity = Core::Components::EntityManager::find_entity(Name(name ? name : ""));
  if (!entity.valid())
  {
    LB_WARNING("There is no entity named '%s' to select.", name ? name : "");
    return false;
  }
  Selection::select(entity);
  LB_INFO("Selected the entity '%s'.", name);
  return true;
}
} // namespace Lumbra::Editor
