/* The engine's plugin interface, for C99 and C++: the tables of function pointers the engine
 * registers under their names, the user interfaces plugins register for the engine to call, and
 * the three exports every plugin library provides. Each table is a struct of function pointers
 * only, one member per slot in slot order, so its size is the slot count times the pointer size.
 * A null slot is a function the engine does not provide yet. Handles are the engine's 32-bit
 * references, names its 32-bit name hashes; vectors travel as consecutive floats. */
#ifndef LUMBRA_API_H
#define LUMBRA_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

/* The API version a plugin is built against: major in bits 24-31, minor in 16-23, patch in 8-15;
 * bits 0-7 are free for the plugin's own use. The engine loads only 0.4.0. */
#define LB_API_VERSION_MAJOR 0u
#define LB_API_VERSION_MINOR 4u
#define LB_API_VERSION_PATCH 0u
#define LB_MAKE_API_VERSION(major, minor, patch)                                                             \
  ((((uint32_t)(major)) << 24) | (((uint32_t)(minor)) << 16) | (((uint32_t)(patch)) << 8))
#define LB_API_VERSION LB_MAKE_API_VERSION(LB_API_VERSION_MAJOR, LB_API_VERSION_MINOR, LB_API_VERSION_PATCH)

  typedef uint32_t lb_ref;  /* index 16 bits, generation 8, type id 8; 0x00FFFFFF is no handle */
  typedef uint32_t lb_name; /* hash of a text; 0 is no name */
  typedef int32_t lb_bool;  /* 0 false, anything else true */

