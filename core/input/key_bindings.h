// Named key bindings: a command name mapped to a key and an optional modifier, loaded from JSON
// files, and the global map that the frame loop asks every frame ("TakeScreenshot",
// "ActivateEditor", "ToggleConsole", "ToggleDebugView"). The editor keeps its own map.
#pragma once
#include "core/input/input.h"
#include "core/memory.h"
#include "core/name.h"

namespace Lumbra::Core::Input
{
struct KeyBinding
{
  InputKey key = InputKey::Invalid;
  InputKey modifier = InputKey::Invalid; // Invalid: no modifier
  String description;                    // shown in the editor's list of bindings
};
using KeyBindingMap = HashMap<Name, KeyBinding>;

// Replaces the map's contents with the bindings of a JSON file: one member per binding, an
// object with the strings "key" and "description" and optionally "modifier". A missing or
// malformed file is logged and leaves the map as it was; a malformed binding is logged and
// skipped. Returns false when the file could not be used at all.
bool load_key_bindings(KeyBindingMap& map, const char* path);

// The global map, loaded from "keybindings_global.json" in the working folder.
KeyBindingMap& global_key_bindings();
bool load_global_key_bindings();
bool global_key_bindings_loaded(); // a load was attempted since start-up or the last clear
void clear_global_key_bindings();  // empties the map; the next init_input() loads the file again

const KeyBinding* find_key_binding(const KeyBindingMap& map, Name binding); // nullptr when absent
// The row-0 state of the binding's key; Released for a binding that does not exist.
KeyState key_binding_state(const KeyBindingMap& map, Name binding);
// Global bindings fire when their key goes up, whatever the modifier.
bool global_binding_just_released(Name binding);
} // namespace Lumbra::Core::Input
