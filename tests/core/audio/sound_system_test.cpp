// The mixer thread against SDL's dummy and disk drivers, and without any device: it starts,
// plays, stops and joins, writes non-silent 16-bit stereo, and paces itself without a device.
#include "core/audio/sound_system.h"

#include "core/audio/mixer.h"
#include "core/audio/sound_effects.h"
#include "core/platform/platform.h"
#include "tests/core/audio/audio_test_clips.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace
{
using namespace Lumbra;
using namespace Lumbra::Core;
using namespace Lumbra::Core::Audio;

class SoundSystemTest : public testing::Test
{
protected:
  void SetUp() override
  {
    clear_sound_effects();
    Mixer::init();
    SoundEffect effect;
    effect.name = Name("hum");
    effect.looping = true;
    effect.length = 1.0f;
    effect.sampler_count = 1;
    effect.samplers[0].clip_count = 1;
    effect.samplers[0].clips[0] = Lumbra::Test::wav_clip(44100, 8000, -8000);
    add_sound_effect(std::move(effect));
  }
  void TearDown() override
  {
    shutdown_sound_system();
    clear_sound_effects();
  }

  // Waits (at most two seconds) until the thread has mixed `blocks` more blocks.
  static bool wait_for_blocks(u64 blocks)
  {
    const u64 target = mixed_block_count() + blocks;
    for (int i = 0; i < 200 && mixed_block_count() < target; ++i)
      Platform::sleep_ms(10);
    return mixed_block_count() >= target;
  }
};

TEST_F(SoundSystemTest, DummyDeviceStartsPlaysStopsAndJoins)
{
  Lumbra::Test::ScopedEnvironment driver("SDL_AUDIODRIVER", "dummy");
  Lumbra::Test::LogMark log;
  start_mixer_thread();
  EXPECT_TRUE(mixer_thread_running());
  bool initialized = false;
  for (const Lumbra::Test::LoggedLine& line : log.lines())
    initialized |= line.message.find("WaveOut sound backend initialized...") != std::string::npos;
  EXPECT_TRUE(initialized);
  const u64 id = Mixer::play_effect(Name("hum"));
  Mixer::start_instance(id);
  ASSERT_TRUE(wait_for_blocks(3));
  EXPECT_EQ(Mixer::instance_state(id), Mixer::playing);
  Mixer::stop_instance(id);
  ASSERT_TRUE(wait_for_blocks(3));
  stop_mixer_thread();
  EXPECT_FALSE(mixer_thread_running());
  EXPECT_EQ(Mixer::instance_count(), 0u);
  // A stopped thread starts again.
  start_mixer_thread();
  EXPECT_TRUE(wait_for_blocks(2));
  stop_mixer_thread();
}

TEST_F(SoundSystemTest, DiskDeviceReceivesNonSilentStereo)
{
  Lumbra::Test::TempFolder folder;
  const std::string output = folder.file("mix.raw");
  Lumbra::Test::ScopedEnvironment driver("SDL_AUDIODRIVER", "disk");
  Lumbra::Test::ScopedEnvironment file("SDL_DISKAUDIOFILE", output.c_str());
  Lumbra::Test::ScopedEnvironment delay("SDL_DISKAUDIODELAY", "0");
  start_mixer_thread();
  Mixer::start_instance(Mixer::play_effect(Name("hum")));
  ASSERT_TRUE(wait_for_blocks(8));
  shutdown_sound_system();
  const std::string bytes = Lumbra::Test::read_file(output);
  ASSERT_GE(bytes.size(), 4u * Mixer::block_frames);
  EXPECT_EQ(bytes.size() % 4, 0u); // whole 16-bit stereo frames
  // 8000 / 32767 through headroom and soft clipping, positive left and negative right.
  const float x = 8000.0f / 32767.0f * 0.70710677f;
  const std::int16_t expected = static_cast<std::int16_t>(std::lround(x / (x * x + 1.28f) * 32767.0f));
  size_t matching = 0;
  for (size_t at = 0; at + 4 <= bytes.size(); at += 4)
  {
    std::int16_t left, right;
    std::memcpy(&left, bytes.data() + at, 2);
    std::memcpy(&right, bytes.data() + at + 2, 2);
    if (left == expected && right == -expected)
      ++matching;
  }
  EXPECT_GE(matching, size_t(Mixer::block_frames));
}

TEST_F(SoundSystemTest, WithoutADeviceTheMixerWarnsAndPacesItself)
{
  Lumbra::Test::ScopedEnvironment driver("SDL_AUDIODRIVER", "no_such_driver");
  Lumbra::Test::LogMark log;
  start_mixer_thread();
  EXPECT_TRUE(log.warned("Failed to initialize WaveOut sound backend! No audio device available?"))
      << log.joined_warnings();
  const u64 before = mixed_block_count();
  Platform::sleep_ms(460); // ten blocks' worth
  const u64 mixed = mixed_block_count() - before;
  stop_mixer_thread();
  // A spinning mixer would mix thousands of blocks in that time.
  EXPECT_GE(mixed, 3u);
  EXPECT_LE(mixed, 20u);
}
} // namespace
