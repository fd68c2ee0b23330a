// Sound effect definitions: every ".effect.json" under "media/sounds/", each one effect of up to
// 8 samplers that play together, each sampler a set of up to 8 interchangeable clips. Effects are
// kept in load order and looked up by name. The mixer reads them; they change only while it is
// stopped (start-up and reload).
#pragma once
#include "core/json_file.h"
#include "core/name.h"

namespace Lumbra::Core::Audio
{
constexpr u32 max_samplers = 8;
constexpr u32 max_clips = 8;
constexpr u32 channel_count = 3; // mix channels
// Four octaves either way: a block never reads more than 16 blocks of source frames.
constexpr double max_pitch_semitones = 48.0;

struct AudioSampler
{
  Array<u8> clips[max_clips]; // raw bytes of each clip file
  u32 clip_count = 0;
  float timeline_offset = 0.0f; // seconds; positive delays the sampler, negative skips into the clip
  float pitch_min = 0.0f;       // semitones
  float pitch_max = 0.0f;
  float volume = 1.0f;
};

struct SoundEffect
{
  Name name;
  AudioSampler samplers[max_samplers];
  u32 sampler_count = 0;
  float length = 0.0f; // seconds; > 0 fixes the instance length, else the samplers decide it
  bool looping = false;
  bool spatial = false;
  float volume = 1.0f;
  float spatial_size = 5.0f;
  float dist_att_power = 2.0f;
  float dist_att_range = 50.0f;
  float dist_att_min = 0.01f;
  u32 channel = 0;
};

// Loads the clip "media/sounds/<file name>" into `bytes`; false when it cannot be read.
using ClipLoader = bool (*)(const char* path, Array<u8>& bytes);

// Reads one effect from a parsed effect file (`path` names it in warnings). Wrong or hostile
// members are refused with a warning and keep their defaults: more than 8 samplers or file names
// keep the first 8, a channel above 2 is channel 0, a clip name with ".." or an absolute path and
// a clip that is neither Vorbis nor a whole WAV header are left out. A root without an effect
// object or without "audio_samplers" is refused (false).
bool read_sound_effect(const JsonValue& root, const char* path, ClipLoader load_clip, SoundEffect& effect);

// Replaces the loaded effects with every ".effect.json" in "media/sounds/" of the data sources.
// A file that does not parse logs the JSON warning and is skipped.
void load_sound_effects();
// Adds one effect (tests and tools); a later effect of the same name is never found.
void add_sound_effect(SoundEffect&& effect);
void clear_sound_effects();
// Index of the first effect named `name`, or -1.
i32 find_sound_effect(Name name);
const SoundEffect& get_sound_effect(u32 index);
u32 sound_effect_count();
} // namespace Lumbra::Core::Audio
