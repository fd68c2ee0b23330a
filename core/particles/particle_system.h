// The particle system's CPU side: emitters (at most 4096, a structure of arrays compacted by
// swap-removal behind a 16-bit slot indirection with generations) and particles (at most 131072,
// a structure of arrays with swap-removal), the fixed 60 Hz simulation run as parallel jobs
// (emission in 0.005 s sub-steps, spawning from spheres, cones and voxel shapes, velocity Verlet,
// the curl-noise field, collisions with the physics scene), and the 64-byte instance records the
// renderer draws.
//
// Main thread only. The jobs never touch the physics library (it is not thread-safe): each step's
// collision rays are collected by the jobs and cast on the main thread afterwards, in particle
// order, so a run gives the same particles whatever the number of threads.
#pragma once
#include "core/jobs.h"
#include "core/ref.h"
#include "core/types.h"
#include "renderer/src/particle_instances.h"

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include <cstddef>

namespace Lumbra::Core::Particles::ParticleSystem
{
constexpr u32 max_emitters = 4096;
constexpr u32 max_particles = 131072;
constexpr float step_length = 1.0f / 60.0f;
constexpr float emission_sub_step = 0.005f;
// Emitter handles: slot in the low 16 bits, the slot's generation in the high 16 bits.
constexpr u32 invalid_emitter = 0xFFFFFFFF;
constexpr const char* noise_field_path = "media/images/perlin_curl_3d_1.dds";

// Emitter flag bits (the effect's "emitterFlags").
namespace EmitterFlags
{
constexpr u16 collide = 1u << 0; // cleared when local_space is set
constexpr u16 die_on_collision = 1u << 1;
constexpr u16 vector_field = 1u << 2;
constexpr u16 local_space = 1u << 3;
constexpr u16 voxel_colour = 1u << 4;
constexpr u16 ignore_rotation = 1u << 5;
constexpr u16 survive_world_unload = 1u << 14;
constexpr u16 end_particles = 1u << 15; // set by the engine only
} // namespace EmitterFlags

// One particle as the renderer draws it (16 words): the renderer's instance record.
using InstanceRecord = Renderer::ParticleInstances::InstanceRecord;

// Allocates the arrays and loads the noise field from noise_field_path through the data sources.
void init();
void shutdown();
bool is_initialized();

// Reads an N x N x N field of four signed bytes per texel (a 3D DDS, R8G8B8A8_SNORM) from the
// data sources (`source_flags` of file_system.h). Missing or malformed: the field is off, with one
// warning, and false is returned.
bool load_noise_field(const char* path, u32 source_flags);
u32 get_noise_field_size(); // N, 0 while the field is off

// ---- Emitters ----

// A new emitter made from the effect at `position`; duration 0 is endless. With `burst` and a
// duration, the effect's rate is the count over the whole duration. invalid_emitter when the
// effect is unknown or 4096 emitters exist.
u32 create_emitter(Ref effect, const glm::vec3& position, float duration, bool burst);
// Takes every value the effect gives again (rate, sizes, colours, flags, ...); the emitter's
// place, owner, time and particles stay.
void init_emitter_from_effect(u32 emitter, Ref effect);
// Emission ends at once (time and duration 0.1 s); the particles live on.
void stop_emitter(u32 emitter);
// The emitter follows the node (its entity's voxel shape, if any, becomes the spawn source); an
// invalid node detaches it.
void attach_emitter(u32 emitter, Ref node);
void set_emitter_position(u32 emitter, const glm::vec3& position);
void set_emitter_direction(u32 emitter, const glm::vec3& direction); // normalised here
void set_emitter_spawn_rate(u32 emitter, float rate);
void set_emitter_scale(u32 emitter, float scale);
// False for invalid and stale handles (the emitter ended and went, or the slot was reused).
bool is_emitter_live(u32 emitter);
Ref get_emitter_owner(u32 emitter);
float get_emitter_spawn_rate(u32 emitter);
u32 get_emitter_particle_count(u32 emitter); // live particles at the last step
// Every emitter without the survive-world-unload bit ends, and its particles with it.
void stop_all_on_world_unload();

// ---- Simulation ----

// Once per frame: emitter bookkeeping, then as many fixed 1/60 s steps as the time asks, the
// emission and particle steps run on `pool` while the calling thread helps.
void update(float dt, Jobs::JobPool& pool = Jobs::main_pool());
u32 get_num_active_particles();
u32 get_num_active_emitters();

// Read access to the live particles (dense order, valid until the next update).
struct ParticleView
{
  glm::vec3 position; // world space (local-space particles transformed)
  glm::vec3 velocity;
  float age;
  float lifetime;
  float size;
  u32 base_color; // RGB8, R in the low byte
  u32 emitter;    // its emitter's handle
};
ParticleView get_particle(u32 index);

// The size multiplier over a particle's life (fade-in over the first 0.1 s, the scale curve, the
// shrink over its last 0.1 s) and the colour curve's weight; curve edges that coincide make a step.
float life_size_factor(float age, float lifetime, float scale_factor, float edge_start, float edge_end);
float curve_weight(float normalised_age, float edge_start, float edge_end);

// ---- Render data ----

// One record per live particle into `records` (at most `capacity`), as a parallel job on `pool`;
// each particle's "previous" position is the one written the frame before. Returns how many were
// written.
u32 write_instance_records(InstanceRecord* records, u32 capacity, Jobs::JobPool& pool = Jobs::main_pool());
} // namespace Lumbra::Core::Particles::ParticleSystem
