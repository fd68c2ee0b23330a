// lumbra-soundgen: synthesises the sample's sound clips from noise, filters, oscillators and
// envelopes (wind, birdsong, fire crackle, a wind chime and two heavy impacts) and writes them as
// 44100 Hz stereo clips, either canonical 44-byte-header WAV (16-bit PCM) or Ogg Vorbis. Every
// random choice comes from a generator with a fixed seed per clip, so running the tool again gives
// the same bytes. Loops are rendered a little longer than asked and their end is cross-faded into
// their start, so the last frame runs on into the first. Every clip peaks at half of full scale.
// Exit codes: 0 success, 1 a file could not be written, 2 the command line was not understood.
#include "core/memory.h"
#include "core/platform/files.h"
#include "tool_random.h"

#include <vorbis/vorbisenc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
using namespace Lumbra;
using namespace Lumbra::Core;
using i16 = std::int16_t;

constexpr int exit_failed = 1;
constexpr int exit_usage = 2;

constexpr u32 sample_rate = 44100;
constexpr float peak_level = 0.5f; // -6 dBFS: room for the Vorbis coder and the pitch-shifting mixer
constexpr float vorbis_quality = 0.3f;
constexpr float min_seconds = 0.5f;
constexpr float max_seconds = 60.0f;
constexpr float pi = 3.14159265358979f;
constexpr float two_pi = 2.0f * pi;

constexpr const char* usage_text =
    "Usage:\n"
    "  lumbra-soundgen OUTPUT_FOLDER\n"
    "      writes the sample's clips: wind.ogg, birdsong.ogg, crackle.ogg, chime.wav, impact.wav\n"
    "      and impact_2.wav\n"
    "  lumbra-soundgen --clip NAME [--format wav|ogg] [--seconds S] OUTPUT_FILE\n"
    "      writes one clip; the format defaults to OUTPUT_FILE's extension, the length to the\n"
    "      clip's own (S from 0.5 to 60)\n"
    "  lumbra-soundgen --help\n"
    "\n"
    "Clips: wind (loop, 8 s), birdsong (loop, 6 s), crackle (loop, 4 s), chime (3 s),\n"
    "impact (1.2 s), impact_2 (1.2 s). All are 44100 Hz stereo and peak at -6 dBFS; WAV is\n"
    "16-bit PCM with the canonical 44-byte header, Ogg is Vorbis at VBR quality 0.3.\n"
    "\n"
    "Exit codes: 0 success, 1 a file could not be written, 2 the command line was not understood.\n";

// ---- Building blocks ----

// Stereo frames, one array per side.
struct Clip
{
  Array<float> left;
  Array<float> right;
};

Clip silence(u32 frames)
{
  Clip clip;
  clip.left.assign(frames, 0.0f);
  clip.right.assign(frames, 0.0f);
  return clip;
}

u32 frames_of(float seconds)
{
  return static_cast<u32>(std::lround(double(seconds) * sample_rate));
}

using Tools::Random;

// Zavalishin's trapezoidal state-variable filter: stays stable while its cutoff moves every sample.
// `band` is normalised to unity gain at the centre.
struct Filter
{
  float ic1 = 0.0f;
  float ic2 = 0.0f;
  float low = 0.0f;
  float band = 0.0f;
  void run(float input, float cutoff, float q)
  {
    const float g = std::tan(pi * std::min(cutoff, 0.45f * sample_rate) / sample_rate);
    const float k = 1.0f / q;
    const float a1 = 1.0f / (1.0f + g * (g + k));
    const float a2 = g * a1;
    const float a3 = g * a2;
    const float v3 = input - ic2;
    const float v1 = a1 * ic1 + a2 * v3;
    const float v2 = ic2 + a2 * ic1 + a3 * v3;
    ic1 = 2.0f * v1 - ic1;
    ic2 = 2.0f * v2 - ic2;
    low = v2;
    band = k * v1;
  }
};

// A slow random curve in [0, 1]: a random point every `spacing` seconds, joined by cosine steps.
Array<float> slow_curve(Random& random, u32 frames, float spacing)
{
  const u32 step = std::max(1u, frames_of(spacing));
  Array<float> points(frames / step + 2);
  for (float& point : points)
    point = random.unit();
  Array<float> curve(frames);
  for (u32 i = 0; i < frames; ++i)
  {
    const float t = static_cast<float>(i % step) / static_cast<float>(step);
    const float blend = 0.5f - 0.5f * std::cos(pi * t);
    curve[i] = points[i / step] + (points[i / step + 1] - points[i / step]) * blend;
  }
  return curve;
}

