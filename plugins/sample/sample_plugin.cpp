// The sample plugin: while the game plays it drops a rock (the prefab "prefabs/plugin_rock", a
// dynamic voxel shape that despawns after a few seconds) above the sample island every few
// seconds, blows a hole where the right mouse button points (the ray from the camera through the
// cursor, the view's centre while the cursor is captured) and, on the 60th frame of play, sets off
// a demonstration explosion in the front wall of the house that breaks pieces off. Where a rock
// lands, a hole is blown or the house explodes, it plays the "impact" sound effect; the explosion
// and a blown hole also throw out a burst of dust and sparks. It reaches the engine only through
// the plugin interface.
#include "api/lumbra_api.h"

#include <cmath>
#include <cstdio>
#include <cstring>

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
constexpr const char* impact_effect = "impact";
// A rock's contact sounds when its impulse is at least this strong (a landing, not a roll), and
// at most once in this many frames.
constexpr float impact_impulse = 4.0f;
constexpr uint32_t impact_quiet_frames = 20;
constexpr uint32_t tracked_rocks = 4; // rocks despawn after a few seconds: the newest few suffice
// The explosion's bursts: each effect's rate is the count spawned over this many seconds.
constexpr const char* burst_effects[] = {"explosion_dust", "explosion_sparks"};
constexpr float burst_seconds = 0.25f;

struct Rock
{
  lb_ref node = LB_INVALID_REF;
  uint32_t last_sound_frame = 0;
};

struct Plugin
{
  lb_api_manager_i* api = nullptr;
  const lb_logging_i* logging = nullptr;
  const lb_world_i* world = nullptr;
  const lb_entity_i* entity = nullptr;
  const lb_component_node_i* node = nullptr;
  const lb_input_system_i* input = nullptr;
  const lb_component_voxel_shape_i* shapes = nullptr;
  const lb_base_i* base = nullptr;
  const lb_sound_i* sound = nullptr; // absent in an engine without sound: the plugin stays silent
  const lb_particle_system_i* particles = nullptr; // likewise optional
  lb_name contact_event = 0;
  Rock rocks[tracked_rocks];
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

void play_impact(const float* position)
{
  if (!plugin.sound)
    return;
  const uint64_t id = plugin.sound->play_sound_effect(impact_effect);
  plugin.sound->set_sound_effect_position(id, position);
}

void burst_at(const float* position)
{
  if (!plugin.particles)
    return;
  for (const char* effect : burst_effects)
    plugin.particles->spawn_particle_emitter(plugin.base->name_from_text(effect), position, burst_seconds, 1);
}

// The rocks' hard contacts sound where they happen.
void on_physics_events(const uint8_t* begin, const uint8_t* end)
{
  while (end - begin >= static_cast<ptrdiff_t>(sizeof(lb_user_event)))
  {
    lb_user_event event;
    std::memcpy(&event, begin, sizeof(event));
    begin += sizeof(event);
    if (event.payload_size > static_cast<size_t>(end - begin))
      return;
    // node A, node B, position (three floats), impulse (three floats)
    uint32_t nodes[2];
    float numbers[6];
    if (event.type == plugin.contact_event && event.payload_size == sizeof(nodes) + sizeof(numbers))
    {
      std::memcpy(nodes, begin, sizeof(nodes));
      std::memcpy(numbers, begin + sizeof(nodes), sizeof(numbers));
      const float impulse =
          std::sqrt(numbers[3] * numbers[3] + numbers[4] * numbers[4] + numbers[5] * numbers[5]);
      for (Rock& rock : plugin.rocks)
      {
        const bool involved = rock.node != LB_INVALID_REF && (nodes[0] == rock.node || nodes[1] == rock.node);
        if (!involved || impulse < impact_impulse ||
            plugin.frames_played - rock.last_sound_frame < impact_quiet_frames)
          continue;
        rock.last_sound_frame = plugin.frames_played;
        play_impact(numbers);
      }
    }
    begin += event.payload_size;
  }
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
  Rock& tracked = plugin.rocks[plugin.spawned % tracked_rocks];
  tracked.node = rock_node;
  tracked.last_sound_frame = plugin.frames_played - impact_quiet_frames;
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
    play_impact(hit.position);
    burst_at(hit.position);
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
  {
    play_impact(demo_center);
    burst_at(demo_center);
    log_info("Sample plugin set off the demonstration explosion at the house.");
  }
  if (plugin.input->get_key_state(mouse_right, 0) == just_released)
    blow_hole();
  plugin.until_next -= dt;
  if (plugin.until_next > 0.0f)
    return;
  plugin.until_next += spawn_interval;
  spawn_rock();
}

lb_user_task_i task = {&on_activate, &on_deactivate, &on_tick};
lb_user_events_i events = {&on_physics_events, nullptr};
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
  plugin.base = static_cast<const lb_base_i*>(api->get_api("lb_base_i"));
  plugin.sound = static_cast<const lb_sound_i*>(api->get_api("lb_sound_i"));
  plugin.particles = static_cast<const lb_particle_system_i*>(api->get_api("lb_particle_system_i"));
  if (!plugin.logging || !plugin.world || !plugin.entity || !plugin.node || !plugin.input || !plugin.shapes ||
      !plugin.base)
    return -2;
  plugin.spawned = 0;
  plugin.contact_event = plugin.base->name_from_text("physics_contact");
  api->register_api("lb_user_task_i", &task);
  api->register_api("lb_user_events_i", &events);
  log_info("Sample plugin loaded.");
  return 0;
}

extern "C" __attribute__((visibility("default"))) void unload_plugin()
{
  if (!plugin.api)
    return;
  plugin.api->unregister_api(&task);
  plugin.api->unregister_api(&events);
  log_info("Sample plugin unloaded.");
  plugin = Plugin{};
}
