// The plumbing shared by the small gameplay component managers (despawn, kill planes, lights,
// sounds, labels, ...): each keeps one ComponentFamily record with its storage, and takes its
// operations table and its file form from here, so every member creates, resets, destroys and
// serialises alike. A manager adds its fields between begin_family and register_family and keeps
// only its own per-frame work.
#pragma once
#include "core/component_storage.h"
#include "core/components/component_registry.h"
#include "core/components/properties.h"
#include "core/components/variant.h"

namespace Lumbra::Core::Components
{
struct ComponentFamily
{
  Name type_name;
  u8 type_id = 0;
  bool initialized = false;
  ComponentStorage storage;
  // Optional: run when a component goes, before its slot is freed (side tables keyed by slot).
  void (*on_destroy)(Ref component) = nullptr;
};

// Logs `init_message` and sets up the storage with its uuid and owner fields. False (warned) when
// the family already runs; the caller then keeps what it has.
bool begin_family(ComponentFamily& family, const char* type_name, u8 type_id, const char* init_message);
// Registers the type with the operations and the serializer (see family_operations below).
void register_family(ComponentFamily& family, const ComponentOperations& operations,
                     const ComponentSerializer& serializer);
// Unregisters the type and drops every component.
void shutdown_family(ComponentFamily& family);

// True when the handle (slot or dense form) names a live component of this family.
bool family_live(const ComponentFamily& family, Ref component);
Ref family_create(ComponentFamily& family, Ref entity); // defaults written; invalid when not running
void family_destroy(ComponentFamily& family, Ref component);
void family_reset(ComponentFamily& family, Ref component);
// Writes the properties' defaults and leaves the internal (run-time) fields as they are.
void family_reset_properties(ComponentFamily& family, Ref component);
Ref family_component_of(const ComponentFamily& family, Ref entity);
Ref family_entity_of(const ComponentFamily& family, Ref component);
u32 family_count(const ComponentFamily& family);
Ref family_component_at(const ComponentFamily& family, u32 dense_position);
// A field's element, for live components only (callers check family_live first).
template <typename T> T& family_field(const ComponentFamily& family, u32 field, Ref component)
{
  return field_at<T>(family.storage, field, component);
}

// Property access by reflected name; dead handles give an empty variant or false.
Variant family_get_property(const ComponentFamily& family, Ref component, const char* name);
bool family_set_property(ComponentFamily& family, Ref component, const char* name, const Variant& value);

// The file form of the built-in types: uuid, then one member per property holding {"value"} or
// {"values"} without a "type".
void family_write(const ComponentFamily& family, Ref component, JsonValue& properties,
                  JsonAllocator& allocator, const SerializeOptions& options);
void family_read(ComponentFamily& family, Ref component, const JsonValue& properties,
                 const SerializeOptions& options);

// The operations table and serializer of a family kept in a variable of static storage duration.
template <ComponentFamily& family> ComponentOperations family_operations()
{
  ComponentOperations operations;
  operations.create = [](Ref entity) { return family_create(family, entity); };
  operations.destroy = [](Ref component) { family_destroy(family, component); };
  operations.get_num_active = []() { return family_count(family); };
  operations.get_capacity = []() { return family.storage.capacity; };
  operations.reset = [](Ref component) { family_reset(family, component); };
  operations.get_type_id = []() { return family.type_id; };
  operations.get_component = [](Ref entity) { return family_component_of(family, entity); };
  operations.get_property = [](Ref component, const char* name)
  { return family_get_property(family, component, name); };
  operations.set_property = [](Ref component, const char* name, const Variant& value)
  { return family_set_property(family, component, name, value); };
  operations.list_properties = [](Array<PropertyInfo>& out) { list_properties(family.storage, out); };
  return operations;
}
template <ComponentFamily& family> ComponentSerializer family_serializer()
{
  ComponentSerializer serializer;
  serializer.write =
      [](Ref component, JsonValue& properties, JsonAllocator& allocator, const SerializeOptions& options)
  { family_write(family, component, properties, allocator, options); };
  serializer.read = [](Ref component, const JsonValue& properties, const SerializeOptions& options)
  { family_read(family, component, properties, options); };
  return serializer;
}
} // namespace Lumbra::Core::Components