// Equal-power gains for a pan from -1 (left) to 1 (right).
void pan_gains(float pan, float& left, float& right)
{
  const float angle = (pan + 1.0f) * pi / 4.0f;
  left = std::cos(angle);
  right = std::sin(angle);
}

// A decaying burst of filtered noise (a click, a pop, a splinter) added at frame `start`.
void add_burst(Clip& clip, Random& random, u32 start, float seconds, float cutoff, float q, float level,
               float pan)
{
  float left = 0.0f;
  float right = 0.0f;
  pan_gains(pan, left, right);
  const u32 frames = std::max(1u, frames_of(seconds));
  const float decay = 1.0f / (0.25f * static_cast<float>(frames));
  Filter filter;
  for (u32 i = 0; i < frames && start + i < clip.left.size(); ++i)
  {
    const float envelope =
        std::min(1.0f, static_cast<float>(i) / 12.0f) * std::exp(-decay * static_cast<float>(i));
    filter.run(random.noise(), cutoff, q);
    const float value = filter.band * envelope * level;
    clip.left[start + i] += value * left;
    clip.right[start + i] += value * right;
  }
}

// `clip` holds `frames + fade` frames; its last `fade` frames are cross-faded (equal power) over
// its first ones and cut off. Frame `frames - 1` then runs on into frame 0 exactly as it ran on
// into frame `frames`.
void close_loop(Clip& clip, u32 frames, u32 fade)
{
  for (u32 i = 0; i < fade; ++i)
  {
    const float angle = 0.5f * pi * static_cast<float>(i) / static_cast<float>(fade);
    const float in = std::sin(angle);
    const float out = std::cos(angle);
    clip.left[i] = clip.left[i] * in + clip.left[frames + i] * out;
    clip.right[i] = clip.right[i] * in + clip.right[frames + i] * out;
  }
  clip.left.resize(frames);
  clip.right.resize(frames);
}

// A cosine fade to silence over the last `seconds`, for clips that do not loop.
void fade_out(Clip& clip, float seconds)
{
  const u32 frames = std::min<u32>(frames_of(seconds), static_cast<u32>(clip.left.size()));
  const u32 first = static_cast<u32>(clip.left.size()) - frames;
  for (u32 i = 0; i < frames; ++i)
  {
    const float gain = 0.5f + 0.5f * std::cos(pi * static_cast<float>(i + 1) / static_cast<float>(frames));
    clip.left[first + i] *= gain;
    clip.right[first + i] *= gain;
  }
}

void normalise(Clip& clip)
{
  float peak = 0.0f;
  for (size_t i = 0; i < clip.left.size(); ++i)
    peak = std::max({peak, std::fabs(clip.left[i]), std::fabs(clip.right[i])});
  if (peak <= 0.0f)
    return;
  const float gain = peak_level / peak;
  for (size_t i = 0; i < clip.left.size(); ++i)
  {
    clip.left[i] *= gain;
    clip.right[i] *= gain;
  }
}

// ---- The clips ----

// Wind: a low rumble and a whistling band of noise, both swelling with slow random gusts. Each
// side has its own noise, so the wind is wide; the gusts are shared.
Clip wind(u32 frames)
{
  const u32 fade = frames_of(1.0f);
  const u32 total = frames + fade;
  Random random{0x57494E44u};
  Clip clip = silence(total);
  const Array<float> gusts = slow_curve(random, total, 1.3f);
  const Array<float> swells = slow_curve(random, total, 3.7f);
  Filter rumble[2];
  Filter whistle[2];
  Filter hiss[2];
  for (u32 i = 0; i < total; ++i)
  {
    const float strength = 0.25f + 0.75f * (0.55f * gusts[i] + 0.45f * swells[i]);
    float* sides[2] = {&clip.left[i], &clip.right[i]};
    for (int side = 0; side < 2; ++side)
    {
      const float noise = random.noise();
      rumble[side].run(noise, 140.0f + 260.0f * strength, 0.7f);
      whistle[side].run(noise, 300.0f + 700.0f * strength * strength + 40.0f * static_cast<float>(side),
                        5.0f);
      hiss[side].run(noise, 2400.0f, 0.6f);
      *sides[side] = rumble[side].low * (0.5f + 0.9f * strength) +
                     whistle[side].band * 2.2f * strength * strength + hiss[side].band * 0.08f * strength;
    }
  }
  close_loop(clip, frames, fade);
  normalise(clip);
  return clip;
}

