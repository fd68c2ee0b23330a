// Sound effect definitions: reading ".effect.json" files and their clips, the effect list.
#include "core/audio/sound_effects.h"

#include "core/audio/sound_clip.h"
#include "core/file_system.h"
#include "core/log.h"

#include <cmath>
#include <string>

namespace Lumbra::Core::Audio
{
namespace
{
struct State
{
  // Effects added with the same name as an earlier one stay in the list, but find_sound_effect
  // only ever returns the first of them.
  Array<SoundEffect> effects; // load order; lookups are linear
} state;

// Each clip name from a sampler is appended to this prefix to form the path passed to the clip
// loader.
constexpr const char* sounds_folder = "media/sounds/";

// The ClipLoader that load_sound_effects passes to read_sound_effect reads clips only from the
// resource data sources.
bool read_clip_from_data(const char* path, Array<u8>& bytes)
{
  return read_file(path, bytes, SourceFlags::resources);
}

// A finite number member into `value`; a member of another kind warns and keeps the default.
void read_float(const JsonValue& object, const char* member, const char* path, float& value)
{
  const auto found = object.FindMember(member);
  if (found == object.MemberEnd())
    return;
  // Checking IsNumber first keeps GetDouble from being called on another kind; the 1e30 bound
  // keeps the later float cast finite.
  if (!found->value.IsNumber() || !std::isfinite(found->value.GetDouble()) ||
      std::fabs(found->value.GetDouble()) > 1e30)
  {
    Log::print_message(Log::Kind::Warning, "Sound effect file '%s': \"%s\" is not a finite number, kept %g.",
                       path, member, double(value));
    return;
  }
  value = static_cast<float>(found->value.GetDouble());
}

// Any present value other than JSON true, including a non-boolean, sets the flag to false without
// a warning.
void read_bool(const JsonValue& object, const char* member, bool& value)
{
  const auto found = object.FindMember(member);
  if (found != object.MemberEnd())
    value = found->value.IsTrue();
}

// A non-object sampler keeps every default and clip_count 0, so the caller then logs it as silent.
void read_sampler(const JsonValue& object, const char* path, ClipLoader load_clip, AudioSampler& sampler)
{
  if (!object.IsObject())
  {
    Log::print_message(Log::Kind::Warning, "Sound effect file '%s': a sampler is not an object, left empty.",
                       path);
    return;
  }
  read_float(object, "timeline_offset", path, sampler.timeline_offset);
  read_float(object, "volume", path, sampler.volume);
  const auto pitch = object.FindMember("pitch");
  if (pitch != object.MemberEnd())
  {
    // Both bounds must be numbers within ±48 semitones; otherwise pitch_min and pitch_max both
    // keep their previous values.
    if (pitch->value.IsArray() && pitch->value.Size() == 2 && pitch->value[0].IsNumber() &&
        pitch->value[1].IsNumber() && std::fabs(pitch->value[0].GetDouble()) <= max_pitch_semitones &&
        std::fabs(pitch->value[1].GetDouble()) <= max_pitch_semitones)
    {
      sampler.pitch_min = static_cast<float>(pitch->value[0].GetDouble());
      sampler.pitch_max = static_cast<float>(pitch->value[1].GetDouble());
    }
    else
      Log::print_message(
          Log::Kind::Warning,
          "Sound effect file '%s': \"pitch\" is not two numbers of semitones within +-48, kept [0, 0].",
          path);
  }
  const auto names = object.FindMember("file_names");
  if (names == object.MemberEnd())
    return;
  if (!names->value.IsArray())
  {
    Log::print_message(Log::Kind::Warning, "Sound effect file '%s': \"file_names\" is not an array.", path);
    return;
  }
  // Excess file names only warn; the loop below stops at max_clips.
  if (names->value.Size() > max_clips)
    Log::print_message(Log::Kind::Warning,
                       "Sound effect file '%s': a sampler names %u files, only the first %u are used.", path,
                       names->value.Size(), max_clips);
  for (rapidjson::SizeType i = 0; i < names->value.Size() && i < max_clips; ++i)
  {
    const JsonValue& name = names->value[i];
    // A refused name leaves clip_count unchanged, so it takes no clip slot.
    if (!name.IsString() || !is_safe_data_path(name.GetString()))
    {
      Log::print_message(
          Log::Kind::Warning,
          "Sound effect file '%s': clip name '%s' is not a relative path inside the data, left out.", path,
          name.IsString() ? name.GetString() : "(not a string)");
      continue;
    }
    const std::string clip_path = std::string(sounds_folder) + name.GetString();
    // Each clip loads straight into the next free slot; on failure the slot is cleared and reused
    // by the next name, so loaded clips stay packed in [0, clip_count). Example: names "a"
    // (unreadable) and "b" put "b" in slot 0 with clip_count 1.
    Array<u8>& bytes = sampler.clips[sampler.clip_count];
    if (!load_clip(clip_path.c_str(), bytes) || !is_playable_clip(bytes, clip_path.c_str()))
    {
      bytes.clear();
      continue;
    }
    ++sampler.clip_count;
  }
}
} // namespace

bool read_sound_effect(const JsonValue& root, const char* path, ClipLoader load_clip, SoundEffect& effect)
{
  // The effect is the root's first member: its key is the effect name and its value holds the
  // settings.
  if (!root.IsObject() || root.MemberCount() == 0 || !root.MemberBegin()->value.IsObject())
  {
    Log::print_message(Log::Kind::Warning,
                       "Sound effect file '%s' does not start with an effect object, skipped.", path);
    return false;
  }
  const JsonValue& object = root.MemberBegin()->value;
  const auto samplers = object.FindMember("audio_samplers");
  if (samplers == object.MemberEnd() || !samplers->value.IsArray())
  {
    Log::print_message(Log::Kind::Warning, "Sound effect file '%s' has no \"audio_samplers\" array, skipped.",
                       path);
    return false;
  }
  // Resets the output first, so nothing from an earlier effect kept in `effect` leaks into this
  // one.
  effect = SoundEffect{};
  effect.name = Name(root.MemberBegin()->name.GetString());
  read_float(object, "length", path, effect.length);
  read_bool(object, "looping", effect.looping);
  read_bool(object, "spatial", effect.spatial);
  read_float(object, "spatial_size", path, effect.spatial_size);
  read_float(object, "volume", path, effect.volume);
  read_float(object, "dist_att_min", path, effect.dist_att_min);
  read_float(object, "dist_att_power", path, effect.dist_att_power);
  read_float(object, "dist_att_range", path, effect.dist_att_range);
  const auto channel = object.FindMember("channel");
  if (channel != object.MemberEnd())
  {
    // Only an unsigned integer below channel_count (0, 1 or 2) is taken; a negative, fractional or
    // larger value warns and leaves channel 0.
    if (channel->value.IsUint() && channel->value.GetUint() < channel_count)
      effect.channel = channel->value.GetUint();
    else
      Log::print_message(Log::Kind::Warning,
                         "Sound effect file '%s': \"channel\" is not 0, 1 or 2, channel 0 is used.", path);
  }
  if (samplers->value.Size() > max_samplers)
    Log::print_message(Log::Kind::Warning,
                       "Sound effect file '%s' has %u samplers, only the first %u are used.", path,
                       samplers->value.Size(), max_samplers);
  for (rapidjson::SizeType i = 0; i < samplers->value.Size() && i < max_samplers; ++i)
  {
    // sampler_count counts every sampler read, including those left with no clips, so a silent
    // sampler still keeps its place in the array.
    AudioSampler& sampler = effect.samplers[effect.sampler_count++];
    read_sampler(samplers->value[i], path, load_clip, sampler);
    if (sampler.clip_count == 0)
      Log::print_message(Log::Kind::Warning,
                         "Sound effect file '%s': sampler %u has no clips and stays silent.", path, i);
  }
  return true;
}

void load_sound_effects()
{
  // Clearing first makes a reload replace the list rather than add to it.
  clear_sound_effects();
  Array<String> paths;
  list_file_paths(sounds_folder, ".effect.json", paths, SourceFlags::resources);
  for (const String& path : paths)
  {
    Array<u8> bytes;
    JsonDocument document;
    // An unreadable or unparsable file is skipped here without a message of its own.
    if (!read_file(path.c_str(), bytes, SourceFlags::resources) || !parse_json(bytes, document))
      continue;
    SoundEffect effect;
    // A refused effect is dropped; the ones already added keep their load order.
    if (read_sound_effect(document, path.c_str(), read_clip_from_data, effect))
      add_sound_effect(std::move(effect));
  }
}

void add_sound_effect(SoundEffect&& effect)
{
  state.effects.push_back(std::move(effect));
}

void clear_sound_effects()
{
  state.effects.clear();
}

// A linear scan in load order; the index stays valid until the list is cleared or reloaded.
i32 find_sound_effect(Name name)
{
  for (size_t i = 0; i < state.effects.size(); ++i)
    if (state.effects[i].name == name)
      return static_cast<i32>(i);
  return -1;
}

// `index` must be below sound_effect_count(); no check is made here.
const SoundEffect& get_sound_effect(u32 index)
{
  return state.effects[index];
}

u32 sound_effect_count()
{
  return static_cast<u32>(state.effects.size());
}
} // namespace Lumbra::Core::Audio
