// The entity manager: uuid, name and node per entity, and destroying entities with their
// components.
#include "core/components/entity_manager.h"

#include "core/component_storage.h"
#include "core/components/component_registry.h"
#include "core/components/node_manager.h"
#include "core/log.h"

#include <algorithm>

namespace Lumbra::Core::Components::EntityManager
{
namespace
{
// The storage plus the column indices that add_field returned for each entity's name and node,
// which every accessor below passes to field_at.
struct State
{
  ComponentStorage storage;
  u32 name_field = 0;
  u32 node_field = 0;
} state;

// Callbacks handed to the component registry in init, so the registry can report the entity
// table's count, capacity and type id like any other component type.
u32 num_active()
{
  return active_count(state.storage);
}
u32 capacity()
{
  return state.storage.capacity;
}
u8 type_id()
{
  return TypeIds::entity;
}
} // namespace

void init()
{
  LB_INFO("Initializing Entity Manager...");
  init_storage(state.storage, LB_NAME("Entity"), TypeIds::entity, false);
  const Name no_name;
  // Both columns are marked not serialized; a new entity's name starts as an empty Name and its
  // node as the invalid handle until set.
  state.name_field = add_field(state.storage, LB_NAME("undefined"), Name(), sizeof(Name), &no_name,
                               FieldFlags::not_serialized);
  state.node_field = add_field(state.storage, LB_NAME("undefined"), Name(), sizeof(Ref), &invalid_ref,
                               FieldFlags::not_serialized);
  ComponentOperations operations;
  operations.get_num_active = &num_active;
  operations.get_capacity = &capacity;
  operations.get_type_id = &type_id;
  // The entity type registers only count, capacity and type id; destroy_entities also skips it by
  // name in both passes.
  register_component_type(LB_NAME("Entity"), operations, ComponentSerializer{});
}

// Fails with the invalid handle if the storage has no free slot, or if the node cannot be made; in
// that case the new object is destroyed again, so no entity is left without a node.
Ref create_entity(Name name)
{
  const Ref entity = create_object(state.storage, invalid_ref);
  if (!entity.valid())
    return invalid_ref;
  field_at<Name>(state.storage, state.name_field, entity) = name;
  if (!NodeManager::create(entity).valid())
  {
    destroy_object(state.storage, entity);
    return invalid_ref;
  }
  return entity;
}

// Appends without clearing `entities`, so several roots can collect into one list; a dead root
// adds nothing.
void collect_subtree(Ref root, Array<Ref>& entities)
{
  if (!is_live(root))
    return;
  // Pre-order walk through first-child / next-sibling links without recursion.
  const Ref top = get_node(root);
  // Example: A with children B (child D) and C gives A, B, D; D has no sibling, so the walk climbs
  // to B and moves to C; C has neither child nor sibling, so it climbs to A, which is `top`, and
  // stops. The result is A B D C, and A's own siblings are never visited.
  Ref node = top;
  while (node.valid())
  {
    entities.push_back(NodeManager::get_entity(node));
    if (NodeManager::get_first_child(node).valid())
    {
      node = NodeManager::get_first_child(node);
      continue;
    }
    while (node.valid() && node != top && !NodeManager::get_next_sibling(node).valid())
      node = NodeManager::get_parent(node);
    node = (!node.valid() || node == top) ? invalid_ref : NodeManager::get_next_sibling(node);
  }
}

void destroy_entities(const Ref* entities, u32 count)
{
  // Destroying a node takes its descendants with it, so their entities go too; duplicates and
  // stale handles collapse into one list of live entities.
  Array<Ref> doomed;
  for (u32 i = 0; i < count; ++i)
    collect_subtree(entities[i], doomed);
  // Sorting by handle value puts duplicates next to each other so std::unique can drop them. From
  // here on, entities go in handle order, not hierarchy order.
  std::sort(doomed.begin(), doomed.end(), [](Ref a, Ref b) { return a.value < b.value; });
  doomed.erase(std::unique(doomed.begin(), doomed.end()), doomed.end());
  if (doomed.empty())
    return;

  const Name node_type = LB_NAME("Node");
  const Name entity_type = LB_NAME("Entity");
  Array<Ref> components;
  // First pass: each type's release_resources gets one batch of all doomed entities' components,
  // while every component is still live. Types without get_component or release_resources are
  // skipped.
  for (Name type : get_component_types())
  {
    const ComponentOperations* operations = get_component_operations(type);
    if (type == entity_type || !operations->get_component || !operations->release_resources)
      continue;
    components.clear();
    for (Ref entity : doomed)
    {
      const Ref component = operations->get_component(entity);
      if (component.valid())
        components.push_back(component);
    }
    if (!components.empty())
      operations->release_resources(components.data(), static_cast<u32>(components.size()));
  }
  // Second pass: each component of each entity is destroyed, except nodes, which are kept for the
  // last pass.
  for (Ref entity : doomed)
  {
    for (Name type : get_component_types())
    {
      const ComponentOperations* operations = get_component_operations(type);
      if (type == entity_type || type == node_type || !operations->get_component || !operations->destroy)
        continue;
      const Ref component = operations->get_component(entity);
      if (component.valid())
        operations->destroy(component);
    }
  }
  // Nodes last: destroying a node walks its subtree, which must still be linked.
  for (Ref entity : doomed)
  {
    const Ref node = get_node(entity);
    // A node taken down earlier with an ancestor's subtree is no longer live and is skipped here.
    if (NodeManager::is_live(node))
      NodeManager::destroy(node);
    destroy_object(state.storage, entity);
  }
}

bool is_live(Ref entity)
{
  return Core::is_live(state.storage, entity);
}
u32 get_num_active()
{
  return num_active();
}
u32 get_capacity()
{
  return capacity();
}
const Array<Ref>& get_entities()
{
  return state.storage.dense;
}

u64 get_uuid(Ref entity)
{
  return field_at<u64>(state.storage, uuid_field, entity);
}
void set_uuid(Ref entity, u64 uuid)
{
  field_at<u64>(state.storage, uuid_field, entity) = uuid;
}
Name get_name(Ref entity)
{
  return field_at<Name>(state.storage, state.name_field, entity);
}
void set_name(Ref entity, Name name)
{
  field_at<Name>(state.storage, state.name_field, entity) = name;
}
Ref get_node(Ref entity)
{
  return field_at<Ref>(state.storage, state.node_field, entity);
}
void set_node(Ref entity, Ref node)
{
  field_at<Ref>(state.storage, state.node_field, entity) = node;
}

Ref find_entity(Name name)
{
  return find_by_name(state.storage, state.name_field, name);
}
} // namespace Lumbra::Core::Components::EntityManager
