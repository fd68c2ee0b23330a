// The mixer's real-time factor (the 45.35 ms a block plays against the time it takes to mix) with
// 8, 32 and 128 looping spatial voices of a WAV clip and of an Ogg Vorbis clip, against a plain
// loop that sums the same voices' pre-decoded samples with their gains.
#include "bench/bench_support.h"
#include "core/audio/mixer.h"
#include "core/audio/sound_clip.h"
#include "core/audio/sound_effects.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{
using namespace Lumbra;
using namespace Lumbra::Core;
using namespace Lumbra::Core::Audio;

// Each count registers a WAV, a Vorbis and a plain-sum benchmark, and gets one line of the summary
// at the end.
constexpr u32 voice_counts[] = {8, 32, 128};
// The playing time of one mixed block; the summary divides it by the measured mixing time.
constexpr double block_seconds = double(Mixer::block_frames) / Mixer::sample_rate;
// Four seconds of frames at the mixer's own rate, so the mixer has a clip of its own rate to play.
constexpr u32 wav_frames = Mixer::sample_rate * 4;
// The sample's Vorbis loop, relative to the sample data folder.
constexpr const char* vorbis_clip = "/base/media/sounds/wind.ogg";

// plain_sum reopens clips.wav inside each benchmark, so both clips must be filled before the
// benchmarks run.
struct Clips
{
  Array<u8> wav;
  Array<u8> vorbis;
} clips;

// A canonical WAV file of a 220 Hz tone with a slow stereo drift.
Array<u8> make_wav()
{
  Array<u8> bytes(wav_header_bytes + size_t(wav_frames) * bytes_per_frame);
  const auto put32 = [&](size_t at, u32 value) { std::memcpy(bytes.data() + at, &value, 4); };
  std::memcpy(bytes.data(), "RIFF", 4);
  // The RIFF size counts every byte after the tag and this size field, hence the 8 subtracted.
  put32(4, u32(bytes.size() - 8));
  std::memcpy(bytes.data() + 8, "WAVEfmt ", 8);
  put32(16, 16);
  // Packs two 16-bit fields into one 32-bit write: format 1 (PCM) in the low half and 2 channels
  // in the high half, which lands in file order on a little-endian host.
  put32(20, 1 | (2u << 16));
  put32(24, Mixer::sample_rate);
  put32(28, Mixer::sample_rate * bytes_per_frame);
  // Block alignment (bytes per frame) in the low half, 16 bits per sample in the high half.
  put32(32, bytes_per_frame | (16u << 16));
  std::memcpy(bytes.data() + 36, "data", 4);
  put32(40, wav_frames * bytes_per_frame);
  // Samples are interleaved, left then right, right after the header.
  i16* samples = reinterpret_cast<i16*>(bytes.data() + wav_header_bytes);
  for (u32 f = 0; f < wav_frames; ++f)
  {
    const float t = float(f) / Mixer::sample_rate;
    const float tone = std::sin(2.0f * 3.14159265f * 220.0f * t);
    samples[2 * f] = i16(8000.0f * tone);
    // The right channel's gain swings between 0 and 1 with cos(t), giving the slow drift; 8000
    // keeps every sample well inside the i16 range.
    samples[2 * f + 1] = i16(8000.0f * tone * (0.5f + 0.5f * std::cos(t)));
  }
  return bytes;
}

bool read_bytes(const std::string& path, Array<u8>& bytes)
{
  std::ifstream file(path, std::ios::binary);
  if (!file)
    return false;
  // Reads the whole file; an empty file is reported as a failure, like a missing one.
  bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return !bytes.empty();
}

// Looping keeps every voice playing through all iterations, and spatial makes the mixer apply
// position to each.
void define_effect(const char* name, const Array<u8>& clip)
{
  SoundEffect effect;
  effect.name = Name(name);
  effect.looping = true;
  effect.spatial = true;
  effect.samplers[0].clips[0] = clip;
  effect.samplers[0].clip_count = 1;
  effect.sampler_count = 1;
  add_sound_effect(std::move(effect));
}

// Where voice `i` stands: around the listener, near and far.
glm::vec3 voice_position(u32 i)
{
  const float angle = float(i) * 0.7f;
  // Distances cycle every 16 voices from 2 to 47: voice 17 stands at 2 + 1 * 3 = 5.
  const float distance = 2.0f + float(i % 16) * 3.0f;
  return glm::vec3(std::cos(angle) * distance, 0.0f, std::sin(angle) * distance);
}

