// The reverb of mix channel 0.
#include "core/audio/reverb.h"

#include <algorithm>
#include <array>

namespace Lumbra::Core::Audio::Reverb
{
namespace
{
// Delays in frames, left side then right side.
constexpr u32 comb_delays[2][2] = {{1617, 1557}, {1640, 1580}};
// Every delay is at most `max_delay`, which sizes each line's array, so `at` stays inside it.
constexpr u32 allpass_delays[2][2] = {{225, 556}, {248, 579}};
constexpr u32 max_delay = 1640;

// A circular buffer using only its first `length` values. The default length of 1 keeps the modulo
// valid before prepare sets the real lengths.
struct DelayLine
{
  std::array<float, max_delay> values{};
  u32 length = 1;
  u32 at = 0;
};

struct State
{
  float send = 0.0f; // the low-pass of the mono send
  DelayLine combs[2][2];
  DelayLine allpasses[2][2];
  float first_pole[2] = {};
  float second_pole[2] = {};
  // process calls prepare on first use, so the reverb works even when reset was never called.
  bool ready = false;
} state;

void prepare()
{
  for (u32 side = 0; side < 2; ++side)
    for (u32 i = 0; i < 2; ++i)
    {
      state.combs[side][i] = DelayLine{};
      state.combs[side][i].length = comb_delays[side][i];
      state.allpasses[side][i] = DelayLine{};
      state.allpasses[side][i].length = allpass_delays[side][i];
    }
  state.send = 0.0f;
  std::fill(std::begin(state.first_pole), std::end(state.first_pole), 0.0f);
  std::fill(std::begin(state.second_pole), std::end(state.second_pole), 0.0f);
  state.ready = true;
}

// y[n] = x[n] + 0.7 y[n - D]
float comb(DelayLine& line, float x)
{
  const float y = x + 0.7f * line.values[line.at];
  line.values[line.at] = y;
  // Advancing after the write makes the value written here come back exactly `length` samples
  // later.
  line.at = (line.at + 1) % line.length;
  return y;
}

// Stores x + 0.5 d, outputs d - x.
float allpass(DelayLine& line, float x)
{
  const float delayed = line.values[line.at];
  line.values[line.at] = x + 0.5f * delayed;
  line.at = (line.at + 1) % line.length;
  return delayed - x;
}
} // namespace

void reset()
{
  prepare();
}

// The filter memory carries across calls, so blocks must arrive in order. Each side sums two combs
// fed by the shared send, then runs them through two all-pass filters in series. The result is
// blended with the dry sample and passed through two one-pole filters, and the output overwrites
// the input.
void process(float* samples, u32 frames)
{
  if (!state.ready)
    prepare();
  for (u32 f = 0; f < frames; ++f)
  {
    // The send takes the sum of both sides scaled by 0.015, then a one-pole low-pass.
    const float mono = (samples[2 * f] + samples[2 * f + 1]) * 0.015f;
    state.send = 0.028093f * mono + 0.971907f * state.send;
    for (u32 side = 0; side < 2; ++side)
    {
      float wet = comb(state.combs[side][0], state.send) + comb(state.combs[side][1], state.send);
      wet = allpass(state.allpasses[side][0], wet);
      wet = allpass(state.allpasses[side][1], wet);
      float& sample = samples[2 * f + side];
      const float mixed = 0.25f * sample + 0.75f * wet;
      state.first_pole[side] = 0.7913786f * mixed + 0.20862135f * state.first_pole[side];
      state.second_pole[side] = 0.9567861f * state.first_pole[side] - 0.043213915f * state.second_pole[side];
      sample = state.second_pole[side];
    }
  }
}
} // namespace Lumbra::Core::Audio::Reverb
