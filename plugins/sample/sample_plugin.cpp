// The sample plugin: while the game plays it drops a rock (the prefab "prefabs/plugin_rock", a
// dynamic voxel shape that despawns after a few seconds) above the sample island every few
// seconds, blows a hole where the right mouse button points (the ray from the camera through the
// cursor, the view's centre while the cursor is captured) and, on the 60th frame of play, sets off
// a demonstration explosion in the front wall of the house that breaks pieces off. It reaches the
// engine only through the plugin interface.
#include "api/lumbra_api.h"

#include <cstdio>

namespace
{
constexpr float spawn_interval = 3.0f; // seconds of play between two rocks
constexpr float spawn_height = 32.0f;
constexpr float spawn_spread = 14.0f; // rocks land within this distance of the island's centre
constexpr uint32_t mouse_right = 56;  // the engine's key code of the right mouse button
constexpr uint32_t just_released = 2;
constexpr float hole_radius = 1.5f;
constexpr uint32_t demo_frame = 60;
// In the front wall of the sample's house, whose marked voxels break apart along the fracture
// pattern of the house.
constexpr float demo_center[3] = {6.0f, 11.0f, -5.0f};
constexpr float demo_radius = 3.0f;
constexpr uint32_t mark_flag = 2;

struct Plugin
{
  lb_api_manager_i* api = nullptr;
  const lb_logging_i* logging = nullptr;
  const lb_world_i* world = nullptr;
  const lb_entity_i* entity = nullptr;
  const lb_component_node_i* node = nullptr;
  const lb_input_system_i* input = nullptr;
  const lb_component_voxel_shape_i* shapes = nullptr;
  uint32_t frames_played = 0;
  float until_next = spawn_interval;
  unsigned random = 12345u;
  unsigned spawned = 0;
  lb_ref last_rock = LB_INVALID_REF;
} plugin;

void log_info(const char* text)
{
  plugin.logging->log_info(text);
}

// A few bits of a linear congruential sequence, as a value in [-1, 1].
float next_random()
{
  plugin.random = plugin.random * 1664525u + 1013904223u;
  return float((plugin.random >> 8) & 0xFFFF) / 32767.5f - 1.0f;
}

// Where the previous rock got to: below its start height once it fell into the world.
void report_last_rock()
{
  if (!plugin.entity->is_valid(plugin.last_rock))
    return;
  float position[3];
  plugin.node->get_world_position(plugin.node->get_component(plugin.last_rock), position);
  char line[128];
  std::snprintf(line, sizeof(line), "Sample plugin: rock %u fell to (%.1f, %.1f, %.1f).", plugin.spawned,
                double(position[0]), double(position[1]), double(position[2]));
  log_info(line);
}

void spawn_rock()
{
  report_last_rock();
  const lb_ref rock = plugin.world->spawn_prefab("prefabs/plugin_rock");
  if (!plugin.entity->is_valid(rock))
  {
    plugin.logging->log_warning("The sample plugin could not spawn 'prefabs/plugin_rock'.");
    return;
  }
  const lb_ref rock_node = plugin.node->get_component(rock);
  const lb_ref root_node = plugin.node->get_component(plugin.world->get_world_root());
  // Under the world's root, the rock belongs to the world and goes when the world is unloaded.
  if (plugin.node->is_alive(root_node))
    plugin.node->attach(rock_node, root_node);
  const float position[3] = {next_random() * spawn_spread, spawn_height, next_random() * spawn_spread};
  plugin.node->set_world_position(rock_node, position);
  ++plugin.spawned;
  plugin.last_rock = rock;
  char line[128];
  std::snprintf(line, sizeof(line), "Sample plugin dropped rock %u at (%.1f, %.1f, %.1f).", plugin.spawned,
                double(position[0]), double(position[1]), double(position[2]));
  log_info(line);
}

// A hole where the mouse ray meets a voxel shape.
void blow_hole()
{
  float origin[3];
  float direction[3];
  if (!plugin.world->get_mouse_ray(origin, direction))
    return;
  lb_voxel_hit hit{};
  if (!plugin.shapes->raycast_voxel_shapes(origin, direction, 500.0f, &hit, nullptr, 0))
    return;
  if (plugin.world->apply_radius_damage(hit.position, hole_radius, 0, 255))
  {
    char line[128];
    std::snprintf(line, sizeof(line), "Sample plugin blew a hole at (%.1f, %.1f, %.1f).",
                  double(hit.position[0]), double(hit.position[1]), double(hit.position[2]));
    log_info(line);
  }
}

void on_activate()
{
  plugin.until_next = spawn_interval;
  log_info("Sample plugin: the game plays, rocks will fall.");
}

void on_deactivate()
{
  log_info("Sample plugin: the game paused, no more rocks.");
}

void on_tick(float dt)
{
  if (++plugin.frames_played == demo_frame &&
      plugin.world->apply_radius_damage(demo_center, demo_radius, mark_flag, 255))
    log_info("Sample plugin set off the demonstration explosion at the house.");
  if (plugin.input->get_key_state(mouse_right, 0) == just_released)
    blow_hole();
  plugin.until_next -= dt;
  if (plugin.until_next > 0.0f)
    return;
  plugin.until_next += spawn_interval;
  spawn_rock();
}

lb_user_task_i task = {&on_activate, &on_deactivate, &on_tick};
} // namespace

extern "C" __attribute__((visibility("default"))) uint32_t get_api_version()
{
  return LB_API_VERSION;
}

extern "C" __attribute__((visibility("default"))) int32_t load_plugin(lb_api_manager_i* api)
{
  if (!api)
    return -1;
  plugin.api = api;
  plugin.logging = static_cast<const lb_logging_i*>(api->get_api("lb_logging_i"));
  plugin.world = static_cast<const lb_world_i*>(api->get_api("lb_world_i"));
  plugin.entity = static_cast<const lb_entity_i*>(api->get_api("lb_entity_i"));
  plugin.node = static_cast<const lb_component_node_i*>(api->get_api("lb_component_node_i"));
  plugin.input = static_cast<const lb_input_system_i*>(api->get_api("lb_input_system_i"));
  plugin.shapes = static_cast<const lb_component_voxel_shape_i*>(api->get_api("lb_component_voxel_shape_i"));
  if (!plugin.logging || !plugin.world || !plugin.entity || !plugin.node || !plugin.input || !plugin.shapes)
    return -2;
  plugin.spawned = 0;
  api->register_api("lb_user_task_i", &task);
  log_info("Sample plugin loaded.");
  return 0;
}

extern "C" __attribute__((visibility("default"))) void unload_plugin()
{
  if (!plugin.api)
    return;
  plugin.api->unregister_api(&task);
  log_info("Sample plugin unloaded.");
  plugin = Plugin{};
}
