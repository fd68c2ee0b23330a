// The kick and sync of the GI hierarchy build on a real "Main" pool: a kick that is never synced
// does not let its build overlap the next one, the gather runs once per kind of shape with the
// settings' distances, and the record cap warns once per run of builds. On the real device: the
// eight buffers, and each frame's results and lights written into that frame's regions only.
#include "renderer/src/gi_tasks.h"

#include "core/jobs.h"
#include "core/settings.h"
#include "renderer/src/gpu_memory.h"
#include "renderer/src/light_buffer.h"
#include "renderer/src/render_system.h"
#include "renderer/src/resources_buffer.h"
#include "tests/renderer/src/render_test_environment.h"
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

// State shared by every gather, which runs on pool threads: inside counts gathers in progress,
// most_inside keeps the highest number seen at once, and gathers counts finished calls. The
// fixture's SetUp resets all of it, because the object is global across tests.
struct Probe
{
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  std::atomic<int> gathers{0};
  u32 records_per_gather = 3;
  GiGatherView last_view;
  // When set, each gather sleeps 5 ms, which widens the window in which two builds' gathers could
  // overlap if kicks were not kept apart.
  bool slow = false;
} probe;

// Used as the gather source in place of scene data: it tracks how many gathers run at once, keeps
// the last view it was given, and appends records_per_gather unit boxes.
void probe_gather(const GiGatherView& view, bool dynamic_shapes, Array<ChunkRecord>& out)
{
  const int now = ++probe.inside;
  int most = probe.most_inside.load();
  // Raises most_inside to now unless another thread has already stored a larger value; on failure
  // compare_exchange_weak reloads most, so the loop ends once most >= now.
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
    // Matches length(vec3(0.5)) ≈ 0.866, the half-diagonal of these unit boxes.
    record.radius = 0.87f;
    out.push_back(record);
  }
  ++probe.gathers;
  --probe.inside;
}

class GiTasksTest : public testing::Test
{
protected:
  // Built before SetUp and destroyed after TearDown, so every kick in these tests runs on a live
  // Main pool.
  Lumbra::Test::ScopedMainPool pool;
  void SetUp() override
  {
    probe.inside = 0;
    probe.most_inside = 0;
    probe.gathers = 0;
    probe.records_per_gather = 3;
    probe.slow = false;
    // TearDown installs an empty source, so later tests never call into the probe.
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
  // Four kicks with two gathers each (one per kind of shape) give 8 calls, and most_inside of 1
  // shows none of them overlapped.
  EXPECT_EQ(probe.gathers.load(), 8);
  // The last build's records, static then dynamic.
  EXPECT_EQ(GiTasks::get_payloads().size(), 26u);
  // The last kick gathers 13 records per kind, 26 in all, and a tree of n records has 2n - 1
  // nodes: 51.
  EXPECT_EQ(nodes.size(), 51u);
  EXPECT_FALSE(GiTasks::is_build_running());
  GiTasks::sync_build();
}

TEST_F(GiTasksTest, GatherSeesTheCameraAndTheSettingsDistances)
{
  // Keeps the current values, using the given defaults when a setting is unset, so the test can
  // put back the global settings that other tests read.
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
  // 15000 per gather, times two kinds, is 30000 records per build, more than max_records.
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
    // The dynamic records are farther from the camera, so the cap drops only those and all 15000
    // static ones stay.
    EXPECT_EQ(static_kept, 15000u);
  }
  // Three overflowing builds in a row give a single warning.
  EXPECT_EQ(mark.warnings().size(), 1u) << mark.joined_warnings();

  // A build within the cap ends the run; the next overflow warns again.
  probe.records_per_gather = 10;
  GiTasks::kick_build(view);
  GiTasks::sync_build();
  // 20 records fit under the cap, so nothing is dropped and the run of overflows ends.
  EXPECT_EQ(GiTasks::get_dropped_record_count(), 0u);
  probe.records_per_gather = 15000;
  GiTasks::kick_build(view);
  GiTasks::sync_build();
  EXPECT_EQ(mark.warnings().size(), 2u) << mark.joined_warnings();
}

