// The editor's selection: an ordered list of entities, the first the primary one, and the
// operations on it (delete, clone). Entities destroyed by any path leave the list before the
// next editor frame. The world root and "editing_camera" cannot be deleted. Main thread only.
#pragma once

#include "core/memory.h"
#include "core/ref.h"

namespace Lumbra::Editor::Selection
{
const Core::Array<Core::Ref>& entities();
Core::Ref primary();           // the invalid handle when nothing is selected
void select(Core::Ref entity); // the selection becomes this entity alone (nothing for invalid)
void clear();
// Removes entities that are no longer alive (or whose handle names another entity now).
void drop_destroyed();
// Destroys the primary entity; refuses the world root and "editing_camera" with a log line.
bool delete_primary();
// Clones the primary entity; the clone becomes the selection. Invalid when nothing was cloned.
Core::Ref clone_primary();
// The same for any entity (the world inspector's rows): the entity leaves the selection at once
// when destroyed; the clone becomes the selection. The world root is never cloned.
bool delete_entity(Core::Ref entity);
Core::Ref clone(Core::Ref entity);
// The world root and "editing_camera" cannot be deleted.
bool is_protected(Core::Ref entity);
} // namespace Lumbra::Editor::Selection
