// Entities: named, identified objects that own at most one component of each type. Every
// entity owns exactly one node, which holds its place in the hierarchy.
#pragma once
#include "core/memory.h"
#include "core/name.h"
#include "core/ref.h"

namespace Lumbra::Core::Components::EntityManager
{
void init(); // logs "Initializing Entity Manager..." and registers the "Entity" type

// Creates the entity and its node (a root).
Ref create_entity(Name name);
// Destroys the listed entities with their whole node subtrees and every component they own.
// Each entity is destroyed once, whatever duplicates, descendants or stale handles the list holds.
void destroy_entities(const Ref* entities, u32 count);

bool is_live(Ref entity);
u32 get_num_active();
u32 get_capacity();
const Array<Ref>& get_entities(); // dense order

u64 get_uuid(Ref entity);
void set_uuid(Ref entity, u64 uuid);
Name get_name(Ref entity);
void set_name(Ref entity, Name name);
Ref get_node(Ref entity);
void set_node(Ref entity, Ref node);

// The first live entity with that name, or the invalid handle.
Ref find_entity(Name name);
// The entities of the subtree below (and including) `root`'s node, parents before children.
void collect_subtree(Ref root, Array<Ref>& entities);
} // namespace Lumbra::Core::Components::EntityManager
