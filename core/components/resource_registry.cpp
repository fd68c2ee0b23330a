// The process-wide resource type registry.
#include "core/components/resource_registry.h"

#include "core/log.h"

#include <algorithm>

namespace Lumbra::Core
{
namespace
{
// Allows one id for each u8 value from first_resource through 255, so a resource type id always
// fits in a byte.
constexpr u32 max_resource_types = 256 - TypeIds::first_resource;

struct State
{
  HashMap<Name, ResourceTypeOperations> operations;
  Array<Name> types;
  Name type_names[max_resource_types]; // id - first_resource -> type; kept across unregistering
  u32 num_ids = 0;
} state;

// Returns the id already given to `type`, so a type registered again after unregistering keeps its
// old id. Otherwise it hands out the next free slot. When all slots are taken it returns
// first_resource - 1, which register_resource_type recognises because it is below first_resource.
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
  if (id < TypeIds::first_resource)
  {
    LB_ERROR("Too many resource types, '%s' is not registered!", type.text());
    return id;
  }
  // Registering a type again overwrites its operations, and the find check keeps each name in
  // `types` only once.
  state.operations[type] = operations;
  if (std::find(state.types.begin(), state.types.end(), type) == state.types.end())
    state.types.push_back(type);
  return id;
}

// The type's slot in type_names is kept, so get_resource_type_name still resolves its id and a
// later registration reuses it.
void unregister_resource_type(Name type)
{
  state.operations.erase(type);
  state.types.erase(std::remove(state.types.begin(), state.types.end(), type), state.types.end());
}

const ResourceTypeOperations* get_resource_operations(Name type)
{
  const auto found = state.operations.find(type);
  return found == state.operations.end() ? nullptr : &found->second;
}

const Array<Name>& get_resource_types() { return state.types; }

Name get_resource_type_name(u8 type_id)
{
  // An id below first_resource, or one never handed out, gives an empty Name.
  if (type_id < TypeIds::first_resource || type_id - TypeIds::first_resource >= static_cast<int>(state.num_ids))
    return Name();
  return state.type_names[type_id - TypeIds::first_resource];
}
} // namespace Lumbra::Core
