// The editor's interface context, fonts, style and icon table.
#include "editor/editor_ui.h"

#include "core/file_system.h"
#include "core/input/input.h"
#include "core/json_file.h"
#include "core/log.h"
#include "core/settings.h"
#include "renderer/src/render_pass_imgui.h"

#include <imgui.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace Lumbra::Editor::EditorUi
{
namespace
{
using Core::Name;

constexpr float text_font_pixels = 18.0f;
constexpr float icon_font_pixels = 16.0f;
constexpr float fixed_font_pixels = 18.0f;
// The Unicode private use area, zero-terminated as ImGui expects; only these code points are taken
// from the icon font.
const ImWchar icon_ranges[] = {0xE000, 0xF8FF, 0};

struct State
{
  bool initialized = false;
  // Kept in the state because io.IniFilename holds a pointer to this buffer, so the string must
  // outlive the context.
  std::string ini_path;
  ImFont* fixed = nullptr;
  // Icon name to its UTF-8 text, filled by load_icon_table.
  std::map<std::string, std::string> icons;
} state;

// A font file through the data packages into memory the atlas owns (ImGui frees it).
void* read_font(const char* path, int& size)
{
  Core::Array<u8> bytes;
  if (!Core::read_file(path, bytes, Core::SourceFlags::resources) || bytes.empty())
    return nullptr;
  // The bytes are copied into ImGui's allocator because AddFontFromMemoryTTF takes ownership and
  // frees them with ImGui's free, whereas `bytes` is released when this function returns. An empty
  // file counts as a failure.
  void* memory = ImGui::MemAlloc(bytes.size());
  std::memcpy(memory, bytes.data(), bytes.size());
  size = int(bytes.size());
  return memory;
}

ImFont* add_font(const char* path, float pixels, const ImFontConfig* config, const ImWchar* ranges)
{
  int size = 0;
  void* data = read_font(path, size);
  if (!data)
  {
    LB_WARNING("Failed to load the font '%s'; the editor uses ImGui's default font instead.", path);
    return nullptr;
  }
  ImFont* font = ImGui::GetIO().Fonts->AddFontFromMemoryTTF(data, size, pixels, config, ranges);
  if (!font)
    LB_WARNING("Failed to read the font '%s'; the editor uses ImGui's default font instead.", path);
  return font;
}

void load_fonts()
{
  ImGuiIO& io = ImGui::GetIO();
  // The scale has a floor of 0.25. With ed_ui_scale 2, text is 36 pixels and icons are 32.
  const float scale = std::max(Core::get_setting_or(LB_NAME("ed_ui_scale"), 1.0f), 0.25f);
  ImFont* text = add_font("media/fonts/oswald_regular.ttf", text_font_pixels * scale, nullptr, nullptr);
  // The icon font must be added right after the text font (or the default font standing in for
  // it): merge mode merges into the previous font, so adding the fixed font first would give the
  // icons to it.
  if (!text)
    io.Fonts->AddFontDefault();
  ImFontConfig merge;
  merge.MergeMode = true;
  merge.PixelSnapH = true;
  add_font("media/fonts/fa-solid-900.otf", icon_font_pixels * scale, &merge, icon_ranges);
  // May stay null; fixed_font then falls back to the current font.
  state.fixed = add_font("media/fonts/inconsolata.ttf", fixed_font_pixels * scale, nullptr, nullptr);

  unsigned char* pixels = nullptr;
  int width = 0;
  int height = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  const u64 id = Renderer::RenderPassImGui::set_font_atlas(pixels, u32(width), u32(height));
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(uintptr_t(id)));
  // After the upload, the atlas is known only by the returned id, and the CPU pixels are freed, so
  // changing fonts requires rebuilding and uploading again.
  io.Fonts->ClearTexData();
}

void load_icon_table()
{
  // Clearing first means any failure below leaves an empty table. icon then returns "" and
  // button_label shows the plain words.
  state.icons.clear();
  Core::Array<u8> bytes;
  if (!Core::read_file("media/fonts/fa6.codepoints.json", bytes, Core::SourceFlags::resources))
  {
    LB_WARNING(
        "Failed to load the icon table 'media/fonts/fa6.codepoints.json'; icons show as plain labels.");
    return;
  }
  Core::JsonDocument document;
  if (!Core::parse_json(bytes, document))
    return; // the parser said why
  if (!document.IsObject())
  {
    LB_WARNING("Failed to parse JSON file with the following error: '%s'", "the icon table is not an object");
    return;
  }
  // Values that are not strings are skipped. A repeated name keeps its last value.
  for (auto member = document.MemberBegin(); member != document.MemberEnd(); ++member)
    if (member->value.IsString())
      state.icons[member->name.GetString()] = member->value.GetString();
}

void apply_style()
{
  // Starts from ImGui's dark style and overrides the rounding and the orange accent colours.
  ImGui::StyleColorsDark();
  ImGuiStyle& style = ImGui::GetStyle();
  style.WindowRounding = 4.0f;
  style.FrameRounding = 4.0f;
  ImVec4* colors = style.Colors;
  colors[ImGuiCol_WindowBg] = ImVec4(0.10f, 0.10f, 0.11f, 0.94f);
  colors[ImGuiCol_TitleBgActive] = ImVec4(0.45f, 0.22f, 0.06f, 1.00f);
  colors[ImGuiCol_Button] = ImVec4(0.55f, 0.28f, 0.08f, 0.60f);
  colors[ImGuiCol_ButtonHovered] = ImVec4(0.85f, 0.45f, 0.12f, 1.00f);
  colors[ImGuiCol_ButtonActive] = ImVec4(0.95f, 0.55f, 0.15f, 1.00f);
  colors[ImGuiCol_Header] = ImVec4(0.55f, 0.28f, 0.08f, 0.45f);
  colors[ImGuiCol_HeaderHovered] = ImVec4(0.85f, 0.45f, 0.12f, 0.80f);
  colors[ImGuiCol_HeaderActive] = ImVec4(0.95f, 0.55f, 0.15f, 1.00f);
  colors[ImGuiCol_CheckMark] = ImVec4(1.00f, 0.62f, 0.20f, 1.00f);
  colors[ImGuiCol_PlotLines] = ImVec4(1.00f, 0.62f, 0.20f, 1.00f);
}
} // namespace