#define LB_INVALID_REF 0x00FFFFFFu

  /* A property value: its value type's name and 16 bytes of payload. */
  typedef struct lb_variant
  {
    lb_name type;
    uint8_t payload[16];
  } lb_variant;

  /* The exports of a plugin library, with C linkage:
   *   uint32_t get_api_version(void);                 the version the plugin was built against
   *   int32_t load_plugin(lb_api_manager_i* api);      negative: an error code, the plugin stays out
   *   void unload_plugin(void);                        unregisters everything the plugin registered */
  struct lb_api_manager_i;
  typedef uint32_t (*lb_get_api_version_fn)(void);
  typedef int32_t (*lb_load_plugin_fn)(struct lb_api_manager_i* api);
  typedef void (*lb_unload_plugin_fn)(void);

  /* ---- "lb_api_manager_i": the registry of named interfaces ---- */
  typedef struct lb_api_manager_i
  {
    /* 1: appends the pointer to the list of that name (the same pointer twice is listed twice) */
    void (*register_api)(const char* name, void* api);
    /* 2: removes every occurrence of the pointer under every name */
    void (*unregister_api)(void* api);
    /* 3: the first pointer registered under the name, or null */
    void* (*get_api)(const char* name);
    /* 4: the pointer registered after the last occurrence of `api` under its name, or null */
    void* (*get_next_api)(void* api);
  } lb_api_manager_i;

  /* A job function runs items [first, end) on a worker (thread 0 is the submitting thread). */
  typedef void (*lb_job_fn)(uint32_t first, uint32_t end, uint32_t thread_index, void* user_data);
  typedef uint32_t lb_job_group; /* 0 is no group */

  /* ---- "lb_base_i": handles, names, property values, time, the plugins heap and jobs ---- */
  typedef struct lb_base_i
  {
    lb_bool (*ref_is_valid)(lb_ref ref);         /* 1 */
    uint32_t (*ref_get_type)(lb_ref ref);        /* 2: the type id */
    uint32_t (*ref_get_index)(lb_ref ref);       /* 3 */
    uint32_t (*ref_get_generation)(lb_ref ref);  /* 4 */
    const char* (*name_get_text)(lb_name name);  /* 5: "" for an unknown hash */
    lb_name (*name_from_text)(const char* text); /* 6: hashes and interns the text */
    /* 7-36: a value of each type as a variant, and back. A read of the wrong type logs a warning
     * and gives zeros (vector reads fill `out` and return false). */
    lb_variant (*variant_from_float)(float value);
    float (*variant_get_float)(lb_variant variant);
    lb_variant (*variant_from_uint)(uint32_t value);
    uint32_t (*variant_get_uint)(lb_variant variant);
    lb_variant (*variant_from_int)(int32_t value);
    int32_t (*variant_get_int)(lb_variant variant);
    lb_variant (*variant_from_name)(lb_name value);
    lb_name (*variant_get_name)(lb_variant variant);
    lb_variant (*variant_from_vec2)(const float* xy);
    lb_bool (*variant_get_vec2)(lb_variant variant, float* xy);
    lb_variant (*variant_from_vec3)(const float* xyz);
    lb_bool (*variant_get_vec3)(lb_variant variant, float* xyz);
    lb_variant (*variant_from_vec4)(const float* xyzw);
    lb_bool (*variant_get_vec4)(lb_variant variant, float* xyzw);
    lb_variant (*variant_from_quat)(const float* wxyz);
    lb_bool (*variant_get_quat)(lb_variant variant, float* wxyz);
    lb_variant (*variant_from_ivec2)(const int32_t* xy);
    lb_bool (*variant_get_ivec2)(lb_variant variant, int32_t* xy);
    lb_variant (*variant_from_ivec3)(const int32_t* xyz);
    lb_bool (*variant_get_ivec3)(lb_variant variant, int32_t* xyz);
    lb_variant (*variant_from_ivec4)(const int32_t* xyzw);
    lb_bool (*variant_get_ivec4)(lb_variant variant, int32_t* xyzw);
    lb_variant (*variant_from_uvec2)(const uint32_t* xy);
    lb_bool (*variant_get_uvec2)(lb_variant variant, uint32_t* xy);
    lb_variant (*variant_from_uvec3)(const uint32_t* xyz);
    lb_bool (*variant_get_uvec3)(lb_variant variant, uint32_t* xyz);
    lb_variant (*variant_from_uvec4)(const uint32_t* xyzw);
    lb_bool (*variant_get_uvec4)(lb_variant variant, uint32_t* xyzw);
    lb_variant (*variant_from_resource)(lb_name resource_name);
    lb_name (*variant_get_resource)(lb_variant variant);
    float (*get_world_time)(void);                     /* 37: seconds of world time */
    float (*get_delta_time)(void);                     /* 38: this frame's scaled step */
    void* (*allocate)(size_t bytes, size_t alignment); /* 39: from the plugins heap */
    void* (*reallocate)(void* memory, size_t bytes);   /* 40: alignment 8 */
    void (*free)(void* memory);                        /* 41 */
    void (*run_parallel)(lb_job_fn job, uint32_t item_count, void* user_data); /* 42: returns when done */
    lb_job_group (*create_job_group)(lb_job_fn job, uint32_t item_count, void* user_data); /* 43 */
    lb_bool (*dispatch_job_group)(lb_job_group group); /* 44: queues it; does not wait */
    void (*wait_job_group)(lb_job_group group);        /* 45: waits, then frees the group */
    lb_bool (*job_group_is_done)(lb_job_group group);  /* 46 */
  } lb_base_i;

  /* ---- "lb_logging_i": each logs the text as one line at its level ---- */
  typedef struct lb_logging_i
  {
    void (*log_info)(const char* text);
    void (*log_warning)(const char* text);
    void (*log_error)(const char* text);
  } lb_logging_i;

  /* ---- "lb_settings_i": settings by name; an unknown name logs "Setting not found" ---- */
  typedef struct lb_setting
  {
    lb_name name;
    lb_name type;   /* "uint32", "float", "bool" or "Name" */
    uint32_t value; /* uint32 as is, float as its bits, bool 0 or 1, Name as its hash */
  } lb_setting;

  typedef struct lb_settings_i
  {
    lb_bool (*get_setting)(const char* name, lb_setting* out); /* 1 */
    lb_bool (*set_setting)(const lb_setting* setting);         /* 2: the type must match */
    uint32_t (*get_uint)(const char* name);                    /* 3 */
    lb_bool (*set_uint)(const char* name, uint32_t value);     /* 4 */
    float (*get_float)(const char* name);                      /* 5 */
    lb_bool (*set_float)(const char* name, float value);       /* 6 */
    lb_bool (*get_bool)(const char* name);                     /* 7 */
    lb_bool (*set_bool)(const char* name, lb_bool value);      /* 8 */
  } lb_settings_i;

  /* ---- "lb_world_i": the open world, prefabs and the world's time scale ---- */
  typedef struct lb_world_i
  {
    lb_name (*get_world_name)(void);     /* 1: the open world's name */
    lb_bool (*load_world)(lb_name name); /* 2: "worlds/<name>.world.json"; the old world stays on failure */
    lb_bool (*save_world)(lb_name name); /* 3: into the active data source */
    void (*unload_world)(void);          /* 4 */
    lb_ref (*spawn_prefab)(const char* path); /* 5: "<path>.prefab.json"; the root entity, unattached */
    lb_bool (*save_prefab)(lb_ref root_entity, const char* path); /* 6 */
    void (*push_time_scale)(float factor);                        /* 7: multiplies the world time scale */
    void (*pop_time_scale)(void);  /* 8: restores the scale before the last push */
    float (*get_time_scale)(void); /* 9 */
    /* 10: damages the voxel shapes a sphere reaches (flags: 1 scorch, 2 mark; resistances above
     * `max_resistance` hold, 255 damages everything); true when a voxel changed */
    lb_bool (*apply_radius_damage)(const float* center, float radius, uint32_t flags,
                                   uint32_t max_resistance);
    /* 11: the ray from the mouse cursor (the view's centre while the cursor is captured) through
     * the active camera; false without a camera */
    lb_bool (*get_mouse_ray)(float* origin, float* direction);
    lb_ref (*get_world_root)(void); /* 12: the root entity, LB_INVALID_REF without a world */
  } lb_world_i;

  /* ---- "lb_entity_i" ---- */
  typedef struct lb_entity_i
  {
    lb_bool (*is_valid)(lb_ref entity);            /* 1: a live entity */
    lb_name (*get_name)(lb_ref entity);            /* 2 */
    void (*set_name)(lb_ref entity, lb_name name); /* 3 */
    lb_ref (*create_entity)(lb_name name);         /* 4: with a node, attached to nothing */
    lb_ref (*find_entity)(lb_name name);           /* 5: the first live entity of that name */
    void (*destroy_entity)(lb_ref entity);         /* 6: with its components and its node's subtree */
  } lb_entity_i;

  /* ---- "lb_save_data_i": "save_data/<name>.save_data.json" in the per-user folder ---- */
  typedef struct lb_save_data_i
  {
    lb_bool (*save_data)(const char* name, lb_ref root_entity); /* 1: the entity and its subtree */
    lb_ref (*load_data)(const char* name);                      /* 2: the new root entity, unattached */
  } lb_save_data_i;

  /* ---- "lb_input_system_i" ---- */
  typedef struct lb_input_system_i
  {
    uint32_t (*get_key_state)(uint32_t key, uint32_t row); /* 1: 0 released, 1 pressed, 2 just released */
    float (*get_axis_state)(uint32_t axis, uint32_t controller); /* 2: -1..1 sticks, 0..1 triggers */
    void (*get_mouse_position)(float* xy);                       /* 3: pixels in the window */
    void (*get_mouse_motion)(float* xy);                         /* 4: this frame's motion, pixels */
    void (*get_mouse_wheel)(float* xy);                          /* 5: this frame's wheel steps */
    uint32_t (*get_binding_state)(lb_name binding);              /* 6: a global key binding, as slot 1 */
  } lb_input_system_i;

  /* ---- "lb_physx_i": the physics library's own objects (Bullet 3), opaque ---- */
  typedef struct lb_physx_i
  {
    void* (*get_physics)(void); /* 1: the physics object: the scene's btCollisionDispatcher */
    void* (*get_scene)(void);   /* 2: the btDiscreteDynamicsWorld */
    /* 3: a voxel shape component's btRigidBody; null when it has none */
    void* (*get_actor)(lb_ref voxel_shape);
  } lb_physx_i;

  /* ---- "lb_physics_i": queries against the bodies of the physics scene ---- */
  typedef struct lb_physics_hit
  {
    float distance;
    float position[3];
    float normal[3];
    lb_ref node; /* the node of the body that was hit */
  } lb_physics_hit;

  typedef struct lb_query_shape
  {
    uint32_t type;         /* 0 sphere, 1 capsule (along its local Y), 2 box */
    float radius;          /* sphere and capsule */
    float half_height;     /* capsule: half the straight section */
    float half_extents[3]; /* box */
  } lb_query_shape;

  /* The queries see the voxel shapes' bodies (collision group 0); the raycast also group 1. */
  typedef struct lb_physics_i
  {
    /* 1: the nearest body along the direction within `distance` */
    lb_bool (*raycast)(const float* origin, const float* direction, float distance, lb_physics_hit* hit);
    /* 2: the nearest body a sphere moved from `center` along the direction meets */
    lb_bool (*sweep_sphere)(const float* center, float radius, const float* direction, float distance,
                            lb_physics_hit* hit);
    /* 3: the node of the first body a sphere touches, LB_INVALID_REF for none */
    lb_ref (*overlap_sphere)(const float* center, float radius);
    /* 4: slot 2 for any shape at a pose */
    lb_bool (*sweep)(const lb_query_shape* shape, const float* position, const float* rotation_wxyz,
                     const float* direction, float distance, lb_physics_hit* hit);
    /* 5: slot 3 for any shape at a pose */
    lb_ref (*overlap)(const lb_query_shape* shape, const float* position, const float* rotation_wxyz);
  } lb_physics_i;

  /* ---- "lb_debug_geometry_i": lines and shapes drawn for one frame; colours are RGBA ---- */
  typedef struct lb_debug_geometry_i
  {
    lb_bool (*add_line)(const float* start, const float* end, const float* color);               /* 1 */
    uint32_t (*add_triangles)(const float* vertices, uint32_t vertex_count, const float* color); /* 2 */
    void (*add_box)(const float* center, const float* half_extents, const float* rotation_wxyz,
                    const float* color, lb_bool solid);                                               /* 3 */
    void (*add_sphere)(const float* center, float radius, const float* color);                        /* 4 */
    void (*add_axis_cross)(const float* origin, const float* rotation_wxyz, float size);              /* 5 */
    void (*add_arrow)(const float* origin, const float* direction, float length, const float* color); /* 6 */
    void (*set_culling)(lb_bool enabled);                                                             /* 7 */
    lb_bool (*get_culling)(void);                                                                     /* 8 */
    void (*set_culling_position)(const float* position); /* 9: null goes back to the camera's */
  } lb_debug_geometry_i;

  /* ---- "lb_filesystem_i" ---- */
  typedef void (*lb_file_changed_fn)(const char* file_name);
  typedef struct lb_filesystem_i
  {
    /* 1: a file through the data sources (packages first); the bytes come from the plugins heap,
     * followed by a zero byte not counted in `size`; free them with slot 5 */
    lb_bool (*load_file)(const char* path, void** data, uint64_t* size);
    /* 2: replaces "<active data source>/<path>" whole; the path stays below the data folder */
    lb_bool (*write_file)(const char* path, const void* data, uint64_t size);
    /* 3: calls `callback` with the name of each file finished in "<source>/<folder>" */
    uint32_t (*add_file_watch)(const char* folder, lb_file_changed_fn callback);
    uint32_t (*remove_file_watch)(lb_file_changed_fn callback); /* 4 */
    void (*free_file)(void* data);                              /* 5 */
  } lb_filesystem_i;

