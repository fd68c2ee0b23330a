/* The plugin header compiled as C99: each table's size as a C compiler lays it out, for the
 * registry's tests to compare with the slot counts. */
#include "api/lumbra_api.h"

#include <string.h>

/* Compiles the plugin header as C and records sizeof of each listed table next to its name, so the
   C++ tests can compare a C compiler's layout with the slot counts they expect. lb_c_table_size
   finds a name with a linear strcmp scan of table_sizes. lb_c_pointer_size gives the size of a
   function pointer, the unit a table's size is measured in. Both have C linkage, which matches how
   the C++ test file declares and calls them. */
typedef struct table_size
{
  const char* name;
  size_t size;
} table_size;

/* Names must match the strings the tests pass in; row order only changes how long the scan runs. */
static const table_size table_sizes[] = {
    {"lb_api_manager_i", sizeof(lb_api_manager_i)},
    {"lb_base_i", sizeof(lb_base_i)},
    {"lb_logging_i", sizeof(lb_logging_i)},
    {"lb_settings_i", sizeof(lb_settings_i)},
    {"lb_world_i", sizeof(lb_world_i)},
    {"lb_save_data_i", sizeof(lb_save_data_i)},
    {"lb_input_system_i", sizeof(lb_input_system_i)},
    {"lb_physx_i", sizeof(lb_physx_i)},
    {"lb_physics_i", sizeof(lb_physics_i)},
    {"lb_debug_geometry_i", sizeof(lb_debug_geometry_i)},
    {"lb_filesystem_i", sizeof(lb_filesystem_i)},
    {"lb_entity_i", sizeof(lb_entity_i)},
    {"lb_component_node_i", sizeof(lb_component_node_i)},
    {"lb_component_camera_i", sizeof(lb_component_camera_i)},
    {"lb_component_light_i", sizeof(lb_component_light_i)},
    {"lb_component_post_effect_volume_i", sizeof(lb_component_post_effect_volume_i)},
    {"lb_component_flipbook_animation_i", sizeof(lb_component_flipbook_animation_i)},
    {"lb_component_voxel_shape_i", sizeof(lb_component_voxel_shape_i)},
    {"lb_component_camera_controller_i", sizeof(lb_component_camera_controller_i)},
    {"lb_component_custom_data_i", sizeof(lb_component_custom_data_i)},
    {"lb_resource_palette_i", sizeof(lb_resource_palette_i)},
    {"lb_custom_components_i", sizeof(lb_custom_components_i)},
    {"lb_localization_i", sizeof(lb_localization_i)},
    {"lb_editor_i", sizeof(lb_editor_i)},
    {"lb_ui_i", sizeof(lb_ui_i)},
    {"lb_particle_system_i", sizeof(lb_particle_system_i)},
    {"lb_sound_i", sizeof(lb_sound_i)},
    {"lb_pathfinding_i", sizeof(lb_pathfinding_i)},
    {"lb_component_tag_api_i", sizeof(lb_component_tag_api_i)},
    {"lb_component_script_i", sizeof(lb_component_script_i)},
    {"lb_component_character_controller_i", sizeof(lb_component_character_controller_i)},
    {"lb_component_particle_i", sizeof(lb_component_particle_i)},
    {"lb_component_joint_i", sizeof(lb_component_joint_i)},
    {"lb_user_script_i", sizeof(lb_user_script_i)},
    {"lb_user_editor_i", sizeof(lb_user_editor_i)},
    {"lb_user_editor_tool_i", sizeof(lb_user_editor_tool_i)},
    {"lb_user_debug_view_i", sizeof(lb_user_debug_view_i)},
    {"lb_user_denoiser_i", sizeof(lb_user_denoiser_i)},
    {"lb_user_events_i", sizeof(lb_user_events_i)},
    {"lb_user_task_i", sizeof(lb_user_task_i)},
};

/* The size of the named table in C, 0 for a name the header does not declare. */
size_t lb_c_table_size(const char* name)
{
  size_t i;
  /* The element count comes from sizeof, so adding a row to table_sizes needs no other change. */
  for (i = 0; i < sizeof(table_sizes) / sizeof(table_sizes[0]); ++i)
    if (strcmp(table_sizes[i].name, name) == 0)
      return table_sizes[i].size;
  /* An unlisted name gives 0, which never equals a positive slot count times a pointer size, so a
     test asking for it fails. */
  return 0;
}

size_t lb_c_pointer_size(void)
{
  /* A function pointer is measured rather than void*, since table slots are function pointers and
     C does not require the two to have the same size. */
  return sizeof(void (*)(void));
}
