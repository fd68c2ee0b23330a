// The order in which the engine's tables are registered.
#include "core/plugins/engine_apis.h"

#include "core/plugins/api_registry.h"

namespace Lumbra::Core::ApiRegistry
{
void register_engine_apis()
{
  register_api("lb_base_i", base_api());
  register_api("lb_logging_i", logging_api());
  register_api("lb_world_i", world_api());
  register_api("lb_entity_i", entity_api());
  register_api("lb_component_node_i", node_api());
}
} // namespace Lumbra::Core::ApiRegistry
