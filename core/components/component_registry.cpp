// The process-wide component type registry.
#include "core/components/component_registry.h"

#include <algorithm>

namespace Lumbra::Core
{
namespace
{
struct State
{
  HashMap<Name, ComponentOperations> operations;
  HashMap<Name, ComponentSerializer> serializers;
  Array<Name> types;
  // Indexed by the u8 type id, so its 256 entries cover every id; an id nobody registered gives
  // the empty Name.
  Name type_names[256];
} state;
} // namespace

void register_component_type(Name type, const ComponentOperations& operations,
                             const ComponentSerializer& serializer)
{
  // Registering a name again replaces its tables but keeps its first place in the registration
  // order.
  state.operations[type] = operations;
  state.serializers[type] = serializer;
  if (std::find(state.types.begin(), state.types.end(), type) == state.types.end())
    state.types.push_back(type);
  // A type without get_type_id cannot be found by id.
  if (operations.get_type_id)
    state.type_names[operations.get_type_id()] = type;
}

void unregister_component_type(Name type)
{
  const auto found = state.operations.find(type);
  if (found == state.operations.end())
    return;
  // The id slot is cleared only if it still names this type, so a later type that took the same id
  // keeps it.
  if (found->second.get_type_id && state.type_names[found->second.get_type_id()] == type)
    state.type_names[found->second.get_type_id()] = Name();
  state.operations.erase(found);
  state.serializers.erase(type);
  state.types.erase(std::remove(state.types.begin(), state.types.end(), type), state.types.end());
}

const ComponentOperations* get_component_operations(Name type)
{
  const auto found = state.operations.find(type);
  return found == state.operations.end() ? nullptr : &found->second;
}

const ComponentSerializer* get_component_serializer(Name type)
{
  const auto found = state.serializers.find(type);
  return found == state.serializers.end() ? nullptr : &found->second;
}

const Array<Name>& get_component_types()
{
  return state.types;
}

Name get_component_type_name(u8 type_id)
{
  return state.type_names[type_id];
}

void refresh_component(Name type, Ref component)
{
  const ComponentOperations* operations = get_component_operations(type);
  if (!operations)
    return;
  // Resources are reloaded only when both operations exist; otherwise refresh is used, and a type
  // with neither is left unchanged.
  if (operations->release_resources && operations->load_resources)
  {
    operations->release_resources(&component, 1);
    operations->load_resources(&component, 1);
  }
  else if (operations->refresh)
    operations->refresh(component);
}
} // namespace Lumbra::Core
