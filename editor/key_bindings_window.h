// The key bindings window "key_bindings": the editor's bindings and the global ones, each row with
// the binding's description and its key. Main thread only.
#pragma once

#include "core/input/key_bindings.h"

#include <string>
#include <utility>
#include <vector>

namespace Lumbra::Editor::KeyBindingsWindow
{
void open();
bool is_open();
// Draws the window while it is open; `editor_bindings` is the editor's own map
// ("keybindings_editor.json"), the global map is read directly.
void draw(const Core::Input::KeyBindingMap& editor_bindings);

// The key as shown: "key", or "modifier + key" when the binding has a modifier.
std::string key_text(const Core::Input::KeyBinding& binding);
// The rows a section lists, sorted: the description (the binding's name when it has none) and the
// key text.
std::vector<std::pair<std::string, std::string>> rows(const Core::Input::KeyBindingMap& map);
} // namespace Lumbra::Editor::KeyBindingsWindow
