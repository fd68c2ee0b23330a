// The sound mixer: every playing effect instance, mixed block by block into three channels (with
// the reverb on channel 0 when effects are on) that sum into the master (headroom, soft clipping,
// RMS). The main thread only posts commands (play, start, stop, position, listener); the mixer
// applies them at the start of each block.
// mix_block runs one cycle without a device, for the mixer thread, tests and benchmarks.
#pragma once
#include "core/name.h"

#include <glm/vec3.hpp>

namespace Lumbra::Core::Audio::Mixer
{
using i16 = std::int16_t; // one PCM sample
constexpr u32 sample_rate = 44100;
constexpr u32 block_frames = 2000; // about 45.35 ms
constexpr u32 block_samples = block_frames * 2;
constexpr u64 no_instance = ~0ull;
constexpr size_t command_queue_bytes = 1u << 20;

// Instance states.
constexpr u8 created = 0;
constexpr u8 start_requested = 1;
constexpr u8 playing = 2;
constexpr u8 stopping = 3;
constexpr u8 finished = 4;

// Plain flags the main thread writes and the mixer reads each block.
struct MixerSettings
{
  bool effects = false; // the reverb on channel 0
  bool soft_clipping = true;
  bool headroom = true;
  bool tone_generator = false;
  float tone_frequency = 440.0f;
  float tone_amplitude = 0.5f;
};
MixerSettings& settings();

struct BlockStatistics
{
  u32 active_instances = 0;
  float rms_left = 0.0f;
  float rms_right = 0.0f;
  u64 mixing_ns = 0; // instances and channel effects
  u64 master_ns = 0; // master processing
};

// Reserves the command queue and starts empty: no instances, the random generator at 42, instance
// ids from 0, the listener at the origin facing +X right. The effects must be loaded already.
void init();
// Closes every instance and releases the queue.
void shutdown();

// ---- Main thread: commands for the next block ----
// The next instance id, with a create command posted; no_instance (and nothing posted) when no
// effect is named `effect`.
u64 play_effect(Name effect);
// Ignored for no_instance.
void start_instance(u64 id);
void stop_instance(u64 id);
// A non-finite position is refused with a warning.
void set_instance_position(u64 id, const glm::vec3& position);
void set_listener(const glm::vec3& position, const glm::vec3& right);

// Main thread, with the mixer thread stopped: replaces the effect list through `reload`. Looping
// instances whose effect is still there keep their ids and start again from their beginning with
// the new definition (sound components go on playing); every other instance ends.
void reload_effects(void (*reload)());

// ---- Mixer thread ----
// One cycle: applies the queued commands, removes finished instances, mixes every instance and
// writes the master block (block_samples interleaved floats) and its statistics.
void mix_block(float* master, BlockStatistics& statistics);
// saturate(round(x * 32767)); anything that is not a finite number becomes silence.
void convert_to_pcm16(const float* samples, i16* output, u32 count);
// Instances alive after the last block's removals.
u32 instance_count();
// The state of instance `id`, or finished when there is none.
u8 instance_state(u64 id);
} // namespace Lumbra::Core::Audio::Mixer
