// The mixer's reports: the spectrum of a known tone, the 50 display bins (the last one kept within
// the spectrum), the drain into statistics, waveform history and smoothed bins, the statistics
// line and a report queue that overflows.
#include "core/audio/sound_analysis.h"

#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace
{
using namespace Lumbra;
using namespace Lumbra::Core;
using namespace Lumbra::Core::Audio;

class SoundAnalysisTest : public testing::Test
{
protected:
  void SetUp() override { init_sound_analysis(); }
  void TearDown() override { shutdown_sound_analysis(); }
};

TEST_F(SoundAnalysisTest, SpectrumOfAToneHasItsPeakAtTheTonesBin)
{
  // 50 cycles a block: 1102.5 Hz, exactly bin 50.
  std::vector<float> mono(Mixer::block_frames);
  for (u32 f = 0; f < Mixer::block_frames; ++f)
    mono[f] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 50.0 * f / Mixer::block_frames));
  std::vector<float> magnitudes(spectrum_magnitudes);
  compute_spectrum(mono.data(), magnitudes.data());
  EXPECT_NEAR(magnitudes[50], 0.5f * Mixer::block_frames / 2.0f, 0.5f);
  EXPECT_LT(magnitudes[49], 0.01f);
  EXPECT_LT(magnitudes[51], 0.01f);
}

TEST_F(SoundAnalysisTest, BinsCoverTheSpectrumAndStopAtItsEnd)
{
  // Exactly as many magnitudes as the transform gives: a read past them fails under the sanitizer.
  std::vector<float> magnitudes(spectrum_magnitudes, 1.0f); // 0 dB
  magnitudes.back() = 10.0f;                                // +20 dB, only in the last bin
  magnitudes[1] = 0.00001f;                                 // below the floor: -80 dB
  float bins[spectrum_bins];
  compute_spectrum_bins(magnitudes.data(), spectrum_magnitudes, bins);
  EXPECT_EQ(bins[0], 0.0f); // ends at 0: empty
  EXPECT_FLOAT_EQ(bins[48], 1.0f);
  EXPECT_FLOAT_EQ(bins[49], 1.25f);
  // Tiny spectra never index outside themselves.
  compute_spectrum_bins(magnitudes.data(), 2, bins);
  EXPECT_EQ(bins[49], 0.0f);
}

TEST_F(SoundAnalysisTest, DrainKeepsStatisticsHistoryAndSmoothsTheBins)
{
  std::vector<float> block(Mixer::block_samples);
  for (u32 f = 0; f < Mixer::block_frames; ++f)
    block[2 * f] = block[2 * f + 1] =
        0.25f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 200.0 * f / Mixer::block_frames));
  Mixer::BlockStatistics statistics;
  statistics.active_instances = 3;
  statistics.rms_left = statistics.rms_right = 0.5f;
  statistics.mixing_ns = 1500000;
  statistics.master_ns = 250000;
  publish_block(block.data(), statistics);
  update_sound_analysis();
  EXPECT_EQ(last_statistics().active_instances, 3u);
  EXPECT_EQ(std::vector<float>(waveform_block(0), waveform_block(0) + Mixer::block_samples), block);
  EXPECT_EQ(format_statistics_line(),
            "Volume (dB): -6.02 | Mixing: 1.5000 ms | Master Channel DSPs: 0.2500 ms | "
            "Active Effect Instances: 3");
  // Bin 21 (magnitudes 183 to 200) holds the tone; a quarter of the way there after one frame, more after the
  // next.
  const float first = smoothed_spectrum_bins()[21];
  EXPECT_GT(first, 0.0f);
  EXPECT_LT(first, 0.5f);
  update_sound_analysis();
  EXPECT_GT(smoothed_spectrum_bins()[21], first);

  statistics = {};
  publish_block(block.data(), statistics);
  update_sound_analysis();
  EXPECT_EQ(format_statistics_line(),
            "Volume (dB): -80.00 | Mixing: 0.0000 ms | Master Channel DSPs: 0.0000 ms | "
            "Active Effect Instances: 0");
  EXPECT_EQ(waveform_block(1)[0], block[0]);
}

TEST_F(SoundAnalysisTest, AFullReportQueueDropsAndCountsTheNewReports)
{
  std::vector<float> block(Mixer::block_samples, 0.0f);
  const Mixer::BlockStatistics statistics;
  for (int i = 0; i < 300; ++i) // about 20 KB a block: 4 MiB hold some 200
    publish_block(block.data(), statistics);
  Lumbra::Test::LogMark log;
  update_sound_analysis();
  EXPECT_TRUE(log.warned("The sound report queue was full:")) << log.joined_warnings();
  Lumbra::Test::LogMark after;
  publish_block(block.data(), statistics);
  update_sound_analysis();
  EXPECT_TRUE(after.warnings().empty()) << after.joined_warnings();
}
} // namespace
