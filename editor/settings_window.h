// The editor settings window: the eight "ed_*" settings with their labels and tooltips, edited in
// place, and "Save Settings" (the user settings file). Main thread only.
#pragma once

#include <span>

namespace Lumbra::Editor::SettingsWindow
{
struct Row
{
  const char* setting;
  const char* label;
  const char* tooltip;
};
// The rows in the order the window shows them.
std::span<const Row> rows();

void open();
bool is_open();
// Draws the window "Editor Settings" while it is open.
void draw();

// Sets `ed_active_data_source` from the window's text field: one plain folder name, else refused
// with a warning and the old value kept. True when the text is now the active data source.
bool set_active_data_source(const char* text);
} // namespace Lumbra::Editor::SettingsWindow
