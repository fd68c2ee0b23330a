// Sound effect files and clips: members and defaults, the real loader over a data source, and
// the hostile-input tables of the effect reader and the clip reader.
#include "core/audio/sound_effects.h"

#include "core/audio/sound_clip.h"
#include "core/file_system.h"
#include "tests/core/audio/audio_test_clips.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>

namespace
{
using namespace Lumbra;
using namespace Lumbra::Core;
using namespace Lumbra::Core::Audio;

// The clips the reader may load, by path.
std::map<std::string, Array<u8>>& clip_files()
{
  // The clip files the reader may ask for, by path. SetUp fills it and TearDown empties it, so no
  // test sees another test's clips.
  static std::map<std::string, Array<u8>> files;
  return files;
}

bool load_test_clip(const char* path, Array<u8>& bytes)
{
  // An unknown path returns false with `bytes` untouched; the missing-clip case shows the reader
  // then keeps the sampler without that clip.
  const auto found = clip_files().find(path);
  if (found == clip_files().end())
    return false;
  bytes = found->second;
  return true;
}

bool read_effect_text(const std::string& text, SoundEffect& effect)
{
  JsonDocument document;
  // Text that is not JSON fails here, without reaching read_sound_effect.
  if (!parse_json(text.data(), text.size(), document))
    return false;
  // The reader looks clips up under media/sounds/, so "a.wav" in an effect arrives here as
  // "media/sounds/a.wav".
  return read_sound_effect(document, "test.effect.json", load_test_clip, effect);
}

class SoundEffectsTest : public testing::Test
{
protected:
  void SetUp() override
  {
    clip_files().clear();
    // 100 frames of 4 bytes behind the 44-byte header: 444 bytes.
    clip_files()["media/sounds/a.wav"] = Lumbra::Test::wav_clip(100, 1000, -1000);
    // One byte short of a WAV header, so it is not a playable clip.
    clip_files()["media/sounds/short.wav"] = Array<u8>(43, 0);
  }
  void TearDown() override { clip_files().clear(); }
};

TEST_F(SoundEffectsTest, AbsentMembersKeepTheirDefaults)
{
  SoundEffect effect;
  // The top-level key names the effect. Its one sampler is empty, so every other member must come
  // from the defaults.
  ASSERT_TRUE(read_effect_text(R"({"bare": {"audio_samplers": [{}]}})", effect));
  EXPECT_EQ(effect.name, Name("bare"));
  EXPECT_EQ(effect.sampler_count, 1u);
  EXPECT_EQ(effect.samplers[0].clip_count, 0u);
  EXPECT_EQ(effect.length, 0.0f);
  EXPECT_FALSE(effect.looping);
  EXPECT_FALSE(effect.spatial);
  EXPECT_EQ(effect.volume, 1.0f);
  EXPECT_EQ(effect.spatial_size, 5.0f);
  EXPECT_EQ(effect.dist_att_power, 2.0f);
  EXPECT_EQ(effect.dist_att_range, 50.0f);
  EXPECT_EQ(effect.dist_att_min, 0.01f);
  EXPECT_EQ(effect.channel, 0u);
  EXPECT_EQ(effect.samplers[0].timeline_offset, 0.0f);
  EXPECT_EQ(effect.samplers[0].pitch_min, 0.0f);
  EXPECT_EQ(effect.samplers[0].pitch_max, 0.0f);
  EXPECT_EQ(effect.samplers[0].volume, 1.0f);
}

TEST_F(SoundEffectsTest, EveryMemberIsRead)
{
  SoundEffect effect;
  // The effect is the first top-level object and "ignored" after it is skipped. The pitch pair
  // becomes pitch_min and pitch_max.
  ASSERT_TRUE(
      read_effect_text(R"({"full": {"length": 2, "looping": true, "spatial": true, "spatial_size": 3.5,
      "volume": 0.5, "channel": 2, "dist_att_min": 0.1, "dist_att_power": 1, "dist_att_range": 20,
      "audio_samplers": [{"file_names": ["a.wav", "a.wav"], "timeline_offset": -0.25, "pitch": [-2, 3],
                          "volume": 0.75}]}, "ignored": {}})",
                       effect));
  EXPECT_EQ(effect.name, Name("full"));
  EXPECT_EQ(effect.length, 2.0f);
  EXPECT_TRUE(effect.looping);
  EXPECT_TRUE(effect.spatial);
  EXPECT_EQ(effect.spatial_size, 3.5f);
  EXPECT_EQ(effect.volume, 0.5f);
  EXPECT_EQ(effect.channel, 2u);
  EXPECT_EQ(effect.dist_att_min, 0.1f);
  EXPECT_EQ(effect.dist_att_power, 1.0f);
  EXPECT_EQ(effect.dist_att_range, 20.0f);
  ASSERT_EQ(effect.samplers[0].clip_count, 2u);
  // The same file may be named twice; each copy is 44 + 100 × 4 bytes.
  EXPECT_EQ(effect.samplers[0].clips[1].size(), 44u + 400u);
  EXPECT_EQ(effect.samplers[0].timeline_offset, -0.25f);
  EXPECT_EQ(effect.samplers[0].pitch_min, -2.0f);
  EXPECT_EQ(effect.samplers[0].pitch_max, 3.0f);
  EXPECT_EQ(effect.samplers[0].volume, 0.75f);
}

