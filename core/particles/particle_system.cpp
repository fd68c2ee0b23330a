// The particle system: the emitter and particle arrays, the curl-noise field, the fixed-step
// simulation with its parallel emission and particle steps, and the instance records.
//
// Emission is two parallel passes around a serial merge, so spawn requests land in the same
// places whatever the thread count: the first pass advances each emitter's accumulators and counts
// its requests, the main thread hands out ranges in emitter order (cutting at the particle
// limit), the second pass replays each emitter's sub-steps from the saved accumulators and writes
// its requests into its range.
#include "core/particles/particle_system.h"

#include "core/components/node_manager.h"
#include "core/file_system.h"
#include "core/finite.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/particles/particle_effects.h"
#include "core/physics/physics_queries.h"
#include "core/voxels/palette_manager.h"
#include "core/voxels/voxel_grid.h"
#include "core/voxels/voxel_shape_manager.h"
#include "renderer/src/dds_reader.h"

#include <glm/glm.hpp>
#include <glm/gtc/constants.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>

namespace Lumbra::Core::Particles::ParticleSystem
{
namespace
{
namespace Nodes = Components::NodeManager;
namespace Shapes = Voxels::VoxelShapeManager;

// Guards divisions by a length: normalised_direction adds it to the length, and step_particle and
// spawn compare lengths against it before dividing.
constexpr float epsilon = 1.1920929e-07f;
// Fills a new emitter's previous_position to mark that no earlier position is known; spawn tests
// the x component against it.
constexpr float largest_float = 3.4028235e38f;
constexpr float life_margin = 0.2f; // a particle lives until age / (lifetime + 0.2) reaches 1
// Length in seconds of the size fade-in at birth and the fade-out at the end of the span;
// life_size_factor turns it into a fraction of lifetime + life_margin.
constexpr float fade_time = 0.1f;
// The ray reaches this far past the step's movement, and a hit particle is placed this far short
// of the hit point.
constexpr float bounce_offset = 0.01f;
// How many random voxels spawn tries on a shape before giving up; if all of them are empty, the
// particle is dropped.
constexpr u32 voxel_tries = 64;
// Marks a slot with no dense index; dense_of also returns it for any stale or invalid handle.
constexpr u16 no_dense = 0xFFFF;
// remove_emitter wraps a generation from this value back to 0.
constexpr u16 max_generation = 0xFFFE; // 0xFFFF never appears, so invalid_emitter is never live
// At most this much frame time is simulated in one update; a longer hitch drops the rest rather
// than stalling the frame with hundreds of steps.
constexpr float max_frame_time = 0.5f;

namespace ParticleFlags
{
// Set by write_requests. The particle step runs spawn first, and spawn replaces the whole flag
// byte, which clears this bit.
constexpr u8 needs_spawn = 1u << 0;
// Copied from the emitter's collide flag at spawn; only particles with this bit queue rays.
constexpr u8 collides = 1u << 1;
// Keeps the age jump of an ended end_particles emitter to a single time per particle.
constexpr u8 forced_end = 1u << 2;
constexpr u8 rendered = 1u << 3;    // a record was written: its position is the next "previous"
constexpr u8 ray_pending = 1u << 4; // this step's collision ray waits for the main thread
constexpr u8 dead = 1u << 5;        // removed at the end of the step
} // namespace ParticleFlags

// What a spawn needs of the voxel shape of an emitter's entity, read on the main thread before
// the jobs run.
struct VoxelSource
{
  bool shape = false; // the owner's entity has a voxel shape: particles spawn from its voxels
  // The shape's voxel bytes, where 0 is empty; a nonzero byte v also selects palette entry v - 1.
  const u8* grid = nullptr;
  // Zero on every axis when the shape has no voxels or no grid, so spawn treats the shape as
  // empty.
  glm::u16vec3 dimensions{0};
  // Subtracted from a voxel's cell centre before the node's size, rotation and position are
  // applied.
  glm::vec3 pivot{0.0f};
  glm::vec3 node_position{0.0f};
  glm::quat node_rotation{1.0f, 0.0f, 0.0f, 0.0f};
  glm::vec3 node_size{1.0f};
  const u32* palette = nullptr; // 0xAARRGGBB colours; nullptr without a palette
};

// Emitters live in a sparse set. A handle names a slot (low 16 bits) and that slot's generation
// (high 16 bits), and slot_to_dense maps a slot to its place in the packed arrays. Removal swaps
// the last emitter into the hole, so entries 0 to count - 1 stay packed.
struct Emitters
{
  // Number of live emitters; dense indices 0 to count - 1 are valid.
  u32 count = 0;
  // Holds no_dense for a free slot.
  Array<u16> slot_to_dense;
  Array<u16> dense_to_slot;
  Array<u16> generation;                          // per slot
  Array<u16> free_slots;                          // top = back
  std::unique_ptr<std::atomic<u32>[]> live_count; // per slot; the particle step counts into it

  // Dense order from here on.
  Array<u16> flags;
  Array<u8> type;
  Array<u8> stepped; // an emission step ran: the previous position is known
  Array<glm::vec3> position;
  // Holds largest_float until the emitter's second step, so spawn places the first step's
  // particles at position alone.
  Array<glm::vec3> previous_position;
  Array<glm::quat> rotation;
  // Multiplies the drawn size of every particle. create_emitter starts it at 1, and
  // set_emitter_scale changes it.
  Array<float> scale;
  Array<float> initial_speed;
  Array<float> size_min;
  Array<float> size_max;
  Array<float> scale_factor;
  // Start and end of the size curve in normalised age, passed to curve_weight.
  Array<glm::vec2> scale_edges;
  // Particles per second; for a burst emitter this is the effect's rate divided by the duration.
  Array<float> spawn_rate;
  Array<float> lifetime;
  Array<float> emissive;
  Array<u32> color_start; // RGBA8, R in the low byte
  Array<u32> color_end;
  Array<glm::vec2> color_edges;
  Array<float> field_intensity;
  Array<float> field_tightness;
  Array<float> field_scale;
  Array<float> velocity_scale;
  Array<float> gravity;
  // One minus the square of the effect's linear damping, multiplied into the velocity each step:
  // damping 0.5 gives 0.75.
  Array<float> damping_factor;
  // One minus the collision damping; collide multiplies the reflected velocity by it.
  Array<float> bounce_factor;
  Array<float> emission_radius;
  Array<glm::vec3> direction;
  Array<float> spread;
  // A value of 0 means the emitter never ends by time, because emitter_ended only compares time
  // against a positive duration.
  Array<float> duration;
  Array<float> time;
  // Fractional requests carried between sub-steps; only whole numbers are handed out as requests.
  Array<float> spawn_accumulator;
  // Time phase of the emission sub-steps: each step adds step_length, and each sub-step takes
  // emission_sub_step while the value stays non-negative.
  Array<float> step_accumulator;
  // Node the emitter follows, or invalid_ref when the emitter stands alone.
  Array<Ref> owner;

