// The sample plugin: while the game plays it drops a rock (the prefab "prefabs/plugin_rock", a
// dynamic voxel shape that despawns after a few seconds) above the sample island every few
// seconds, blows a hole where the right mouse button points (the ray from the camera through the
// cursor, the view's centre while the cursor is captured) and, on the 60th frame of play, sets off
// a demonstration explosion in the front wall of the house that breaks pieces off. Where a rock
// lands, a hole is blown or the house explodes, it plays the "impact" sound effect; the explosion
// and a blown hole also throw out a burst of dust and sparks. It also walks the entity "player"
// (a character controller) with the camera's move bindings relative to the view and "Jump",
// applying gravity itself, while the main camera orbits the player; "ToggleWalk" hands the camera
// back to the flying rig and returns. Its script turns the world's "Spinner" objects
// (spinner_script.h). It reaches the engine only through the plugin interface.
#include "api/lumbra_api.h"
#include "plugins/sample/spinner_script.h"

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

// Walking the player.
constexpr float walk_speed = 4.0f;  // world units per second
constexpr float jump_speed = 5.0f;  // upward speed a jump starts with
constexpr float gravity = 9.81f;    // the plugin's own: the controller adds no velocity of its own
constexpr float fall_limit = 30.0f; // fastest fall
constexpr float ground_hold = 1.0f; // downward speed on the ground, so slopes down keep contact
constexpr float orbit_offset[3] = {0.0f, 1.6f, 0.0f};
constexpr float orbit_distance = 6.0f;
constexpr float orbit_angles[3] = {0.35f, 0.0f, 0.0f}; // looking down a little, along -Z
constexpr uint32_t orbit_type = 0, first_person_type = 1;
constexpr uint32_t avoid_voxels = 2; // orbit controller flag: the view never goes through a shape
constexpr uint32_t pressed = 1;

struct Walker
{
  lb_ref player_node = LB_INVALID_REF;
  lb_ref controller = LB_INVALID_REF;        // the player's character controller
  lb_ref camera_controller = LB_INVALID_REF; // the main camera's
  lb_ref camera_node = LB_INVALID_REF;
  lb_ref rig_node = LB_INVALID_REF;
  bool walking = false;
  float vertical_speed = 0.0f;
};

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
  // Absent in an engine without character or camera controllers: the plugin then does not walk.
  const lb_component_character_controller_i* characters = nullptr;
  const lb_component_camera_controller_i* cameras = nullptr;
  Walker walker;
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

lb_ref node_of(const char* entity_name)
{
  const lb_ref entity = plugin.entity->find_entity(plugin.base->name_from_text(entity_name));
  return plugin.entity->is_valid(entity) ? plugin.node->get_component(entity) : LB_INVALID_REF;
}

// The main camera orbits the player; the flying rig stays where it is.
void start_walking()
{
  Walker& walker = plugin.walker;
  const lb_ref camera = walker.camera_controller;
  plugin.cameras->set_property(camera, "cameraControllerType", plugin.base->variant_from_uint(orbit_type));
  plugin.cameras->set_property(camera, "offset", plugin.base->variant_from_vec3(orbit_offset));
  plugin.cameras->set_property(camera, "distance", plugin.base->variant_from_float(orbit_distance));
  plugin.cameras->set_property(camera, "flags", plugin.base->variant_from_uint(avoid_voxels));
  plugin.cameras->set_target(camera, walker.player_node);
  walker.walking = true;
  walker.vertical_speed = 0.0f;
  log_info("Sample plugin: walking the player (F flies the camera).");
}

// The rig takes over where the camera is, so the view does not jump, and the game flies it.
void start_flying()
{
  Walker& walker = plugin.walker;
  const lb_ref camera = walker.camera_controller;
  float position[3];
  plugin.node->get_world_position(walker.player_node, position);
  char line[128];
  std::snprintf(line, sizeof(line), "Sample plugin: the player walked to (%.2f, %.2f, %.2f).",
                double(position[0]), double(position[1]), double(position[2]));
  log_info(line);
  plugin.node->get_world_position(walker.camera_node, position);
  plugin.node->set_world_position(walker.rig_node, position);
  const float no_offset[3] = {0.0f, 0.0f, 0.0f};
  plugin.cameras->set_property(camera, "cameraControllerType",
                               plugin.base->variant_from_uint(first_person_type));
  plugin.cameras->set_property(camera, "offset", plugin.base->variant_from_vec3(no_offset));
  plugin.cameras->set_property(camera, "flags", plugin.base->variant_from_uint(0));
  plugin.cameras->set_target(camera, walker.rig_node);
  walker.walking = false;
  log_info("Sample plugin: flying the camera (F walks the player).");
}

