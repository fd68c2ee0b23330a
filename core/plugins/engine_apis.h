// The engine's own plugin tables: one static table per interface, filled once and registered in
// the fixed order plugins rely on.
#pragma once
#include "api/lumbra_api.h"

namespace Lumbra::Core::ApiRegistry
{
void register_engine_apis();

// The tables themselves; each lives for the whole run.
lb_base_i* base_api();
lb_logging_i* logging_api();
lb_world_i* world_api();
lb_entity_i* entity_api();
lb_component_node_i* node_api();
} // namespace Lumbra::Core::ApiRegistry
