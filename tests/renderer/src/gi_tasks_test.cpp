// The kick and sync of the GI hierarchy build on a real "Main" pool, without a device: a kick
// that is never synced does not let its build overlap the next one, the gather runs once per
// kind of shape with the settings' distances, and the record cap warns once per run of builds.
#include "renderer/src/gi_tasks.h"

#include "core/jobs.h"
#include "core/settings.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace Lumbra::Renderer
{
namespace
{
using Core::Array;

struct Probe
{
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  std::atomic<int> gathers{0};
  u32 records_per_gather = 3;
  GiGatherView last_view;
  bool slow = false;
} probe;

void probe_gather(const GiGatherView& view, bool dynamic_shapes, Array<ChunkRecord>& out)
{
  const int now = ++probe.inside;
  int most = probe.most_inside.load();
  while (now > most && !probe.most_inside.compare_exchange_weak(most, now))
  {
  }
  probe.last_view = view;
  if (probe.slow)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (u32 i = 0; i < probe.records_per_gather; ++i)
  {
    ChunkRecord record;
    // Dynamic records farther out than static ones, so the cap keeps the static ones.
    record.aabb_center = glm::vec3(float(i) * 0.01f, dynamic_shapes ? 1000.0f : 0.0f, 0.0f);
    record.aabb_min = record.aabb_center - glm::vec3(0.5f);
    record.aabb_max = record.aabb_center + glm::vec3(0.5f);
    record.radius = 0.87f;
    out.push_back(record);
  }
  ++probe.gathers;
  --probe.inside;
}

class GiTasksTest : public testing::Test
{
protected:
  Lumbra::Test::ScopedMainPool pool;
  void SetUp() override
  {
    probe.inside = 0;
    probe.most_inside = 0;
    probe.gathers = 0;
    probe.records_per_gather = 3;
    probe.slow = false;
    GiTasks::set_gather_source({nullptr, &probe_gather});
  }
  void TearDown() override { GiTasks::set_gather_source({}); }
};

TEST_F(GiTasksTest, KickWithoutSyncDoesNotOverlapTheNextBuild)
{
  probe.slow = true;
  CameraView view;
  for (int kick = 0; kick < 4; ++kick)
  {
    probe.records_per_gather = 10 + u32(kick);
    GiTasks::kick_build(view);
  }
  const Array<BvhNode>& nodes = GiTasks::get_nodes();
  EXPECT_EQ(probe.most_inside.load(), 1);
  EXPECT_EQ(probe.gathers.load(), 8);
  // The last build's records, static then dynamic.
  EXPECT_EQ(GiTasks::get_payloads().size(), 26u);
  EXPECT_EQ(nodes.size(), 51u);
  EXPECT_FALSE(GiTasks::is_build_running());
  GiTasks::sync_build();
}

TEST_F(GiTasksTest, GatherSeesTheCameraAndTheSettingsDistances)
{
  const float kept[3] = {Core::get_setting_or(Core::Name("gi_static_rendering_distance"), 0.0f),
                         Core::get_setting_or(Core::Name("gi_dynamic_rendering_distance"), 50.0f),
                         Core::get_setting_or(Core::Name("gi_culling_distance"), 20.0f)};
  Core::set_setting_float("gi_static_rendering_distance", 7.0f);
  Core::set_setting_float("gi_dynamic_rendering_distance", 8.0f);
  Core::set_setting_float("gi_culling_distance", 9.0f);
  CameraView view;
  view.position = glm::vec3(1.0f, 2.0f, 3.0f);
  view.forward = glm::vec3(0.0f, 1.0f, 0.0f);
  GiTasks::kick_build(view);
  GiTasks::sync_build();
  EXPECT_EQ(probe.last_view.camera_position, view.position);
  EXPECT_EQ(probe.last_view.camera_direction, view.forward);
  EXPECT_EQ(probe.last_view.static_rendering_distance, 7.0f);
  EXPECT_EQ(probe.last_view.dynamic_rendering_distance, 8.0f);
  EXPECT_EQ(probe.last_view.culling_distance, 9.0f);
  Core::set_setting_float("gi_static_rendering_distance", kept[0]);
  Core::set_setting_float("gi_dynamic_rendering_distance", kept[1]);
  Core::set_setting_float("gi_culling_distance", kept[2]);
}

TEST_F(GiTasksTest, CapDropsTheFarthestRecordsAndWarnsOncePerRun)
{
  probe.records_per_gather = 15000; // 30,000 per build
  CameraView view;
  Lumbra::Test::LogMark mark;
  for (int build = 0; build < 3; ++build)
  {
    GiTasks::kick_build(view);
    GiTasks::sync_build();
    ASSERT_EQ(GiTasks::get_payloads().size(), GiBvh::max_records);
    EXPECT_EQ(GiTasks::get_dropped_record_count(), 30000 - GiBvh::max_records);
    EXPECT_EQ(GiTasks::get_nodes().size(), 2 * GiBvh::max_records - 1);
    u32 static_kept = 0;
    for (const ChunkRecord& record : GiTasks::get_payloads())
      static_kept += record.aabb_center.y == 0.0f;
    EXPECT_EQ(static_kept, 15000u);
  }
  EXPECT_EQ(mark.warnings().size(), 1u) << mark.joined_warnings();

  // A build within the cap ends the run; the next overflow warns again.
  probe.records_per_gather = 10;
  GiTasks::kick_build(view);
  GiTasks::sync_build();
  EXPECT_EQ(GiTasks::get_dropped_record_count(), 0u);
  probe.records_per_gather = 15000;
  GiTasks::kick_build(view);
  GiTasks::sync_build();
  EXPECT_EQ(mark.warnings().size(), 2u) << mark.joined_warnings();
}
} // namespace
} // namespace Lumbra::Renderer
