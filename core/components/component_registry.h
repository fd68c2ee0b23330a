// The registry of component types: for each type name its operations table and serializer,
// the registration order, and the type name of each run-time type id.
#pragma once
#include "core/json_file.h"
#include "core/memory.h"
#include "core/name.h"
#include "core/ref.h"

namespace Lumbra::Core
{
struct Variant;
struct PropertyInfo;

// What a generic caller may do with a manager; null entries are skipped.
struct ComponentOperations
{
  Ref (*create)(Ref owner_entity) = nullptr;
  void (*destroy)(Ref component) = nullptr;
  void (*load_resources)(const Ref* components, u32 count) = nullptr;
  void (*release_resources)(const Ref* components, u32 count) = nullptr;
  u32 (*get_num_active)() = nullptr;
  u32 (*get_capacity)() = nullptr;
  void (*reset)(Ref component) = nullptr;
  void (*refresh)(Ref component) = nullptr;
  u8 (*get_type_id)() = nullptr;
  void* reserved = nullptr;
  Ref (*get_component)(Ref entity) = nullptr;
  // Property access by reflected name, for generic callers (the editor's inspectors, undo).
  Variant (*get_property)(Ref component, const char* name) = nullptr;
  bool (*set_property)(Ref component, const char* name, const Variant& value) = nullptr;
  void (*list_properties)(Array<PropertyInfo>& out) = nullptr;
};

struct SerializeOptions
{
  bool uuids = false;      // world files and save data carry uuids; prefabs do not
  bool owner_type = false; // "ownerType" member; never in files
};

// Writes a component's properties into (or reads them from) the "properties" object of a file.
struct ComponentSerializer
{
  void (*write)(Ref component, JsonValue& properties, JsonAllocator& allocator,
                const SerializeOptions& options) = nullptr;
  void (*read)(Ref component, const JsonValue& properties, const SerializeOptions& options) = nullptr;
  u32 reserved = 0x00FFFFFF;
};

void register_component_type(Name type, const ComponentOperations& operations,
                             const ComponentSerializer& serializer);
void unregister_component_type(Name type);

const ComponentOperations* get_component_operations(Name type); // nullptr for an unknown type
const ComponentSerializer* get_component_serializer(Name type);
const Array<Name>& get_component_types(); // registration order
Name get_component_type_name(u8 type_id);

// Brings a component's resources and derived state in line with properties set by name: releases
// and loads its resources when the type has both operations, else calls its refresh.
void refresh_component(Name type, Ref component);
} // namespace Lumbra::Core
