// The plumbing shared by the small gameplay component managers.
#include "core/components/component_family.h"

#include "core/log.h"

namespace Lumbra::Core::Components
{
// Does not set initialized; register_family does that. The caller can therefore add fields between
// the two calls while family_live still refuses handles.
bool begin_family(ComponentFamily& family, const char* type_name, u8 type_id, const char* init_message)
{
  if (family.initialized)
  {
    LB_WARNING("The %s Component Manager is already initialized; keeping its components.", type_name);
    return false;
  }
  LB_INFO("%s", init_message);
  // This name is the key that register_family and shutdown_family use with the registry.
  family.type_name = Name(type_name);
  family.type_id = type_id;
  init_storage(family.storage, family.type_name, type_id, true);
  return true;
}

void register_family(ComponentFamily& family, const ComponentOperations& operations,
                     const ComponentSerializer& serializer)
{
  // The family is marked running before it is registered, so operations reached through the
  // registry see it as running.
  family.initialized = true;
  register_component_type(family.type_name, operations, serializer);
}

// Unregisters before freeing, so no registry caller reaches freed storage. on_destroy is not run
// for the components still present.
void shutdown_family(ComponentFamily& family)
{
  if (!family.initialized)
    return;
  unregister_component_type(family.type_name);
  Memory::free(Memory::main_heap(), family.storage.block);
  family.storage = ComponentStorage{};
  family.initialized = false;
}

// The type id check refuses handles of other component types, even when their slot is live in some
// storage.
bool family_live(const ComponentFamily& family, Ref component)
{
  return family.initialized && component.valid() && component.type_id() == family.type_id &&
         is_live(family.storage, component);
}

Ref family_create(ComponentFamily& family, Ref entity)
{
  if (!family.initialized)
  {
    LB_WARNING("The %s Component Manager is not initialized; no component created.", family.type_name.text());
    return invalid_ref;
  }
  return create_object(family.storage, entity);
}

// on_destroy runs while the component is still live, so it can still read its fields and slot.
void family_destroy(ComponentFamily& family, Ref component)
{
  if (!family_live(family, component))
    return;
  if (family.on_destroy)
    family.on_destroy(component);
  destroy_object(family.storage, component);
}

void family_reset(ComponentFamily& family, Ref component)
{
  if (family_live(family, component))
    reset_object(family.storage, component);
}

void family_reset_properties(ComponentFamily& family, Ref component)
{
  if (family_live(family, component))
    reset_properties(family.storage, component);
}

Ref family_component_of(const ComponentFamily& family, Ref entity)
{
  return family.initialized ? component_of(family.storage, entity) : invalid_ref;
}

Ref family_entity_of(const ComponentFamily& family, Ref component)
{
  return family_live(family, component) ? field_at<Ref>(family.storage, owner_field, component) : invalid_ref;
}

u32 family_count(const ComponentFamily& family)
{
  return family.initialized ? active_count(family.storage) : 0;
}

// family_count is zero when the family is not running, so every position is then out of range.
Ref family_component_at(const ComponentFamily& family, u32 position)
{
  return position < family_count(family) ? handle_at(family.storage, position) : invalid_ref;
}

Variant family_get_property(const ComponentFamily& family, Ref component, const char* name)
{
  return family_live(family, component) ? get_property(family.storage, component, name) : Variant{};
}

bool family_set_property(ComponentFamily& family, Ref component, const char* name, const Variant& value)
{
  // Short-circuits: a dead handle never reaches the storage and gives false.
  return family_live(family, component) && set_property(family.storage, component, name, value);
}

void family_write(const ComponentFamily& family, Ref component, JsonValue& properties,
                  JsonAllocator& allocator, const SerializeOptions& options)
{
  if (family_live(family, component))
    write_properties_generic(family.storage, component, properties, allocator, options, false);
}

void family_read(ComponentFamily& family, Ref component, const JsonValue& properties,
                 const SerializeOptions& options)
{
  // A properties member that is not an object is ignored, and the component keeps its values.
  if (family_live(family, component) && properties.IsObject())
    read_properties_generic(family.storage, component, properties, options);
}
} // namespace Lumbra::Core::Components
