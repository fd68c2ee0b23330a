// The key bindings window. The maps are hash maps, so rows are sorted by description to stay in
// place from frame to frame.
#include "editor/key_bindings_window.h"

#include <imgui.h>

#include <algorithm>

namespace Lumbra::Editor::KeyBindingsWindow
{
namespace
{
using Core::Input::KeyBinding;
using Core::Input::KeyBindingMap;

struct State
{
  // Bound to the window's close box, so closing the window clears it.
  bool open = false;
} state;

void draw_section(const char* title, const char* note, const char* table_id, const KeyBindingMap& map)
{
  ImGui::TextUnformatted(title);
  ImGui::TextDisabled("%s", note);
  if (ImGui::BeginTable(table_id, 2, ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerV))
  {
    // The rows are rebuilt and sorted on each frame, so changes to the map show at once.
    for (const auto& [description, key] : rows(map))
    {
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      ImGui::TextUnformatted(description.c_str());
      ImGui::TableNextColumn();
      ImGui::TextUnformatted(key.c_str());
    }
    ImGui::EndTable();
  }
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

void draw(const KeyBindingMap& editor_bindings)
{
  if (!state.open)
    return;
  // The size is set only the first time, so a size the user sets is kept.
  ImGui::SetNextWindowSize(ImVec2(520.0f, 480.0f), ImGuiCond_FirstUseEver);
  // End is called whatever Begin returned, as ImGui needs.
  if (ImGui::Begin("Key Bindings###key_bindings", &state.open))
  {
    draw_section("Editor Key Bindings",
                 "These key bindings can be customized via the 'keybindings_editor.json' file.",
                 "###editor_bindings", editor_bindings);
    ImGui::Separator();
    draw_section("Global Key Bindings",
                 "These key bindings can be customized via the 'keybindings_global.json' file.",
                 "###global_bindings", Core::Input::global_key_bindings());
  }
  ImGui::End();
}

std::string key_text(const KeyBinding& binding)
{
  const char* key = Core::Input::input_key_name(binding.key);
  // A modifier of Invalid means the binding has none.
  if (binding.modifier == Core::Input::InputKey::Invalid)
    return key;
  return std::string(Core::Input::input_key_name(binding.modifier)) + " + " + key;
}

std::vector<std::pair<std::string, std::string>> rows(const KeyBindingMap& map)
{
  std::vector<std::pair<std::string, std::string>> found;
  for (const auto& [name, binding] : map)
    found.emplace_back(binding.description.empty() ? name.text() : binding.description.c_str(),
                       key_text(binding));
  // Pairs sort by description first and then by key text, so rows with equal descriptions still
  // have a fixed order.
  std::sort(found.begin(), found.end());
  return found;
}
} // namespace Lumbra::Editor::KeyBindingsWindow
