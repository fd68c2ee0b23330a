// Loading and evaluating the editor's key bindings.
#include "editor/editor_bindings.h"

namespace Lumbra::Editor::Bindings
{
namespace
{
using Core::Name;
using namespace Core::Input;

// The editor's map: load fills it, map hands it out, and callers pass it back into evaluate and
// held.
KeyBindingMap editor_map;

bool modifier_held(const KeyBinding& binding)
{
  // A binding with no modifier (InputKey::Invalid) needs nothing held; otherwise its modifier must
  // be down this frame, so a binding with Ctrl as modifier does not fire on its key alone.
  return binding.modifier == InputKey::Invalid || get_key_state(binding.modifier) == KeyState::Pressed;
}

// The interface check comes first, so a keyboard taken by the interface silences every binding. A
// name missing from the map, or a binding with no key, never acts. `wanted` is JustReleased for
// one-shot actions and Pressed for holds.
bool active(const KeyBindingMap& bindings, Name name, KeyState wanted, bool interface_takes_keyboard)
{
  if (interface_takes_keyboard)
    return false;
  const KeyBinding* binding = find_key_binding(bindings, name);
  return binding && binding->key != InputKey::Invalid && modifier_held(*binding) &&
         get_key_state(binding->key) == wanted;
}

// The first active action of a chain, in the chain's order.
template <size_t N>
Action first_active(const KeyBindingMap& bindings, const Action (&actions)[N], const char* const (&names)[N],
                    bool interface_takes_keyboard)
{
  // The arrays are walked in order and the first match returns. If "DeleteSelectedEntity" and
  // "SaveWorld" both went up in one frame, only the delete is reported. N makes the action and
  // name arrays equal in length.
  for (size_t i = 0; i < N; ++i)
    if (active(bindings, Name(names[i]), KeyState::JustReleased, interface_takes_keyboard))
      return actions[i];
  return Action::None;
}
} // namespace

bool load()
{
  return load_key_bindings(editor_map, "keybindings_editor.json");
}

const KeyBindingMap& map()
{
  return editor_map;
}

FrameActions evaluate(const KeyBindingMap& bindings, bool interface_takes_keyboard, bool interface_takes_text)
{
  // Each action here must sit at the same index as its name in first_names: first_active pairs
  // them by index, and the order is the priority within the chain.
  static constexpr Action first_actions[] = {Action::DeleteSelectedEntity, Action::ToggleTransformSpace,
                                             Action::CloneSelectedEntity, Action::SaveWorld,
                                             Action::ReloadWorld};
  static constexpr const char* first_names[] = {"DeleteSelectedEntity", "ToggleTransformSpace",
                                                "CloneSelectedEntity", "SaveWorld", "ReloadWorld"};
  // Paired index for index with view_names, in priority order, like the first chain.
  static constexpr Action view_actions[] = {Action::FrameEntity, Action::ToggleTopBottomView,
                                            Action::ToggleFrontBackView, Action::ToggleLeftRightView};
  static constexpr const char* view_names[] = {"FrameEntity", "ToggleTopBottomView", "ToggleFrontBackView",
                                               "ToggleLeftRightView"};
  const auto released = [&](const char* name)
  { return active(bindings, Name(name), KeyState::JustReleased, interface_takes_keyboard); };
  FrameActions actions;
  actions.first_chain = first_active(bindings, first_actions, first_names, interface_takes_keyboard);
  actions.toggle_grid = released("ToggleGrid");
  actions.toggle_overlay_icons = released("ToggleOverlayIcons");
  actions.toggle_current_bounds = released("ToggleCurrentBounds");
  actions.center_selected_entity = released("CenterSelectedEntity");
  actions.snap_selected_entity_to_ground = released("SnapSelectedEntityToGround");
  actions.position_selected_entity = released("PositionSelectedEntity");
  // Undo and Redo pass interface_takes_text where the other bindings pass
  // interface_takes_keyboard, so only a text field being typed into silences them.
  actions.undo = active(bindings, LB_NAME("Undo"), KeyState::JustReleased, interface_takes_text);
  actions.redo = active(bindings, LB_NAME("Redo"), KeyState::JustReleased, interface_takes_text);
  actions.view_chain = first_active(bindings, view_actions, view_names, interface_takes_keyboard);
  return actions;
}

bool held(const KeyBindingMap& bindings, Name binding, bool interface_takes_keyboard)
{
  // Holds test Pressed, so they are true on every frame the key stays down, while actions fire
  // once on release.
  return active(bindings, binding, KeyState::Pressed, interface_takes_keyboard);
}
} // namespace Lumbra::Editor::Bindings