  // Per frame and step, filled on the main thread (dense order).
  Array<u8> node_active;
  Array<glm::vec3> node_position;
  Array<glm::quat> node_rotation;
  Array<VoxelSource> voxel_source;
  // The accumulators as count_requests found them, kept so that write_requests replays exactly the
  // same sub-steps.
  Array<float> step_start_spawn;
  Array<float> step_start_step;
  // Requests counted this step. The type is u64 because each sub-step can add up to max_particles.
  Array<u64> request_count;
  // First particle index of the emitter's range, and how many requests it was granted after the
  // serial cut at the particle limit.
  Array<u32> request_first;
  Array<u32> request_granted;
};

// Particles in packed arrays with no fixed order: remove_dead fills each hole by moving the last
// particle into it.
struct Particles
{
  u32 count = 0;
  // The w component is 1. Positions are emitter-local for local_space emitters and world positions
  // otherwise.
  Array<glm::vec4> position;
  Array<glm::vec4> previous_position;
  Array<glm::vec4> velocity;
  Array<glm::vec4> acceleration;
  Array<glm::vec3> render_position; // written with the last record
  Array<float> age;
  Array<float> lifetime;
  // Chosen at spawn between the emitter's size_min and size_max.
  Array<float> size;
  Array<float> random;
  // RGB with red in the low byte; white unless voxel_colour took the voxel's palette colour.
  Array<u32> base_color;
  Array<u8> flags;
  Array<u16> emitter; // the emitter's slot
  // Where in the step the request fell, from 0 to 1; spawn uses it to place the particle between
  // the emitter's previous and current position.
  Array<float> spawn_fraction;
  // Xorshift state seeded by split_mix; it drives every random choice spawn makes for the
  // particle.
  Array<u64> random_state;
};

struct State
{
  bool initialized = false;
  Emitters emitters;
  Particles particles;
  // Frame time not yet simulated; after each update it is below step_length.
  float accumulator = 0.0f;
  u64 spawn_serial = 0; // requests handed out so far; seeds each particle's random state
  // Edge length N of the noise cube. A value of 0 means no field is loaded, which turns the field
  // force off.
  u32 noise_size = 0;
  Array<std::int8_t> noise; // N^3 texels of four signed bytes
} state;

// ---- Small helpers ----

float smooth(float x)
{
  // Hermite smoothstep on [0, 1]: 0.5 gives 0.5, and 0.25 gives 0.0625 * 2.5 = 0.15625.
  x = std::clamp(x, 0.0f, 1.0f);
  return x * x * (3.0f - 2.0f * x);
}

u32 pack_color(const glm::vec4& color)
{
  u32 packed = 0;
  for (int c = 0; c < 4; ++c)
  {
    // NaN and infinities become 0. Every other value is clamped to [0, 1] and rounded to a byte,
    // and channel c goes to bits 8c.
    const float value = std::isfinite(color[c]) ? std::clamp(color[c], 0.0f, 1.0f) : 0.0f;
    // Example: {1, 0.5, 0, 1} packs to 0xFF0080FF, because 0.5 * 255 = 127.5 rounds to 128.
    packed |= u32(std::lround(value * 255.0f)) << (8 * c);
  }
  return packed;
}

glm::vec3 unpack_rgb(u32 color)
{
  // Alpha is ignored; the bytes come back as 0 to 1.
  return glm::vec3(float(color & 0xFF), float((color >> 8) & 0xFF), float((color >> 16) & 0xFF)) / 255.0f;
}

u32 channel_byte(float x)
{
  if (!(x > 0.0f)) // also NaN
    return 0;
  if (x >= 1.0f)
    return 255;
  // Rounds halves up: 0.5 gives floor(128.0) = 128.
  return u32(std::floor(x * 255.0f + 0.5f));
}

// Mixes x so that neighbouring inputs give unrelated 64-bit seeds.
u64 split_mix(u64 x)
{
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  x ^= x >> 31;
  return x ? x : 0x2545F4914F6CDD1Dull; // xorshift never leaves 0
}

// Advances the xorshift state in place, then scales its low 32 bits by 2^-32 into the unit range.
float uniform(u64& x)
{
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return float(double(x & 0xFFFFFFFFull) * (1.0 / 4294967296.0));
}

glm::vec3 normalised_direction(const glm::vec3& direction)
{
  // Adding epsilon keeps a zero vector at zero instead of dividing by zero; a non-zero vector
  // comes out a hair shorter than 1.
  return direction / (glm::length(direction) + epsilon);
}

// ---- Emitter storage ----

u16 dense_of(u32 handle)
{
  // A handle is slot | generation << 16, as create_emitter builds it.
  if (!state.initialized || handle == invalid_emitter)
    return no_dense;
  const u32 slot = handle & 0xFFFF;
  // A removed emitter's slot has a newer generation, so its old handles fail this test.
  if (slot >= max_emitters || state.emitters.generation[slot] != (handle >> 16))
    return no_dense;
  return state.emitters.slot_to_dense[slot];
}

// Visits every per-emitter array, including the per-frame ones, so that init sizes them all and
// remove_emitter moves all of them. A new dense array must be added here. The slot index arrays
// are handled separately.
template <typename Callable> void for_each_emitter_array(Callable&& callable)
{
  Emitters& e = state.emitters;
  callable(e.flags);
  callable(e.type);
  callable(e.stepped);
  callable(e.position);
  callable(e.previous_position);
  callable(e.rotation);
  callable(e.scale);
  callable(e.initial_speed);
  callable(e.size_min);
  callable(e.size_max);
  callable(e.scale_factor);
  callable(e.scale_edges);
  callable(e.spawn_rate);
  callable(e.lifetime);
  callable(e.emissive);
  callable(e.color_start);
  callable(e.color_end);
  callable(e.color_edges);
  callable(e.field_intensity);
  callable(e.field_tightness);
  callable(e.field_scale);
  callable(e.velocity_scale);
  callable(e.gravity);
  callable(e.damping_factor);
  callable(e.bounce_factor);
  callable(e.emission_radius);
  callable(e.direction);
  callable(e.spread);
  callable(e.duration);
  callable(e.time);
  callable(e.spawn_accumulator);
  callable(e.step_accumulator);
  callable(e.owner);
  callable(e.node_active);
  callable(e.node_position);
  callable(e.node_rotation);
  callable(e.voxel_source);
  callable(e.step_start_spawn);
  callable(e.step_start_step);
  callable(e.request_count);
  callable(e.request_first);
  callable(e.request_granted);
}

// Visits every per-particle array, so that init sizes them and remove_dead moves them; a new
// particle array must be added here.
template <typename Callable> void for_each_particle_array(Callable&& callable)
{
  Particles& p = state.particles;
  callable(p.position);
  callable(p.previous_position);
  callable(p.velocity);
  callable(p.acceleration);
  callable(p.render_position);
  callable(p.age);
  callable(p.lifetime);
  callable(p.size);
  callable(p.random);
  callable(p.base_color);
  callable(p.flags);
  callable(p.emitter);
  callable(p.spawn_fraction);
  callable(p.random_state);
}

// Copies an effect into dense entry d and converts values into the form the step uses: colours
// become bytes, damping becomes a multiplier, collision damping becomes a bounce factor, the
// direction is normalised, and the field intensity is zeroed unless vector_field is set.
void apply_effect(u16 d, const ParticleEffects::EffectDescription& effect)
{
  Emitters& e = state.emitters;
  // The effect cannot set end_particles. A local_space emitter has collide cleared, since its
  // particle positions are not world positions.
  u16 flags = u16(effect.emitter_flags & 0xFFFF) & ~EmitterFlags::end_particles;
  if (flags & EmitterFlags::local_space)
    flags &= ~EmitterFlags::collide;
  // Bit 15 belongs to the engine: an emitter keeps what stop_all set.
  e.flags[d] = flags | (e.flags[d] & EmitterFlags::end_particles);
  e.type[d] = u8(effect.emitter_type & 0xFF);
  e.initial_speed[d] = effect.initial_velocity;
  e.size_min[d] = effect.scale_min;
  e.size_max[d] = effect.scale_max;
  e.scale_factor[d] = effect.scale_factor;
  e.scale_edges[d] = glm::vec2(effect.scale_curve_edge_start, effect.scale_curve_edge_end);
  e.spawn_rate[d] = effect.spawn_rate;
  e.lifetime[d] = effect.lifetime;
  e.emissive[d] = effect.emissive_intensity;
  e.color_start[d] = pack_color(effect.color_start);
  e.color_end[d] = pack_color(effect.color_end);
  e.color_edges[d] = glm::vec2(effect.color_curve_edge_start, effect.color_curve_edge_end);
  e.field_intensity[d] = (flags & EmitterFlags::vector_field) ? effect.vector_field_intensity : 0.0f;
  e.field_tightness[d] = effect.vector_field_tightness;
  e.field_scale[d] = effect.vector_field_scale;
  e.velocity_scale[d] = effect.velocity_scale;
  e.gravity[d] = effect.gravity;
  // Damping 0.1 gives 1 - 0.01 = 0.99 per step.
  e.damping_factor[d] = 1.0f - effect.linear_damping * effect.linear_damping;
  e.bounce_factor[d] = 1.0f - effect.collision_damping;
  e.emission_radius[d] = effect.emission_radius;
  e.direction[d] = normalised_direction(effect.emission_direction);
  e.spread[d] = effect.emission_spread;
}

// Swap-remove: the last emitter's entries are copied into d, and its slot is pointed at d. The
// freed slot gets the next generation, so its handles go stale. Dense indices taken before the
// call may no longer name the same emitter.
void remove_emitter(u16 d)
{
  Emitters& e = state.emitters;
  const u16 slot = e.dense_to_slot[d];
  const u16 last = u16(e.count - 1);
  if (d != last)
  {
    for_each_emitter_array([&](auto& array) { array[d] = array[last]; });
    e.dense_to_slot[d] = e.dense_to_slot[last];
    e.slot_to_dense[e.dense_to_slot[d]] = d;
  }
  e.slot_to_dense[slot] = no_dense;
  // Wraps to 0 past max_generation, so 0xFFFF is never a generation.
  e.generation[slot] = e.generation[slot] >= max_generation ? 0 : u16(e.generation[slot] + 1);
  e.live_count[slot].store(0, std::memory_order_relaxed);
  e.free_slots.push_back(slot);
  --e.count;
}

bool emitter_ended(u16 d)
{
  return state.emitters.duration[d] > 0.0f && state.emitters.time[d] >= state.emitters.duration[d];
}

// ---- Per-frame preparation (main thread) ----

VoxelSource voxel_source_of(Ref node)
{
  // A node without a voxel shape gives shape == false, and spawn then uses the emission sphere.
  VoxelSource source;
  const Ref shape = Shapes::get_component_of_node(node);
  if (!shape.valid())
    return source;
  const glm::u16vec3 dimensions = Shapes::get_dimensions(shape);
  const u8* grid = Shapes::get_grid(shape);
  source.shape = true;
  // shape stays true even with an empty or missing grid; zero dimensions make spawn drop the
  // particle instead of using the sphere.
  source.dimensions = Voxels::has_voxels(dimensions) && grid ? dimensions : glm::u16vec3(0);
  source.grid = grid;
  source.pivot = Shapes::get_pivot(shape);
  source.node_position = Nodes::get_world_position(node);
  source.node_rotation = Nodes::get_world_orientation(node);
  source.node_size = Nodes::get_world_size(node);
  const Ref palette = Shapes::get_palette(shape);
  // Palette words are used only when the shape has a valid palette.
  source.palette = palette.valid() ? Voxels::PaletteManager::get_words(palette) : nullptr;
  return source;
}

// Reads node state for each emitter on the main thread; the emission passes use only these copies.
// A free-standing emitter is always active, while one whose node is disabled or gone is inactive.
void prepare_frame()
{
  Emitters& e = state.emitters;
  for (u32 d = 0; d < e.count; ++d)
  {
    const Ref node = e.owner[d];
    const bool attached = node.valid() && Nodes::is_live(node);
    e.node_active[d] = !node.valid() || (attached && !Nodes::is_disabled(node));
    // A detached emitter keeps its own position and rotation.
    e.node_position[d] = attached ? Nodes::get_world_position(node) : e.position[d];
    e.node_rotation[d] = attached ? Nodes::get_world_orientation(node) : e.rotation[d];
    e.voxel_source[d] = attached ? voxel_source_of(node) : VoxelSource{};
  }
}

// Bookkeeping: time, owners that went, emitters that ended with no particle left.
void keep_books(float dt)
{
  // Runs once per frame with the real dt, before any step.
  Emitters& e = state.emitters;
  u32 d = 0;
  while (d < e.count)
  {
    e.time[d] += dt;
    // The owner is gone: the emitter ends now. An emitter that never ended by time is given a
    // duration of 0.1, so emitter_ended becomes true.
    if (e.owner[d].valid() && !Nodes::is_live(e.owner[d]))
    {
      e.owner[d] = invalid_ref;
      if (e.duration[d] <= 0.0f)
        e.duration[d] = 0.1f;
      e.time[d] = e.duration[d];
    }
    const u16 slot = e.dense_to_slot[d];
    // live_count holds the count after the last step, so an ended emitter stays until its last
    // particle has died.
    if (emitter_ended(u16(d)) && e.live_count[slot].load(std::memory_order_relaxed) == 0)
    {
      remove_emitter(u16(d));
      // remove_emitter moved the last emitter into d, so index d is checked again.
      continue;
    }
    ++d;
  }
}

// ---- Emission ----

// The sub-steps of one emission step of emitter d from the given accumulators; `emit(n, fraction)`
// takes each sub-step's requests. The first pass moves the emitter, the replay only writes.
template <typename Emit>
void run_sub_steps(u32 d, float& step_accumulator, float& spawn_accumulator, Emit&& emit)
{
  // One emission step: step_length is added to the step accumulator, and sub-steps run while it
  // stays non-negative. The negative leftover carries the phase into the next step. If
  // emission_sub_step were 0.01 s, a rate of 100 per second would add exactly 1 per sub-step,
  // which is one request each.
  Emitters& e = state.emitters;
  step_accumulator += step_length;
  while (step_accumulator >= 0.0f)
  {
    // Ending clears the step accumulator and stops. Time changes only outside the steps, so both
    // passes stop at the same sub-step.
    if (emitter_ended(u16(d)))
    {
      step_accumulator = 0.0f;
      return;
    }
    spawn_accumulator += e.spawn_rate[d] * emission_sub_step;
    if (spawn_accumulator >= 1.0f)
    {
      const float whole = std::floor(spawn_accumulator);
      // A huge rate is capped at max_particles requests per sub-step; in both branches the whole
      // part leaves the accumulator, so it does not build up.
      const u64 n = whole >= float(max_particles) ? u64(max_particles) : u64(whole);
      spawn_accumulator =
          whole >= float(max_particles) ? spawn_accumulator - whole : spawn_accumulator - float(n);
      // How far into the step this sub-step lies: near 0 while the accumulator is close to
      // step_length, near 1 as it falls towards 0.
      const float fraction = std::clamp(1.0f - step_accumulator / step_length, 0.0f, 1.0f);
      emit(n, fraction);
    }
    step_accumulator -= emission_sub_step;
  }
}

// First pass, run in parallel with one emitter per index. It saves the accumulators, moves the
// emitter to its node, then advances the sub-steps and only counts their requests.
void count_requests(u32 d)
{
  Emitters& e = state.emitters;
  e.request_count[d] = 0;
  e.step_start_spawn[d] = e.spawn_accumulator[d];
  e.step_start_step[d] = e.step_accumulator[d];
  if (!e.node_active[d])
    return;
  // The last step's position becomes the previous one only once a step has run; on the first step
  // the largest_float marker stays.
  if (e.stepped[d])
    e.previous_position[d] = e.position[d];
  e.stepped[d] = 1;
  // The node's place is refreshed once per step: it does not move while the steps run.
  if (e.owner[d].valid() && !(e.flags[d] & EmitterFlags::local_space))
  {
    e.position[d] = e.node_position[d];
    if (!(e.flags[d] & EmitterFlags::ignore_rotation))
      e.rotation[d] = e.node_rotation[d];
  }
  u64 total = 0;
  run_sub_steps(d, e.step_accumulator[d], e.spawn_accumulator[d], [&](u64 n, float) { total += n; });
  e.request_count[d] = total;
}

// Second pass, in parallel. It replays the sub-steps from the saved accumulators on local copies,
// so the emitter's own accumulators are not advanced twice, and writes only the first
// request_granted requests into its range. A cut at the limit drops the emitter's later requests.
void write_requests(u32 d)
{
  Emitters& e = state.emitters;
  Particles& p = state.particles;
  u32 left = e.request_granted[d];
  if (left == 0)
    return;
  u32 index = e.request_first[d];
  float step_accumulator = e.step_start_step[d];
  float spawn_accumulator = e.step_start_spawn[d];
  const u16 slot = e.dense_to_slot[d];
  run_sub_steps(d, step_accumulator, spawn_accumulator,
                [&](u64 n, float fraction)
                {
                  for (u64 k = 0; k < n && left > 0; ++k, --left, ++index)
                  {
                    p.flags[index] = ParticleFlags::needs_spawn;
                    p.emitter[index] = slot;
                    p.spawn_fraction[index] = fraction;
                    // The seed depends only on the serial and the particle index, not on which
                    // thread writes it.
                    p.random_state[index] = split_mix(state.spawn_serial + index);
                  }
                });
}

void emit(Jobs::JobPool& pool)
{
  Emitters& e = state.emitters;
  Jobs::run_parallel(pool, e.count,
                     [](glm::uvec2 range, u32, u32)
                     {
                       for (u32 d = range.x; d < range.y; ++d)
                         count_requests(d);
                     });
  // Ranges in emitter order: the same requests land in the same places on any number of threads,
  // and the total never passes the limit.
  const u32 start = state.particles.count;
  // Each emitter's range starts where the previous emitter's range ends, beginning after the live
  // particles.
  u32 total = start;
  for (u32 d = 0; d < e.count; ++d)
  {
    // total never exceeds max_particles, so the subtraction cannot wrap. With 10 free places and
    // requests of 6 and 8, the first emitter gets 6 and the second gets 4, starting 6 places
    // later.
    const u64 granted = std::min<u64>(e.request_count[d], max_particles - total);
    e.request_first[d] = total;
    e.request_granted[d] = u32(granted);
    total += u32(granted);
  }
  // When nothing is granted, the second pass is skipped and no serial is used.
  if (total == start)
    return;
  Jobs::run_parallel(pool, e.count,
                     [](glm::uvec2 range, u32, u32)
                     {
                       for (u32 d = range.x; d < range.y; ++d)
                         write_requests(d);
                     });
  state.particles.count = total;
  state.spawn_serial += total - start;
}

// ---- Particle step ----

glm::vec3 random_in_sphere(u64& x)
{
  // Rejection sampling from the cube [-1, 1]^3; after 64 misses the centre is returned.
  for (u32 i = 0; i < 64; ++i)
  {
    const glm::vec3 point(uniform(x) * 2.0f - 1.0f, uniform(x) * 2.0f - 1.0f, uniform(x) * 2.0f - 1.0f);
    if (glm::dot(point, point) <= 1.0f)
      return point;
  }
  return glm::vec3(0.0f);
}

// False when the voxel source held no solid voxel where it looked: the particle is not created.
bool spawn(u32 i)
{
  // Runs inside the parallel particle step; it reads emitter data and writes only particle i.
  Emitters& e = state.emitters;
  Particles& p = state.particles;
  const u16 d = e.slot_to_dense[p.emitter[i]];
  u64& x = p.random_state[i];
  const u16 flags = e.flags[d];
  const bool local = flags & EmitterFlags::local_space;

  glm::vec3 base = local ? glm::vec3(0.0f) : e.position[d];
  // Placed between the emitter's previous and current position by spawn_fraction, so a moving
  // emitter spreads its particles along its path.
  if (!local && e.previous_position[d].x != largest_float)
    base = glm::mix(e.previous_position[d], e.position[d], p.spawn_fraction[i]);
  const glm::vec3 point = random_in_sphere(x);
  glm::vec3 spawn_point = base + point * e.emission_radius[d];
  p.base_color[i] = 0x00FFFFFF;

  const VoxelSource& source = e.voxel_source[d];
  if (source.shape)
  {
    // An empty grid spawns nothing rather than being read.
    if (!source.grid || !Voxels::has_voxels(source.dimensions))
      return false;
    bool found = false;
    for (u32 attempt = 0; attempt < voxel_tries && !found; ++attempt)
    {
      glm::uvec3 voxel;
      for (int a = 0; a < 3; ++a)
        voxel[a] = std::min(u32(uniform(x) * float(source.dimensions[a])), u32(source.dimensions[a]) - 1);
      const u8 value = source.grid[Voxels::voxel_index(source.dimensions, voxel.x, voxel.y, voxel.z)];
      if (!value)
        continue;
      const glm::vec3 offset(uniform(x) - 0.5f, uniform(x) - 0.5f, uniform(x) - 0.5f);
      const glm::vec3 grid_point = Voxels::voxel_cell_center(glm::ivec3(voxel)) + offset;
      const glm::vec3 world =
          source.node_position + source.node_rotation * ((grid_point - source.pivot) * source.node_size);
      // A local-space emitter stores the point relative to its own position and rotation.
      spawn_point = local ? glm::inverse(e.rotation[d]) * (world - e.position[d]) : world;
      if ((flags & EmitterFlags::voxel_colour) && source.palette)
      {
        // Voxel value v uses entry v - 1. The byte swap moves red into the low byte, as base_color
        // expects, and drops alpha.
        const u32 colour = source.palette[value - 1]; // 0xAARRGGBB
        p.base_color[i] = ((colour >> 16) & 0xFF) | (colour & 0xFF00) | ((colour & 0xFF) << 16);
      }
      found = true;
    }
    if (!found)
      return false;
  }

  glm::vec3 velocity(0.0f);
  if (e.type[d] == 1)
  {
    const float u = uniform(x);
    // cos_theta is uniform between 1 and 1 - spread, which spreads directions evenly over the cap
    // around the axis: spread 0.5 reaches 60 degrees.
    const float cos_theta = (1.0f - u) + u * (1.0f - e.spread[d]);
    const float sin_theta = std::sqrt(std::max(0.0f, 1.0f - cos_theta * cos_theta));
    const float phi = 2.0f * glm::pi<float>() * (uniform(x) + uniform(x));
    const glm::vec3 axis = e.direction[d];
    // A helper axis that is not nearly parallel to the cone axis gives a tangent basis around it.
    const glm::vec3 helper =
        std::abs(axis.x) < 0.9f ? glm::vec3(1.0f, 0.0f, 0.0f) : glm::vec3(0.0f, 1.0f, 0.0f);
    const glm::vec3 tangent = normalised_direction(glm::cross(helper, axis));
    const glm::vec3 bitangent = glm::cross(axis, tangent);
    const glm::vec3 direction =
        tangent * (sin_theta * std::cos(phi)) + bitangent * (sin_theta * std::sin(phi)) + axis * cos_theta;
    // Only the cone is turned by the emitter's rotation; the sphere case below is not.
    velocity = (e.rotation[d] * direction) * e.initial_speed[d];
  }
  else if (e.type[d] == 0)
  {
    // Points outward from the centre through the sampled point at full initial speed; a point at
    // the centre gets no velocity.
    const float length = glm::length(point);
    if (length > epsilon)
      velocity = point / length * e.initial_speed[d];
  }

  const float lifetime = e.lifetime[d];
  p.position[i] = glm::vec4(spawn_point, 1.0f);
  p.previous_position[i] = p.position[i];
  p.velocity[i] = glm::vec4(velocity, 0.0f);
  p.acceleration[i] = glm::vec4(0.0f);
  p.age[i] = 0.0f;
  // Between a quarter of the effect's lifetime and all of it: lifetime 2 gives 0.5 to 2.
  p.lifetime[i] = lifetime / 4.0f + (lifetime - lifetime / 4.0f) * uniform(x);
  p.size[i] = e.size_min[d] + (e.size_max[d] - e.size_min[d]) * uniform(x);
  p.random[i] = uniform(x);
  // Replaces the whole flag byte, which clears needs_spawn.
  p.flags[i] = (flags & EmitterFlags::collide) ? ParticleFlags::collides : 0;
  return true;
}

// Wraps a texel coordinate into [0, N), so the field tiles, and sends non-finite coordinates to
// texel 0. The min catches a small negative value plus N rounding up to N.
int noise_texel(float coordinate)
{
  const float n = float(state.noise_size);
  float wrapped = std::isfinite(coordinate) ? std::fmod(coordinate, n) : 0.0f;
  if (wrapped < 0.0f)
    wrapped += n; // negative positions wrap like positive ones
  return std::min(int(wrapped), int(state.noise_size) - 1);
}

// Takes the nearest texel at position * scale in field tiles, so scale 0.1 makes one tile span 10
// units. Three of the four bytes are read, each divided by 127, and -128 clamps to -1.
glm::vec3 sample_noise(const glm::vec3& position, float scale)
{
  const float n = float(state.noise_size);
  const int x = noise_texel(position.x * scale * n);
  const int y = noise_texel(position.y * scale * n);
  const int z = noise_texel(position.z * scale * n);
  const size_t texel =
      (size_t(x) + size_t(state.noise_size) * (size_t(y) + size_t(state.noise_size) * size_t(z))) * 4;
  glm::vec3 sample;
  for (int c = 0; c < 3; ++c)
    sample[c] = std::clamp(float(state.noise[texel + size_t(c)]) / 127.0f, -1.0f, 1.0f);
  return sample;
}

// What became of a particle in its step.
enum class Outcome : u8
{
  Dead,
  Alive,
  AliveWithRay,
};

// Runs in parallel with one call per particle, writing only particle i. It spawns a new particle,
// forces an ended end_particles emitter's particles to their last age, ages the particle, and
// moves it with a velocity-Verlet step under gravity and the field. A colliding particle that
// moved is marked for collide.
Outcome step_particle(u32 i)
{
  Emitters& e = state.emitters;
  Particles& p = state.particles;
  const u16 d = e.slot_to_dense[p.emitter[i]];
  if (p.flags[i] & ParticleFlags::needs_spawn)
  {
    if (!spawn(i))
    {
      p.flags[i] = ParticleFlags::dead;
      return Outcome::Dead;
    }
  }
  // The age jumps once to the lifetime, which leaves the life_margin of 0.2 s for the fade-out.
  if ((e.flags[d] & EmitterFlags::end_particles) && emitter_ended(d) &&
      !(p.flags[i] & ParticleFlags::forced_end))
  {
    p.age[i] = p.lifetime[i];
    p.flags[i] |= ParticleFlags::forced_end;
  }
  const float dt = step_length;
  p.age[i] += dt;
  // With lifetime 1, the particle dies on the step where its age reaches 1.2.
  if (p.age[i] / (p.lifetime[i] + life_margin) >= 1.0f)
  {
    p.flags[i] |= ParticleFlags::dead;
    return Outcome::Dead;
  }

  const glm::vec3 position(p.position[i]);
  glm::vec3 velocity(p.velocity[i]);
  const glm::vec3 acceleration(p.acceleration[i]);
  p.previous_position[i] = p.position[i];
  // The position uses last step's acceleration; the new acceleration is gravity plus the field
  // sampled at the new position.
  const glm::vec3 moved = position + velocity * dt + 0.5f * acceleration * dt * dt;
  glm::vec3 next_acceleration(0.0f, e.gravity[d], 0.0f);
  const float intensity = e.field_intensity[d];
  const bool field = intensity > epsilon && state.noise_size > 0;
  const float tightness = e.field_tightness[d];
  glm::vec3 force(0.0f);
  if (field)
  {
    force = intensity * sample_noise(moved, e.field_scale[d]);
    // Tightness splits the field between a force and a direct pull on the velocity: at 0 the field
    // is only a force, and at 1 the velocity becomes the field value.
    next_acceleration += (1.0f - tightness) * force;
  }
  // Damping is applied to the old velocity before the average of the old and new accelerations is
  // added.
  velocity = velocity * e.damping_factor[d] + 0.5f * (acceleration + next_acceleration) * dt;
  if (field)
    velocity = tightness * force + (1.0f - tightness) * velocity;
  p.position[i] = glm::vec4(moved, 1.0f);
  p.velocity[i] = glm::vec4(velocity, 0.0f);
  p.acceleration[i] = glm::vec4(next_acceleration, 0.0f);

  if (p.flags[i] & ParticleFlags::collides)
  {
    const glm::vec3 movement = moved - position;
    // A particle that did not move casts no ray, which also keeps collide from dividing by a zero
    // length.
    if (glm::length(movement) >= epsilon)
    {
      p.flags[i] |= ParticleFlags::ray_pending;
      return Outcome::AliveWithRay;
    }
  }
  return Outcome::Alive;
}

// A batch of the particle step. Live counts go to the emitters' counters once per run of
// particles of the same emitter (spawned particles lie in runs), not once per particle, so the
// threads do not fight over one counter; the batch's deaths and rays go to the step's totals.
void step_batch(glm::uvec2 range, std::atomic<u32>& deaths, std::atomic<u32>& rays)
{
  Emitters& e = state.emitters;
  const Particles& p = state.particles;
  u32 batch_deaths = 0;
  u32 batch_rays = 0;
  u16 run_emitter = 0;
  u32 run_count = 0;
  for (u32 i = range.x; i < range.y; ++i)
  {
    const Outcome outcome = step_particle(i);
    if (outcome == Outcome::Dead)
    {
      ++batch_deaths;
      continue;
    }
    batch_rays += outcome == Outcome::AliveWithRay;
    // A run ends where the emitter changes; dead particles are skipped without ending a run.
    if (run_count && p.emitter[i] != run_emitter)
    {
      e.live_count[run_emitter].fetch_add(run_count, std::memory_order_relaxed);
      run_count = 0;
    }
    run_emitter = p.emitter[i];
    ++run_count;
  }
  if (run_count)
    e.live_count[run_emitter].fetch_add(run_count, std::memory_order_relaxed);
  // Adds the batch totals; run_step reads them once every batch has finished.
  deaths.fetch_add(batch_deaths, std::memory_order_relaxed);
  rays.fetch_add(batch_rays, std::memory_order_relaxed);
}

// The step's rays, cast here on the main thread in particle order (the physics library is not
// thread-safe), with the bounces applied.
// Returns how many particles the collisions killed.
u32 collide()
{
  u32 deaths = 0;
  Emitters& e = state.emitters;
  Particles& p = state.particles;
  for (u32 i = 0; i < p.count; ++i)
  {
    if (!(p.flags[i] & ParticleFlags::ray_pending))
      continue;
    p.flags[i] &= ~ParticleFlags::ray_pending;
    const glm::vec3 from(p.previous_position[i]);
    const glm::vec3 movement = glm::vec3(p.position[i]) - from;
    const float length = glm::length(movement);
    const glm::vec3 direction = movement / length;
    SceneQueryHit hit;
    // The ray is cast with all mask bits and every query flag; a miss leaves the step's move
    // unchanged.
    if (!PhysicsWorld::raycast(from, direction, length + bounce_offset, 0xFFFFFFFFu, QueryFlags::all, &hit))
      continue;
    const u16 d = e.slot_to_dense[p.emitter[i]];
    const glm::vec3 n = hit.normal;
    const glm::vec3 v(p.velocity[i]);
    const glm::vec3 reflected = (v - 2.0f * glm::dot(v, n) * n) * e.bounce_factor[d];
    // A reflected velocity with squared length below 2 (a speed under about 1.41) is replaced by
    // the unit normal, which pushes the particle off the surface.
    p.velocity[i] = glm::vec4(glm::dot(reflected, reflected) >= 2.0f ? reflected : n, 0.0f);
    p.position[i] = glm::vec4(from + direction * (hit.distance - bounce_offset), 1.0f);
    if (e.flags[d] & EmitterFlags::die_on_collision)
    {
      // The particle dies now: its age goes past the end, and the emitter's count, which
      // step_batch had included it in, is lowered.
      p.age[i] = p.lifetime[i] + life_margin;
      p.flags[i] |= ParticleFlags::dead;
      e.live_count[p.emitter[i]].fetch_sub(1, std::memory_order_relaxed);
      ++deaths;
    }
  }
  return deaths;
}

// Swap-removes dead particles. The last particle moved into index i is tested before i advances,
// and the order is not kept.
void remove_dead()
{
  Particles& p = state.particles;
  u32 i = 0;
  while (i < p.count)
  {
    if (!(p.flags[i] & ParticleFlags::dead))
    {
      ++i;
      continue;
    }
    const u32 last = p.count - 1;
    if (i != last)
      for_each_particle_array([&](auto& array) { array[i] = array[last]; });
    --p.count;
  }
}

// One fixed step: the counts are reset, emission runs, the parallel particle step counts survivors
// (and spawns the new requests in place), then the serial collision and removal run.
void run_step(Jobs::JobPool& pool)
{
  Emitters& e = state.emitters;
  for (u32 d = 0; d < e.count; ++d)
    e.live_count[e.dense_to_slot[d]].store(0, std::memory_order_relaxed);
  emit(pool);
  std::atomic<u32> deaths{0};
  std::atomic<u32> rays{0};
  Jobs::run_parallel(pool, state.particles.count,
                     [&deaths, &rays](glm::uvec2 range, u32, u32) { step_batch(range, deaths, rays); });
  // The serial passes only run when the step gave them something to do.
  u32 dead = deaths.load();
  if (rays.load())
    dead += collide();
  if (dead)
    remove_dead();
}

// The emitter's transform now: its node's, or its own when detached.
void emitter_transform(u16 d, glm::vec3& position, glm::quat& rotation)
{
  const Emitters& e = state.emitters;
  const Ref node = e.owner[d];
  if (node.valid() && Nodes::is_live(node))
  {
    position = Nodes::get_world_position(node);
    rotation = (e.flags[d] & EmitterFlags::ignore_rotation) ? glm::quat(1.0f, 0.0f, 0.0f, 0.0f)
                                                            : Nodes::get_world_orientation(node);
    return;
  }
  position = e.position[d];
  rotation = e.rotation[d];
}

// Runs in parallel, once per particle. It turns local-space particles into world space with this
// frame's emitter transform, scales the velocity by velocity_scale, sizes the particle by the life
// curve, its size and the emitter's scale, and multiplies the colour blended by the colour curve
// with the base colour. The previous position is the one from the last record, or the current one
// for a first record.
void write_record(u32 i, InstanceRecord& record)
{
  const Emitters& e = state.emitters;
  Particles& p = state.particles;
  const u16 d = e.slot_to_dense[p.emitter[i]];
  glm::vec3 position(p.position[i]);
  glm::vec3 velocity = glm::vec3(p.velocity[i]) * e.velocity_scale[d];
  if (e.flags[d] & EmitterFlags::local_space)
  {
    // node_position and node_rotation hold the transform write_instance_records took this frame.
    position = e.node_position[d] + e.node_rotation[d] * position;
    velocity = e.node_rotation[d] * velocity;
  }
  const float lifetime = p.lifetime[i];
  // Normalised age over lifetime + life_margin, the same measure that decides death.
  const float t = p.age[i] / (lifetime + life_margin);
  const float size =
      life_size_factor(p.age[i], lifetime, e.scale_factor[d], e.scale_edges[d].x, e.scale_edges[d].y) *
      p.size[i] * e.scale[d];
  const float w = curve_weight(t, e.color_edges[d].x, e.color_edges[d].y);
  const glm::vec3 colour =
      glm::mix(unpack_rgb(e.color_start[d]), unpack_rgb(e.color_end[d]), w) * unpack_rgb(p.base_color[i]);
  const glm::vec3 previous = (p.flags[i] & ParticleFlags::rendered) ? p.render_position[i] : position;
  record.position[0] = position.x;
  record.position[1] = position.y;
  record.position[2] = position.z;
  record.size = size;
  record.previous_position[0] = previous.x;
  record.previous_position[1] = previous.y;
  record.previous_position[2] = previous.z;
  record.one = 1.0f;
  record.velocity[0] = velocity.x;
  record.velocity[1] = velocity.y;
  record.velocity[2] = velocity.z;
  record.zero0 = 0.0f;
  // Red, green and blue go into bytes from the low byte up; the top byte stays zero.
  record.color = channel_byte(colour.r) | (channel_byte(colour.g) << 8) | (channel_byte(colour.b) << 16);
  record.emissive = e.emissive[d];
  record.zero1 = 0.0f;
  record.unused = 0;
  p.render_position[i] = position;
  p.flags[i] |= ParticleFlags::rendered;
}

// Replaces the contents with count default values.
template <typename T> void allocate(Array<T>& array, u32 count)
{
  array.assign(count, T{});
}
} // namespace

// Restarts from scratch when already running. Every emitter and particle array is sized to its
// limit here, and the noise field is loaded last. If that load fails, particles still run without
// the field.
void init()
{
  if (state.initialized)
    shutdown();
  LB_INFO("Initializing Particle System...");
  Emitters& e = state.emitters;
  e = Emitters{};
  allocate(e.slot_to_dense, max_emitters);
  allocate(e.dense_to_slot, max_emitters);
  allocate(e.generation, max_emitters);
  std::fill(e.slot_to_dense.begin(), e.slot_to_dense.end(), no_dense);
  e.free_slots.reserve(max_emitters);
  // Slots are pushed from the highest down, so creation takes slot 0 first.
  for (u32 slot = max_emitters; slot-- > 0;)
    e.free_slots.push_back(u16(slot)); // slot 0 on top
  e.live_count = std::make_unique<std::atomic<u32>[]>(max_emitters);
  for_each_emitter_array([](auto& array) { allocate(array, max_emitters); });
  state.particles = Particles{};
  for_each_particle_array([](auto& array) { allocate(array, max_particles); });
  state.accumulator = 0.0f;
  state.spawn_serial = 0;
  state.initialized = true;
  // Loaded after initialized is set, from the resources source.
  load_noise_field(noise_field_path, SourceFlags::resources);
}

void shutdown()
{
  if (!state.initialized)
    return;
  state.emitters = Emitters{};
  state.particles = Particles{};
  state.noise = Array<std::int8_t>();
  state.noise_size = 0;
  state.initialized = false;
}

bool is_initialized()
{
  return state.initialized;
}

bool load_noise_field(const char* path, u32 source_flags)
{
  // Any previous field is dropped first, so a failed load leaves no field and noise_size at 0.
  state.noise = Array<std::int8_t>();
  state.noise_size = 0;
  Array<u8> bytes;
  // read_file gives the one warning of a missing file itself.
  if (!read_file(path, bytes, source_flags))
    return false;
  Renderer::TextureDescription texture;
  const char* reason = nullptr;
  if (!Renderer::read_dds(bytes.data(), bytes.size(), texture, &reason))
  {
    LB_WARNING("The particle noise field '%s' is not a usable DDS file (%s); particles move without it.",
               path, reason);
    return false;
  }
  const u32 n = texture.width;
  // Only a cube of R8G8B8A8_SNORM texels whose first level holds exactly N^3 * 4 bytes is
  // accepted; N = 64 would need 1 048 576 bytes.
  if (texture.target != Renderer::TextureTarget::Texture3D || texture.format != VK_FORMAT_R8G8B8A8_SNORM ||
      n == 0 || texture.height != n || texture.depth != n || texture.subresources.empty() ||
      texture.subresources[0].size != u64(n) * n * n * 4)
  {
    LB_WARNING("The particle noise field '%s' is not an N x N x N 3D texture of R8G8B8A8_SNORM texels; "
               "particles move without it.",
               path);
    return false;
  }
  const Renderer::TextureSubresource& level = texture.subresources[0];
  state.noise.resize(level.size);
  // Copies only the first level, from its offset inside the file bytes.
  std::memcpy(state.noise.data(), bytes.data() + level.offset, level.size);
  state.noise_size = n;
  return true;
}

u32 get_noise_field_size()
{
  return state.noise_size;
}

// Takes the top free slot, appends the emitter at the end of the dense arrays and fills it from
// the effect. A finite positive duration makes the emitter end. With burst, the rate is divided by
// that duration: rate 50 over 0.5 s gives 100 per second. Returns slot | generation << 16.
u32 create_emitter(Ref effect, const glm::vec3& position, float duration, bool burst)
{
  if (!state.initialized || !ParticleEffects::is_live(effect))
    return invalid_emitter;
  Emitters& e = state.emitters;
  if (e.free_slots.empty())
  {
    LB_WARNING("There are %u particle emitters already; no further emitter is created.", max_emitters);
    return invalid_emitter;
  }
  const u16 slot = e.free_slots.back();
  e.free_slots.pop_back();
  const u16 d = u16(e.count++);
  e.slot_to_dense[slot] = d;
  e.dense_to_slot[d] = slot;
  e.live_count[slot].store(0, std::memory_order_relaxed);
  // Cleared first, because apply_effect keeps end_particles from whatever the entry held before.
  e.flags[d] = 0;
  apply_effect(d, ParticleEffects::get_description(effect));
  const bool finite_duration = std::isfinite(duration) && duration > 0.0f;
  e.duration[d] = finite_duration ? duration : 0.0f;
  if (finite_duration && burst)
    e.spawn_rate[d] /= e.duration[d];
  e.stepped[d] = 0;
  // A non-finite position falls back to the origin.
  e.position[d] = Core::all_finite(position) ? position : glm::vec3(0.0f);
  e.previous_position[d] = glm::vec3(largest_float);
  e.rotation[d] = glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
  e.scale[d] = 1.0f;
  e.time[d] = 0.0f;
  e.spawn_accumulator[d] = 0.0f;
  e.step_accumulator[d] = 0.0f;
  e.owner[d] = invalid_ref;
  e.node_active[d] = 1;
  e.voxel_source[d] = VoxelSource{};
  return u32(slot) | (u32(e.generation[slot]) << 16);
}

void init_emitter_from_effect(u32 emitter, Ref effect)
{
  const u16 d = dense_of(emitter);
  if (d == no_dense || !ParticleEffects::is_live(effect))
    return;
  apply_effect(d, ParticleEffects::get_description(effect));
}

// Ends the emitter now, with time equal to duration, and clears end_particles, so its particles
// live out their lifetimes.
void stop_emitter(u32 emitter)
{
  const u16 d = dense_of(emitter);
  if (d == no_dense)
    return;
  Emitters& e = state.emitters;
  e.time[d] = 0.1f;
  e.duration[d] = 0.1f;
  e.flags[d] &= ~EmitterFlags::end_particles;
}

void attach_emitter(u32 emitter, Ref node)
{
  const u16 d = dense_of(emitter);
  if (d == no_dense)
    return;
  // A dead or invalid node detaches the emitter.
  state.emitters.owner[d] = node.valid() && Nodes::is_live(node) ? node : invalid_ref;
}

void set_emitter_position(u32 emitter, const glm::vec3& position)
{
  const u16 d = dense_of(emitter);
  if (d != no_dense && Core::all_finite(position))
    state.emitters.position[d] = position;
}

void set_emitter_direction(u32 emitter, const glm::vec3& direction)
{
  const u16 d = dense_of(emitter);
  if (d != no_dense && Core::all_finite(direction))
    state.emitters.direction[d] = normalised_direction(direction);
}

void set_emitter_spawn_rate(u32 emitter, float rate)
{
  const u16 d = dense_of(emitter);
  if (d != no_dense && std::isfinite(rate) && rate >= 0.0f)
    state.emitters.spawn_rate[d] = rate;
}

void set_emitter_scale(u32 emitter, float scale)
{
  const u16 d = dense_of(emitter);
  if (d != no_dense && std::isfinite(scale))
    state.emitters.scale[d] = scale;
}

bool is_emitter_live(u32 emitter)
{
  return dense_of(emitter) != no_dense;
}

Ref get_emitter_owner(u32 emitter)
{
  const u16 d = dense_of(emitter);
  return d == no_dense ? invalid_ref : state.emitters.owner[d];
}

float get_emitter_spawn_rate(u32 emitter)
{
  const u16 d = dense_of(emitter);
  return d == no_dense ? 0.0f : state.emitters.spawn_rate[d];
}

u32 get_emitter_particle_count(u32 emitter)
{
  const u16 d = dense_of(emitter);
  // live_count is indexed by slot, which is the low 16 bits of the handle.
  return d == no_dense ? 0u : state.emitters.live_count[emitter & 0xFFFF].load(std::memory_order_relaxed);
}

// Ends every emitter that lacks survive_world_unload and sets end_particles, so on the next step
// their particles jump to the last 0.2 s of life. keep_books then removes each emitter once its
// count reaches zero.
void stop_all_on_world_unload()
{
  if (!state.initialized)
    return;
  Emitters& e = state.emitters;
  for (u32 d = 0; d < e.count; ++d)
  {
    if (e.flags[d] & EmitterFlags::survive_world_unload)
      continue;
    e.time[d] = 0.1f;
    e.duration[d] = 0.1f;
    e.flags[d] |= EmitterFlags::end_particles;
  }
}

// Runs once per frame on the main thread. Bookkeeping uses the real dt and node state is read
// once, then as many fixed steps run as the accumulated time allows.
void update(float dt, Jobs::JobPool& pool)
{
  if (!state.initialized)
    return;
  // A negative or non-finite dt counts as no time.
  if (!std::isfinite(dt) || dt < 0.0f)
    dt = 0.0f;
  keep_books(dt);
  prepare_frame();
  // A 2 s hitch simulates only 0.5 s of steps.
  state.accumulator = std::min(state.accumulator + dt, max_frame_time);
  while (state.accumulator >= step_length)
  {
    run_step(pool);
    state.accumulator -= step_length;
  }
}

u32 get_num_active_particles()
{
  return state.initialized ? state.particles.count : 0;
}

u32 get_num_active_emitters()
{
  return state.initialized ? state.emitters.count : 0;
}

// A local-space particle is turned into world space with the emitter's transform now, not the one
// from the last records. An out-of-range index gives a zeroed view.
ParticleView get_particle(u32 index)
{
  ParticleView view{};
  if (!state.initialized || index >= state.particles.count)
    return view;
  const Particles& p = state.particles;
  const Emitters& e = state.emitters;
  const u16 slot = p.emitter[index];
  const u16 d = e.slot_to_dense[slot];
  view.position = glm::vec3(p.position[index]);
  view.velocity = glm::vec3(p.velocity[index]);
  if (e.flags[d] & EmitterFlags::local_space)
  {
    glm::vec3 position;
    glm::quat rotation;
    emitter_transform(d, position, rotation);
    view.position = position + rotation * view.position;
    view.velocity = rotation * view.velocity;
  }
  view.age = p.age[index];
  view.lifetime = p.lifetime[index];
  view.size = p.size[index];
  view.base_color = p.base_color[index];
  view.emitter = u32(slot) | (u32(e.generation[slot]) << 16);
  return view;
}

float curve_weight(float normalised_age, float edge_start, float edge_end)
{
  // Coinciding edges make a step at the edge instead of dividing zero by zero.
  if (edge_end == edge_start)
    return normalised_age >= edge_start ? 1.0f : 0.0f;
  // Edges 0.2 and 0.6 at age 0.4 give smooth(0.5) = 0.5.
  return smooth((normalised_age - edge_start) / (edge_end - edge_start));
}

// Combines a fade-in over the first fade_time, a scale curve from 1 to scale_factor between the
// edges, and a fade-out over the last fade_time of lifetime + life_margin. Lifetime 0.8 gives a
// span of 1 and a fade fraction of 0.1, so at t = 0.05 the factor is smooth(0.5) = 0.5.
float life_size_factor(float age, float lifetime, float scale_factor, float edge_start, float edge_end)
{
  const float span = lifetime + life_margin;
  const float t = age / span;
  const float f = fade_time / span;
  return smooth(t / f) * (1.0f + (scale_factor - 1.0f) * curve_weight(t, edge_start, edge_end)) *
         (1.0f - smooth((t - (1.0f - f)) / f));
}

// Writes at most capacity records, for the first particles in index order, and returns how many it
// wrote. The local-space emitters' transforms are taken once here into node_position and
// node_rotation, which prepare_frame overwrites on the next update.
u32 write_instance_records(InstanceRecord* records, u32 capacity, Jobs::JobPool& pool)
{
  if (!state.initialized || !records)
    return 0;
  Emitters& e = state.emitters;
  for (u32 d = 0; d < e.count; ++d)
    if (e.flags[d] & EmitterFlags::local_space)
      emitter_transform(u16(d), e.node_position[d], e.node_rotation[d]);
  const u32 count = std::min(capacity, state.particles.count);
  Jobs::run_parallel(pool, count,
                     [records](glm::uvec2 range, u32, u32)
                     {
                       for (u32 i = range.x; i < range.y; ++i)
                         write_record(i, records[i]);
                     });
  return count;
}
} // namespace Lumbra::Core::Particles::ParticleSystem
