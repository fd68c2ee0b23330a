// Frame pacing, time step and time scale.
#include "core/frame_timing.h"

#include "core/log.h"
#include "core/memory.h"
#include "core/platform/platform.h"

#include <algorithm>

namespace Lumbra::Core
{
namespace
{
// A single file-wide record. previous_timestamp is the point that both pace_frame and
// step_frame_time measure from, and only step_frame_time and reset_frame_timing move it.
struct State
{
  FrameClock clock = system_frame_clock();
  i64 previous_timestamp = 0;
  float delta_time = 0.0f;
  float total_time = 0.0f;
  u32 frame_counter = 0;
  float time_scale = 1.0f;
  Array<float> saved_time_scales;
} state;
} // namespace

FrameClock system_frame_clock()
{
  return FrameClock{&Platform::now_ns, &Platform::sleep_ms};
}

void set_frame_clock(const FrameClock& clock)
{
  state.clock = clock;
}

void reset_frame_timing()
{
  state.previous_timestamp = state.clock.now_ns();
  state.delta_time = 0.0f;
  state.total_time = 0.0f;
  state.frame_counter = 0;
}

void pace_frame(u32 refresh_rate_limit)
{
  if (refresh_rate_limit == 0)
    return;
  // The period is built in float and then truncated to nanoseconds. A limit of 60 gives about
  // 16,666,667 ns, and a limit of 144 gives about 6,944,444 ns.
  const i64 period = static_cast<i64>((1.0f / static_cast<float>(refresh_rate_limit)) * 1e9f);
  const i64 check_start = state.clock.now_ns();
  const i64 elapsed = check_start - state.previous_timestamp;
  if (elapsed >= period)
    return;
  const i64 remaining = period - elapsed;
  // The 2 ms threshold keeps the sleep at 1 ms or more. For example, 5.5 ms remaining sleeps 5 - 1
  // = 4 ms and spins through the last 1.5 ms, so oversleeping cannot overshoot the target.
  if (remaining >= 2'000'000)
    state.clock.sleep_ms(static_cast<u32>(remaining / 1'000'000 - 1));
  // The spin is measured from check_start rather than previous_timestamp, so the sleep and the
  // spin together wait exactly `remaining`.
  while (state.clock.now_ns() - check_start < remaining)
    Platform::cpu_pause();
}

float step_frame_time()
{
  const i64 now = state.clock.now_ns();
  const float elapsed = static_cast<float>(static_cast<double>(now - state.previous_timestamp) * 1e-9);
  // The cap applies before the scale. A 0.5 s stall at scale 2 gives min(0.5, 0.1) * 2 = 0.2 s,
  // and total_time accumulates this scaled value.
  state.delta_time = std::min(elapsed, max_frame_dt) * state.time_scale;
  state.previous_timestamp = now;
  state.total_time += state.delta_time;
  return state.delta_time;
}

float get_delta_time()
{
  return state.delta_time;
}
float get_total_time()
{
  return state.total_time;
}
u32 get_frame_counter()
{
  return state.frame_counter;
}
void increment_frame_counter()
{
  // step_frame_time never advances the counter, so the frame loop must call this once per frame.
  ++state.frame_counter;
}

void push_time_scale(float factor)
{
  // The saved value is taken before multiplying, so nested pushes compound. push(0.5) twice gives
  // 0.25, and two pops restore 0.5 and then 1.0.
  state.saved_time_scales.push_back(state.time_scale);
  state.time_scale *= factor;
}

void pop_time_scale()
{
  if (state.saved_time_scales.empty())
  {
    LB_WARNING("Time scale popped more often than pushed; keeping %.3f.", state.time_scale);
    return;
  }
  state.time_scale = state.saved_time_scales.back();
  state.saved_time_scales.pop_back();
}

float get_time_scale()
{
  return state.time_scale;
}
} // namespace Lumbra::Core