// One chirp: a sine swept from `from` to `to` hertz (exponentially) with a fast warble and two
// harmonics, under a Hann envelope.
void add_chirp(Clip& clip, u32 start, float seconds, float from, float to, float warble, float level,
               float pan)
{
  float left = 0.0f;
  float right = 0.0f;
  pan_gains(pan, left, right);
  const u32 frames = frames_of(seconds);
  float phase = 0.0f;
  for (u32 i = 0; i < frames && start + i < clip.left.size(); ++i)
  {
    const float u = static_cast<float>(i) / static_cast<float>(frames);
    const float t = static_cast<float>(i) / sample_rate;
    const float frequency = from * std::pow(to / from, u) * (1.0f + warble * std::sin(two_pi * 35.0f * t));
    phase = std::fmod(phase + two_pi * frequency / sample_rate, two_pi);
    const float envelope = std::sin(pi * u) * std::sin(pi * u);
    const float value = (std::sin(phase) + 0.22f * std::sin(2.0f * phase) + 0.07f * std::sin(3.0f * phase)) *
                        envelope * level;
    clip.left[start + i] += value * left;
    clip.right[start + i] += value * right;
  }
}

// Birdsong: sparse phrases of three to seven chirps from two birds on either side, over a faint
// rustle of air.
Clip birdsong(u32 frames)
{
  const u32 fade = frames_of(0.25f);
  const u32 total = frames + fade;
  Random random{0x42495244u};
  Clip clip = silence(total);
  Filter air[2];
  for (u32 i = 0; i < total; ++i)
  {
    air[0].run(random.noise(), 3200.0f, 0.5f);
    air[1].run(random.noise(), 3400.0f, 0.5f);
    clip.left[i] = air[0].band * 0.012f;
    clip.right[i] = air[1].band * 0.012f;
  }
  struct Bird
  {
    float pitch; // hertz
    float pan;
  };
  const Bird birds[] = {{3600.0f, -0.55f}, {2700.0f, 0.5f}};
  const float longest_phrase = 7 * (0.12f + 0.08f);
  float time = 0.25f + random.range(0.0f, 0.3f);
  const float end = static_cast<float>(total) / sample_rate - longest_phrase;
  while (time < end)
  {
    const Bird& bird = birds[random.below(2)];
    const u32 chirps = 3 + random.below(5);
    const float level = random.range(0.5f, 1.0f);
    const bool rising = random.unit() < 0.4f;
    for (u32 c = 0; c < chirps; ++c)
    {
      const float seconds = random.range(0.04f, 0.12f);
      const float high = bird.pitch * random.range(1.15f, 1.45f);
      const float low = bird.pitch * random.range(0.7f, 0.9f);
      add_chirp(clip, frames_of(time), seconds, rising ? low : high, rising ? high : low,
                random.unit() < 0.3f ? 0.04f : 0.0f, level * random.range(0.7f, 1.0f), bird.pan);
      time += seconds + random.range(0.03f, 0.08f);
    }
    time += random.range(0.5f, 1.4f);
  }
  close_loop(clip, frames, fade);
  normalise(clip);
  return clip;
}

