// Frame pacing, the time step and the world time scale. Main thread only.
#pragma once
#include "core/types.h"

namespace Lumbra::Core
{
constexpr float max_frame_dt = 0.1f; // a stalled frame never produces a longer step

// Where the frame loop reads time and how it sleeps; tests put in a clock of their own.
struct FrameClock
{
  i64 (*now_ns)();
  void (*sleep_ms)(u32 ms);
};
FrameClock system_frame_clock();
void set_frame_clock(const FrameClock& clock);

// Starts timing from now: total time 0, frame counter 0.
void reset_frame_timing();
// Waits until 1/limit s have passed since the previous frame's timestamp (0: no limit). Sleeps
// only when at least 2 ms remain, 1 ms short of the target, and busy-waits the rest.
void pace_frame(u32 refresh_rate_limit);
// dt = time since the previous timestamp, capped at max_frame_dt, times the time scale.
float step_frame_time();

float get_delta_time();
float get_total_time();
u32 get_frame_counter();
void increment_frame_counter();

// Pushing saves the scale and multiplies it by `factor`; popping restores the saved one.
void push_time_scale(float factor);
void pop_time_scale();
float get_time_scale();
} // namespace Lumbra::Core
