// The editor's selection list and its operations.
#include "editor/selection.h"

#include "core/components/entity_manager.h"
#include "core/components/world.h"
#include "core/log.h"

#include <algorithm>

namespace Lumbra::Editor::Selection
{
namespace
{
using Core::Ref;
namespace Entities = Core::Components::EntityManager;
namespace World = Core::Components::World;

// The selection in order, its front entry the primary; it can hold handles of entities destroyed
// elsewhere until drop_destroyed runs.
Core::Array<Ref> selected;
} // namespace

const Core::Array<Ref>& entities()
{
  return selected;
}

Ref primary()
{
  // An empty selection gives the invalid handle, which every operation below treats as nothing to
  // act on.
  return selected.empty() ? Core::invalid_ref : selected.front();
}

void select(Ref entity)
{
  // Cleared first, so selecting a dead or invalid entity leaves the selection empty.
  selected.clear();
  if (Entities::is_live(entity))
    selected.push_back(entity);
}

void clear()
{
  selected.clear();
}

void drop_destroyed()
{
  // Erase-remove keeps the surviving entries in their order, so the primary becomes the first
  // entry still alive.
  selected.erase(
      std::remove_if(selected.begin(), selected.end(), [](Ref entity) { return !Entities::is_live(entity); }),
      selected.end());
}

bool is_protected(Ref entity)
{
  return entity == World::get_world_root() || entity == World::get_editor_camera();
}

bool delete_entity(Ref entity)
{
  if (!Entities::is_live(entity))
    return false;
  if (is_protected(entity))
  {
    LB_INFO("The entity '%s' cannot be deleted.", Entities::get_name(entity).text());
    return false;
  }
  Entities::destroy_entities(&entity, 1);
  // Runs right after the destroy so the deleted entity, and any other dead handle, leaves the list
  // at once.
  drop_destroyed();
  return true;
}

Ref clone(Ref entity)
{
  // Only the world root is refused here; the editor camera can be cloned.
  if (!Entities::is_live(entity) || entity == World::get_world_root())
    return Core::invalid_ref;
  const Ref copy = World::clone_entity(entity);
  // The selection changes only when a clone was made; a failed clone leaves it as it was.
  if (copy.valid())
    select(copy);
  return copy;
}

bool delete_primary()
{
  // Dead entries go first, so a destroyed front entry never becomes the target.
  drop_destroyed();
  return delete_entity(primary());
}

Ref clone_primary()
{
  drop_destroyed();
  return clone(primary());
}
} // namespace Lumbra::Editor::Selection