/* Every component table starts with these fifteen slots. Property names are the reflected names
 * of the component type ("Position", "Fov", ...). */
#define LB_COMPONENT_BLOCK                                                                                   \
  lb_name (*get_type)(void);                  /*  1: the component type's name */                            \
  lb_ref (*create)(lb_ref entity);            /*  2 */                                                       \
  void (*destroy)(lb_ref component);          /*  3 */                                                       \
  void (*refresh)(lb_ref component);          /*  4: releases and acquires its resources again */            \
  uint32_t (*get_num_active)(void);           /*  5 */                                                       \
  lb_ref (*get_component)(lb_ref entity);     /*  6: the component of an entity */                           \
  lb_ref (*get_component_at)(uint32_t index); /*  7: index below get_num_active() */                         \
  uint32_t (*get_index)(lb_ref component);    /*  8: its index, or UINT32_MAX */                             \
  lb_bool (*is_alive)(lb_ref component);      /*  9 */                                                       \
  lb_ref (*get_entity)(lb_ref component);     /* 10 */                                                       \
  lb_variant (*get_property)(lb_ref component, const char* name);                /* 11 */                    \
  lb_bool (*set_property)(lb_ref component, const char* name, lb_variant value); /* 12 */                    \
  lb_name (*get_property_type)(lb_ref component, const char* name);              /* 13: its value type */    \
  lb_bool (*has_property)(lb_ref component, const char* name);                   /* 14 */                    \
  /* 15: writes up to `capacity` property names, returns how many the component has */                       \
  uint32_t (*get_property_names)(lb_ref component, const char** names, uint32_t capacity);

  /* ---- "lb_component_node_i": the node hierarchy and transforms ---- */
  typedef struct lb_component_node_i
  {
    LB_COMPONENT_BLOCK
    lb_ref (*get_parent)(lb_ref node);                              /* 16 */
    lb_ref (*get_first_child)(lb_ref node);                         /* 17 */
    lb_ref (*get_next_sibling)(lb_ref node);                        /* 18 */
    lb_ref (*get_previous_sibling)(lb_ref node);                    /* 19 */
    lb_bool (*attach)(lb_ref child, lb_ref parent);                 /* 20 */
    void (*detach)(lb_ref node);                                    /* 21 */
    uint32_t (*get_depth)(lb_ref node);                             /* 22 */
    uint32_t (*get_flags)(lb_ref node);                             /* 23 */
    void (*set_flags)(lb_ref node, uint32_t flags);                 /* 24: 0-255 */
    lb_bool (*is_disabled)(lb_ref node);                            /* 25: its own flag or an ancestor's */
    lb_bool (*is_spawned)(lb_ref node);                             /* 26 */
    void (*get_local_position)(lb_ref node, float* xyz);            /* 27 */
    void (*set_local_position)(lb_ref node, const float* xyz);      /* 28 */
    void (*get_local_orientation)(lb_ref node, float* wxyz);        /* 29 */
    void (*set_local_orientation)(lb_ref node, const float* wxyz);  /* 30 */
    void (*get_local_euler_angles)(lb_ref node, float* xyz);        /* 31: radians */
    void (*set_local_euler_angles)(lb_ref node, const float* xyz);  /* 32 */
    void (*get_local_size)(lb_ref node, float* xyz);                /* 33 */
    void (*set_local_size)(lb_ref node, const float* xyz);          /* 34 */
    void (*get_world_position)(lb_ref node, float* xyz);            /* 35 */
    void (*set_world_position)(lb_ref node, const float* xyz);      /* 36 */
    void (*get_world_orientation)(lb_ref node, float* wxyz);        /* 37 */
    void (*set_world_orientation)(lb_ref node, const float* wxyz);  /* 38 */
    void (*get_world_size)(lb_ref node, float* xyz);                /* 39 */
    void (*set_world_size)(lb_ref node, const float* xyz);          /* 40 */
    void (*get_world_matrix)(lb_ref node, float* matrix);           /* 41: 16 floats, column-major */
    void (*update_transforms)(const lb_ref* nodes, uint32_t count); /* 42: now, with their subtrees */
    void (*request_transform_update)(lb_ref node);                  /* 43: at the next frame's node step */
    uint32_t (*get_root_count)(void);                               /* 44: nodes without a parent */
    lb_ref (*get_root_at)(uint32_t index);                          /* 45 */
  } lb_component_node_i;

  /* ---- Component tables of the gameplay components ---- */
  typedef struct lb_component_camera_i
  {
    LB_COMPONENT_BLOCK
  } lb_component_camera_i;

  typedef struct lb_component_light_i
  {
    LB_COMPONENT_BLOCK
  } lb_component_light_i;

  typedef struct lb_component_post_effect_volume_i
  {
    LB_COMPONENT_BLOCK
  } lb_component_post_effect_volume_i;

  typedef struct lb_component_flipbook_animation_i
  {
    LB_COMPONENT_BLOCK
    uint32_t (*get_displayed_frame)(lb_ref component);           /* 16: the frame shown now */
    void (*set_current_frame)(lb_ref component, uint32_t frame); /* 17: 0-255 */
  } lb_component_flipbook_animation_i;

  typedef struct lb_component_camera_controller_i
  {
    LB_COMPONENT_BLOCK
    void (*set_target)(lb_ref component, lb_ref node); /* 16: the node it follows */
    lb_ref (*get_target)(lb_ref component);            /* 17 */
    /* 18: sets the (pitch, yaw, roll) angles and the smoothed ones, so the view jumps there */
    void (*snap_angles)(lb_ref component, const float* pitch_yaw_roll);
  } lb_component_camera_controller_i;

  /* Custom data: a list of values. Slots 11-15 name the values by their position ("0", "1", ...). */
  typedef struct lb_component_custom_data_i
  {
    LB_COMPONENT_BLOCK
    uint32_t (*get_value_count)(lb_ref component);             /* 16 */
    lb_variant (*get_value)(lb_ref component, uint32_t index); /* 17: no type past the end */
    void (*set_values)(lb_ref component, const lb_variant* values,
                       uint32_t count);                    /* 18: replaces the list */
    void (*add_value)(lb_ref component, lb_variant value); /* 19: appends */
  } lb_component_custom_data_i;

  /* ---- "lb_component_voxel_shape_i": voxel shapes, their grids, bodies and voxel queries ---- */
  typedef struct lb_voxel_hit
  {
    float distance;
    float position[3];
    float normal[3];
    lb_ref component;  /* the voxel shape component that was hit */
    uint32_t voxel[3]; /* grid coordinates of the voxel */
  } lb_voxel_hit;

  typedef struct lb_component_voxel_shape_i
  {
    LB_COMPONENT_BLOCK
    /* Voxel coordinates are three unsigned bytes; no voxel write requests a rebuild (slot 30 does). */
    lb_ref (*get_palette)(lb_ref component); /* 16: paletteName's palette, else the resource's */
    void (*world_to_grid)(lb_ref component, const float* world, float* grid);           /* 17 */
    void (*world_to_grid_integer)(lb_ref component, const float* world, int32_t* grid); /* 18: truncated */
    void (*grid_to_world)(lb_ref component, const float* grid, float* world);           /* 19 */
    void (*set_voxel_clamped)(lb_ref component, uint8_t x, uint8_t y, uint8_t z, uint8_t value); /* 20 */
    void (*set_voxel)(lb_ref component, uint8_t x, uint8_t y, uint8_t z, uint8_t value); /* 21: inside only */
    void (*mark_voxel_damaged)(lb_ref component, uint8_t x, uint8_t y, uint8_t z);       /* 22 */
    /* 23, 24: the bond across a face (0 -x, 1 +x, 2 -y, 3 +y, 4 -z, 5 +z) */
    void (*break_voxel_bond)(lb_ref component, uint8_t x, uint8_t y, uint8_t z, uint32_t face);
    lb_bool (*is_voxel_bonded)(lb_ref component, uint8_t x, uint8_t y, uint8_t z, uint32_t face);
    void (*fill_box)(lb_ref component, const uint8_t* min, const uint8_t* max, uint8_t value); /* 25 */
    lb_bool (*crop)(lb_ref component);                                                         /* 26 */
    uint8_t (*get_voxel)(lb_ref component, uint8_t x, uint8_t y, uint8_t z); /* 27: 0 outside */
    void (*get_dimensions)(lb_ref component, uint16_t* xyz);                 /* 28 */
    uint8_t* (*get_grid)(lb_ref component);                                  /* 29: storage order */
    void (*request_rebuild)(lb_ref component);                               /* 30 */
    lb_bool (*has_pending_rebuilds)(lb_ref component);                       /* 31 */
    /* 32: the nearest voxel of one shape along the ray within `max_distance` */
    lb_bool (*raycast_voxel_shape)(lb_ref component, const float* origin, const float* direction,
                                   float max_distance, lb_voxel_hit* hit);
    /* 33: the ray against one shape's grid box (its exit faces with `back_faces`) */
    lb_bool (*raycast_voxel_shape_box)(lb_ref component, const float* origin, const float* direction,
                                       float max_distance, int32_t back_faces, lb_voxel_hit* hit);
    /* 34: the nearest voxel of all shapes but the excluded ones */
    lb_bool (*raycast_voxel_shapes)(const float* origin, const float* direction, float max_distance,
                                    lb_voxel_hit* hit, const lb_ref* excluded, uint32_t excluded_count);
    /* 35: the shapes a sphere touches: with a null array *count becomes their number, otherwise at
     * most *count are written and *count becomes how many */
    void (*shapes_in_sphere)(const float* center, float radius, lb_ref* components, uint32_t* count);
    void (*add_force)(lb_ref component, const float* force);                                     /* 36 */
    void (*add_torque)(lb_ref component, const float* torque);                                   /* 37 */
    void (*add_force_at_position)(lb_ref component, const float* force, const float* world);     /* 38 */
    void (*add_force_at_grid_position)(lb_ref component, const float* force, const float* grid); /* 39 */
    void (*set_linear_velocity)(lb_ref component, const float* xyz, lb_bool wake);               /* 40 */
    void (*get_linear_velocity)(lb_ref component, float* xyz);                                   /* 41 */
    void (*set_angular_velocity)(lb_ref component, const float* xyz, lb_bool wake);              /* 42 */
    void (*get_angular_velocity)(lb_ref component, float* xyz);                                  /* 43 */
  } lb_component_voxel_shape_i;

  /* ---- "lb_resource_palette_i": palette resources, 256 entries of a colour (0xAARRGGBB), a
   * material word and an emission strength; voxel value v uses entry v - 1 ---- */
  typedef struct lb_resource_palette_i
  {
    lb_name (*get_type)(void);                                               /*  1: "Palette" */
    lb_ref (*get_or_create)(lb_name name, lb_name data_source);              /*  2 */
    lb_ref (*find)(lb_name name);                                            /*  3 */
    void (*destroy)(lb_ref palette);                                         /*  4 */
    uint32_t (*get_num_active)(void);                                        /*  5 */
    lb_ref (*get_palette_at)(uint32_t index);                                /*  6 */
    lb_bool (*is_alive)(lb_ref palette);                                     /*  7 */
    lb_name (*get_name)(lb_ref palette);                                     /*  8 */
    uint32_t (*get_color)(lb_ref palette, uint32_t entry);                   /*  9 */
    void (*set_color)(lb_ref palette, uint32_t entry, uint32_t argb);        /* 10 */
    uint32_t (*get_material)(lb_ref palette, uint32_t entry);                /* 11 */
    void (*set_material)(lb_ref palette, uint32_t entry, uint32_t material); /* 12 */
    float (*get_emission)(lb_ref palette, uint32_t entry);                   /* 13 */
    void (*set_emission)(lb_ref palette, uint32_t entry, float emission);    /* 14 */
    void (*upload)(lb_ref palette); /* 15: after edits, for the GPU */
    int32_t (*get_damage_mapping)(lb_ref palette, uint32_t level, uint32_t entry); /* 16 */
    lb_bool (*get_words)(lb_ref palette, uint32_t* words_768); /* 17: copies the 768 words */
    lb_bool (*save_all)(const char* data_source_folder);       /* 18: every palette's file */
  } lb_resource_palette_i;

  /* ---- Tables of subsystems still being built: declared with their slots now, registered by the
   * engine once their subsystem runs (get_api returns null until then). ---- */

  /* "lb_custom_components_i": plugin-defined component types. Every function but the first takes
   * the instance number that allocate_type returned (0xFFFF when all 64 are taken). A type is set up
   * with allocate_type, init_type, then add_property per property; release_type unregisters it and
   * drops its components. add_property is true when the property was declared (data must be NULL;
   * flags are the low 8 bits); property arrays are in dense order and move when components are
   * created. */
  typedef struct lb_custom_components_i
  {
    uint16_t (*allocate_type)(void);         /*  1 */
    void (*release_type)(uint16_t instance); /*  2 */
    lb_bool (*add_property)(uint16_t instance, const char* name, lb_variant default_value, void* data,
                            uint32_t flags);                          /* 3 */
    void (*init_type)(uint16_t instance, const char* name);           /*  4 */
    uint8_t (*get_type_id)(uint16_t instance);                        /*  5 */
    lb_ref (*create)(uint16_t instance, lb_ref entity);               /*  6 */
    void (*destroy)(uint16_t instance, lb_ref component);             /*  7 */
    void* (*get_property_data)(uint16_t instance, const char* name);  /*  8 */
    lb_ref* (*get_owners)(uint16_t instance);                         /*  9 */
    uint32_t (*get_num_active)(uint16_t instance);                    /* 10 */
    lb_ref* (*get_owner)(uint16_t instance, lb_ref component);        /* 11 */
    lb_ref (*get_component)(uint16_t instance, lb_ref entity);        /* 12 */
    lb_bool (*is_alive)(uint16_t instance, lb_ref component);         /* 13 */
    lb_ref (*get_handle)(uint16_t instance, lb_ref component);        /* 14 */
    uint32_t (*get_dense_index)(uint16_t instance, lb_ref component); /* 15 */
  } lb_custom_components_i;

  /* "lb_localization_i": the texts of the selected language (files in "media/localization/") */
  typedef struct lb_localization_i
  {
    /* 0: the selected language's text of `key`, else the key itself; valid until the language
     * files load again */
    const char* (*get_text)(const char* key);
    lb_name (*get_language)(void);                 /* 1: the selected language */
    void (*select_language)(const char* language); /* 2: any name, loaded or not */
  } lb_localization_i;

  /* "lb_editor_i": the editor's selection */
  typedef struct lb_editor_i
  {
    lb_ref (*get_selected_entity)(void);              /* 1: the primary selection */
    uint32_t (*get_selection_count)(void);            /* 2 */
    lb_ref (*get_selected_entity_at)(uint32_t index); /* 3 */
  } lb_editor_i;

  /* "lb_ui_i": the immediate-mode in-game user interface; colours are RGBA, rectangles nest */
  typedef struct lb_ui_anchor
  {
    float anchor;
    float offset;
  } lb_ui_anchor;

  typedef struct lb_ui_i
  {
    void (*draw_rect)(const float* color);                                               /*  1 */
    void (*draw_quad_kind2)(const float* color);                                         /*  2 */
    void (*draw_quad_kind3)(const float* color, int32_t argument);                       /*  3 */
    void (*draw_image)(const char* image, const float* tint);                            /*  4 */
    void (*get_image_size)(const char* image, float* size);                              /*  5 */
    void (*draw_text)(const char* text, uint8_t align_x, uint8_t align_y, lb_bool wrap); /* 6 */
    void (*calc_text_bounds)(const char* text, uint8_t align_x, uint8_t align_y, lb_bool wrap,
                             float* bounds);     /* 7 */
    void (*get_last_text_bounds)(float* bounds); /*  8 */
    void (*push_rect)(lb_ui_anchor x_min, lb_ui_anchor x_max, lb_ui_anchor y_min, lb_ui_anchor y_max,
                      float rotation);                                                /* 9 */
    void (*push_anchored_rect)(uint8_t preset, const float* offsets, float rotation); /* 10 */
    void (*pop_rect)(void);                                                           /* 11 */
    void (*push_fit_transform)(const float* design_size);                             /* 12 */
    void (*push_transform)(float scale, const float* offset);                         /* 13 */
    void (*pop_transform)(void);                                                      /* 14 */
    void (*push_style_float)(uint8_t index, float value);                             /* 15 */
    void (*push_style_vec4)(uint8_t index, const float* value);                       /* 16 */
    void (*pop_style)(void);                                                          /* 17 */
    uint32_t (*push_clip_rect)(void);                                                 /* 18 */
    float (*push_font_size)(float pixels);                                            /* 19 */
    void (*pop_font_size)(void);                                                      /* 20 */
    lb_bool (*is_point_in_rect)(const float* point);                                  /* 21 */
  } lb_ui_i;

  /* "lb_particle_system_i" */
  typedef uint32_t lb_particle_emitter;
  typedef struct lb_particle_system_i
  {
    lb_particle_emitter (*spawn_particle_emitter)(lb_name effect, const float* position, float duration,
                                                  lb_bool burst);                          /* 1 */
    void (*destroy_particle_emitter)(lb_particle_emitter emitter);                         /* 2 */
    void (*attach_particle_emitter)(lb_particle_emitter emitter, lb_ref node);             /* 3 */
    void (*set_particle_emitter_spawn_rate)(lb_particle_emitter emitter, float rate);      /* 4 */
    void (*set_particle_emitter_position)(lb_particle_emitter emitter, const float* xyz);  /* 5 */
    void (*set_particle_emitter_scale)(lb_particle_emitter emitter, float scale);          /* 6 */
    void (*set_particle_emitter_direction)(lb_particle_emitter emitter, const float* xyz); /* 7 */
  } lb_particle_system_i;

  /* "lb_sound_i" */
  typedef struct lb_sound_i
  {
    uint64_t (*play_sound_effect)(const char* effect); /* 1: UINT64_MAX for an unknown effect */
    void (*stop_sound_effect)(uint64_t id);            /* 2 */
    void (*set_sound_effect_position)(uint64_t id, const float* xyz); /* 3 */
    void (*get_spectrum)(float** bins, int32_t* count);               /* 4: the 50 smoothed bins */
  } lb_sound_i;

  /* "lb_pathfinding_i" */
  typedef struct lb_pathfinding_settings
  {
    float cell_size;
    float agent_radius;
    float agent_height;
    uint32_t max_expansions_per_frame;
    uint32_t max_cells;
  } lb_pathfinding_settings;

  typedef struct lb_pathfinding_i
  {
    uint16_t (*find_path)(const float* start, const float* target,
                          const lb_pathfinding_settings* settings);       /* 1 */
    lb_bool (*is_valid)(uint16_t path);                                   /* 2 */
    void (*reset_path_iteration)(uint16_t path);                          /* 3 */
    void (*destroy_path)(uint16_t path);                                  /* 4 */
    lb_bool (*is_path_found)(uint16_t path);                              /* 5 */
    lb_bool (*get_next_waypoint)(uint16_t path, float* xyz);              /* 6 */
    void (*draw_path)(uint16_t path, const float* color, uint32_t flags); /* 7 */
    void (*draw_open_list)(uint16_t path, uint32_t flags);                /* 8 */
  } lb_pathfinding_i;

  typedef struct lb_component_tag_api_i
  {
    LB_COMPONENT_BLOCK
    lb_ref (*find_entity_with_tag)(lb_name tag); /* 16: the first live entity carrying the tag */
  } lb_component_tag_api_i;

  typedef struct lb_component_script_i
  {
    LB_COMPONENT_BLOCK
  } lb_component_script_i;

  typedef struct lb_component_character_controller_i
  {
    LB_COMPONENT_BLOCK
    void (*add_velocity)(lb_ref component, const float* velocity); /* 16: added to this frame's request */
    lb_bool (*is_on_ground)(lb_ref component);                     /* 17 */
    lb_bool (*touches_sides)(lb_ref component);                    /* 18 */
    lb_bool (*touches_above)(lb_ref component);                    /* 19 */
  } lb_component_character_controller_i;

  typedef struct lb_component_particle_i
  {
    LB_COMPONENT_BLOCK
    lb_particle_emitter (*get_emitter)(lb_ref component); /* 16: the emitter the component runs */
  } lb_component_particle_i;

  /* Joints between two voxel shape bodies, attached at run time to the voxels around the joint's
   * node; the physics library's own joint object for plugins that use the library directly. */
  typedef struct lb_component_joint_i
  {
    LB_COMPONENT_BLOCK
    void* (*get_native_joint)(lb_ref component); /* 16: its btTypedConstraint; null while not built */
  } lb_component_joint_i;

  /* ---- User interfaces: plugins register these; the engine calls every registered one in
   * registration order and skips null slots. ---- */

  /* An event record in a range: the event type's name, the payload's size, then the payload. */
  typedef struct lb_user_event
  {
    lb_name type;
    uint32_t payload_size;
  } lb_user_event;

  /* "lb_user_events_i" */
  typedef struct lb_user_events_i
  {
    /* 1: every frame, with the frame's contact event records (the range may be empty) */
    void (*on_physics_events)(const uint8_t* begin, const uint8_t* end);
    /* 2: with the frame's voxel shape event records, when there are any */
    void (*on_voxel_shape_events)(const uint8_t* begin, const uint8_t* end);
  } lb_user_events_i;

  /* "lb_user_task_i": play-mode callbacks from the "Main" game state */
  typedef struct lb_user_task_i
  {
    void (*on_activate)(void);   /* 1: "Main" became the current state */
    void (*on_deactivate)(void); /* 2: "Main" stopped being the current state */
    void (*on_tick)(float dt);   /* 3: every play frame, in seconds */
  } lb_user_task_i;

  /* "lb_user_script_i": the script components' callbacks. Only the first implementation
   * registered is called; a null slot is skipped. Every call is made on the main thread. A batch
   * holds three arrays over all script components, `count` long, in component order; they stay
   * valid and unchanged in length and order for the whole call: components created or destroyed
   * during a callback (directly, by destroying entities, spawning or unloading) are activated,
   * deactivated and removed after it returns. `user_data` belongs to the plugin. */
  typedef struct lb_script_batch
  {
    uint64_t* user_data;
    lb_ref* entities;
    uint32_t* update_intervals;
  } lb_script_batch;

  typedef struct lb_user_script_i
  {
    /* 1: a component was activated (world load, spawn, a refresh) */
    void (*on_activate)(const char* script, lb_ref entity, uint32_t update_interval, uint64_t* user_data);
    /* 2: a component is deactivated (its entity or it is destroyed, the world unloads, a refresh) */
    void (*on_deactivate)(lb_ref entity, uint64_t* user_data);
    void (*on_tick)(float dt, lb_script_batch* scripts, uint32_t count); /* 3: every play frame */
    void (*on_activate_all)(lb_script_batch* scripts, uint32_t count);   /* 4: play mode begins */
    void (*on_deactivate_all)(lb_script_batch* scripts, uint32_t count); /* 5: play mode ends */
  } lb_user_script_i;

  /* "lb_user_editor_i" */
  typedef struct lb_user_editor_i
  {
    void (*draw_plugin_menu)(void);     /* 1: entries of the editor's "Plugins" menu */
    void (*on_editor_activate)(void);   /* 2 */
    void (*on_editor_deactivate)(void); /* 3 */
    void (*on_editor_update)(float dt); /* 4 */
  } lb_user_editor_i;

  /* "lb_user_editor_tool_i" */
  typedef struct lb_user_editor_tool_i
  {
    void (*on_tool_update)(float dt); /* 1: every editor frame while the tool is active */
    const char* (*get_label)(void);   /* 2: the toolbar button's label */
    const char* (*get_tooltip)(void); /* 3 */
    void (*on_tool_activate)(void);   /* 4 */
    void (*on_tool_deactivate)(void); /* 5 */
  } lb_user_editor_tool_i;

  /* "lb_user_debug_view_i" */
  typedef struct lb_user_debug_view_i
  {
    void (*draw)(void);            /* 1: while it is the active debug view */
    const char* (*get_name)(void); /* 2 */
  } lb_user_debug_view_i;

  /* "lb_user_denoiser_i" */
  typedef struct lb_user_denoiser_i
  {
    const char* (*get_name)(void);                                                                 /* 1 */
    void (*denoise)(uint32_t width, uint32_t height, const float* input_rgba, float* output_rgba); /* 2 */
  } lb_user_denoiser_i;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* LUMBRA_API_H */
