// The mixer's reports: the spectrum, the report queue and the main thread's analysis state.
#include "core/audio/sound_analysis.h"

#include "core/audio/sound_queue.h"
#include "core/log.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace Lumbra::Core::Audio
{
namespace
{
// Record types of the report queue; take_report also checks each payload's size, so a record of
// the wrong size is ignored.
enum ReportType : u32
{
  report_statistics = 1,
  report_analysis = 2,
};

// How far the displayed bins move towards a new spectrum each frame.
constexpr float bin_smoothing = 0.25f;

// The queue is the only link between the two halves. The mixer-thread fields are sized in init and
// reused each block. The main-thread fields change only in update_sound_analysis and take_report.
struct State
{
  SoundQueue reports;
  // Mixer thread.
  kiss_fftr_cfg transform = nullptr;
  Array<float> mono;
  Array<kiss_fft_cpx> frequencies;
  // Layout: `block_samples` master floats, then `spectrum_magnitudes` floats.
  Array<u8> analysis_record; // block then magnitudes
  // Main thread.
  Mixer::BlockStatistics statistics;
  Array<float> history; // waveform_history_blocks blocks
  u32 newest_block = 0;
  float target_bins[spectrum_bins] = {};
  float bins[spectrum_bins] = {};
} state;

float decibels(float magnitude)
{
  // Magnitudes below 0.0001 are floored at -80 dB, the same value they would reach at the
  // threshold.
  return magnitude < 0.0001f ? -80.0f : 20.0f * std::log10(magnitude);
}

void take_report(void*, u32 type, const u8* payload, u32 size)
{
  if (type == report_statistics && size == sizeof(Mixer::BlockStatistics))
    std::memcpy(&state.statistics, payload, sizeof(state.statistics));
  constexpr u32 block_bytes = Mixer::block_samples * sizeof(float);
  if (type == report_analysis && size == block_bytes + spectrum_magnitudes * sizeof(float))
  {
    // The ring advances before the copy, so `newest_block` always names the block just written.
    state.newest_block = (state.newest_block + 1) % waveform_history_blocks;
    std::memcpy(state.history.data() + size_t(state.newest_block) * Mixer::block_samples, payload,
                block_bytes);
    float magnitudes[spectrum_magnitudes];
    std::memcpy(magnitudes, payload + block_bytes, sizeof(magnitudes));
    // Only the targets change here; update_sound_analysis moves the displayed bins towards them.
    compute_spectrum_bins(magnitudes, spectrum_magnitudes, state.target_bins);
  }
}
} // namespace

void init_sound_analysis()
{
  shutdown_sound_analysis();
  reserve_queue(state.reports, report_queue_bytes);
  // A real FFT over one block of mono frames.
  state.transform = kiss_fftr_alloc(static_cast<int>(Mixer::block_frames), 0, nullptr, nullptr);
  state.mono.assign(Mixer::block_frames, 0.0f);
  state.frequencies.assign(spectrum_magnitudes, kiss_fft_cpx{});
  state.analysis_record.assign((Mixer::block_samples + spectrum_magnitudes) * sizeof(float), 0);
  state.statistics = {};
  state.history.assign(size_t(waveform_history_blocks) * Mixer::block_samples, 0.0f);
  state.newest_block = 0;
  std::fill(std::begin(state.bins), std::end(state.bins), 0.0f);
  std::fill(std::begin(state.target_bins), std::end(state.target_bins), 0.0f);
}

void shutdown_sound_analysis()
{
  if (state.transform)
    kiss_fftr_free(state.transform);
  state.transform = nullptr;
  reserve_queue(state.reports, 0);
  state.reports.bytes.shrink_to_fit();
}

void compute_spectrum(const float* mono, float* magnitudes)
{
  kiss_fftr(state.transform, mono, state.frequencies.data());
  for (u32 i = 0; i < spectrum_magnitudes; ++i)
    magnitudes[i] = std::hypot(state.frequencies[i].r, state.frequencies[i].i);
}

void publish_block(const float* master, const Mixer::BlockStatistics& statistics)
{
  // Does nothing before init or after shutdown.
  if (!state.transform)
    return;
  for (u32 f = 0; f < Mixer::block_frames; ++f)
    state.mono[f] = master[2 * f] + master[2 * f + 1];
  u8* record = state.analysis_record.data();
  std::memcpy(record, master, Mixer::block_samples * sizeof(float));
  compute_spectrum(state.mono.data(),
                   reinterpret_cast<float*>(record + Mixer::block_samples * sizeof(float)));
  // Statistics are posted before the analysis record, so the main thread takes them in that order.
  post_record(state.reports, report_statistics, &statistics, sizeof(statistics));
  post_record(state.reports, report_analysis, record, static_cast<u32>(state.analysis_record.size()));
}

void update_sound_analysis()
{
  // Does nothing before init.
  if (state.history.empty())
    return;
  const u32 dropped = drain_queue(state.reports, take_report, nullptr);
  if (dropped)
    LB_WARNING("The sound report queue was full: %u reports were dropped.", dropped);
  for (u32 i = 0; i < spectrum_bins; ++i)
    state.bins[i] += (state.target_bins[i] - state.bins[i]) * bin_smoothing;
}

void compute_spectrum_bins(const float* magnitudes, u32 count, float* bins)
{
  // Bin i covers magnitudes from the previous bin's end up to floor(((i + 1) / (spectrum_bins -
  // 1))² · (count - 3)), so low frequencies get narrow bins. Each bin shows its loudest magnitude
  // mapped from -80 dB to 0 and from 0 dB to 1. An empty range gives 0. For example, with 1001
  // magnitudes the first bin ends at 0 and stays 0.
  u32 begin = 0;
  for (u32 i = 0; i < spectrum_bins; ++i)
  {
    const double fraction = double(i + 1) / double(spectrum_bins - 1);
    const double scaled = fraction * fraction * (count > 3 ? double(count - 3) : 0.0);
    // The last bins reach past the magnitudes ((50 / 49)^2 > 1): their ends stop at the last one.
    const u32 end = static_cast<u32>(std::min(std::floor(scaled), double(count)));
    float value = 0.0f;
    for (u32 m = begin; m < end; ++m)
      value = std::max(value, (80.0f + decibels(magnitudes[m])) / 80.0f);
    bins[i] = value;
    begin = std::max(begin, end);
  }
}

const Mixer::BlockStatistics& last_statistics()
{
  return state.statistics;
}

const float* smoothed_spectrum_bins()
{
  return state.bins;
}

const float* waveform_block(u32 age)
{
  // Age 0 is the newest block; ages wrap modulo the history length.
  const u32 slot = (state.newest_block + waveform_history_blocks - age % waveform_history_blocks) %
                   waveform_history_blocks;
  return state.history.data() + size_t(slot) * Mixer::block_samples;
}

std::string format_statistics_line()
{
  const Mixer::BlockStatistics& statistics = state.statistics;
  // The level is the mean of the two RMS values in decibels, with the same -80 dB floor;
  // nanoseconds are shown as milliseconds.
  const float mean = (statistics.rms_left + statistics.rms_right) * 0.5f;
  const float volume = mean < 0.0001f ? -80.0f : 20.0f * std::log10(mean);
  char line[256];
  std::snprintf(
      line, sizeof(line),
      "Volume (dB): %.2f | Mixing: %.4f ms | Master Channel DSPs: %.4f ms | Active Effect Instances: %u",
      double(volume), double(statistics.mixing_ns) / 1e6, double(statistics.master_ns) / 1e6,
      statistics.active_instances);
  return line;
}
} // namespace Lumbra::Core::Audio