// Fire crackle: a soft flickering roar, many tiny bright clicks and a few resonant pops.
Clip crackle(u32 frames)
{
  const u32 fade = frames_of(0.2f);
  const u32 total = frames + fade;
  Random random{0x46495245u};
  Clip clip = silence(total);
  const Array<float> flicker = slow_curve(random, total, 0.25f);
  Filter roar[2];
  Filter rumble[2];
  for (u32 i = 0; i < total; ++i)
  {
    const float strength = 0.5f + 0.5f * flicker[i];
    float* sides[2] = {&clip.left[i], &clip.right[i]};
    for (int side = 0; side < 2; ++side)
    {
      const float noise = random.noise();
      roar[side].run(noise, 900.0f, 0.7f);
      rumble[side].run(noise, 120.0f, 0.7f);
      *sides[side] = (roar[side].low * 0.25f + rumble[side].low * 0.3f) * strength;
    }
  }
  const u32 last_start = total - frames_of(0.05f);
  // Clicks and pops arrive as Poisson processes; a click's level has a long tail of loud ones.
  for (float time = 0.0f;;)
  {
    time += -std::log(1.0f - random.unit()) / 28.0f;
    if (frames_of(time) >= last_start)
      break;
    const float level = 0.05f + 0.45f * std::pow(random.unit(), 3.0f);
    add_burst(clip, random, frames_of(time), random.range(0.0006f, 0.004f), random.range(2500.0f, 6500.0f),
              0.8f, level, random.range(-0.7f, 0.7f));
  }
  for (float time = 0.0f;;)
  {
    time += -std::log(1.0f - random.unit()) / 3.0f;
    if (frames_of(time) >= last_start)
      break;
    add_burst(clip, random, frames_of(time), random.range(0.01f, 0.04f), random.range(600.0f, 2000.0f),
              random.range(3.0f, 8.0f), random.range(2.0f, 4.0f), random.range(-0.5f, 0.5f));
  }
  close_loop(clip, frames, fade);
  // The loudest clicks are rounded off softly (six times the clip's RMS at most): normalised to
  // their peak alone, the fire would be far quieter than the other loops.
  double power = 0.0;
  for (size_t i = 0; i < clip.left.size(); ++i)
    power += double(clip.left[i]) * clip.left[i] + double(clip.right[i]) * clip.right[i];
  const float knee = 6.0f * static_cast<float>(std::sqrt(power / double(2 * clip.left.size())));
  for (size_t i = 0; i < clip.left.size(); ++i)
  {
    clip.left[i] = knee * std::tanh(clip.left[i] / knee);
    clip.right[i] = knee * std::tanh(clip.right[i] / knee);
  }
  normalise(clip);
  return clip;
}

// Wind chime: a few strikes of tubes tuned to a pentatonic scale. Each tube rings with the
// inharmonic partials of a free bar (1 : 2.756 : 5.404 : 8.933), the higher ones dying sooner, and
// a slightly detuned twin of the fundamental for the shimmer.
Clip chime(u32 frames)
{
  Random random{0x4348494Du};
  Clip clip = silence(frames);
  const float tubes[] = {784.0f, 880.0f, 1046.5f, 1174.7f, 1318.5f};
  struct Partial
  {
    float ratio;
    float level;
    float decay; // seconds to 1/e
  };
  const Partial partials[] = {{1.0f, 1.0f, 1.1f},
                              {1.0016f, 0.35f, 1.0f},
                              {2.756f, 0.45f, 0.5f},
                              {5.404f, 0.2f, 0.22f},
                              {8.933f, 0.1f, 0.1f}};
  u32 previous = 5;
  float time = 0.0f;
  const float last_strike = 0.55f * static_cast<float>(frames) / sample_rate;
  while (time <= last_strike)
  {
    u32 tube = random.below(5);
    if (tube == previous)
      tube = (tube + 2) % 5;
    previous = tube;
    const float velocity = random.range(0.5f, 1.0f);
    float left = 0.0f;
    float right = 0.0f;
    pan_gains(random.range(-0.6f, 0.6f), left, right);
    const u32 start = frames_of(time);
    for (const Partial& partial : partials)
    {
      const float step = two_pi * tubes[tube] * partial.ratio / sample_rate;
      float phase = random.range(0.0f, two_pi);
      for (u32 i = 0; start + i < frames; ++i)
      {
        const float t = static_cast<float>(i) / sample_rate;
        const float envelope = std::min(1.0f, t / 0.003f) * std::exp(-t / partial.decay);
        if (envelope < 1e-5f && t > 0.01f)
          break;
        const float value = std::sin(phase) * envelope * partial.level * velocity;
        phase = std::fmod(phase + step, two_pi);
        clip.left[start + i] += value * left;
        clip.right[start + i] += value * right;
      }
    }
    time += random.range(0.15f, 0.5f);
  }
  fade_out(clip, 0.4f);
  normalise(clip);
  return clip;
}

