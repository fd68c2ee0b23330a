// The registry of resource types (palettes, voxel shapes, buffers, images, GPU programs, ...):
// each type's name, the run-time type id its handles carry, and the callbacks generic code (the
// editor's resource lists, reports) uses to walk its records.
#pragma once
#include "core/memory.h"
#include "core/name.h"
#include "core/ref.h"

namespace Lumbra::Core
{
struct ComponentStorage;

// How generic code walks a type's records. Types kept in a component storage name it (and the
// index of their flag byte's field, read when asked since fields are added after registration);
// the registry then answers from the storage and the callbacks stay empty.
struct ResourceTypeOperations
{
  u32 (*get_num_active)() = nullptr;
  u32 (*get_capacity)() = nullptr;
  u8 (*get_flags)(Ref resource) = nullptr; // the record's flag byte
  u8 (*get_type_id)() = nullptr;
  const ComponentStorage* storage = nullptr;
  const u32* flags_field = nullptr; // null: the records have no flag byte
};

// Registers a type whose records live in `storage` (see ResourceTypeOperations).
u8 register_resource_storage(Name type, const ComponentStorage& storage, const u32* flags_field = nullptr);

// Registers (or re-registers) a resource type and returns its type id. Ids are handed out from
// TypeIds::first_resource in first-registration order; a type registered again keeps its id, so
// a manager that is shut down and started again hands out handles of the same type. Returns
// TypeIds::first_resource - 1 (logged) when all 128 ids are taken.
u8 register_resource_type(Name type, const ResourceTypeOperations& operations);
// Removes the callbacks; the type keeps its id for a later registration.
void unregister_resource_type(Name type);

const ResourceTypeOperations* get_resource_operations(Name type); // nullptr for an unknown type
// A registered type's records, from its storage or its callbacks; 0 for unknown types.
u32 resource_num_active(Name type);
u32 resource_capacity(Name type);
u8 resource_flags(Name type, Ref resource); // 0 for records of other types or stale handles
u8 resource_type_id(Name type);
const Array<Name>& get_resource_types(); // registered types, in order
Name get_resource_type_name(u8 type_id); // no name for a free id
} // namespace Lumbra::Core
