// Particle effect resources ("ParticleEffect"): the named descriptions emitters are made from
// (rate, lifetime, velocity, size and colour curves, vector field, gravity, damping, collisions),
// kept as one record per effect in a component storage, and the ".particle_effect.json" files in
// "managers/particle_effects/".
#pragma once
#include "core/component_storage.h"
#include "core/name.h"
#include "core/ref.h"

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

namespace Lumbra::Core::Particles::ParticleEffects
{
// Everything an emitter takes from its effect, with the defaults of a new effect.
struct EffectDescription
{
  u32 emitter_flags = 1;
  u32 emitter_type = 0; // 0 sphere, 1 cone, other values: no initial velocity
  float initial_velocity = 5.0f;
  float scale_min = 0.05f;
  float scale_max = 0.1f;
  float scale_factor = 1.0f;
  float scale_curve_edge_start = 0.0f;
  float scale_curve_edge_end = 1.0f;
  float spawn_rate = 100.0f;
  float lifetime = 1.0f;
  float emissive_intensity = 25.0f;
  glm::vec4 color_start{0.98f, 0.0f, 1.0f, 1.0f};
  glm::vec4 color_end{1.0f, 0.42f, 0.0f, 1.0f};
  float color_curve_edge_start = 0.0f;
  float color_curve_edge_end = 1.0f;
  glm::vec3 emission_direction{0.0f, 0.0f, 1.0f};
  float emission_spread = 0.5f;
  float emission_radius = 0.5f;
  float vector_field_intensity = 150.0f;
  float vector_field_tightness = 0.01f;
  float vector_field_scale = 0.1f;
  float velocity_scale = 1.0f;
  float gravity = -9.81f;
  float linear_damping = 0.0f;
  float collision_damping = 0.5f;
};

// Logs "Initializing Particle Effect Manager..." and registers the resource type "ParticleEffect".
void init();
void shutdown();
bool is_initialized();

// Every ".particle_effect.json" of "managers/particle_effects/" (start-up). A file that does not
// parse warns and is skipped; values that are not finite, and a negative lifetime or spawn rate,
// take their defaults with a warning.
void load_all();
// Writes every effect into "<folder>/managers/particle_effects/<name>.particle_effect.json";
// false when a file could not be written.
bool save_all(const char* data_source_folder);

// The effect named `name`, created with the defaults (and `data_source`) when there is none.
Ref get_or_create(Name name, Name data_source, bool* created = nullptr);
Ref find(Name name); // linear search; invalid when absent
void destroy(Ref effect);
bool is_live(Ref effect);
u32 get_num_active();
Name get_name(Ref effect);
// The records and their reflected properties, for the editor and generic property access.
ComponentStorage& get_storage();

// The effect's values, mended quietly (as load_all mends them, without the warnings) since a
// property set through the storage may have put anything there. Defaults for a stale handle.
EffectDescription get_description(Ref effect);
void set_description(Ref effect, const EffectDescription& description);

// Replaces values that are not finite, and a negative lifetime or spawn rate, by their defaults;
// with a context (the file or effect name) each replacement warns. Returns how many were replaced.
u32 mend(EffectDescription& description, const char* context);
} // namespace Lumbra::Core::Particles::ParticleEffects
