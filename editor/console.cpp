// The console window. The log keeps the history; the window only shows it and feeds the
// interpreter, so what a command prints appears here like any other log line.
#include "editor/console.h"

#include "core/app_hooks.h"
#include "core/console_command.h"
#include "core/log.h"
#include "core/settings.h"
#include "editor/editor_ui.h"

#include <imgui.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace Lumbra::Editor::Console
{
namespace
{
constexpr size_t input_capacity = 1024;

struct State
{
  bool visible = false;
  char input[input_capacity] = {};
  std::vector<Core::Log::HistoryEntry> history; // the copy drawn this frame, sized once
  size_t shown_lines = 0;                       // lines drawn last frame, to follow new ones
} state;

// Setting names in table order, then the interpreter's own words, each once.
std::vector<std::string> candidates_for(const std::string& prefix)
{
  std::vector<std::string> found;
  const auto add = [&](const char* name)
  {
    if (*name && std::strncmp(name, prefix.c_str(), prefix.size()) == 0 &&
        std::find(found.begin(), found.end(), name) == found.end())
      found.emplace_back(name);
  };
  for (const Core::Setting& setting : Core::settings_table())
    add(setting.name.text());
  for (const char* command : Core::console_command_names())
    add(command);
  return found;
}

int on_input_event(ImGuiInputTextCallbackData* data)
{
  if (data->EventFlag != ImGuiInputTextFlags_CallbackCompletion)
    return 0;
  const std::string typed(data->Buf, size_t(data->BufTextLen));
  const std::string completed = complete(typed.c_str());
  if (completed != typed)
  {
    data->DeleteChars(0, data->BufTextLen);
    data->InsertChars(0, completed.c_str());
  }
  return 0;
}

ImVec4 color_of(Core::Log::Kind kind)
{
  switch (kind)
  {
  case Core::Log::Kind::Warning:
    return ImVec4(1.0f, 0.8f, 0.3f, 1.0f);
  case Core::Log::Kind::Error:
    return ImVec4(1.0f, 0.35f, 0.35f, 1.0f);
  case Core::Log::Kind::Console:
    return ImVec4(0.6f, 0.85f, 1.0f, 1.0f);
  default:
    return ImGui::GetStyleColorVec4(ImGuiCol_Text);
  }
}

void draw_log(float footer_height)
{
  if (state.history.empty())
    state.history.resize(Core::Log::history_slots);
  const size_t count = Core::Log::get_recent_messages(state.history.data());
  if (!ImGui::BeginChild("###log", ImVec2(0.0f, -footer_height), true, ImGuiWindowFlags_HorizontalScrollbar))
  {
    ImGui::EndChild();
    return;
  }
  // Follow new lines only while the view already shows the last one.
  const bool follow = count != state.shown_lines && ImGui::GetScrollY() >= ImGui::GetScrollMaxY();
  ImGui::PushFont(EditorUi::fixed_font());
  ImGuiListClipper clipper;
  clipper.Begin(int(count));
  while (clipper.Step())
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i)
    {
      const Core::Log::HistoryEntry& entry = state.history[size_t(i)];
      ImGui::PushStyleColor(ImGuiCol_Text, color_of(entry.kind));
      // Lines keep their line feed in the history; it would add an empty row.
      const size_t length = std::strlen(entry.text);
      const size_t shown = length > 0 && entry.text[length - 1] == '\n' ? length - 1 : length;
      ImGui::TextUnformatted(entry.text, entry.text + shown);
      ImGui::PopStyleColor();
    }
  ImGui::PopFont();
  if (follow)
    ImGui::SetScrollHereY(1.0f);
  state.shown_lines = count;
  ImGui::EndChild();
}
} // namespace

void toggle()
{
  state.visible = !state.visible;
}

bool is_visible()
{
  return state.visible;
}

void set_visible(bool visible)
{
  state.visible = visible;
}

void draw(bool editing)
{
  if (!state.visible)
    return;
  // Typing into the console needs the cursor, in play as in the editor.
  Core::request_free_cursor();
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(display.x * 0.5f, display.y * 0.5f), ImGuiCond_FirstUseEver,
                          ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(720.0f, 400.0f), ImGuiCond_FirstUseEver);
  bool open = true;
  if (ImGui::Begin(editing ? "Editing Console" : "Console", &open))
  {
    draw_log(ImGui::GetFrameHeightWithSpacing() + ImGui::GetStyle().ItemSpacing.y);
    if (ImGui::IsWindowAppearing())
      ImGui::SetKeyboardFocusHere();
    ImGui::SetNextItemWidth(-1.0f);
    const ImGuiInputTextFlags flags =
        ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CallbackCompletion;
    if (ImGui::InputText("###command_input", state.input, sizeof(state.input), flags, &on_input_event))
    {
      submit(state.input);
      state.input[0] = '\0';
      // Enter takes the focus away; the next command goes into the same field.
      ImGui::SetKeyboardFocusHere(-1);
    }
  }
  ImGui::End();
  if (!open)
    state.visible = false;
}

void submit(const char* text)
{
  if (!text || !*text)
    return;
  Core::execute_console_command(text);
}

std::string complete(const char* text)
{
  const std::string typed = text ? text : "";
  // Only the first word is a name; after it comes a value, which has nothing to complete.
  if (typed.empty() || typed.find(' ') != std::string::npos)
    return typed;
  const std::vector<std::string> candidates = candidates_for(typed);
  if (candidates.size() == 1)
    return candidates[0];
  if (candidates.size() > 1)
  {
    LB_CONSOLE("Found multiple candidates...");
    Core::Log::indent();
    for (const std::string& candidate : candidates)
      LB_CONSOLE("%s", candidate.c_str());
    Core::Log::unindent();
  }
  return typed;
}
} // namespace Lumbra::Editor::Console
