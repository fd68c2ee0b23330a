// The order in which the engine's tables are registered.
#include "core/plugins/engine_apis.h"

#include "core/plugins/api_registry.h"

namespace Lumbra::Core::ApiRegistry
{
void register_engine_apis()
{
  register_api("lb_custom_components_i", custom_components_api());
  register_api("lb_base_i", base_api());
  register_api("lb_logging_i", logging_api());
  register_api("lb_settings_i", settings_api());
  register_api("lb_world_i", world_api());
  register_api("lb_save_data_i", save_data_api());
  register_api("lb_input_system_i", input_system_api());
  register_api("lb_particle_system_i", particle_system_api());
  register_api("lb_physx_i", physx_api());
  register_api("lb_physics_i", physics_api());
  register_api("lb_debug_geometry_i", debug_geometry_api());
  register_api("lb_sound_i", sound_api());
  register_api("lb_filesystem_i", filesystem_api());
  register_api("lb_entity_i", entity_api());
  register_api("lb_component_node_i", node_api());
  register_gameplay_component_apis();
  register_api("lb_component_voxel_shape_i", voxel_shape_api());
  register_character_controller_api();
  register_camera_controller_api();
  register_api("lb_resource_palette_i", palette_api());
  // Not in the documented list: joints for plugins that reach the physics library directly.
  register_joint_api();
  register_api("lb_localization_i", localization_api());
}
} // namespace Lumbra::Core::ApiRegistry