std::string names_list(int count, const char* name)
{
  // names_list(2, "a.wav") gives two quoted names separated by a comma, ready to go between
  // brackets.
  std::string list;
  for (int i = 0; i < count; ++i)
    list += std::string(i ? ", " : "") + "\"" + name + "\"";
  return list;
}

TEST_F(SoundEffectsTest, HostileEffectsAreKeptWithinTheirArrays)
{
  struct Case
  {
    const char* what;
    std::string text;
    bool accepted;
    const char* warning;
    u32 samplers;
    u32 clips; // of sampler 0
    u32 channel;
  };
  std::string samplers9;
  // Nine samplers, one more than the eight an effect keeps.
  for (int i = 0; i < 9; ++i)
    samplers9 += std::string(i ? ", " : "") + R"({"file_names": ["a.wav"]})";
  // Caps and bad values are warned about and clamped or dropped while the effect is kept. Only a
  // missing sampler list or a root that is not an effect object rejects it.
  const Case cases[] = {
      {"nine samplers", R"({"e": {"audio_samplers": [)" + samplers9 + "]}}", true, "only the first 8", 8, 1,
       0},
      {"nine file names", R"({"e": {"audio_samplers": [{"file_names": [)" + names_list(9, "a.wav") + "]}]}}",
       true, "only the first 8", 1, 8, 0},
      {"channel above 2", R"({"e": {"channel": 3, "audio_samplers": [{"file_names": ["a.wav"]}]}})", true,
       "channel 0 is used", 1, 1, 0},
      {"negative channel", R"({"e": {"channel": -1, "audio_samplers": [{"file_names": ["a.wav"]}]}})", true,
       "channel 0 is used", 1, 1, 0},
      {"sampler without clips", R"({"e": {"audio_samplers": [{"file_names": []}]}})", true, "has no clips", 1,
       0, 0},
      {"clip outside the data", R"({"e": {"audio_samplers": [{"file_names": ["../a.wav"]}]}})", true,
       "not a relative path inside the data", 1, 0, 0},
      {"absolute clip", R"({"e": {"audio_samplers": [{"file_names": ["/etc/passwd"]}]}})", true,
       "not a relative path inside the data", 1, 0, 0},
      {"clip shorter than a WAV header", R"({"e": {"audio_samplers": [{"file_names": ["short.wav"]}]}})",
       true, "neither Ogg Vorbis nor a WAV file", 1, 0, 0},
      {"missing clip", R"({"e": {"audio_samplers": [{"file_names": ["none.wav"]}]}})", true, "has no clips",
       1, 0, 0},
      {"pitch of one number", R"({"e": {"audio_samplers": [{"pitch": [3], "file_names": ["a.wav"]}]}})", true,
       "\"pitch\"", 1, 1, 0},
      {"volume as text", R"({"e": {"volume": "loud", "audio_samplers": [{"file_names": ["a.wav"]}]}})", true,
       "\"volume\" is not a finite number", 1, 1, 0},
      {"no samplers", R"({"e": {"volume": 1}})", false, "no \"audio_samplers\"", 0, 0, 0},
      {"root is an array", R"([{"e": {}}])", false, "does not start with an effect object", 0, 0, 0},
      {"effect is a number", R"({"e": 1})", false, "does not start with an effect object", 0, 0, 0},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    Lumbra::Test::LogMark log;
    SoundEffect effect;
    EXPECT_EQ(read_effect_text(c.text, effect), c.accepted);
    // Every case, accepted or not, must log its own warning.
    EXPECT_TRUE(log.warned(c.warning)) << log.joined_warnings();
    if (!c.accepted)
      continue;
    EXPECT_EQ(effect.sampler_count, c.samplers);
    // A dropped clip leaves its sampler in place with fewer clips, and a channel outside 0 to 2
    // becomes 0.
    EXPECT_EQ(effect.samplers[0].clip_count, c.clips);
    EXPECT_EQ(effect.channel, c.channel);
  }
}

