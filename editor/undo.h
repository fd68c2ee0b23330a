// The editor's undo history of the inspectors' edits: component properties, resource properties
// (and post effects' blend factors) and palette entries, each step with the value before and
// after. Edits made during one widget interaction (a drag over many frames) form one step. The
// history holds at most `capacity` steps, the oldest leaving first, and starts over when a world
// is loaded or unloaded. Structural edits (creating, removing, attaching entities) are not in it.
// Main thread only.
#pragma once

#include "core/components/variant.h"
#include "core/name.h"
#include "core/ref.h"
#include "core/types.h"

namespace Lumbra::Editor::Undo
{
constexpr u32 capacity = 256;

struct Target
{
  enum class Kind : u8
  {
    component,          // `type` is the component type, `object` the owning entity
    resource,           // `type` is the resource type ("PostEffect", ...), `object` the resource
    post_effect_factor, // the blend factor of post effect `object`'s property
    palette_entry,      // palette `object`'s entry `entry`; values are uvec3 {colour, material, emission}
  };
  Kind kind = Kind::component;
  Core::Name type;
  Core::Ref object;
  Core::Name property;
  u32 entry = 0;
};

// Records an edit already made. `interaction` names the widget interaction that made it (the
// interface's active item; 0 for a single click): while it lasts, further edits of the same
// target join the step, keeping its first "before" value.
void record(const Target& target, const Core::Variant& before, const Core::Variant& after, u32 interaction);
// Puts the last step's "before" values back (or the next step's "after" values); false when there
// is nothing to undo (redo), or when its component or resource is gone (logged, the step is dropped).
bool undo();
bool redo();
u32 undo_count();
u32 redo_count();
void clear();
// Once per editor frame, with the interface's active item: an interaction that ended closes its
// step; a world loaded since the last frame clears the history.
void end_frame(u32 active_interaction);

// Writes a value to its target the way the inspectors do (set by name, then the owner refreshed);
// false when the target is gone or refuses the value.
bool apply(const Target& target, const Core::Variant& value);
// The target's current value (type 0 when it is gone).
Core::Variant read(const Target& target);
} // namespace Lumbra::Editor::Undo
