// The editor's key bindings ("keybindings_editor.json", loaded each time the editor is entered)
// and their evaluation each editor frame. A binding acts when its modifier is none or held, the
// interface does not take the keyboard, and its key went up this frame (actions) or is held
// (camera). Actions come in three groups: the first chain (delete, transform space, clone, save,
// reload) and the view chain (frame, top/bottom, front/back, left/right) act with their first
// active binding only; the toggles, selection operations, undo and redo each act on their own.
#pragma once

#include "core/input/key_bindings.h"

namespace Lumbra::Editor::Bindings
{
enum class Action : u8
{
  None = 0,
  DeleteSelectedEntity,
  ToggleTransformSpace,
  CloneSelectedEntity,
  SaveWorld,
  ReloadWorld,
  FrameEntity,
  ToggleTopBottomView,
  ToggleFrontBackView,
  ToggleLeftRightView,
};

struct FrameActions
{
  Action first_chain = Action::None;
  Action view_chain = Action::None;
  bool toggle_grid = false;
  bool toggle_overlay_icons = false;
  bool toggle_current_bounds = false;
  bool center_selected_entity = false;
  bool snap_selected_entity_to_ground = false;
  bool position_selected_entity = false;
  bool undo = false; // "Undo" and "Redo": the inspectors' edits
  bool redo = false;
};

// Loads "keybindings_editor.json" from the working folder into the editor's map (a missing or
// malformed file is logged and leaves the map as it was).
bool load();
const Core::Input::KeyBindingMap& map();
// This frame's actions from the map and the input state. "Undo" and "Redo" act while an editor
// window has the keyboard too, and only a text field being typed into (which undoes its own text)
// silences them: an edit made in an inspector is undone without clicking into the view first.
FrameActions evaluate(const Core::Input::KeyBindingMap& bindings, bool interface_takes_keyboard,
                      bool interface_takes_text);
// Whether a hold binding ("RotateCamera", "PanCamera", "SpeedUpCamera") is held this frame.
bool held(const Core::Input::KeyBindingMap& bindings, Core::Name binding, bool interface_takes_keyboard);
} // namespace Lumbra::Editor::Bindings
