// The sound mixer: command handling, effect instances in parallel arrays with swap-removal,
// sampler playback with pitch, delays and loops, spatial gains and the master processing.
#include "core/audio/mixer.h"

#include "core/audio/reverb.h"
#include "core/audio/sound_clip.h"
#include "core/audio/sound_effects.h"
#include "core/audio/sound_queue.h"
#include "core/log.h"
#include "core/platform/platform.h"

#include <glm/geometric.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

namespace Lumbra::Core::Audio::Mixer
{
namespace
{
// Bits of an instance's entry in `state.flags`; create_instance drops `flag_looping` again when
// the instance has no length.
constexpr u8 flag_looping = 0x1;
constexpr u8 flag_spatial = 0x2;
// create_instance refuses a new instance with a warning once this many are alive, which also keeps
// every slot index within the `i32` that find_instance returns.
constexpr u32 max_instances = 0xFFFF; // the count is an unsigned 16-bit number
// The most source frames one block reads: the highest pitch factor times a block, and one more.
constexpr u32 max_source_frames = block_frames * 16 + 1;
// Turns a 16-bit PCM sample into a float near [-1, 1]; render_sampler folds it into the two gains
// so each sample takes a single multiply.
constexpr float sample_scale = 1.0f / 32767.0f;

// Record types of the command queue; apply_command checks each payload's size against its struct
// before copying, so a record of the wrong size is ignored.
enum CommandType : u32
{
  command_create = 1,
  command_start = 2,
  command_stop = 3,
  command_position = 4,
  command_listener = 5,
};

// `effect` carries the hash of the effect's Name (see play_effect), rebuilt on the mixer thread
// with `Name(create.effect)`; `unused` is always posted as 0.
struct CreatePayload
{
  u64 id;
  u32 effect;
  u32 unused;
};

struct PositionPayload
{
  u64 id;
  float position[3];
  u32 unused;
};

// `right` is the listener's right axis; spatial_gains takes its dot product with the unit
// direction to the voice and does not normalise it.
struct ListenerPayload
{
  float position[3];
  float right[3];
};

// One sampler of one instance. start_sampler rewrites all three fields at creation and at every
// loop restart.
struct SamplerState
{
  ClipReader reader;
  i64 start_offset = 0; // frames; positive delays the sampler
  float pitch = 1.0f;   // source frames per output frame
};

// Only the first `effect.sampler_count` entries are started or mixed.
struct InstanceSamplers
{
  SamplerState samplers[max_samplers];
};

// The one mixer state. Every instance occupies the same index in each of the parallel arrays from
// `ids` to `flags`, and only create_instance and remove_instance change their sizes, so the arrays
// stay aligned. `commands` is filled by the main thread and drained by the mixer thread.
struct State
{
  SoundQueue commands;
  MixerSettings settings;
  u64 next_id = 0; // main thread

  // Instances (mixer thread), one slot per array.
  Array<u64> ids;
  Array<u32> effects; // index into the effect list
  Array<InstanceSamplers> samplers;
  Array<i64> positions;
  Array<u32> lengths;
  Array<float> gains_left;
  Array<float> gains_right;
  Array<float> volumes;
  Array<u32> channels;
  Array<glm::vec3> world_positions;
  Array<u8> states;
  Array<u8> flags;

  glm::vec3 listener_position{0.0f};
  glm::vec3 listener_right{1.0f, 0.0f, 0.0f};
  // The xorshift state; init puts it back to 42, so the same commands after init choose the same
  // clips and pitches.
  u64 random = 42;
  // Frames of the test tone; process_master wraps it below `sample_rate` at the start of each
  // block.
  u64 tone_frame = 0;