class GiTasksGpuTest : public GiTasksTest
{
protected:
  // True only when this fixture started LightBuffer, so TearDown shuts down just what it started.
  bool started_lights = false;
  void SetUp() override
  {
    LB_REQUIRE_RENDER_SYSTEM();
    GiTasksTest::SetUp();
    started_lights = !LightBuffer::is_initialized();
    LightBuffer::init();
    GiTasks::init();
  }
  void TearDown() override
  {
    GiTasksTest::TearDown();
    // Without a ready render environment, the GPU teardown is skipped and only the gather source
    // is reset.
    if (!Lumbra::Test::render_environment().ready)
      return;
    // Waits for the device so GI buffers are not destroyed while submitted frames may still use
    // them.
    RenderSystem::wait_idle();
    GiTasks::shutdown();
    if (started_lights)
      LightBuffer::shutdown();
  }

  // Copies size bytes at offset from the buffer's mapping; offset + size must stay inside the
  // buffer.
  static std::vector<u8> region_bytes(GiTasks::GiBuffer buffer, u32 offset, size_t size)
  {
    const u8* mapped = static_cast<const u8*>(ResourcesBuffer::get_mapped(GiTasks::get_buffer(buffer)));
    return std::vector<u8>(mapped + offset, mapped + offset + size);
  }
  template <typename T> static std::vector<u8> bytes_of(const Array<T>& array)
  {
    const u8* first = reinterpret_cast<const u8*>(array.data());
    return std::vector<u8>(first, first + array.size() * sizeof(T));
  }
};

TEST_F(GiTasksGpuTest, CreatesTheEightBuffers)
{
  struct Row
  {
    const char* name;
    u32 size;
    u32 memory_kind;
  };
  // Each upload buffer holds one region per frame in flight, each the size of its device buffer,
  // which holds one.
  constexpr u32 frames = RenderSystem::frames_in_flight;
  const Row rows[] = {{"BVHBuffer", frames * 0x200000, MemoryKind::upload},
                      {"BVHPayloadBuffer", frames * 0x400000, MemoryKind::upload},
                      {"GILightBuffer", frames * 0x180000, MemoryKind::upload},
                      {"GILightIndexBuffer", frames * 0x8800, MemoryKind::upload},
                      {"BVHBufferGpu", 0x200000, MemoryKind::device},
                      {"BVHPayloadBufferGpu", 0x400000, MemoryKind::device},
                      {"GILightBufferGpu", 0x180000, MemoryKind::device},
                      {"GILightIndexBufferGpu", 0x8800, MemoryKind::device}};
  // Rows follow the GiBuffer order, from 0 to buffer_count - 1.
  for (u32 i = 0; i < GiTasks::buffer_count; ++i)
  {
    const Core::Ref buffer = ResourcesBuffer::find(Core::Name(rows[i].name));
    ASSERT_TRUE(buffer.valid()) << rows[i].name;
    EXPECT_EQ(buffer, GiTasks::get_buffer(GiTasks::GiBuffer(i))) << rows[i].name;
    EXPECT_EQ(ResourcesBuffer::get_size(buffer), rows[i].size) << rows[i].name;
    EXPECT_EQ(ResourcesBuffer::get_memory_kind(buffer), rows[i].memory_kind) << rows[i].name;
    EXPECT_EQ(ResourcesBuffer::get_type(buffer), BufferType::Storage) << rows[i].name;
  }
}