// Impact: a low sine whose pitch drops fast (the thud), a burst of noise whose brightness closes
// (the crunch) and a scatter of splinters.
struct ImpactShape
{
  u32 seed;
  float pitch_from; // hertz
  float pitch_to;
  float pitch_drop; // seconds to 1/e
  float body_decay; // seconds to 1/e
  float crunch_level;
  float crunch_cutoff; // hertz
  u32 splinters;
};

Clip impact(u32 frames, const ImpactShape& shape)
{
  Random random{shape.seed};
  Clip clip = silence(frames);
  Filter crunch[2];
  float phase = 0.0f;
  for (u32 i = 0; i < frames; ++i)
  {
    const float t = static_cast<float>(i) / sample_rate;
    const float pitch =
        shape.pitch_to + (shape.pitch_from - shape.pitch_to) * std::exp(-t / shape.pitch_drop);
    phase = std::fmod(phase + two_pi * pitch / sample_rate, two_pi);
    const float body_envelope = (1.0f - std::exp(-t / 0.002f)) * std::exp(-t / shape.body_decay);
    const float body = std::tanh(1.6f * (std::sin(phase) + 0.3f * std::sin(2.0f * phase))) * body_envelope;
    const float crunch_envelope = std::min(1.0f, t / 0.001f) * std::exp(-t / 0.06f) * shape.crunch_level;
    const float cutoff = shape.crunch_cutoff * (0.25f + 0.75f * std::exp(-t / 0.05f));
    crunch[0].run(random.noise(), cutoff, 0.9f);
    crunch[1].run(random.noise(), cutoff, 0.9f);
    clip.left[i] = body + crunch[0].low * crunch_envelope;
    clip.right[i] = body + crunch[1].low * crunch_envelope;
  }
  const float spread = std::min(0.5f, 0.6f * static_cast<float>(frames) / sample_rate);
  for (u32 s = 0; s < shape.splinters; ++s)
  {
    const float time = random.range(0.02f, spread);
    add_burst(clip, random, frames_of(time), random.range(0.005f, 0.025f), random.range(1000.0f, 4000.0f),
              2.0f, 0.5f * std::exp(-time / 0.2f), random.range(-0.8f, 0.8f));
  }
  fade_out(clip, 0.15f);
  normalise(clip);
  return clip;
}

Clip impact_1(u32 frames)
{
  return impact(frames, ImpactShape{0x494D5031u, 95.0f, 42.0f, 0.08f, 0.28f, 2.0f, 2500.0f, 6});
}

Clip impact_2(u32 frames)
{
  return impact(frames, ImpactShape{0x494D5032u, 78.0f, 36.0f, 0.12f, 0.36f, 2.6f, 1700.0f, 10});
}

enum class Format
{
  wav,
  ogg
};

struct ClipKind
{
  const char* name;
  float seconds;
  Clip (*make)(u32 frames);
  Format sample_format; // long loops ship as Vorbis, short clips as WAV
};

constexpr ClipKind clip_kinds[] = {
    {"wind", 8.0f, &wind, Format::ogg},       {"birdsong", 6.0f, &birdsong, Format::ogg},
    {"crackle", 4.0f, &crackle, Format::ogg}, {"chime", 3.0f, &chime, Format::wav},
    {"impact", 1.2f, &impact_1, Format::wav}, {"impact_2", 1.2f, &impact_2, Format::wav},
};

// ---- Writing ----

i16 to_pcm16(float value)
{
  return static_cast<i16>(std::lround(std::clamp(value, -1.0f, 1.0f) * 32767.0f));
}

