// Custom data components ("CustomData"): a free-form list of typed values (variants) that game
// code and plugins keep on an entity. In files the list is written in order as
//   "data": [{"type": "float", "value": 1.5}, {"type": "vec3", "values": [1, 2, 3]}].
#pragma once
#include "core/components/variant.h"
#include "core/memory.h"
#include "core/ref.h"

namespace Lumbra::Core::Components::CustomDataManager
{
// Logs "Initializing CustomData Component Manager..." and registers "CustomData".
void init();
void shutdown();

Ref create(Ref entity);
Ref get_component(Ref entity);
bool is_live(Ref custom_data);
u32 get_num_active();

// The list (empty for a new component or a dead handle).
const Array<Variant>& get_data(Ref custom_data);
// Replaces the list; values of types a file cannot hold (no type, resource references) are left
// out with a warning.
void set_data(Ref custom_data, const Variant* values, u32 count);
} // namespace Lumbra::Core::Components::CustomDataManager