// Two frames, each with its own build and lights: each lands in its frame's regions, and the
// second leaves the first frame's regions as they were.
TEST_F(GiTasksGpuTest, SyncWritesTheFramesRegionsOnly)
{
  std::vector<u8> first_nodes;
  u32 first_node_offset = 0;
  for (u32 frame = 0; frame < 2; ++frame)
  {
    // The second pass first runs a frame, so the frame index changes and the build goes to another
    // region.
    if (frame == 1)
      Lumbra::Test::run_frames(1);
    // 2 then 3 records per gather, so 4 then 6 payloads.
    probe.records_per_gather = 2 + frame;
    LightBuffer::begin_frame_records();
    // Lights at x = 1, 500 and 2; the index list should name only 0 and 2.
    for (float x : {1.0f, 500.0f, 2.0f}) // the second is beyond the rendering distance
    {
      LightRecord light;
      light.world_position = glm::vec4(x, 0.0f, 0.0f, 1.0f);
      light.radius = 1.0f;
      LightBuffer::append_record(light);
    }
    CameraView view;
    GiTasks::kick_build(view);
    GiTasks::sync_build();

    const Array<BvhNode>& nodes = GiTasks::get_nodes();
    const Array<ChunkRecord>& payloads = GiTasks::get_payloads();
    ASSERT_EQ(payloads.size(), 2 * probe.records_per_gather);
    const u32 node_offset = GiTasks::get_region_offset(GiTasks::GiBuffer::Nodes);
    // Each frame's node region starts at frame index × node_buffer_size.
    EXPECT_EQ(node_offset, RenderSystem::get_frame_index() * GiBvh::node_buffer_size);
    EXPECT_EQ(region_bytes(GiTasks::GiBuffer::Nodes, node_offset, nodes.size() * sizeof(BvhNode)),
              bytes_of(nodes));
    EXPECT_EQ(region_bytes(GiTasks::GiBuffer::Payloads,
                           GiTasks::get_region_offset(GiTasks::GiBuffer::Payloads),
                           payloads.size() * sizeof(ChunkRecord)),
              bytes_of(payloads));

    const std::vector<u8> lights =
        region_bytes(GiTasks::GiBuffer::Lights, GiTasks::get_region_offset(GiTasks::GiBuffer::Lights),
                     3 * sizeof(LightRecord));
    EXPECT_EQ(std::memcmp(lights.data(), LightBuffer::get_records(), lights.size()), 0);
    // The index region begins with a u32 count followed by u16 light indices; 8 bytes cover the
    // count and two indices.
    const std::vector<u8> index = region_bytes(
        GiTasks::GiBuffer::LightIndices, GiTasks::get_region_offset(GiTasks::GiBuffer::LightIndices), 8);
    u32 count = 0;
    u16 listed[2] = {};
    std::memcpy(&count, index.data(), 4);
    std::memcpy(listed, index.data() + 4, 4);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(listed[0], 0);
    EXPECT_EQ(listed[1], 2);
    // All three lights are copied, but only the two in range are listed.
    const GiTasks::WrittenCounts written = GiTasks::get_written_counts();
    EXPECT_EQ(written.nodes, nodes.size());
    EXPECT_EQ(written.lights, 3u);
    EXPECT_EQ(written.listed_lights, 2u);

    if (frame == 0)
    {
      first_nodes = bytes_of(nodes);
      first_node_offset = node_offset;
    }
    else
    {
      // The frames use separate regions, and the first frame's bytes are still there after the
      // second sync.
      EXPECT_NE(node_offset, first_node_offset);
      EXPECT_EQ(region_bytes(GiTasks::GiBuffer::Nodes, first_node_offset, first_nodes.size()), first_nodes);
    }
  }
}
// More lights than the GI light buffer holds: the first ones are written, the rest left out with
// one warning for the run of frames that overflow.
TEST_F(GiTasksGpuTest, LightsBeyondTheGiLightBufferAreLeftOutWithOneWarning)
{
  LightBuffer::begin_frame_records();
  LightRecord light;
  light.world_position = glm::vec4(1.0f, 0.0f, 0.0f, 1.0f);
  light.radius = 1.0f;
  // LightBuffer accepts every record, so it holds 10 more lights than the GI light buffer can
  // take.
  for (u32 i = 0; i < GiTasks::max_gi_lights + 10; ++i)
    ASSERT_TRUE(LightBuffer::append_record(light));
  Lumbra::Test::LogMark mark;
  CameraView view;
  for (int build = 0; build < 2; ++build)
  {
    GiTasks::kick_build(view);
    GiTasks::sync_build();
    // Each build writes only the first max_gi_lights lights.
    EXPECT_EQ(GiTasks::get_written_counts().lights, GiTasks::max_gi_lights);
  }
  // Two overflowing builds in a row give one warning that contains this phrase.
  EXPECT_EQ(mark.warnings().size(), 1u) << mark.joined_warnings();
  EXPECT_TRUE(mark.warned("the GI light buffer holds"));
}
} // namespace
} // namespace Lumbra::Renderer
