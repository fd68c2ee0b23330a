// A user-interface context of its own for tests of editor windows: each frame() runs one
// interface frame around a call, with the keys and text queued on its input.
#pragma once

#include <SDL.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <functional>

namespace Lumbra::Test
{
class UiFrame
{
public:
  UiFrame()
  {
    previous = ImGui::GetCurrentContext();
    context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1280.0f, 720.0f);
    io.DeltaTime = 1.0f / 60.0f;
    io.MouseDoubleClickTime = 0.0f; // every click() is a click of its own
    io.KeyMap[ImGuiKey_Enter] = SDL_SCANCODE_RETURN;
    io.KeyMap[ImGuiKey_Tab] = SDL_SCANCODE_TAB;
    io.KeyMap[ImGuiKey_Backspace] = SDL_SCANCODE_BACKSPACE;
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  }
  ~UiFrame()
  {
    ImGui::DestroyContext(context);
    ImGui::SetCurrentContext(previous);
  }
  UiFrame(const UiFrame&) = delete;
  UiFrame& operator=(const UiFrame&) = delete;

  void frame(const std::function<void()>& draw)
  {
    ImGui::NewFrame();
    draw();
    ImGui::Render();
  }
  // One frame with the key held, then one with it released.
  void press(SDL_Scancode key, const std::function<void()>& draw)
  {
    ImGui::GetIO().KeysDown[key] = true;
    frame(draw);
    ImGui::GetIO().KeysDown[key] = false;
    frame(draw);
  }
  void type(const char* text, const std::function<void()>& draw)
  {
    ImGui::GetIO().AddInputCharactersUTF8(text);
    frame(draw);
  }
  // The left mouse button goes down and up at `at`: three frames (hover, down, up).
  void click(ImVec2 at, const std::function<void()>& draw)
  {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = at;
    frame(draw);
    io.MouseDown[0] = true;
    frame(draw);
    io.MouseDown[0] = false;
    frame(draw);
  }
  // Whether a window of that title was drawn in the last frame.
  static bool window_shown(const char* title)
  {
    ImGuiWindow* window = ImGui::FindWindowByName(title);
    return window && window->Active;
  }

private:
  ImGuiContext* previous = nullptr;
  ImGuiContext* context = nullptr;
};
} // namespace Lumbra::Test