TEST_F(SoundEffectsTest, ClipReaderTable)
{
  struct Case
  {
    const char* what;
    Array<u8> bytes;
    bool playable;
    u32 frames;
  };
  // An Ogg signature with nothing usable after it, which must be refused.
  Array<u8> truncated_ogg(30, 0);
  std::memcpy(truncated_ogg.data(), "OggS", 4);
  Array<u8> noise(100, 0);
  for (size_t i = 0; i < noise.size(); ++i)
    noise[i] = static_cast<u8>(i * 37 + 11);
  // The same bytes behind an Ogg signature: not a Vorbis stream, so it is read like the noise.
  Array<u8> long_ogg = noise;
  std::memcpy(long_ogg.data(), "OggS", 4);
  // A declared size larger than the file is cut to the 400 bytes present (100 frames). A declared
  // 7 bytes holds one whole 4-byte frame, and a bare header is playable with 0 frames.
  const Case cases[] = {
      {"a whole WAV", Lumbra::Test::wav_clip(100, 5, 6), true, 100},
      {"data size beyond the file", Lumbra::Test::wav_clip(100, 5, 6, 1000000), true, 100},
      {"data size of an odd byte count", Lumbra::Test::wav_clip(100, 5, 6, 7), true, 1},
      {"header only", Lumbra::Test::wav_clip(0, 0, 0), true, 0},
      {"shorter than a WAV header", Array<u8>(43, 0), false, 0},
      {"empty", Array<u8>(), false, 0},
      {"truncated Ogg page", truncated_ogg, false, 0},
      // Neither Vorbis nor WAV: read with the WAV layout, its size cut to the 56 bytes present.
      {"noise", noise, true, 14},
      {"damaged Ogg stream", long_ogg, true, 14},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(is_playable_clip(c.bytes, "clip"), c.playable);
    ClipReader reader;
    open_clip(reader, c.bytes);
    // Unplayable bytes open with no frames.
    EXPECT_EQ(reader.total_frames, c.frames);
    Array<std::int16_t> samples(2 * 200, 0);
    // 200 frames is more than any case holds, so one read returns them all and the next returns 0.
    EXPECT_EQ(read_clip_frames(reader, samples.data(), 200), c.frames);
    EXPECT_EQ(read_clip_frames(reader, samples.data(), 200), 0u);
  }
}

// tests/data/audio/tone.ogg: 4410 frames (0.1 s) of a 441 Hz sine at half scale on both sides.
TEST_F(SoundEffectsTest, VorbisClipDecodesFromMemory)
{
  // 441 Hz at 44100 frames a second is 100 frames a period, so the 0.1 s clip holds 10 periods.
  const std::string text = Lumbra::Test::read_file(std::string(LUMBRA_TEST_DATA_DIR) + "/audio/tone.ogg");
  ASSERT_FALSE(text.empty());
  const Array<u8> bytes(text.begin(), text.end());
  EXPECT_TRUE(is_playable_clip(bytes, "tone.ogg"));
  ClipReader reader;
  open_clip(reader, bytes);
  ASSERT_EQ(reader.total_frames, 4410u);
  Array<std::int16_t> samples(2 * 4410, 0);
  ASSERT_EQ(read_clip_frames(reader, samples.data(), 4410), 4410u);
  std::int16_t peak = 0;
  for (u32 f = 0; f < 4410; ++f)
  {
    peak = std::max<std::int16_t>(peak, samples[2 * f]);
    // Decoding is lossy, so the sides may differ by 2 and the peak may sit up to 1500 from half
    // scale.
    EXPECT_NEAR(samples[2 * f], samples[2 * f + 1], 2) << f; // the same on both sides
  }
  EXPECT_NEAR(peak, 16384, 1500);
  // A skip lands a quarter period on: the sine's crest.
  open_clip(reader, bytes);
  // A quarter of the 100-frame period is 25 frames, where the sine reaches its crest.
  skip_clip_frames(reader, 25);
  ASSERT_EQ(read_clip_frames(reader, samples.data(), 1), 1u);
  EXPECT_NEAR(samples[0], 16384, 1500);

  // The same stream cut short is no longer Vorbis and is read with the WAV layout.
  const Array<u8> cut(bytes.begin(), bytes.begin() + 200);
  // Cut to 200 bytes, the stream no longer opens as Vorbis, so no decoder is attached.
  open_clip(reader, cut);
  EXPECT_EQ(reader.vorbis, nullptr);
}

