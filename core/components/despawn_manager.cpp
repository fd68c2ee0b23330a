// Despawn components: lifetimes and their per-frame step.
#include "core/components/despawn_manager.h"

#include "core/components/component_family.h"
#include "core/components/entity_manager.h"
#include "core/components/node_manager.h"

namespace Lumbra::Core::Components::DespawnManager
{
namespace
{
// Field indices into the family storage, filled in by init; the layout of the per-component values
// is the storage's.
struct Fields
{
  u32 time = 0;
  u32 flags = 0;
  // Seconds since creation; an internal field, so it is not among the properties set from outside.
  u32 elapsed = 0;
};

ComponentFamily family;
Fields field;

bool out_of_sight(Ref despawn)
{
  // Goes from component to owner entity to its node; visibility is checked only in the main view.
  const Ref node = EntityManager::get_node(family_entity_of(family, despawn));
  return !NodeManager::is_visible_in_main_view(node);
}
} // namespace

void init()
{
  if (!begin_family(family, "Despawn", TypeIds::despawn, "Initializing Despawn Component Manager..."))
    return;
  field.time = add_field(family.storage, "time", "float", default_time);
  field.flags = add_field(family.storage, "flags", "uint", u8(0));
  field.elapsed = add_internal_field(family.storage, 0.0f);
  register_family(family, family_operations<family>(), family_serializer<family>());
}

void shutdown()
{
  shutdown_family(family);
}

Ref create(Ref entity)
{
  return family_create(family, entity);
}
Ref get_component(Ref entity)
{
  return family_component_of(family, entity);
}
bool is_live(Ref despawn)
{
  return family_live(family, despawn);
}
u32 get_num_active()
{
  return family_count(family);
}

float get_time(Ref despawn)
{
  return is_live(despawn) ? family_field<float>(family, field.time, despawn) : default_time;
}
void set_time(Ref despawn, float seconds)
{
  if (is_live(despawn))
    family_field<float>(family, field.time, despawn) = seconds;
}
u8 get_flags(Ref despawn)
{
  return is_live(despawn) ? family_field<u8>(family, field.flags, despawn) : 0;
}
void set_flags(Ref despawn, u8 flags)
{
  if (is_live(despawn))
    family_field<u8>(family, field.flags, despawn) = flags;
}
float get_elapsed(Ref despawn)
{
  return is_live(despawn) ? family_field<float>(family, field.elapsed, despawn) : 0.0f;
}

Variant get_property(Ref despawn, const char* name)
{
  return family_get_property(family, despawn, name);
}
bool set_property(Ref despawn, const char* name, const Variant& value)
{
  return family_set_property(family, despawn, name, value);
}

void update_despawns(float dt)
{
  Ref due[max_despawns_per_frame];
  u32 count = 0;
  for (u32 i = 0; i < family_count(family); ++i)
  {
    const Ref despawn = family_component_at(family, i);
    float& elapsed = family_field<float>(family, field.elapsed, despawn);
    // Elapsed grows every frame for every component, timed or not, and keeps growing while a due
    // component waits.
    elapsed += dt;
    const u8 flags = family_field<u8>(family, field.flags, despawn);
    const bool time_up =
        !(flags & Flags::timed) || elapsed >= family_field<float>(family, field.time, despawn);
    if (!time_up || ((flags & Flags::out_of_view) && !out_of_sight(despawn)))
      continue;
    // The rest stay due and are taken in a later frame.
    if (count < max_despawns_per_frame)
      due[count++] = family_entity_of(family, despawn);
  }
  // Destroying compacts the arrays walked above, so it waits until the walk is over; an entity
  // listed with its parent goes once.
  if (count > 0)
    EntityManager::destroy_entities(due, count);
}
} // namespace Lumbra::Core::Components::DespawnManager