// The mixer with `voices` playing instances of `effect`, one block per iteration.
void mix_voices(benchmark::State& state, const char* effect, u32 voices)
{
  Mixer::init();
  for (u32 i = 0; i < voices; ++i)
  {
    const u64 id = Mixer::play_effect(Name(effect));
    Mixer::start_instance(id);
    Mixer::set_instance_position(id, voice_position(i));
  }
  Array<float> master(Mixer::block_samples);
  Mixer::BlockStatistics statistics;
  // Mixing one block before the timed loop keeps that first block's work out of the measured
  // times.
  Mixer::mix_block(master.data(), statistics); // creates and starts them
  for (auto _ : state)
  {
    Mixer::mix_block(master.data(), statistics);
    benchmark::DoNotOptimize(master.data());
  }
  // Reports how many instances the last mixed block found active, to confirm all voices played.
  state.counters["voices"] = double(statistics.active_instances);
  // Shutting down lets the next benchmark's init start from an empty mixer.
  Mixer::shutdown();
}

// The baseline: the same voices' samples decoded beforehand, summed with a gain per voice.
void plain_sum(benchmark::State& state, u32 voices)
{
  ClipReader reader;
  open_clip(reader, clips.wav);
  // Two i16 samples per frame, one per channel.
  Array<i16> decoded(size_t(reader.total_frames) * 2);
  read_clip_frames(reader, decoded.data(), reader.total_frames);
  Array<float> master(Mixer::block_samples);
  u64 position = 0;
  for (auto _ : state)
  {
    std::fill(master.begin(), master.end(), 0.0f);
    for (u32 v = 0; v < voices; ++v)
    {
      // Gain falls with v % 16 like the voices' distance cycle; dividing by 32767 brings i16
      // samples to about -1..1.
      const float gain = 1.0f / (1.0f + float(v % 16)) / 32767.0f;
      // Each voice starts 997 frames further into the clip, so voices read different samples.
      size_t frame = size_t((position + v * 997u) % reader.total_frames);
      for (u32 f = 0; f < Mixer::block_frames; ++f)
      {
        master[2 * f] += float(decoded[2 * frame]) * gain;
        master[2 * f + 1] += float(decoded[2 * frame + 1]) * gain;
        // Wraps inside a block when a voice reaches the clip's end, as a loop would.
        if (++frame == reader.total_frames)
          frame = 0;
      }
    }
    // The next iteration continues where this block ended.
    position += Mixer::block_frames;
    benchmark::DoNotOptimize(master.data());
  }
}

std::string name_of(const char* kind, u32 voices)
{
  return std::string(kind) + std::to_string(voices);
}

void register_benchmarks()
{
  for (u32 voices : voice_counts)
  {
    // Names such as "MixWav32" are what the summary looks up with name_of; the "min" statistic is
    // what FastestReporter keeps.
    benchmark::RegisterBenchmark(name_of("MixWav", voices).c_str(), [voices](benchmark::State& state)
                                 { mix_voices(state, "wav_voice", voices); })
        ->Unit(benchmark::kMillisecond)
        ->ComputeStatistics("min", Lumbra::Bench::fastest);
    benchmark::RegisterBenchmark(name_of("MixVorbis", voices).c_str(), [voices](benchmark::State& state)
                                 { mix_voices(state, "vorbis_voice", voices); })
        ->Unit(benchmark::kMillisecond)
        ->ComputeStatistics("min", Lumbra::Bench::fastest);
    benchmark::RegisterBenchmark(name_of("PlainSum", voices).c_str(),
                                 [voices](benchmark::State& state) { plain_sum(state, voices); })
        ->Unit(benchmark::kMillisecond)
        ->ComputeStatistics("min", Lumbra::Bench::fastest);
  }
}
} // namespace

int main(int argc, char** argv)
{
  if (!Lumbra::Bench::initialize_with_repetitions(argc, argv))
    return 1;
  const std::string vorbis_path = std::string(LUMBRA_SAMPLE_DATA_DIR) + vorbis_clip;
  if (!read_bytes(vorbis_path, clips.vorbis))
  {
    std::fprintf(stderr, "Failed to read the Vorbis clip '%s'.\n", vorbis_path.c_str());
    return 1;
  }
  clips.wav = make_wav();
  define_effect("wav_voice", clips.wav);
  define_effect("vorbis_voice", clips.vorbis);
  register_benchmarks();
  Lumbra::Bench::FastestReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Times are in milliseconds, the benchmarks' unit.
  const double block_ms = block_seconds * 1000.0;
  std::printf("\nReal-time factor (block of %.2f ms over the time to mix it):\n", block_ms);
  for (u32 voices : voice_counts)
  {
    const double wav = reporter.time_of(name_of("MixWav", voices));
    const double vorbis = reporter.time_of(name_of("MixVorbis", voices));
    const double plain = reporter.time_of(name_of("PlainSum", voices));
    // A count is skipped when any of its three times is missing, as when a filter left its
    // benchmark out.
    if (wav <= 0 || vorbis <= 0 || plain <= 0)
      continue;
    std::printf("  %3u voices: WAV %7.1fx, Vorbis %7.1fx, plain sum %7.1fx; the mixer takes %.2fx the plain "
                "sum's time on WAV\n",
                voices, block_ms / wav, block_ms / vorbis, block_ms / plain, wav / plain);
  }
  // Removes the effects that define_effect added.
  clear_sound_effects();
  return 0;
}