TEST_F(SoundEffectsTest, ClipReaderSkipsAndReadsFrames)
{
  Array<u8> bytes = Lumbra::Test::wav_clip(10, 0, 0);
  // Frame f's left sample is f, so each read shows exactly where the reader stands.
  for (std::int16_t f = 0; f < 10; ++f)
    std::memcpy(bytes.data() + 44 + f * 4, &f, 2);
  ClipReader reader;
  open_clip(reader, bytes);
  skip_clip_frames(reader, 4);
  std::int16_t samples[2 * 3];
  // After skipping 4, the three frames read are 4, 5 and 6; interleaved, frame 6's left sample
  // sits at index 4.
  ASSERT_EQ(read_clip_frames(reader, samples, 3), 3u);
  EXPECT_EQ(samples[0], 4);
  EXPECT_EQ(samples[4], 6);
  // A skip past the end leaves the reader at its end, where reads return nothing.
  skip_clip_frames(reader, 100);
  EXPECT_EQ(read_clip_frames(reader, samples, 3), 0u);
}

TEST_F(SoundEffectsTest, LoadsEveryEffectFileOfTheDataSource)
{
  Lumbra::Test::TempFolder folder;
  // The data package is found relative to the working directory, here the temporary folder.
  Lumbra::Test::ScopedWorkingDirectory working_directory{folder.path()};
  const std::string sounds = folder.file("sound_source/media/sounds/");
  ASSERT_TRUE(Lumbra::Test::write_file(
      sounds + "beep.effect.json", R"({"beep": {"audio_samplers": [{"file_names": ["clips/beep.wav"]}]}})"));
  // Unterminated JSON: its parse error is logged and no effect is kept.
  ASSERT_TRUE(Lumbra::Test::write_file(sounds + "broken.effect.json", R"({"broken": {)"));
  // Not named .effect.json, so the loader does not take it as an effect.
  ASSERT_TRUE(Lumbra::Test::write_file(sounds + "notes.json", R"({"notes": {"audio_samplers": []}})"));
  const Array<u8> clip = Lumbra::Test::wav_clip(8, 1, 2);
  // The effect names its clip relative to media/sounds/ of the source.
  ASSERT_TRUE(Lumbra::Test::write_file(sounds + "clips/beep.wav", std::string(clip.begin(), clip.end())));
  load_data_package("sound_source");

  Lumbra::Test::LogMark log;
  load_sound_effects();
  EXPECT_TRUE(log.warned("Failed to parse JSON file with the following error")) << log.joined_warnings();
  ASSERT_GE(find_sound_effect(Name("beep")), 0);
  const SoundEffect& beep = get_sound_effect(static_cast<u32>(find_sound_effect(Name("beep"))));
  ASSERT_EQ(beep.samplers[0].clip_count, 1u);
  // The loaded clip holds the file's bytes in full.
  EXPECT_EQ(beep.samplers[0].clips[0].size(), clip.size());
  EXPECT_EQ(find_sound_effect(Name("broken")), -1);
  EXPECT_EQ(find_sound_effect(Name("notes")), -1);
  EXPECT_EQ(find_sound_effect(Name("no_such_effect")), -1);
  // Loaded effects are global, so they are cleared for the tests that follow.
  clear_sound_effects();
}
} // namespace
