// The sample's sound effects: every ".effect.json" of the sample data loads through the engine's
// loader with its clips, and each effect mixes to audible sound without clipping.
#include "core/audio/mixer.h"
#include "core/audio/sound_effects.h"
#include "core/file_system.h"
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

TEST(SampleSounds, EveryEffectLoadsWithItsClipsAndMixesAudiblyWithoutClipping)
{
  Lumbra::Test::ScopedWorkingDirectory in_sample(LUMBRA_SAMPLE_DATA_DIR);
  load_data_package("base");
  Lumbra::Test::LogMark log;
  load_sound_effects();
  EXPECT_TRUE(log.warnings().empty()) << log.joined_warnings();

  const struct
  {
    const char* name;
    std::vector<u32> clips; // per sampler
    bool looping;
    bool spatial;
  } cases[] = {
      {"ambience", {1, 1}, true, false}, {"birds", {1}, true, true},   {"fire", {1}, true, true},
      {"chime", {1}, true, true},        {"impact", {2}, false, true},
  };
  EXPECT_EQ(sound_effect_count(), std::size(cases));
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    const i32 index = find_sound_effect(Name(c.name));
    ASSERT_GE(index, 0);
    const SoundEffect& effect = get_sound_effect(static_cast<u32>(index));
    EXPECT_EQ(effect.looping, c.looping);
    EXPECT_EQ(effect.spatial, c.spatial);
    ASSERT_EQ(effect.sampler_count, c.clips.size());
    for (u32 s = 0; s < effect.sampler_count; ++s)
      EXPECT_EQ(effect.samplers[s].clip_count, c.clips[s]) << "sampler " << s;

    // Plain sums, so a clip that clips shows in the master instead of being softened.
    Mixer::init();
    Mixer::settings() = Mixer::MixerSettings{};
    Mixer::settings().headroom = false;
    Mixer::settings().soft_clipping = false;
    const u64 id = Mixer::play_effect(Name(c.name));
    Mixer::set_instance_position(id, glm::vec3(2.0f, 0.0f, 1.0f)); // a few metres off, to the right
    Mixer::start_instance(id);
    constexpr u32 blocks = 24; // about 1.1 s
    std::vector<float> master(size_t(blocks) * Mixer::block_samples);
    Mixer::BlockStatistics statistics;
    for (u32 b = 0; b < blocks; ++b)
      Mixer::mix_block(master.data() + size_t(b) * Mixer::block_samples, statistics);
    Mixer::shutdown();

    float peak = 0.0f;
    double energy = 0.0;
    for (float sample : master)
    {
      peak = std::max(peak, std::fabs(sample));
      energy += double(sample) * sample;
    }
    const double rms = std::sqrt(energy / double(master.size()));
    EXPECT_GT(rms, 0.005) << "barely audible";
    EXPECT_GT(peak, 0.05f);
    EXPECT_LT(peak, 1.0f) << "clips";
  }
  Mixer::settings() = Mixer::MixerSettings{};
  clear_sound_effects();
}
} // namespace
