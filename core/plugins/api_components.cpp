// The generic half of the component tables' first block.
#include "core/plugins/api_components.h"

#include "core/components/entity_manager.h"
#include "core/log.h"

#include <cstring>

namespace Lumbra::Core::ApiRegistry::ComponentBlock
{
namespace
{
// The component's properties as its type writes them into a file.
bool write_properties(Name type, lb_ref component, JsonDocument& properties)
{
  const ComponentSerializer* serializer = get_component_serializer(type);
  const ComponentOperations* operations = get_component_operations(type);
  const Ref handle(component);
  // The handle must carry this type's id, so a handle to a different component type never reaches
  // this type's writer.
  if (!serializer || !serializer->write || !operations || !operations->get_type_id || !handle.valid() ||
      handle.type_id() != operations->get_type_id())
    return false;
  // Resets the document to an empty object, so its members are only what the writer adds.
  properties.SetObject();
  serializer->write(Ref(component), properties, properties.GetAllocator(), SerializeOptions{});
  return true;
}
} // namespace

lb_ref create(Name type, lb_ref entity)
{
  const ComponentOperations* operations = get_component_operations(type);
  // Here and in the functions below, a missing operations table or a missing slot reads as
  // nothing: an invalid ref, 0, or no call at all.
  return operations && operations->create ? operations->create(Ref(entity)).value : LB_INVALID_REF;
}

void destroy(Name type, lb_ref component)
{
  const ComponentOperations* operations = get_component_operations(type);
  if (operations && operations->destroy)
    operations->destroy(Ref(component));
}

void refresh(Name type, lb_ref component)
{
  refresh_component(type, Ref(component));
}

u32 get_num_active(Name type)
{
  const ComponentOperations* operations = get_component_operations(type);
  return operations && operations->get_num_active ? operations->get_num_active() : 0;
}

lb_ref get_component(Name type, lb_ref entity)
{
  const ComponentOperations* operations = get_component_operations(type);
  return operations && operations->get_component ? operations->get_component(Ref(entity)).value
                                                 : LB_INVALID_REF;
}

Ref nth_component(Name type, u32 index)
{
  const ComponentOperations* operations = get_component_operations(type);
  if (!operations || !operations->get_component)
    return invalid_ref;
  u32 seen = 0;
  // Walks every entity and counts only those that have a valid component of this type, so each
  // call is linear in the entity count. Example: if entities A (none), B (has one) and C (has one)
  // come in that order, index 1 gives C's component.
  for (Ref entity : Components::EntityManager::get_entities())
  {
    const Ref component = operations->get_component(entity);
    // The && short-circuits, so `seen` grows only for valid components.
    if (component.valid() && seen++ == index)
      return component;
  }
  return invalid_ref;
}

Ref owner_of(Name type, Ref component)
{
  const ComponentOperations* operations = get_component_operations(type);
  if (!operations || !operations->get_component)
    return invalid_ref;
  for (Ref entity : Components::EntityManager::get_entities())
    if (operations->get_component(entity) == component)
      return entity;
  return invalid_ref;
}

u32 index_of(lb_ref component, u32 count, Ref (*at)(u32))
{
  const Ref handle(component);
  for (u32 i = 0; i < count; ++i)
  {
    const Ref candidate = at(i);
    // When the index and type id match but the whole handle differs, such as an older generation
    // in a reused slot, the result is UINT32_MAX immediately rather than searching further.
    if (candidate.index() == handle.index() && candidate.type_id() == handle.type_id())
      return candidate == handle ? i : UINT32_MAX;
  }
  return UINT32_MAX;
}

lb_name property_type(lb_ref component, const char* name, Variant (*get)(Ref, const char*))
{
  return get(Ref(component), name ? name : "").type.hash;
}

u32 property_names(Name type, PropertyList list, lb_ref component, const char** names, u32 capacity)
{
  u32 count = 0;
  // `count` keeps growing past `capacity`, so the return value is the full total; a caller can
  // pass null and 0 to learn the size, then call again.
  auto add = [&](const char* name)
  {
    if (names && count < capacity)
      names[count] = Name(name).text(); // interned: stays valid after the list is gone
    ++count;
  };
  if (list)
  {
    Array<PropertyInfo> properties;
    list(properties);
    for (const PropertyInfo& property : properties)
      add(property.name);
    return count;
  }
  JsonDocument properties;
  // Without a reflection list the names come from serialising a live component; if that cannot be
  // done, the count is 0.
  if (!write_properties(type, component, properties))
    return 0;
  for (auto member = properties.MemberBegin(); member != properties.MemberEnd(); ++member)
    add(member->name.GetString());
  return count;
}

lb_bool has_property(Name type, PropertyList list, lb_ref component, const char* name)
{
  if (!name)
    return 0;
  const char* names[256];
  const u32 count = property_names(type, list, component, names, 256);
  // Only the first 256 names are compared; the `i < 256` bound also protects the array when the
  // total count is larger.
  for (u32 i = 0; i < count && i < 256; ++i)
    if (std::strcmp(names[i], name) == 0)
      return 1;
  return 0;
}
} // namespace Lumbra::Core::ApiRegistry::ComponentBlock
