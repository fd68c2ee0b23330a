// The editor's notifications.
#include "editor/notifications.h"

#include <imgui.h>

#include <algorithm>
#include <vector>

namespace Lumbra::Editor::Notifications
{
namespace
{
struct Notification
{
  std::string id;
  std::string text;
  // Seconds left. show sets it to shown_seconds, and draw removes the notification once it reaches
  // 0 or below.
  float remaining = 0.0f;
};

struct State
{
  std::vector<Notification> shown; // oldest first
} state;
} // namespace

void show(const char* id, const char* text)
{
  const std::string key = id ? id : "";
  // Removing an entry with the same id before appending moves it to the newest place with full
  // time. Null ids become empty, so all of them share one slot.
  state.shown.erase(std::remove_if(state.shown.begin(), state.shown.end(),
                                   [&](const Notification& n) { return n.id == key; }),
                    state.shown.end());
  state.shown.push_back(Notification{key, text ? text : "", shown_seconds});
}

void draw(float dt)
{
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  float bottom = display.y - 100.0f;
  // Walks from newest to oldest, so the newest sits lowest and older ones stack above it.
  for (size_t i = state.shown.size(); i-- > 0;)
  {
    const Notification& notification = state.shown[i];
    // Pivot (1, 1) pins the window's lower right corner 10 pixels from the right edge and at
    // `bottom`.
    ImGui::SetNextWindowPos(ImVec2(display.x - 10.0f, bottom), ImGuiCond_Always, ImVec2(1.0f, 1.0f));
    // Fades over the last second, e.g. 0.5 seconds left gives alpha 0.4.
    ImGui::SetNextWindowBgAlpha(0.8f * std::min(1.0f, notification.remaining));
    // Each id has its own window, so notifications do not share window state.
    const std::string window = "###notification_" + notification.id;
    if (ImGui::Begin(window.c_str(), nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                         ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav |
                         ImGuiWindowFlags_NoInputs))
      ImGui::TextUnformatted(notification.text.c_str());
    // Read before End, so the next one is placed above with a 6 pixel gap.
    bottom -= ImGui::GetWindowHeight() + 6.0f;
    ImGui::End();
  }
  // Aged after drawing, so each notification is drawn at least once before it can expire.
  for (Notification& notification : state.shown)
    notification.remaining -= dt;
  state.shown.erase(std::remove_if(state.shown.begin(), state.shown.end(),
                                   [](const Notification& n) { return n.remaining <= 0.0f; }),
                    state.shown.end());
}

std::string text_of(const char* id)
{
  for (const Notification& notification : state.shown)
    if (notification.id == (id ? id : ""))
      return notification.text;
  return {};
}

void clear()
{
  state.shown.clear();
}
} // namespace Lumbra::Editor::Notifications