// Finds the player, the main camera and the rig; false (and no walking) when one is missing.
bool find_walker()
{
  Walker& walker = plugin.walker;
  walker = Walker{};
  if (!plugin.characters || !plugin.cameras)
    return false;
  walker.player_node = node_of("player");
  walker.rig_node = node_of("camera_rig");
  walker.camera_node = node_of("main_camera");
  const lb_ref player = plugin.node->get_entity(walker.player_node);
  const lb_ref camera = plugin.node->get_entity(walker.camera_node);
  walker.controller = plugin.characters->get_component(player);
  walker.camera_controller = plugin.cameras->get_component(camera);
  return plugin.characters->is_alive(walker.controller) &&
         plugin.cameras->is_alive(walker.camera_controller) && plugin.node->is_alive(walker.rig_node);
}

float held(const char* binding)
{
  return plugin.input->get_binding_state(plugin.base->name_from_text(binding)) == pressed ? 1.0f : 0.0f;
}

// The view's direction `local` (in the view's frame: x right, -z forward) flattened onto the ground,
// unit length; zero when it points straight up or down.
void flat_view_direction(const float* wxyz, const float* local, float* out)
{
  const float w = wxyz[0], x = wxyz[1], y = wxyz[2], z = wxyz[3];
  // v + 2 w (q x v) + 2 q x (q x v), for the quaternion's vector part q.
  const float cx = y * local[2] - z * local[1], cy = z * local[0] - x * local[2],
              cz = x * local[1] - y * local[0];
  out[0] = local[0] + 2.0f * (w * cx + (y * cz - z * cy));
  out[1] = 0.0f;
  out[2] = local[2] + 2.0f * (w * cz + (x * cy - y * cx));
  const float length = std::sqrt(out[0] * out[0] + out[2] * out[2]);
  out[0] = length > 1e-4f ? out[0] / length : 0.0f;
  out[2] = length > 1e-4f ? out[2] / length : 0.0f;
}

// One frame of walking: the move bindings along the view, a jump from the ground, gravity.
void walk(float dt)
{
  Walker& walker = plugin.walker;
  float orientation[4];
  plugin.node->get_world_orientation(walker.camera_node, orientation);
  const float right_local[3] = {1.0f, 0.0f, 0.0f}, forward_local[3] = {0.0f, 0.0f, -1.0f};
  float right[3], forward[3];
  flat_view_direction(orientation, right_local, right);
  flat_view_direction(orientation, forward_local, forward);
  const float across = held("MoveRight") - held("MoveLeft");
  const float along = held("MoveForward") - held("MoveBackward");
  float velocity[3] = {across * right[0] + along * forward[0], 0.0f, across * right[2] + along * forward[2]};
  const float length = std::sqrt(velocity[0] * velocity[0] + velocity[2] * velocity[2]);
  const float scale = length > 1.0f ? walk_speed / length : walk_speed;
  velocity[0] *= scale;
  velocity[2] *= scale;

  const lb_ref controller = walker.controller;
  if (plugin.characters->is_on_ground(controller) && walker.vertical_speed <= 0.0f)
    walker.vertical_speed = held("Jump") > 0.0f ? jump_speed : -ground_hold;
  else
    walker.vertical_speed = std::fmax(walker.vertical_speed - gravity * dt, -fall_limit);
  if (plugin.characters->touches_above(controller) && walker.vertical_speed > 0.0f)
    walker.vertical_speed = 0.0f;
  velocity[1] = walker.vertical_speed;
  plugin.characters->add_velocity(controller, velocity);
}

void on_activate()
{
  plugin.until_next = spawn_interval;
  log_info("Sample plugin: the game plays, rocks will fall.");
  if (!find_walker())
    return;
  start_walking();
  // Play starts behind the player, looking where it walks.
  plugin.cameras->snap_angles(plugin.walker.camera_controller, orbit_angles);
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
  if (plugin.characters && plugin.characters->is_alive(plugin.walker.controller))
  {
    if (plugin.input->get_binding_state(plugin.base->name_from_text("ToggleWalk")) == just_released)
      plugin.walker.walking ? start_flying() : start_walking();
    if (plugin.walker.walking)
      walk(dt);
  }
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
  plugin.characters = static_cast<const lb_component_character_controller_i*>(
      api->get_api("lb_component_character_controller_i"));
  plugin.cameras =
      static_cast<const lb_component_camera_controller_i*>(api->get_api("lb_component_camera_controller_i"));
  if (!plugin.logging || !plugin.world || !plugin.entity || !plugin.node || !plugin.input || !plugin.shapes ||
      !plugin.base)
    return -2;
  plugin.spawned = 0;
  plugin.contact_event = plugin.base->name_from_text("physics_contact");
  api->register_api("lb_user_task_i", &task);
  api->register_api("lb_user_events_i", &events);
  if (!load_spinner_script(api))
    log_info("Sample plugin: no custom components here, the spinners stand still.");
  log_info("Sample plugin loaded.");
  return 0;
}

extern "C" __attribute__((visibility("default"))) void unload_plugin()
{
  if (!plugin.api)
    return;
  plugin.api->unregister_api(&task);
  plugin.api->unregister_api(&events);
  unload_spinner_script();
  log_info("Sample plugin unloaded.");
  plugin = Plugin{};
}
