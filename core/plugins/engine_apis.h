// The engine's own plugin tables: one static table per interface, filled once and registered in
// the fixed order plugins rely on.
#pragma once
#include "api/lumbra_api.h"
#include "core/types.h"

namespace Lumbra::Core::ApiRegistry
{
void register_engine_apis();
// Drops the file watches whose callbacks lie in `library` (a plugin being unloaded); returns how
// many watches went.
u32 remove_plugin_file_watches(void* library);

// The tables themselves; each lives for the whole run.
lb_base_i* base_api();
lb_logging_i* logging_api();
lb_settings_i* settings_api();
lb_world_i* world_api();
lb_save_data_i* save_data_api();
lb_input_system_i* input_system_api();
lb_particle_system_i* particle_system_api();
lb_physx_i* physx_api();
lb_physics_i* physics_api();
lb_debug_geometry_i* debug_geometry_api();
lb_sound_i* sound_api();
lb_filesystem_i* filesystem_api();
lb_entity_i* entity_api();
lb_component_node_i* node_api();
// The gameplay component tables in their order: custom data, flipbook animations, post-effect
// volumes, cameras and lights; the camera controllers' table comes later in the order.
void register_gameplay_component_apis();
void register_camera_controller_api();
void register_character_controller_api();
void register_joint_api();
lb_component_voxel_shape_i* voxel_shape_api();
lb_resource_palette_i* palette_api();
// Plugin-defined component types; registered first, directly after "lb_api_manager_i". The pool
// itself is started by CustomComponentManager::init_pool() before the plugins load.
lb_custom_components_i* custom_components_api();
// The selected language's texts; registered after every other engine table.
lb_localization_i* localization_api();
} // namespace Lumbra::Core::ApiRegistry