void encode_wav(const Clip& clip, Array<u8>& bytes)
{
  const u32 frames = static_cast<u32>(clip.left.size());
  bytes.assign(44 + size_t(frames) * 4, 0);
  const auto put32 = [&](size_t at, u32 value) { std::memcpy(bytes.data() + at, &value, 4); };
  const auto put16 = [&](size_t at, u16 value) { std::memcpy(bytes.data() + at, &value, 2); };
  std::memcpy(bytes.data(), "RIFF", 4);
  put32(4, static_cast<u32>(bytes.size() - 8));
  std::memcpy(bytes.data() + 8, "WAVEfmt ", 8);
  put32(16, 16);              // format chunk size
  put16(20, 1);               // PCM
  put16(22, 2);               // channels
  put32(24, sample_rate);     // frames a second
  put32(28, sample_rate * 4); // bytes a second
  put16(32, 4);               // bytes a frame
  put16(34, 16);              // bits a sample
  std::memcpy(bytes.data() + 36, "data", 4);
  put32(40, frames * 4);
  for (u32 f = 0; f < frames; ++f)
  {
    const i16 left = to_pcm16(clip.left[f]);
    const i16 right = to_pcm16(clip.right[f]);
    std::memcpy(bytes.data() + 44 + size_t(f) * 4, &left, 2);
    std::memcpy(bytes.data() + 46 + size_t(f) * 4, &right, 2);
  }
}

void append_page(const ogg_page& page, Array<u8>& bytes)
{
  bytes.insert(bytes.end(), page.header, page.header + page.header_len);
  bytes.insert(bytes.end(), page.body, page.body + page.body_len);
}

bool encode_ogg(const Clip& clip, Array<u8>& bytes)
{
  bytes.clear();
  vorbis_info info;
  vorbis_info_init(&info);
  if (vorbis_encode_init_vbr(&info, 2, sample_rate, vorbis_quality) != 0)
  {
    vorbis_info_clear(&info);
    std::fprintf(stderr, "lumbra-soundgen: the Vorbis encoder refused 44100 Hz stereo at quality %g.\n",
                 double(vorbis_quality));
    return false;
  }
  vorbis_comment comment;
  vorbis_comment_init(&comment);
  vorbis_comment_add_tag(&comment, "ENCODER", "lumbra-soundgen");
  vorbis_dsp_state dsp;
  vorbis_block block;
  vorbis_analysis_init(&dsp, &info);
  vorbis_block_init(&dsp, &block);
  ogg_stream_state stream;
  ogg_stream_init(&stream, 0x4C554D42); // a fixed serial number keeps the bytes the same every run

  ogg_packet header;
  ogg_packet header_comment;
  ogg_packet header_code;
  vorbis_analysis_headerout(&dsp, &comment, &header, &header_comment, &header_code);
  ogg_stream_packetin(&stream, &header);
  ogg_stream_packetin(&stream, &header_comment);
  ogg_stream_packetin(&stream, &header_code);
  ogg_page page;
  // The headers end on a page of their own, as decoders expect.
  while (ogg_stream_flush(&stream, &page) != 0)
    append_page(page, bytes);

  const u32 frames = static_cast<u32>(clip.left.size());
  constexpr u32 chunk = 4096;
  // The last pass hands over 0 frames: the end of the stream.
  for (u32 at = 0, count = 0; at < frames || count > 0; at += count)
  {
    count = std::min(chunk, frames - at);
    if (count > 0)
    {
      float** buffer = vorbis_analysis_buffer(&dsp, static_cast<int>(count));
      std::memcpy(buffer[0], clip.left.data() + at, count * sizeof(float));
      std::memcpy(buffer[1], clip.right.data() + at, count * sizeof(float));
    }
    vorbis_analysis_wrote(&dsp, static_cast<int>(count));
    while (vorbis_analysis_blockout(&dsp, &block) == 1)
    {
      vorbis_analysis(&block, nullptr);
      vorbis_bitrate_addblock(&block);
      ogg_packet packet;
      while (vorbis_bitrate_flushpacket(&dsp, &packet) == 1)
      {
        ogg_stream_packetin(&stream, &packet);
        while (ogg_stream_pageout(&stream, &page) != 0)
          append_page(page, bytes);
      }
    }
  }
  while (ogg_stream_flush(&stream, &page) != 0)
    append_page(page, bytes);
  ogg_stream_clear(&stream);
  vorbis_block_clear(&block);
  vorbis_dsp_clear(&dsp);
  vorbis_comment_clear(&comment);
  vorbis_info_clear(&info);
  return true;
}

