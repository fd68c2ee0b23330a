// Frame pacing, the time step and the time scale, on a clock the test drives.
#include "core/frame_timing.h"

#include <gtest/gtest.h>

#include <vector>

namespace Lumbra::Core
{
namespace
{
// Every reading advances the fake clock a little, so busy-waits end.
i64 fake_now = 0;
std::vector<u32> sleeps;
i64 read_fake_clock()
{
  fake_now += 1000;
  return fake_now;
}
void fake_sleep(u32 ms)
{
  sleeps.push_back(ms);
  fake_now += static_cast<i64>(ms) * 1'000'000;
}

class FrameTiming : public testing::Test
{
protected:
  void SetUp() override
  {
    fake_now = 1'000'000'000;
    sleeps.clear();
    set_frame_clock({&read_fake_clock, &fake_sleep});
    reset_frame_timing();
  }
  void TearDown() override { set_frame_clock(system_frame_clock()); }
};

TEST_F(FrameTiming, PacingTable)
{
  struct Case
  {
    u32 limit;
    i64 frame_work_ns; // time the frame took before pacing
    std::vector<u32> expected_sleeps;
    i64 min_period_ns; // pacing ends no earlier than this after the previous frame
  };
  const Case cases[] = {
      {0, 1'000'000, {}, 0},             // no limit: no waiting at all
      {60, 1'000'000, {14}, 16'666'000}, // 15.67 ms left: sleep 14 ms, spin the rest
      {60, 15'500'000, {}, 16'666'000},  // under 2 ms left: spin only
      {60, 20'000'000, {}, 0},           // already late: no waiting
      {30, 0, {32}, 33'333'000},
  };
  for (const Case& c : cases)
  {
    SetUp();
    step_frame_time();
    const i64 frame_start = fake_now;
    fake_now += c.frame_work_ns;
    pace_frame(c.limit);
    EXPECT_EQ(sleeps, c.expected_sleeps) << "limit " << c.limit << ", work " << c.frame_work_ns;
    EXPECT_GE(fake_now - frame_start, c.min_period_ns) << "limit " << c.limit;
    if (c.limit == 0 || c.frame_work_ns >= c.min_period_ns)
    {
      EXPECT_LT(fake_now - frame_start - c.frame_work_ns, 10'000) << "limit " << c.limit;
    }
  }
}

TEST_F(FrameTiming, StepCapsStalledFramesAndScales)
{
  fake_now += 16'000'000;
  EXPECT_NEAR(step_frame_time(), 0.016f, 1e-4f);

  fake_now += 2'000'000'000; // a two-second stall
  EXPECT_FLOAT_EQ(step_frame_time(), max_frame_dt);

  push_time_scale(0.5f);
  fake_now += 2'000'000'000;
  EXPECT_FLOAT_EQ(step_frame_time(), max_frame_dt * 0.5f);
  pop_time_scale();

  EXPECT_NEAR(get_total_time(), 0.016f + 0.1f + 0.05f, 1e-4f);
}

TEST_F(FrameTiming, TimeScaleStack)
{
  EXPECT_FLOAT_EQ(get_time_scale(), 1.0f);
  push_time_scale(0.5f);
  push_time_scale(4.0f);
  EXPECT_FLOAT_EQ(get_time_scale(), 2.0f);
  pop_time_scale();
  EXPECT_FLOAT_EQ(get_time_scale(), 0.5f);
  pop_time_scale();
  EXPECT_FLOAT_EQ(get_time_scale(), 1.0f);
  pop_time_scale(); // one pop too many keeps the scale
  EXPECT_FLOAT_EQ(get_time_scale(), 1.0f);
}
} // namespace
} // namespace Lumbra::Core