void init()
{
  // Repeat calls do nothing. Without the ImGui pass, no context is created, and every other
  // function here checks `initialized` and stays idle.
  if (state.initialized || !Renderer::RenderPassImGui::is_initialized())
    return;
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  state.ini_path = Core::get_user_folder("editor") + "imgui.ini";
  io.IniFilename = state.ini_path.c_str();
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  // The ImGui pass draws with each command's vertex offset, so lists may pass 64k vertices.
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  load_icon_table();
  load_fonts();
  apply_style();
  state.initialized = true;
}

void shutdown()
{
  if (!state.initialized)
    return;
  ImGui::DestroyContext();
  // Resetting clears the fixed font pointer, which is dangling once the context is gone, and the
  // ini path.
  state = State{};
}

bool is_initialized()
{
  return state.initialized;
}

void begin_frame(float dt)
{
  if (!state.initialized)
    return;
  ImGuiIO& io = ImGui::GetIO();
  const glm::ivec2 size = Core::Input::get_window_size();
  // A zero window size (for example, when minimized) is raised to 1, and a non-positive dt becomes
  // 1/60, because ImGui requires a positive display size and delta time.
  io.DisplaySize = ImVec2(float(std::max(size.x, 1)), float(std::max(size.y, 1)));
  io.DeltaTime = dt > 0.0f ? dt : 1.0f / 60.0f;
  ImGui::NewFrame();
}

void end_frame()
{
  // Renders only when initialized, matching begin_frame, so the two calls stay paired.
  if (state.initialized)
    ImGui::Render();
}

ImFont* fixed_font()
{
  return state.fixed ? state.fixed : ImGui::GetFont();
}

const char* icon(const char* name)
{
  const auto found = state.icons.find(name);
  // The returned text points into the table and stays valid until load_icon_table clears it.
  return found == state.icons.end() ? "" : found->second.c_str();
}

const std::string& settings_path()
{
  return state.ini_path;
}

std::string button_label(const char* icon_name, const char* fallback, const char* id)
{
  const char* text = icon(icon_name);
  // ImGui hashes only the text after "###" for the id, so the label can switch between icon and
  // word without changing the widget. For example, with no "trash" icon, ("trash", "Delete",
  // "del") gives "Delete###del".
  return std::string(*text ? text : fallback) + "###" + id;
}

bool icon_button(const char* icon_name, const char* fallback, const char* id, const char* tooltip)
{
  const bool pressed = ImGui::Button(button_label(icon_name, fallback, id).c_str());
  // The tooltip is set only while the button is hovered in this frame.
  if (ImGui::IsItemHovered())
    ImGui::SetTooltip("%s", tooltip);
  return pressed;
}
} // namespace Lumbra::Editor::EditorUi
