// The mixer, offline through mix_block: instance lifetimes, loops, delays, spatial gains and
// attenuation, the master processing and the hostile cases (a voice at the listener, gains that
// overflow, a full command queue), each on clips the test builds itself.
#include "core/audio/mixer.h"

#include "core/audio/sound_effects.h"
#include "tests/core/audio/audio_test_clips.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace
{
using namespace Lumbra;
using namespace Lumbra::Core;
using namespace Lumbra::Core::Audio;

constexpr std::int16_t half = 16384; // 0.50002 of full scale
// The float the mixer is expected to produce for one sample of `half`. Every expected level in
// these tests is an int16 value divided by 32767.
constexpr float half_value = half / 32767.0f;

// Each test gets a fresh mixer over an empty effect list with plain settings. Both are torn down
// afterwards, so neither effects nor instances carry into the next test.
class MixerTest : public testing::Test
{
protected:
  void SetUp() override
  {
    clear_sound_effects();
    Mixer::init();
    // Settings go back to their defaults first, so a flag changed by an earlier test cannot
    // survive into this one beside the two overrides below.
    Mixer::settings() = Mixer::MixerSettings{};
    // Plain sums unless a test asks for the master processing.
    Mixer::settings().headroom = false;
    Mixer::settings().soft_clipping = false;
  }
  void TearDown() override
  {
    // The mixer is shut down before the effects are cleared, and the settings return to their
    // defaults so a test's overrides do not outlast it.
    Mixer::shutdown();
    Mixer::settings() = Mixer::MixerSettings{};
    clear_sound_effects();
  }

  // An effect of one sampler per clip length, each a constant `value` on both sides.
  static SoundEffect effect_of(const char* name, std::initializer_list<u32> clip_frames,
                               std::int16_t value = half)
  {
    // Each entry of `clip_frames` becomes its own sampler holding one clip. So {3000, 4500} gives
    // two samplers of 3000 and 4500 frames, and an empty list gives an effect with no samplers.
    SoundEffect effect;
    effect.name = Name(name);
    for (u32 frames : clip_frames)
    {
      AudioSampler& sampler = effect.samplers[effect.sampler_count++];
      sampler.clips[sampler.clip_count++] = Lumbra::Test::wav_clip(frames, value, value);
    }
    return effect;
  }

  // Mixes `blocks` blocks; returns the interleaved master.
  static std::vector<float> mix(u32 blocks, Mixer::BlockStatistics* last = nullptr)
  {
    // Blocks are written back to back, with two floats per frame, left then right. The mix(100)
    // comment below puts 100 blocks at 200000 frames, so a block is 2000 frames.
    std::vector<float> master(size_t(blocks) * Mixer::block_samples);
    // One statistics object is reused for every block, so only the last block's values reach
    // `last`.
    Mixer::BlockStatistics statistics;
    for (u32 b = 0; b < blocks; ++b)
      Mixer::mix_block(master.data() + size_t(b) * Mixer::block_samples, statistics);
    if (last)
      *last = statistics;
    return master;
  }

  static u64 play(const char* name)
  {
    // The id comes back at once, but the create and start are queued commands applied by a later
    // mix_block. Both calls are needed before the instance sounds.
    const u64 id = Mixer::play_effect(Name(name));
    Mixer::start_instance(id);
    return id;
  }

  // Frames where the left side turns from silence to sound.
  static std::vector<size_t> onsets(const std::vector<float>& master)
  {
    // Counts turns of the left side from exactly zero to non-zero. A constant clip yields one
    // onset per start, and a loop's restarts count apart only because silence lies between them.
    std::vector<size_t> frames;
    bool sounding = false;
    for (size_t f = 0; f < master.size() / 2; ++f)
    {
      const bool now = master[2 * f] != 0.0f;
      if (now && !sounding)
        frames.push_back(f);
      sounding = now;
    }
    return frames;
  }

  static size_t last_sounding_frame(const std::vector<float>& master)
  {
    // Starting at 0, an all-silent master and one that sounds only at frame 0 both return 0.
    size_t last = 0;
    for (size_t f = 0; f < master.size() / 2; ++f)
      if (master[2 * f] != 0.0f)
        last = f;
    return last;
  }
};

TEST_F(MixerTest, LengthZeroEndsAfterTheLongestSampler)
{
  add_sound_effect(effect_of("two", {3000, 4500}));
  const u64 id = play("two");
  const std::vector<float> master = mix(3);
  // Both samplers start at frame 0 with the same constant, so their levels add to twice
  // half_value.
  EXPECT_NEAR(master[0], 2 * half_value, 1e-6f);
  EXPECT_NEAR(master[2 * 3500], half_value, 1e-6f); // only the longer sampler is left
  // Three blocks are 6000 frames; the longer clip ends at frame 4499 and nothing after it sounds.
  EXPECT_EQ(last_sounding_frame(master), 4499u);
  // Although its sound ended inside the third block, the instance still reports playing right
  // after it.
  EXPECT_EQ(Mixer::instance_state(id), Mixer::playing);
  // Then stopping (mixed once more, silent), finished, and removed at the next block.
  Mixer::BlockStatistics statistics;
  const std::vector<float> after = mix(3, &statistics);
  EXPECT_EQ(onsets(after).size(), 0u);
  // These come from the last of the three later blocks, by which point the instance is gone.
  EXPECT_EQ(statistics.active_instances, 0u);
  EXPECT_EQ(Mixer::instance_count(), 0u);
}

// A length of 2 seconds at 44100 frames a second is 88200 frames. So 200000 frames hold starts at
// 0, 88200 and 176400, with the 1000-frame clip leaving silence between them.
TEST_F(MixerTest, LoopOfTwoSecondsRestartsEvery88200Frames)
{
  SoundEffect effect = effect_of("loop", {1000});
  effect.looping = true;
  effect.length = 2.0f;
  add_sound_effect(std::move(effect));
  play("loop");
  const std::vector<float> master = mix(100); // 200000 frames
  EXPECT_EQ(onsets(master), (std::vector<size_t>{0, 88200, 176400}));
  // The third start plays frames 176400 through 177399, well inside the 200000 mixed.
  EXPECT_EQ(last_sounding_frame(master), 176400u + 999u);
  // A looping instance with a length does not end on its own, so it is still counted.
  EXPECT_EQ(Mixer::instance_count(), 1u);
}

TEST_F(MixerTest, LoopWithoutLengthWarnsAndEnds)
{
  SoundEffect effect = effect_of("empty_loop", {});
  // effect_of with no lengths gives no samplers; this adds one without clips, so the effect has
  // neither a length nor anything to sound.
  effect.samplers[effect.sampler_count++] = AudioSampler{}; // no clips: no length
  effect.looping = true;
  add_sound_effect(std::move(effect));
  Lumbra::Test::LogMark log;
  play("empty_loop");
  const std::vector<float> master = mix(4);
  EXPECT_TRUE(log.warned("loops but has no length")) << log.joined_warnings();
  EXPECT_EQ(onsets(master).size(), 0u);
  // Within four blocks the instance has warned, stayed silent and been removed.
  EXPECT_EQ(Mixer::instance_count(), 0u);
}

TEST_F(MixerTest, EachLoopChoosesItsClipWithTheGeneratorSeeded42)
{
  // Two clips told apart by their level; a loop of 4410 frames.
  SoundEffect effect = effect_of("choice", {100}, 1000);
  // A second clip at level 2000 in the same sampler, so each loop's pick shows in its first frame
  // as 1000/32767 or 2000/32767.
  effect.samplers[0].clips[effect.samplers[0].clip_count++] = Lumbra::Test::wav_clip(100, 2000, 2000);
  effect.looping = true;
  // 0.1 s is 4410 frames; 20 blocks are 40000 frames, holding starts at 0 through 39690, ten in
  // all.
  effect.length = 0.1f;
  add_sound_effect(std::move(effect));
  play("choice");
  const std::vector<float> master = mix(20);
  // xorshift64 from 42: one step chooses the clip, the next draws the pitch.
  u64 x = 42;
  // The test's own copy of the generator. It must advance exactly as the mixer's does, two steps
  // per loop, or every later level mismatches.
  const auto step = [&x]()
  {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  const std::vector<size_t> starts = onsets(master);
  ASSERT_EQ(starts.size(), 10u);
  for (size_t i = 0; i < starts.size(); ++i)
  {
    EXPECT_EQ(starts[i], i * 4410);
    // An even draw picks the first clip (1000), an odd one the second (2000).
    const float level = (step() % 2 == 0 ? 1000.0f : 2000.0f) / 32767.0f;
    // The pitch draw is discarded but still advances the generator, keeping the next loop's clip
    // draw in step.
    step();
    EXPECT_NEAR(master[2 * starts[i]], level, 1e-6f) << "loop " << i;
  }
}

TEST_F(MixerTest, TimelineOffsetDelaysTheSampler)
{
  SoundEffect effect = effect_of("late", {100});
  // Half a second is 22050 frames at 44100 a second. Twelve blocks (24000 frames) cover that start
  // and the 100-frame clip.
  effect.samplers[0].timeline_offset = 0.5f;
  add_sound_effect(std::move(effect));
  play("late");
  const std::vector<float> master = mix(12);
  EXPECT_EQ(onsets(master), (std::vector<size_t>{22050}));
  EXPECT_EQ(last_sounding_frame(master), 22050u + 99u);
}

TEST_F(MixerTest, NegativeTimelineOffsetSkipsIntoTheClip)
{
  SoundEffect effect = effect_of("early", {3000});
  // Minus 1000 frames in seconds skips the first 1000 frames of the 3000-frame clip. The 2000 left
  // start at frame 0 and end near 1999; the one-frame tolerance allows for rounding of the offset.
  effect.samplers[0].timeline_offset = -1000.0f / 44100.0f;
  add_sound_effect(std::move(effect));
  play("early");
  const std::vector<float> master = mix(2);
  EXPECT_EQ(onsets(master), (std::vector<size_t>{0}));
  EXPECT_NEAR(static_cast<double>(last_sounding_frame(master)), 1999.0, 1.0);
}

TEST_F(MixerTest, PitchAnOctaveUpPlaysTwiceAsFast)
{
  SoundEffect effect = effect_of("octave", {4000});
  // Twelve semitones doubles the rate, so the 4000-frame clip is used up in about 2000 output
  // frames while its first frame keeps its level.
  effect.samplers[0].pitch_min = effect.samplers[0].pitch_max = 12.0f;
  add_sound_effect(std::move(effect));
  play("octave");
  const std::vector<float> master = mix(2);
  EXPECT_NEAR(master[0], half_value, 1e-6f);
  EXPECT_NEAR(static_cast<double>(last_sounding_frame(master)), 1999.0, 1.0);
}

TEST_F(MixerTest, SpatialGainsAndAttenuation)
{
  struct Case
  {
    const char* what;
    glm::vec3 position;
    float left; // gain before the sample value
    float right;
  };
  // Listener at the origin, right along +X; spatial_size 5, range 1000, power 2, min 0.01.
  const auto attenuation = [](float distance)
  {
    const float b = 1.0f - distance / 1000.0f;
    return 0.01f + 0.99f * b * b;
  };
  // A far voice on one side is heard only there, and one within spatial_size (2 units) also
  // reaches the far side at 0.9 of the gain. Beyond the range both sides sit at the minimum,
  // though the formula at 4000 units would give b = -3 and 8.92.
  const Case cases[] = {
      {"right and far", {20.0f, 0.0f, 0.0f}, 0.0f, attenuation(20.0f)},
      {"left and far", {-20.0f, 0.0f, 0.0f}, attenuation(20.0f), 0.0f},
      {"right and near", {2.0f, 0.0f, 0.0f}, 0.9f * attenuation(2.0f), attenuation(2.0f)},
      {"ahead and far", {0.0f, 0.0f, 20.0f}, attenuation(20.0f), attenuation(20.0f)},
      {"at the listener", {0.0f, 0.0f, 0.0f}, 1.0f, 1.0f},
      {"at the range", {1000.0f, 0.0f, 0.0f}, 0.0f, 0.01f},
      {"beyond the range", {0.0f, 0.0f, 4000.0f}, 0.01f, 0.01f},
  };
  // The clip is one block long, so the single mixed block is measured while the clip still sounds.
  SoundEffect effect = effect_of("voice", {Mixer::block_frames});
  effect.spatial = true;
  effect.dist_att_range = 1000.0f;
  add_sound_effect(std::move(effect));
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    const u64 id = play("voice");
    // Set before the first mix, so the position applies from the first block.
    Mixer::set_instance_position(id, c.position);
    const std::vector<float> master = mix(1);
    EXPECT_NEAR(master[0], c.left * half_value, 1e-5f);
    EXPECT_NEAR(master[1], c.right * half_value, 1e-5f);
    // After the stop, the first of the two blocks silences the instance and the second removes it,
    // so each case starts with nothing playing.
    Mixer::stop_instance(id);
    mix(2);
  }
}

TEST_F(MixerTest, ChannelsSumIntoTheMaster)
{
  for (u32 channel = 0; channel < channel_count; ++channel)
  {
    SoundEffect effect = effect_of(channel == 0   ? "c0"
                                   : channel == 1 ? "c1"
                                                  : "c2",
                                   {Mixer::block_frames}, 1000);
    effect.channel = channel;
    add_sound_effect(std::move(effect));
  }
  play("c0");
  play("c1");
  play("c2");
  const std::vector<float> master = mix(1);
  // Three levels of 1000 add to 3000/32767; only the first frame is compared.
  EXPECT_NEAR(master[0], 3000.0f / 32767.0f, 1e-6f);
}

TEST_F(MixerTest, ReverbAddsATailToChannelZeroOnly)
{
  struct Case
  {
    const char* what;
    u32 channel;
    bool effects;
    bool tail;
  };
  const Case cases[] = {
      {"channel 0 with effects", 0, true, true},
      {"channel 1 with effects", 1, true, false},
      {"channel 0 without effects", 0, false, false},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    // Each case starts the mixer and the effect list over, so one case's tail or instance cannot
    // reach the next case's window.
    Mixer::init();
    clear_sound_effects();
    SoundEffect effect = effect_of("clap", {200});
    effect.channel = c.channel;
    add_sound_effect(std::move(effect));
    Mixer::settings().effects = c.effects;
    play("clap");
    const std::vector<float> master = mix(3);
    // The combs feed back after 1557 to 1640 frames, long after the 200-frame clip.
    float tail = 0.0f;
    // The window starts near the first comb delay and runs to the end of the three blocks (6000
    // frames), long after the 200-frame clip has ended.
    for (size_t f = 1500; f < 6000; ++f)
      tail = std::max(tail, std::fabs(master[2 * f]));
    EXPECT_EQ(tail > 1e-6f, c.tail) << tail;
    for (float x : master)
      ASSERT_TRUE(std::isfinite(x));
  }
}

TEST_F(MixerTest, MasterProcessingOfAFullScaleInput)
{
  struct Case
  {
    bool headroom;
    bool soft_clipping;
    float expected;
  };
  // Every combination of the two master stages on a constant full-scale input (32767, so 1.0).
  // With both off it passes unchanged and headroom alone scales it by 0.70710677. Soft clipping
  // turns 1.0 into 1/2.28 and 0.70710677 into 0.70710677/1.78.
  const Case cases[] = {
      {true, true, 0.70710677f / (0.5f + 0.28f + 1.0f)}, // about 0.397
      {true, false, 0.70710677f},
      {false, true, 1.0f / 2.28f},
      {false, false, 1.0f},
  };
  add_sound_effect(effect_of("full", {Mixer::block_frames}, 32767));
  for (const Case& c : cases)
  {
    SCOPED_TRACE(testing::Message() << "headroom " << c.headroom << ", soft clipping " << c.soft_clipping);
    Mixer::settings().headroom = c.headroom;
    Mixer::settings().soft_clipping = c.soft_clipping;
    play("full");
    Mixer::BlockStatistics statistics;
    const std::vector<float> master = mix(1, &statistics);
    EXPECT_NEAR(master[0], c.expected, 1e-5f);
    // Every frame holds the same value, so the block's RMS equals the first sample.
    EXPECT_NEAR(statistics.rms_left, c.expected, 1e-5f);
    EXPECT_NEAR(statistics.rms_right, c.expected, 1e-5f);
    // Over these blocks the one-block clip ends, stops and is removed before the next case plays.
    mix(3);
  }
  EXPECT_NEAR(0.70710677f / (0.5f + 0.28f + 1.0f), 0.397f, 0.001f);
}

TEST_F(MixerTest, UnknownEffectReturnsNoInstanceAndChangesNothing)
{
  add_sound_effect(effect_of("known", {10}));
  // An unknown name yields no_instance, and stop and position calls on that id change nothing.
  EXPECT_EQ(Mixer::play_effect(Name("never_defined")), Mixer::no_instance);
  Mixer::stop_instance(Mixer::no_instance);
  Mixer::set_instance_position(Mixer::no_instance, glm::vec3(1.0f));
  const std::vector<float> master = mix(1);
  EXPECT_EQ(onsets(master).size(), 0u);
  EXPECT_EQ(Mixer::instance_count(), 0u);
  // Ids start at 0; the unknown name used none, so this first real play gets 0. This instance is
  // never started.
  EXPECT_EQ(Mixer::play_effect(Name("known")), 0u); // the unknown name took no id
}

TEST_F(MixerTest, StopSilencesAtTheNextBlockAndRemovesAfterIt)
{
  // 100000 frames outlast every block mixed here, so only the stop ends the sound.
  add_sound_effect(effect_of("long", {100000}));
  const u64 id = play("long");
  EXPECT_NE(mix(1)[0], 0.0f);
  Mixer::stop_instance(id);
  const std::vector<float> stopped = mix(1);
  EXPECT_EQ(onsets(stopped).size(), 0u);
  // After the stop the instance reports finished yet is still counted for one more block.
  EXPECT_EQ(Mixer::instance_state(id), Mixer::finished);
  EXPECT_EQ(Mixer::instance_count(), 1u);
  mix(1);
  EXPECT_EQ(Mixer::instance_count(), 0u);
}

TEST_F(MixerTest, AnInstanceThatEndsIsMixedOnceMoreAndRestartedByAStart)
{
  add_sound_effect(effect_of("short", {Mixer::block_frames}));
  const u64 id = play("short");
  mix(2); // the clip, then the block that finds it at its end
  EXPECT_EQ(Mixer::instance_state(id), Mixer::stopping);
  // A start on a stopping instance plays the clip again: one more block brings it back to its end.
  Mixer::start_instance(id);
  mix(1);
  EXPECT_EQ(Mixer::instance_state(id), Mixer::stopping); // playing again, and at its end again
  // Reaching its end again did not remove it.
  EXPECT_EQ(Mixer::instance_count(), 1u);
}

TEST_F(MixerTest, ReloadKeepsLoopsUnderTheirIdsWithTheNewDefinitions)
{
  // A looping effect at `loop_value` and a one-shot effect.
  static std::int16_t loop_value = half;
  // Captureless, so `define` and the level it reads are static locals. The callback passed to
  // reload_effects can then call it without captures.
  static const auto define = []
  {
    clear_sound_effects();
    SoundEffect loop = effect_of("loop", {100000}, loop_value);
    loop.looping = true;
    add_sound_effect(std::move(loop));
    add_sound_effect(effect_of("shot", {100000}));
  };
  loop_value = half;
  define();
  const u64 loop = play("loop");
  const u64 shot = play("shot");
  EXPECT_NEAR(mix(1)[0], 2 * half_value, 1e-6f);

  loop_value = half / 2;
  // The loop keeps its id and waits to start again under the new definition. The one-shot ends,
  // and only the loop stays counted.
  Mixer::reload_effects([] { define(); });
  EXPECT_EQ(Mixer::instance_state(loop), Mixer::start_requested);
  EXPECT_EQ(Mixer::instance_state(shot), Mixer::finished);
  EXPECT_EQ(Mixer::instance_count(), 1u);
  const std::vector<float> after = mix(1);
  // Half of 16384 is 8192, so the restarted loop's first frame is 8192/32767, half the earlier
  // level.
  EXPECT_NEAR(after[0], half_value / 2, 1e-4f) << "the loop starts again from its beginning, quieter";

  // A loop whose effect is gone from the new list ends.
  Mixer::reload_effects([] { clear_sound_effects(); });
  // Its id now reports finished and nothing is counted.
  EXPECT_EQ(Mixer::instance_state(loop), Mixer::finished);
  EXPECT_EQ(Mixer::instance_count(), 0u);
}

TEST_F(MixerTest, NothingThatIsNotFiniteReachesTheOutput)
{
  SoundEffect effect = effect_of("overflow", {Mixer::block_frames}, 32767);
  effect.volume = 1e30f;
  // 1e30 × 1e30 exceeds the float range, so the product is infinity.
  effect.samplers[0].volume = 1e30f; // the gain overflows to infinity
  add_sound_effect(std::move(effect));
  Mixer::settings().headroom = true;
  Mixer::settings().soft_clipping = true;
  play("overflow");
  Mixer::BlockStatistics statistics;
  const std::vector<float> master = mix(1, &statistics);
  // With headroom and soft clipping on, no output sample may be infinite or NaN.
  for (float x : master)
    ASSERT_TRUE(std::isfinite(x));
  EXPECT_TRUE(std::isfinite(statistics.rms_left));

  const float samples[] = {NAN, INFINITY, -INFINITY, 2.0f, -2.0f, 0.5f, -1.0f};
  std::int16_t output[7];
  // NaN and both infinities become 0, and ±2 clamp to the int16 limits 32767 and -32768. 0.5 ×
  // 32767 = 16383.5 rounds to 16384, and -1.0 gives -32767 because the scale is 32767.
  Mixer::convert_to_pcm16(samples, output, 7);
  EXPECT_EQ(output[0], 0);
  EXPECT_EQ(output[1], 0);
  EXPECT_EQ(output[2], 0);
  EXPECT_EQ(output[3], 32767);
  EXPECT_EQ(output[4], -32768);
  EXPECT_EQ(output[5], 16384);
  EXPECT_EQ(output[6], -32767);

  Lumbra::Test::LogMark log;
  // Id 0 is the overflow instance; a position with a NaN coordinate is refused with a warning.
  Mixer::set_instance_position(0, glm::vec3(NAN, 0.0f, 0.0f));
  EXPECT_TRUE(log.warned("not finite")) << log.joined_warnings();
}

TEST_F(MixerTest, AFullCommandQueueDropsAndCountsTheNewCommands)
{
  add_sound_effect(effect_of("busy", {10}));
  // A start command takes 16 bytes: 65536 fill the queue.
  for (u32 i = 0; i < 65536 + 100; ++i)
    Mixer::start_instance(12345);
  // The id is still handed out even though its create is dropped, so no instance appears after the
  // mix.
  EXPECT_EQ(Mixer::play_effect(Name("busy")), 0u); // its create command is dropped too
  Lumbra::Test::LogMark log;
  mix(1);
  EXPECT_TRUE(log.warned("The sound command queue was full: 101 commands were dropped."))
      << log.joined_warnings();
  EXPECT_EQ(Mixer::instance_count(), 0u);
  // The mix drained the queue, so a new play is accepted.
  play("busy");
  mix(1);
  EXPECT_EQ(Mixer::instance_count(), 1u);
}
} // namespace
