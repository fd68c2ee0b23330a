// What the mixer reports back to the main thread: per block a statistics record (instances, RMS,
// mixing times) and an analysis record (the master block and the magnitudes of its 2000-point
// spectrum), through the 4 MiB report queue. The main thread drains it once a frame into the last
// statistics, a history of the last 60 master blocks and 50 smoothed spectrum bins.
#pragma once
#include "core/audio/mixer.h"

#include <string>

namespace Lumbra::Core::Audio
{
constexpr size_t report_queue_bytes = 4u << 20;
constexpr u32 spectrum_magnitudes = Mixer::block_frames / 2 + 1; // of the real 2000-point transform
constexpr u32 spectrum_bins = 50;
constexpr u32 waveform_history_blocks = 60;

// Reserves the report queue and the transform; clears the analysis state.
void init_sound_analysis();
void shutdown_sound_analysis();

// Mixer thread: the spectrum of the block's mono sum (left + right), then both records posted.
void publish_block(const float* master, const Mixer::BlockStatistics& statistics);
// The magnitudes of the 2000-point real transform of `mono` (block_frames values).
void compute_spectrum(const float* mono, float* magnitudes);

// Main thread, once a frame: drains the reports and moves the displayed bins towards the newest
// spectrum. A full report queue dropped blocks: the drain warns with their count.
void update_sound_analysis();
// The 50 bins of `count` magnitudes: bin i ends at floor(((i + 1) / 49)^2 * (count - 3)) (the
// last end kept within the magnitudes) and holds its largest (80 + dB) / 80, at least 0.
void compute_spectrum_bins(const float* magnitudes, u32 count, float* bins);

const Mixer::BlockStatistics& last_statistics();
// The displayed (smoothed) bins, 0..1.
const float* smoothed_spectrum_bins();
// History block `age` (0 the newest) of block_samples interleaved floats.
const float* waveform_block(u32 age);
// "Volume (dB): ... | Mixing: ... ms | Master Channel DSPs: ... ms | Active Effect Instances: ..."
std::string format_statistics_line();
} // namespace Lumbra::Core::Audio
