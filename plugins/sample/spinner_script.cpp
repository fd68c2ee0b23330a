// The "Spinner" custom component type and the script that turns its entities.
#include "plugins/sample/spinner_script.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace
{
constexpr uint16_t no_instance = 0xFFFF;
constexpr const char* script_name = "Spinner";
constexpr uint64_t spins = 1; // user data of a component running the script
constexpr float default_speed = 45.0f;
constexpr float default_axis[3] = {0.0f, 1.0f, 0.0f};
// Degrees-to-radians factor for the speed property: at the default 45 degrees per second and a
// tick of 0.016 s, on_tick turns by 45 * 0.01745 * 0.016, about 0.0126 radians.
constexpr float degrees = 3.14159265358979f / 180.0f;

// Shared state that load_spinner_script fills and unload_spinner_script resets; the callbacks read
// every interface through it, so they only work between those two calls.
struct Spinner
{
  lb_api_manager_i* api = nullptr;
  const lb_custom_components_i* custom = nullptr;
  const lb_component_node_i* node = nullptr;
  const lb_entity_i* entity = nullptr;
  const lb_logging_i* logging = nullptr;
  const lb_base_i* base = nullptr;
  // Stays no_instance until allocate_type succeeds; unload releases the type only when it is set.
  uint16_t type = no_instance;
} spinner;

lb_variant float_variant(float value)
{
  return spinner.base->variant_from_float(value);
}

// (w, x, y, z) products: a then b.
void multiply(const float* a, const float* b, float* out)
{
  // Hamilton product of quaternions stored as (w, x, y, z); with the turn as `a`, the turn is
  // applied after the existing orientation.
  const float w = a[0] * b[0] - a[1] * b[1] - a[2] * b[2] - a[3] * b[3];
  const float x = a[0] * b[1] + a[1] * b[0] + a[2] * b[3] - a[3] * b[2];
  const float y = a[0] * b[2] - a[1] * b[3] + a[2] * b[0] + a[3] * b[1];
  const float z = a[0] * b[3] + a[1] * b[2] - a[2] * b[1] + a[3] * b[0];
  // Renormalising every product keeps repeated per-frame turns from drifting off unit length
  // through rounding.
  const float length = std::sqrt(w * w + x * x + y * y + z * z);
  out[0] = w / length;
  out[1] = x / length;
  out[2] = y / length;
  out[3] = z / length;
}

// Turns the entity's node by `angle` radians about `axis` in its parent's space.
void turn(lb_ref entity, const float* axis, float angle)
{
  const float length = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
  // The negated comparison also rejects a NaN axis length; a zero axis or a non-finite angle
  // leaves the node untouched.
  if (!(length > 1e-6f) || !std::isfinite(angle))
    return;
  // Entities without a node component are skipped.
  const lb_ref node = spinner.node->get_component(entity);
  if (node == LB_INVALID_REF)
    return;
  // Dividing by the length normalises the axis inside the quaternion: axis (0, 2, 0) with angle
  // pi/2 gives s = sin(pi/4) / 2 and delta (0.707, 0, 0.707, 0).
  const float s = std::sin(angle * 0.5f) / length;
  const float delta[4] = {std::cos(angle * 0.5f), axis[0] * s, axis[1] * s, axis[2] * s};
  float orientation[4];
  spinner.node->get_local_orientation(node, orientation);
  float turned[4];
  multiply(delta, orientation, turned);
  spinner.node->set_local_orientation(node, turned);
}

void on_activate(const char* script, lb_ref entity, uint32_t, uint64_t* user_data)
{
  // The callback receives every script name; only "Spinner" claims the component, and other
  // scripts keep their user data.
  if (std::strcmp(script, script_name) != 0)
    return;
  *user_data = spins;
  char line[160];
  // snprintf truncates an overlong entity name to fit the 160-byte line.
  std::snprintf(line, sizeof(line), "Sample plugin: the '%s' script runs on '%s'.", script,
                spinner.base->name_get_text(spinner.entity->get_name(entity)));
  spinner.logging->log_info(line);
}

void on_tick(float dt, lb_script_batch* scripts, uint32_t count)
{
  // The arrays move when components are created, so they are fetched every frame.
  const float* speeds = static_cast<const float*>(spinner.custom->get_property_data(spinner.type, "speed"));
  const float* axes = static_cast<const float*>(spinner.custom->get_property_data(spinner.type, "axis"));
  // If either property array cannot be fetched, nothing turns this frame.
  if (!speeds || !axes)
    return;
  for (uint32_t i = 0; i < count; ++i)
  {
    // The user data that on_activate set picks out Spinner entities; entities running other
    // scripts are skipped.
    if (scripts->user_data[i] != spins)
      continue;
    // A scripted entity with no Spinner component is skipped.
    const lb_ref component = spinner.custom->get_component(spinner.type, scripts->entities[i]);
    if (component == LB_INVALID_REF)
      continue;
    // The dense index selects the entity's slot in the packed arrays: "axis" holds three floats
    // per component, so index 2 reads axes[6..8] and speeds[2].
    const uint32_t index = spinner.custom->get_dense_index(spinner.type, component);
    turn(scripts->entities[i], axes + 3 * index, speeds[index] * degrees * dt);
  }
}

// Only the activate and tick slots are filled; the other three entries stay null.
lb_user_script_i script = {&on_activate, nullptr, &on_tick, nullptr, nullptr};
} // namespace

bool load_spinner_script(lb_api_manager_i* api)
{
  // Stored first, so unload can tell that a load was attempted even when a later step returned
  // false.
  spinner.api = api;
  spinner.custom = static_cast<const lb_custom_components_i*>(api->get_api("lb_custom_components_i"));
  spinner.node = static_cast<const lb_component_node_i*>(api->get_api("lb_component_node_i"));
  spinner.entity = static_cast<const lb_entity_i*>(api->get_api("lb_entity_i"));
  spinner.logging = static_cast<const lb_logging_i*>(api->get_api("lb_logging_i"));
  spinner.base = static_cast<const lb_base_i*>(api->get_api("lb_base_i"));
  // A missing interface fails the load before any type is allocated.
  if (!spinner.custom || !spinner.node || !spinner.entity || !spinner.logging || !spinner.base)
    return false;
  spinner.type = spinner.custom->allocate_type();
  if (spinner.type == no_instance)
    return false;
  spinner.custom->init_type(spinner.type, script_name);
  // Defaults: 45 degrees per second about +Y.
  spinner.custom->add_property(spinner.type, "speed", float_variant(default_speed), nullptr, 0);
  spinner.custom->add_property(spinner.type, "axis", spinner.base->variant_from_vec3(default_axis), nullptr,
                               0);
  // Registered last, so the callbacks become reachable only after every interface and the type are
  // in place.
  api->register_api("lb_user_script_i", &script);
  return true;
}

void unload_spinner_script()
{
  // Nothing to undo without a load; after a reset, a second unload also returns here.
  if (!spinner.api)
    return;
  // The script is withdrawn before its type is released.
  spinner.api->unregister_api(&script);
  if (spinner.type != no_instance)
    spinner.custom->release_type(spinner.type);
  // Resetting makes a later unload a no-op and lets a later load start from scratch.
  spinner = Spinner{};
}