bool write_clip(const ClipKind& kind, float seconds, Format format, const std::string& path)
{
  const Clip clip = kind.make(frames_of(seconds));
  Array<u8> bytes;
  if (format == Format::wav)
    encode_wav(clip, bytes);
  else if (!encode_ogg(clip, bytes))
    return false;
  Platform::create_parent_folder(path);
  if (!Platform::write_file_atomically(path, bytes.data(), bytes.size()))
  {
    std::fprintf(stderr, "lumbra-soundgen: could not write '%s'.\n", path.c_str());
    return false;
  }
  std::printf("%s (%s, %.2f s, %zu bytes)\n", path.c_str(), kind.name, double(seconds), bytes.size());
  return true;
}

int usage_error(const char* message)
{
  std::fprintf(stderr, "lumbra-soundgen: %s\n\n%s", message, usage_text);
  return exit_usage;
}

bool ends_with(const std::string& text, const char* end)
{
  const size_t length = std::strlen(end);
  return text.size() >= length && text.compare(text.size() - length, length, end) == 0;
}

int write_sample_set(const std::string& folder)
{
  bool ok = true;
  for (const ClipKind& kind : clip_kinds)
  {
    const char* extension = kind.sample_format == Format::ogg ? ".ogg" : ".wav";
    ok = write_clip(kind, kind.seconds, kind.sample_format, folder + "/" + kind.name + extension) && ok;
  }
  return ok ? 0 : exit_failed;
}

int write_single_clip(int argc, char** argv)
{
  const ClipKind* kind = nullptr;
  const char* format_name = nullptr;
  const char* seconds_text = nullptr;
  std::string output;
  char message[256];
  for (int i = 1; i < argc; ++i)
  {
    const char* argument = argv[i];
    const bool takes_value = std::strcmp(argument, "--clip") == 0 || std::strcmp(argument, "--format") == 0 ||
                             std::strcmp(argument, "--seconds") == 0;
    if (takes_value && i + 1 >= argc)
    {
      std::snprintf(message, sizeof(message), "'%s' needs a value.", argument);
      return usage_error(message);
    }
    if (std::strcmp(argument, "--clip") == 0)
    {
      const char* name = argv[++i];
      kind = nullptr;
      for (const ClipKind& candidate : clip_kinds)
        if (std::strcmp(candidate.name, name) == 0)
          kind = &candidate;
      if (!kind)
      {
        std::snprintf(message, sizeof(message), "unknown clip '%s'.", name);
        return usage_error(message);
      }
    }
    else if (std::strcmp(argument, "--format") == 0)
      format_name = argv[++i];
    else if (std::strcmp(argument, "--seconds") == 0)
      seconds_text = argv[++i];
    else if (argument[0] == '-')
    {
      std::snprintf(message, sizeof(message), "unknown option '%s'.", argument);
      return usage_error(message);
    }
    else if (!output.empty())
      return usage_error("more than one output file given.");
    else
      output = argument;
  }
  if (!kind)
    return usage_error("no clip given (--clip NAME).");
  if (output.empty())
    return usage_error("no output file given.");
  if (!format_name)
    format_name = ends_with(output, ".wav") ? "wav" : ends_with(output, ".ogg") ? "ogg" : nullptr;
  if (!format_name)
    return usage_error("the output file ends in neither .wav nor .ogg; say which with --format.");
  if (std::strcmp(format_name, "wav") != 0 && std::strcmp(format_name, "ogg") != 0)
  {
    std::snprintf(message, sizeof(message), "unknown format '%s' (wav or ogg).", format_name);
    return usage_error(message);
  }
  float seconds = kind->seconds;
  if (seconds_text)
  {
    char* end = nullptr;
    seconds = std::strtof(seconds_text, &end);
    if (end == seconds_text || *end != '\0' || !(seconds >= min_seconds && seconds <= max_seconds))
    {
      std::snprintf(message, sizeof(message), "'--seconds %s' is not a length from %g to %g seconds.",
                    seconds_text, double(min_seconds), double(max_seconds));
      return usage_error(message);
    }
  }
  const Format format = std::strcmp(format_name, "wav") == 0 ? Format::wav : Format::ogg;
  return write_clip(*kind, seconds, format, output) ? 0 : exit_failed;
}
} // namespace

int main(int argc, char** argv)
{
  if (argc < 2)
    return usage_error("no output given.");
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)
  {
    std::fputs(usage_text, stdout);
    return 0;
  }
  if (argc == 2 && argv[1][0] != '-')
    return write_sample_set(argv[1]);
  return write_single_clip(argc, argv);
}
