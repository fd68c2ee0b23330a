// The process-wide resource type registry.
#include "core/resource_registry.h"

#include "core/component_storage.h"
#include "core/log.h"

#include <algorithm>

namespace Lumbra::Core
{
namespace
{
// 256 - 128 = 128 resource ids, 128 through 255.
constexpr u32 max_resource_types = 256 - TypeIds::first_resource;

struct State
{
  HashMap<Name, ResourceTypeOperations> operations;
  Array<Name> types;
  Name type_names[max_resource_types]; // id - first_resource -> type; kept across unregistering
  // The number of ids handed out so far; it only grows, since ids are never reclaimed.
  u32 num_ids = 0;
} state;

// A linear search returns a known type's existing id. A new type takes the next id, so the third
// distinct type gets 130. When all ids are taken the result is first_resource - 1 (127), which
// callers detect as below first_resource.
u8 id_of(Name type)
{
  for (u32 i = 0; i < state.num_ids; ++i)
    if (state.type_names[i] == type)
      return static_cast<u8>(TypeIds::first_resource + i);
  if (state.num_ids == max_resource_types)
    return TypeIds::first_resource - 1;
  state.type_names[state.num_ids] = type;
  return static_cast<u8>(TypeIds::first_resource + state.num_ids++);
}
} // namespace

u8 register_resource_type(Name type, const ResourceTypeOperations& operations)
{
  const u8 id = id_of(type);
  // On failure nothing is stored for the type.
  if (id < TypeIds::first_resource)
  {
    LB_ERROR("Too many resource types, '%s' is not registered!", type.text());
    return id;
  }
  // Re-registering overwrites the callbacks. The type list stays free of duplicates, and a type
  // re-registered after unregistering is appended at the end again.
  state.operations[type] = operations;
  if (std::find(state.types.begin(), state.types.end(), type) == state.types.end())
    state.types.push_back(type);
  return id;
}

void unregister_resource_type(Name type)
{
  // Only the callbacks and the list entry go. type_names still holds the type, so its id and
  // get_resource_type_name are unaffected.
  state.operations.erase(type);
  state.types.erase(std::remove(state.types.begin(), state.types.end(), type), state.types.end());
}

const ResourceTypeOperations* get_resource_operations(Name type)
{
  const auto found = state.operations.find(type);
  return found == state.operations.end() ? nullptr : &found->second;
}

u8 register_resource_storage(Name type, const ComponentStorage& storage, const u32* flags_field)
{
  ResourceTypeOperations operations;
  operations.storage = &storage;
  operations.flags_field = flags_field;
  return register_resource_type(type, operations);
}

u32 resource_num_active(Name type)
{
  const ResourceTypeOperations* operations = get_resource_operations(type);
  if (!operations)
    return 0;
  // A storage takes precedence over any callbacks.
  if (operations->storage)
    return active_count(*operations->storage);
  return operations->get_num_active ? operations->get_num_active() : 0;
}

u32 resource_capacity(Name type)
{
  const ResourceTypeOperations* operations = get_resource_operations(type);
  if (!operations)
    return 0;
  if (operations->storage)
    return operations->storage->capacity;
  return operations->get_capacity ? operations->get_capacity() : 0;
}

u8 resource_flags(Name type, Ref resource)
{
  const ResourceTypeOperations* operations = get_resource_operations(type);
  if (!operations)
    return 0;
  if (const ComponentStorage* storage = operations->storage)
  {
    // A flag byte is read only when a flags field is set, the handle's type id matches the
    // storage, and the handle is live. The field index is read through the pointer at call time.
    if (!operations->flags_field || resource.type_id() != storage->type_id || !is_live(*storage, resource))
      return 0;
    return field_at<u8>(*storage, *operations->flags_field, resource);
  }
  return operations->get_flags ? operations->get_flags(resource) : 0;
}

u8 resource_type_id(Name type)
{
  const ResourceTypeOperations* operations = get_resource_operations(type);
  if (!operations)
    return 0;
  if (operations->storage)
    return operations->storage->type_id;
  return operations->get_type_id ? operations->get_type_id() : 0;
}

const Array<Name>& get_resource_types()
{
  return state.types;
}

Name get_resource_type_name(u8 type_id)
{
  // Ids below 128 or not yet handed out give an empty Name. With num_ids 3, ids 128–130 resolve
  // and 131 does not.
  if (type_id < TypeIds::first_resource ||
      type_id - TypeIds::first_resource >= static_cast<int>(state.num_ids))
    return Name();
  return state.type_names[type_id - TypeIds::first_resource];
}
} // namespace Lumbra::Core