  // One interleaved stereo block per mix channel (`block_samples` floats after init), cleared each
  // block; channel 0 is the one the reverb processes.
  Array<float> channel_buffers[channel_count];
  // Scratch space for clip reads: `max_source_frames` stereo frames. mix_block treats an empty
  // buffer as "not initialised".
  Array<i16> source;
} state;

// Xorshift64 with shifts 13, 7 and 17; a non-zero state stays non-zero, and the seed is 42.
u64 step_random()
{
  u64 x = state.random;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  state.random = x;
  return x;
}

float uniform_random()
{
  // The low 32 bits divided by 2^32, giving a value in [0, 1).
  return static_cast<float>(static_cast<double>(step_random() & 0xFFFFFFFFu) * (1.0 / 4294967296.0));
}

// Seconds to frames, kept far inside a signed 64-bit number whatever the file said.
i64 seconds_to_frames(float seconds)
{
  // Clamped to ±1e9 seconds before multiplying, so the largest result is about 4.41e13 frames.
  const double frames = std::clamp(static_cast<double>(seconds), -1e9, 1e9) * sample_rate;
  return static_cast<i64>(frames);
}

// Chooses one of the definition's clips at random and a random pitch in semitones. For example,
// pitch_min -12, pitch_max 12 and a uniform draw of 0.75 give 6 semitones, so the pitch is
// 2^(6/12) ≈ 1.414 source frames per output frame.
void start_sampler(SamplerState& sampler, const AudioSampler& definition)
{
  sampler.start_offset = seconds_to_frames(definition.timeline_offset);
  sampler.pitch = 1.0f;
  // With no clips the reader is closed and no pitch is drawn.
  if (definition.clip_count == 0)
  {
    close_clip(sampler.reader);
    return;
  }
  open_clip(sampler.reader, definition.clips[step_random() % definition.clip_count]);
  const float semitones =
      definition.pitch_min + (definition.pitch_max - definition.pitch_min) * uniform_random();
  sampler.pitch = std::exp2(semitones / 12.0f);
  // A negative offset means the sampler started before the instance did, so the part already
  // "played" is skipped in source frames. For example, an offset of -1000 frames at pitch 2 skips
  // 2000 source frames.
  if (sampler.start_offset < 0)
  {
    const double skip = static_cast<double>(sampler.pitch) * static_cast<double>(-sampler.start_offset);
    skip_clip_frames(sampler.reader, static_cast<u32>(std::min(skip, 4294967295.0)));
  }
}

// An explicit effect length wins. Otherwise the longest sampler is used: its clip's source frames
// divided by the factor of `pitch_min`, the slowest pitch it can draw, plus its start offset. For
// example, 44100 frames at pitch_min -12 (factor 0.5) with an offset of 4410 frames gives 92610
// frames. `longest` starts at 0, so negative totals give 0.
u32 instance_length(const SoundEffect& effect, const InstanceSamplers& samplers)
{
  if (effect.length > 0.0f)
    return static_cast<u32>(std::clamp<i64>(seconds_to_frames(effect.length), 0, UINT32_MAX));
  double longest = 0.0;
  for (u32 s = 0; s < effect.sampler_count; ++s)
  {
    const SamplerState& sampler = samplers.samplers[s];
    const double frames = sampler.reader.total_frames / std::exp2(effect.samplers[s].pitch_min / 12.0) +
                          static_cast<double>(sampler.start_offset);
    longest = std::max(longest, frames);
  }
  return static_cast<u32>(std::min(longest, 4294967295.0));
}

// A linear search over the live slots; -1 for `no_instance` or an id that is not alive.
i32 find_instance(u64 id)
{
  if (id == no_instance)
    return -1;
  for (size_t i = 0; i < state.ids.size(); ++i)
    if (state.ids[i] == id)
      return static_cast<i32>(i);
  return -1;
}

// Runs on the mixer thread from a create command. An effect name no longer in the list drops the
// command silently. The new instance starts in the `created` state at position 0 with unit gains.
void create_instance(u64 id, Name effect_name)
{
  const i32 effect_index = find_sound_effect(effect_name);
  if (effect_index < 0)
    return;
  if (state.ids.size() >= max_instances)
  {
    Log::print_message(Log::Kind::Warning, "Sound effect '%s' not played: %u instances are already playing.",
                       effect_name.text(), max_instances);
    return;
  }
  const SoundEffect& effect = get_sound_effect(static_cast<u32>(effect_index));
  state.ids.push_back(id);
  state.effects.push_back(static_cast<u32>(effect_index));
  state.samplers.emplace_back();
  InstanceSamplers& samplers = state.samplers.back();
  for (u32 s = 0; s < effect.sampler_count; ++s)
    start_sampler(samplers.samplers[s], effect.samplers[s]);
  u32 length = instance_length(effect, samplers);
  u8 flags = (effect.looping ? flag_looping : 0) | (effect.spatial ? flag_spatial : 0);
  // With a length of 0, mix_sampler would restart the sampler forever without advancing. Dropping
  // the flag makes the instance end as a one-shot.
  if ((flags & flag_looping) && length == 0)
  {
    Log::print_message(Log::Kind::Warning, "Sound effect '%s' loops but has no length; it ends at once.",
                       effect_name.text());
    flags &= static_cast<u8>(~flag_looping);
  }
  state.positions.push_back(0);
  state.lengths.push_back(length);
  state.gains_left.push_back(1.0f);
  state.gains_right.push_back(1.0f);
  state.volumes.push_back(effect.volume);
  // An out-of-range channel falls back to channel 0, because the value indexes `channel_buffers`.
  state.channels.push_back(effect.channel < channel_count ? effect.channel : 0);
  state.world_positions.push_back(glm::vec3(0.0f));
  state.states.push_back(created);
  state.flags.push_back(flags);
}

// Swap-removal: the last instance moves into `slot`, which changes the order. Callers therefore
// either walk backwards or always remove the last slot. The arrays must not be empty. The samplers
// are moved, so each clip reader goes with its instance.
void remove_instance(size_t slot)
{
  const size_t last = state.ids.size() - 1;
  if (slot != last)
  {
    state.ids[slot] = state.ids[last];
    state.effects[slot] = state.effects[last];
    state.samplers[slot] = std::move(state.samplers[last]);
    state.positions[slot] = state.positions[last];
    state.lengths[slot] = state.lengths[last];
    state.gains_left[slot] = state.gains_left[last];
    state.gains_right[slot] = state.gains_right[last];
    state.volumes[slot] = state.volumes[last];
    state.channels[slot] = state.channels[last];
    state.world_positions[slot] = state.world_positions[last];
    state.states[slot] = state.states[last];
    state.flags[slot] = state.flags[last];
  }
  state.ids.pop_back();
  state.effects.pop_back();
  state.samplers.pop_back();
  state.positions.pop_back();
  state.lengths.pop_back();
  state.gains_left.pop_back();
  state.gains_right.pop_back();
  state.volumes.pop_back();
  state.channels.pop_back();
  state.world_positions.pop_back();
  state.states.pop_back();
  state.flags.pop_back();
}

// The drain_queue callback on the mixer thread; the context pointer is unused. Commands are
// applied in the order they were posted, so a create and a start posted before the same block both
// take effect. Ids that are not alive are ignored.
void apply_command(void*, u32 type, const u8* payload, u32 size)
{
  switch (type)
  {
  case command_create:
    if (size == sizeof(CreatePayload))
    {
      CreatePayload create;
      std::memcpy(&create, payload, sizeof(create));
      create_instance(create.id, Name(create.effect));
    }
    break;
  case command_start:
  case command_stop:
    if (size == sizeof(u64))
    {
      u64 id;
      std::memcpy(&id, payload, sizeof(id));
      const i32 slot = find_instance(id);
      if (slot >= 0)
        state.states[static_cast<size_t>(slot)] = type == command_start ? start_requested : stopping;
    }
    break;
  case command_position:
    if (size == sizeof(PositionPayload))
    {
      PositionPayload position;
      std::memcpy(&position, payload, sizeof(position));
      const i32 slot = find_instance(position.id);
      if (slot >= 0)
        state.world_positions[static_cast<size_t>(slot)] =
            glm::vec3(position.position[0], position.position[1], position.position[2]);
    }
    break;
  case command_listener:
    if (size == sizeof(ListenerPayload))
    {
      ListenerPayload listener;
      std::memcpy(&listener, payload, sizeof(listener));
      state.listener_position = glm::vec3(listener.position[0], listener.position[1], listener.position[2]);
      state.listener_right = glm::vec3(listener.right[0], listener.right[1], listener.right[2]);
    }
    break;
  default:
    break;
  }
}

// A full queue drops the command and counts it; the mixer warns with the count when it drains.
void post(u32 type, const void* payload, u32 size)
{
  post_record(state.commands, type, payload, size);
}

// Left and right gains of a spatial instance from the listener, with distance attenuation.
void spatial_gains(const SoundEffect& effect, const glm::vec3& position, float& left, float& right)
{
  // The pan is the projection of the unit direction on the listener's right axis. `spread` is 0.1
  // inside `spatial_size` and rises to 1 one unit beyond it. For example, at pan 1 and spread 0.1
  // the gains are left 0.9 and right 1.0; at spread 1 they are left 0 and right 1. Distance
  // attenuation is min + (1 - min) * (1 - d/range)^power. For example, range 10, distance 5, power
  // 2 and min 0.1 give 0.1 + 0.9 * 0.25 = 0.325.
  const glm::vec3 offset = position - state.listener_position;
  const float distance = glm::length(offset);
  // A distance that is not finite silences the voice instead of producing NaN gains.
  if (!std::isfinite(distance))
  {
    left = right = 0.0f;
    return;
  }
  // A voice exactly at the listener has no direction: it is centred.
  const float pan = distance > 0.0f ? glm::dot(offset / distance, state.listener_right) : 0.0f;
  const float spread =
      std::max(0.1f, distance < effect.spatial_size ? 0.0f : std::min(1.0f, distance - effect.spatial_size));
  const float l = std::max(-pan, 0.0f);
  const float r = std::max(pan, 0.0f);
  const float c = 1.0f - r - l;
  left = (1.0f - spread) + spread * (l + c);
  right = (1.0f - spread) + spread * (r + c);
  // With no range, the voice is at full level only exactly at the listener and at `dist_att_min`
  // anywhere else.
  const float x = effect.dist_att_range > 0.0f ? std::max(0.0f, distance / effect.dist_att_range)
                                               : (distance > 0.0f ? 2.0f : 0.0f);
  const float b = x > 1.0f ? 0.0f : 1.0f - x;
  const float shaped =
      b > 0.0f ? std::pow(b, effect.dist_att_power) : (effect.dist_att_power > 0.0f ? 0.0f : 1.0f);
  float attenuation = effect.dist_att_min + (1.0f - effect.dist_att_min) * shaped;
  if (!std::isfinite(attenuation))
    attenuation = 0.0f;
  left *= attenuation;
  right *= attenuation;
}

// Mixes `frames` frames of one sampler, starting at instance position `position`, into `output`.
void render_sampler(SamplerState& sampler, i64 position, u32 frames, float* output, float gain_left,
                    float gain_right)
{
  const i64 delay = position - sampler.start_offset;
  const u32 silent = delay < 0 ? static_cast<u32>(std::min<i64>(-delay, frames)) : 0;
  const u32 remaining = frames - silent;
  if (remaining == 0 || sampler.reader.total_frames == 0)
    return;
  float* out = output + 2 * silent;
  const float left = gain_left * sample_scale;
  const float right = gain_right * sample_scale;
  // At exactly pitch 1 the clip is copied straight in; a read cut short at the clip's end leaves
  // the rest of the block untouched.
  if (sampler.pitch == 1.0f)
  {
    const u32 got = read_clip_frames(sampler.reader, state.source.data(), remaining);
    for (u32 f = 0; f < got; ++f)
    {
      out[2 * f] += state.source[2 * f] * left;
      out[2 * f + 1] += state.source[2 * f + 1] * right;
    }
    return;
  }
  // Reads about `remaining * pitch` source frames, capped at `max_source_frames`, so the reader
  // advances by that much each block. For example, pitch 1.5 over 2000 frames reads 3000.
  const u32 wanted =
      static_cast<u32>(std::min<double>(static_cast<double>(remaining) * sampler.pitch, max_source_frames));
  const u32 got = read_clip_frames(sampler.reader, state.source.data(), wanted);
  if (got == 0)
    return;
  // The step comes from the truncated read, so the walk covers exactly what was read. Each output
  // frame blends frame `floor(p)` with frame `ceil(p + step)`, clamped to the last frame read, by
  // p's fraction. The loop stops once `p` passes the frames the clip returned.
  const double step = static_cast<double>(wanted) / remaining;
  double p = 0.0;
  for (u32 f = 0; f < remaining; ++f, p += step)
  {
    const u32 first = static_cast<u32>(p);
    if (first >= got)
      break;
    const float weight = static_cast<float>(p - first);
    const u32 second = static_cast<u32>(std::min<double>(std::ceil(p + step), got - 1));
    const i16* a = &state.source[2 * first];
    const i16* b = &state.source[2 * second];
    out[2 * f] += (a[0] * (1.0f - weight) + b[0] * weight) * left;
    out[2 * f + 1] += (a[1] * (1.0f - weight) + b[1] * weight) * right;
  }
}

// One sampler's share of a block, restarting it at each loop of a looping instance.
void mix_sampler(size_t slot, u32 sampler_index, const AudioSampler& definition, float* output,
                 float gain_left, float gain_right)
{
  // Renders the block in pieces that end at the instance length. `position` is local;
  // mix_instances advances the stored position afterwards. For example, length 3000, position 2500
  // and looping give a 500-frame piece, a restart with a new clip and pitch, then a 1500-frame
  // piece from 0. A non-looping instance stops after its first piece. An instance already past its
  // length renders nothing.
  SamplerState& sampler = state.samplers[slot].samplers[sampler_index];
  const i64 length = state.lengths[slot];
  const bool looping = state.flags[slot] & flag_looping;
  i64 position = state.positions[slot];
  u32 done = 0;
  while (done < block_frames && position <= length)
  {
    const u32 frames = static_cast<u32>(std::min<i64>(length - position, block_frames - done));
    render_sampler(sampler, position, frames, output + 2 * done, gain_left, gain_right);
    done += frames;
    position += frames;
    if (!looping || position < length)
      break;
    position = 0;
    start_sampler(sampler, definition);
  }
}

void mix_instances()
{
  // Applies the pending state changes, then mixes every instance that is not finished. This
  // includes `created` ones, which are not skipped here.
  for (size_t slot = 0; slot < state.ids.size(); ++slot)
  {
    u8& instance_state = state.states[slot];
    if (instance_state == start_requested)
      instance_state = playing;
    else if (instance_state == stopping)
      instance_state = finished;
    const bool looping = state.flags[slot] & flag_looping;
    // Only a `playing` one-shot at or past its length moves to `stopping`. It becomes `finished`
    // at the next mix and is removed at the start of the block after that.
    if (instance_state == playing && !looping && state.positions[slot] >= state.lengths[slot])
      instance_state = stopping;
    if (instance_state == finished)
      continue;

    const SoundEffect& effect = get_sound_effect(state.effects[slot]);
    float left = 1.0f;
    float right = 1.0f;
    if (state.flags[slot] & flag_spatial)
      spatial_gains(effect, state.world_positions[slot], left, right);
    state.gains_left[slot] = left;
    state.gains_right[slot] = right;
    const float volume = state.volumes[slot];
    // An inaudible instance is skipped before mixing, so its position and samplers stay where they
    // are this block.
    if (std::max(volume * left, volume * right) < 0.0001f)
      continue;

    float* output = state.channel_buffers[state.channels[slot]].data();
    for (u32 s = 0; s < effect.sampler_count; ++s)
    {
      const float sampler_volume = effect.samplers[s].volume * volume;
      mix_sampler(slot, s, effect.samplers[s], output, sampler_volume * left, sampler_volume * right);
    }
    // Advances by a whole block, matching mix_sampler's pieces. For example, looping at 2500 of
    // 3000: 4500 % 3000 = 1500, where the restarted sampler left off.
    state.positions[slot] += block_frames;
    if (looping && state.lengths[slot] > 0)
      state.positions[slot] %= state.lengths[slot];
  }
}

void process_master(float* master, BlockStatistics& statistics)
{
  // Sums the three mix channels into the master.
  for (u32 i = 0; i < block_samples; ++i)
    master[i] = state.channel_buffers[0][i] + state.channel_buffers[1][i] + state.channel_buffers[2][i];
  const MixerSettings& settings = state.settings;
  // The test tone replaces the mix on both sides. Wrapping `tone_frame` at `sample_rate` keeps `t`
  // below about 1.05 seconds.
  if (settings.tone_generator)
  {
    state.tone_frame %= sample_rate;
    for (u32 f = 0; f < block_frames; ++f, ++state.tone_frame)
    {
      const double t = static_cast<double>(state.tone_frame) / sample_rate;
      const float value = settings.tone_amplitude *
                          static_cast<float>(std::sin(2.0 * std::numbers::pi * settings.tone_frequency * t));
      master[2 * f] = master[2 * f + 1] = value;
    }
  }
  double sum_left = 0.0;
  double sum_right = 0.0;
  for (u32 i = 0; i < block_samples; ++i)
  {
    // Processing order: headroom (×0.70710677, about -3 dB), then soft clipping, then the
    // finite-number guard. Even indices are left samples and odd indices are right samples.
    float x = master[i];
    if (settings.headroom)
      x *= 0.70710677f;
    if (settings.soft_clipping)
      x = x / (x * x + 0.28f + 1.0f);
    // A damaged clip or setting must not reach the device as noise or stop the RMS.
    if (!std::isfinite(x))
      x = 0.0f;
    master[i] = x;
    (i % 2 ? sum_right : sum_left) += static_cast<double>(x) * x;
  }
  // RMS per side over the block's frames, after the master processing.
  statistics.rms_left = static_cast<float>(std::sqrt(sum_left / block_frames));
  statistics.rms_right = static_cast<float>(std::sqrt(sum_right / block_frames));
}
} // namespace

MixerSettings& settings()
{
  return state.settings;
}

void init()
{
  // Calling shutdown first lets init run again: live instances close and the queue is rebuilt
  // empty.
  shutdown();
  reserve_queue(state.commands, command_queue_bytes);
  state.next_id = 0;
  state.random = 42;
  state.tone_frame = 0;
  Reverb::reset();
  state.listener_position = glm::vec3(0.0f);
  state.listener_right = glm::vec3(1.0f, 0.0f, 0.0f);
  for (Array<float>& buffer : state.channel_buffers)
    buffer.assign(block_samples, 0.0f);
  // Allocated last; mix_block checks this buffer to decide whether to mix at all.
  state.source.assign(size_t(max_source_frames) * 2, 0);
}

void shutdown()
{
  // Removes from the end, so nothing is swapped. Emptying `source` makes later mix_block calls
  // output silence.
  while (!state.ids.empty())
    remove_instance(state.ids.size() - 1);
  reserve_queue(state.commands, 0);
  state.commands.bytes.shrink_to_fit();
  state.source.clear();
  state.source.shrink_to_fit();
}

u64 play_effect(Name effect)
{
  // Checked against the current list on the main thread. The instance exists only after the mixer
  // drains the command, so until then instance_state reports `finished` for the returned id. If
  // the queue drops the command, the id never comes to life.
  if (find_sound_effect(effect) < 0)
    return no_instance;
  // Ids are taken from `next_id` on the main thread only, so they increase and are not reused
  // until init.
  const CreatePayload payload{state.next_id++, effect.hash, 0};
  post(command_create, &payload, sizeof(payload));
  return payload.id;
}

void start_instance(u64 id)
{
  if (id != no_instance)
    post(command_start, &id, sizeof(id));
}

void stop_instance(u64 id)
{
  if (id != no_instance)
    post(command_stop, &id, sizeof(id));
}

void set_instance_position(u64 id, const glm::vec3& position)
{
  if (id == no_instance)
    return;
  // Refused here on the main thread, so the mixer never stores a non-finite position.
  if (!std::isfinite(position.x) || !std::isfinite(position.y) || !std::isfinite(position.z))
  {
    Log::print_message(Log::Kind::Warning, "Sound instance %llu: a position that is not finite is ignored.",
                       static_cast<unsigned long long>(id));
    return;
  }
  const PositionPayload payload{id, {position.x, position.y, position.z}, 0};
  post(command_position, &payload, sizeof(payload));
}

void set_listener(const glm::vec3& position, const glm::vec3& right)
{
  const ListenerPayload payload{{position.x, position.y, position.z}, {right.x, right.y, right.z}};
  post(command_listener, &payload, sizeof(payload));
}

void reload_effects(void (*reload)())
{
  // Keeps looping instances that are `created`, `start_requested` or `playing`; `playing` is
  // stored as `start_requested`. Everything is then removed from the back, before `reload`
  // replaces the clips the readers point into. Each kept instance is recreated under its old id at
  // position 0, with its world position and state restored.
  struct Kept
  {
    u64 id;
    Name effect;
    glm::vec3 world_position;
    u8 state;
  };
  Array<Kept> kept;
  for (size_t i = 0; i < state.ids.size(); ++i)
  {
    if ((state.flags[i] & flag_looping) && state.states[i] <= playing)
      kept.push_back({state.ids[i], get_sound_effect(state.effects[i]).name, state.world_positions[i],
                      state.states[i] == playing ? start_requested : state.states[i]});
  }
  // The readers point into the clips of the old list: every instance closes before it goes.
  while (!state.ids.empty())
    remove_instance(state.ids.size() - 1);
  reload();
  for (const Kept& instance : kept)
  {
    create_instance(instance.id, instance.effect);
    // create_instance may refuse (effect gone or the instance limit reached); only an instance
    // that really was appended is patched.
    if (state.ids.empty() || state.ids.back() != instance.id)
      continue;
    state.world_positions.back() = instance.world_position;
    state.states.back() = instance.state;
  }
}

void mix_block(float* master, BlockStatistics& statistics)
{
  if (state.source.empty())
  {
    // Before init (or after shutdown) there is nothing to mix into: a silent block.
    std::fill(master, master + block_samples, 0.0f);
    statistics = BlockStatistics{};
    return;
  }
  const i64 start = Platform::now_ns();
  // Commands come first, so this block's mix sees every create, start, stop and position posted
  // before it.
  const u32 dropped = drain_queue(state.commands, apply_command, nullptr);
  if (dropped)
    Log::print_message(Log::Kind::Warning, "The sound command queue was full: %u commands were dropped.",
                       dropped);
  // Walks backwards: swap-removal fills `slot` from the end, and the end has already been visited.
  for (size_t slot = state.ids.size(); slot-- > 0;)
    if (state.states[slot] == finished)
      remove_instance(slot);
  for (Array<float>& buffer : state.channel_buffers)
    std::fill(buffer.begin(), buffer.end(), 0.0f);
  mix_instances();
  // The reverb runs after mixing and before the master sum, so it affects channel 0 only.
  if (state.settings.effects)
    Reverb::process(state.channel_buffers[0].data(), block_frames);
  const i64 mixed = Platform::now_ns();
  process_master(master, statistics);
  // Counts instances that finished during this mix; they are removed at the next block.
  statistics.active_instances = static_cast<u32>(state.ids.size());
  statistics.mixing_ns = static_cast<u64>(mixed - start);
  statistics.master_ns = static_cast<u64>(Platform::now_ns() - mixed);
}

void convert_to_pcm16(const float* samples, i16* output, u32 count)
{
  for (u32 i = 0; i < count; ++i)
  {
    const float x = samples[i];
    // A NaN or infinity becomes 0.
    if (!std::isfinite(x))
    {
      output[i] = 0;
      continue;
    }
    // Clamped to ±2, scaled and rounded, then saturated. For example, 1.5 gives 49150, which
    // saturates to 32767.
    const float scaled = std::round(std::clamp(x, -2.0f, 2.0f) * 32767.0f);
    output[i] = static_cast<i16>(std::clamp(scaled, -32768.0f, 32767.0f));
  }
}

u32 instance_count()
{
  return static_cast<u32>(state.ids.size());
}

u8 instance_state(u64 id)
{
  const i32 slot = find_instance(id);
  // Reads the mixer's arrays; an id not alive, whether never created, still queued or removed,
  // reports `finished`.
  return slot < 0 ? finished : state.states[static_cast<size_t>(slot)];
}
} // namespace Lumbra::Core::Audio::Mixer
