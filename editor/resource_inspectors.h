// The resource inspectors of post effects, particle effects and palettes: a filtered list of the
// kind's resources on the left, the selected one's properties on the right (palettes: the colour
// grid and the picked entry's values; post effects: each value with its blend factor), and the
// tool bar that creates a resource in the active data source, removes the selected one and saves
// every resource of the kind. Edits enter the undo history. Main thread, in an editor frame.
#pragma once

#include "core/name.h"
#include "core/ref.h"
#include "core/types.h"

#include <vector>

namespace Lumbra::Editor::ResourceInspectors
{
enum class Kind : u8
{
  post_effects,
  particle_effects,
  palettes,
};
constexpr u32 kind_count = 3;

// The window "<icon> <kind> Inspector###<kind>_inspector"; `open` is its close box.
void draw_resource_inspector(Kind kind, bool* open);
// The window's title without its identifier ("Post Effect Inspector", ...), for the menu.
const char* inspector_name(Kind kind);

// The kind's resources in the order the list shows them.
std::vector<Core::Ref> list(Kind kind);
Core::Name resource_type(Kind kind); // "PostEffect", "ParticleEffect", "Palette"
Core::Ref get_selected(Kind kind);
void select(Kind kind, Core::Ref resource);
// "Create a new resource.": a resource with a fresh name ("new_post_effect", "new_post_effect_1",
// ...) in the active data source, selected. Invalid (logged) when the source is refused.
Core::Ref create(Kind kind);
// "Remove the currently selected resource."; false when nothing (removable) is selected.
bool remove_selected(Kind kind);
// "Save all changes.": every resource of the kind into its folder of the active data source, each
// file logging "Resource '%s' saved."; the notification "All resources saved." when all were
// written. False when the source is refused or a file could not be written.
bool save_all(Kind kind);
} // namespace Lumbra::Editor::ResourceInspectors
