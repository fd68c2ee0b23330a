// The clustered light assignment: the slice depths and where the grid ends, the cluster boxes
// against the view's cross-section, the records against a brute-force test of every light
// against every cluster box (random lights, several seeds, 256 and 4,096 lights, the 64-light
// cap), the record bytes, the light cap of a u16 index with its single warning, the boxes rebuilt
// only for a new lens, and the per-frame regions of "LightIndexBuffer" on the real device.
#include "renderer/src/light_clusters.h"

#include "renderer/src/render_system.h"
#include "renderer/src/resources_buffer.h"
#include "tests/renderer/src/render_test_environment.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace Lumbra::Test
{
namespace
{
using namespace Renderer;
namespace LC = Renderer::LightClusters;

// Checks the clustered light assignment in `LC` against numbers worked out by hand and against a
// brute-force reference. The helpers build a lens, place lights in view space looking down
// negative z, and run `assign_lights` into a region pre-filled with 0xCD. `brute_force_records`
// reads the boxes that the last `update_boxes` or `assign_lights` call built. Each brute-force
// check therefore has to come after an assignment with the same lens. Each cluster record is 132
// bytes: a u32 count, then 64 u16 light indices, low byte first.
CameraView lens(float fov = 1.0471976f, float aspect = 16.0f / 9.0f)
{
  // Only the lens values are overridden; everything else comes from the fallback view for the
  // given aspect.
  CameraView view = fallback_camera_view(aspect);
  view.fov = fov;
  view.near_plane = 0.1f;
  view.far_plane = 1000.0f;
  return view;
}

LightRecord light_at(const glm::vec3& view_position, float radius)
{
  LightRecord light;
  light.view_position = view_position;
  light.radius = radius;
  return light;
}

// Behind the camera: touches no cluster.
LightRecord hidden_light()
{
  // The grid ends at z 0, so a radius-1 light at z +50 cannot reach any box.
  return light_at(glm::vec3(0.0f, 0.0f, 50.0f), 1.0f);
}

u32 read_u32(const std::vector<u8>& bytes, size_t offset)
{
  // Little-endian: byte `offset` is the lowest byte.
  return u32(bytes[offset]) | u32(bytes[offset + 1]) << 8 | u32(bytes[offset + 2]) << 16 |
         u32(bytes[offset + 3]) << 24;
}

// Every light against every cluster box, by hand: the first 64 touching lights of each cluster,
// ascending, written byte by byte.
std::vector<u8> brute_force_records(const std::vector<LightRecord>& lights)
{
  // The region starts zeroed, so unused index slots and the upper three count bytes are expected
  // to read zero.
  std::vector<u8> bytes(LC::region_size, 0);
  const LC::ClusterBox* boxes = LC::get_cluster_boxes();
  for (u32 slice = 0; slice < LC::slice_count; ++slice)
    for (u32 y = 0; y < LC::tiles_y; ++y)
      for (u32 x = 0; x < LC::tiles_x; ++x)
      {
        // Cluster order is x fastest, then y over 8 rows, then slice, with 16 tiles per row.
        const u32 index = 16 * (8 * slice + y) + x;
        const LC::ClusterBox& box = boxes[index];
        const size_t record = size_t(index) * 132;
        u32 count = 0;
        for (u32 i = 0; i < lights.size() && count < 64; ++i)
        {
          const glm::vec3 c = lights[i].view_position;
          const float r = lights[i].radius;
          float distance_squared = 0.0f;
          for (int axis = 0; axis < 3; ++axis)
          {
            // Per axis, this is how far the sphere centre lies beyond the box face, or zero inside
            // it. A centre at x 5 against a box centred at 2 with half extent 1 gives 2.
            const float d = std::max(std::abs(c[axis] - box.center[axis]) - box.half_extent[axis], 0.0f);
            distance_squared += d * d;
          }
          if (distance_squared > r * r)
            continue;
          // Lights are scanned in ascending index, so the kept 64 are the lowest touching indices.
          bytes[record + 4 + 2 * count] = u8(i & 0xFF);
          bytes[record + 5 + 2 * count] = u8(i >> 8);
          ++count;
        }
        // A count of at most 64 fits the low byte; the other three bytes stay zero.
        bytes[record] = u8(count);
      }
  return bytes;
}

// Lights spread over the grid's depth (denser near the camera, like the slices) and a little past
// the view's edges, from tiny to ones that cover many clusters.
std::vector<LightRecord> random_lights(u32 seed, u32 count, const CameraView& view)
{
  // A fixed seed keeps each run's lights the same.
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::exponential_distribution<float> size(0.5f);
  const float tangent = std::tan(0.5f * view.fov);
  std::vector<LightRecord> lights(count);
  for (LightRecord& light : lights)
  {
    const float u = unit(random);
    // Squaring u packs lights near the camera. The depths reach 600, past the grid's end at
    // 568.09, so some lights fall beyond the last slice.
    const float depth = 600.0f * u * u;
    // The factor 1.2 lets lights sit up to 20% outside the view's half width at their depth.
    const float x = (2.0f * unit(random) - 1.0f) * 1.2f * depth * tangent * view.aspect_ratio;
    const float y = (2.0f * unit(random) - 1.0f) * 1.2f * depth * tangent;
    // Exponential radii with rate 0.5 average 2; the added 0.01 keeps every radius positive.
    light = light_at(glm::vec3(x, y, -depth), 0.01f + size(random));
  }
  return lights;
}

std::vector<u8> assign(const CameraView& view, const std::vector<LightRecord>& lights)
{
  // Bytes that `assign_lights` leaves unwritten stay 0xCD and differ from the zeroed reference, so
  // a match proves every byte of the region is written.
  std::vector<u8> bytes(LC::region_size, 0xCD);
  LC::assign_lights(view, lights.data(), u32(lights.size()), bytes.data());
  return bytes;
}

TEST(LightClusters, SlicesGrowWithTheCubeOfTheirIndexAndTheGridEndsAt568)
{
  const struct
  {
    u32 slice;
    // Slice n starts at slice 1's depth times n cubed. Slice 10 is 1000 × 0.041094765 = 41.094765,
    // and slice 24 is 13824 × 0.041094765 ≈ 568.09.
    float depth;
  } cases[] = {{0, 0.0f}, {1, 0.041094765f}, {2, 0.32875812f}, {10, 41.094765f}, {23, 500.0f}, {24, 568.09f}};
  for (const auto& c : cases)
    EXPECT_NEAR(LC::slice_depth(c.slice), c.depth, 1e-4f * std::max(c.depth, 1.0f)) << "slice " << c.slice;

  // Depth to slice, clamped to the grid on both sides.
  const struct
  {
    float depth;
    u32 slice;
  } depths[] = {{-1.0f, 0}, {0.02f, 0}, {0.05f, 1}, {40.0f, 9}, {42.0f, 10}, {567.0f, 23}, {5000.0f, 23}};
  for (const auto& d : depths)
    EXPECT_EQ(LC::slice_of_depth(d.depth), d.slice) << "depth " << d.depth;

  LC::update_boxes(lens());
  const LC::ClusterBox& last = LC::get_slice_boxes()[23];
  // The far face of the last slice is at z -568.09.
  EXPECT_NEAR(-(last.center.z - last.half_extent.z), 568.09f, 0.01f);
  const LC::ClusterBox& first = LC::get_cluster_boxes()[0];
  // The first slice starts at z 0, not at the 0.1 near plane.
  EXPECT_NEAR(first.center.z + first.half_extent.z, 0.0f, 1e-6f);
}

TEST(LightClusters, EachSliceTilesTheViewCrossSectionAtItsFarDepth)
{
  const float fov = 1.0f;
  const float aspect = 2.0f;
  LC::update_boxes(lens(fov, aspect));
  const LC::ClusterBox* boxes = LC::get_cluster_boxes();
  for (u32 slice : {0u, 7u, 23u})
  {
    const float near_depth = LC::slice_depth(slice);
    const float far_depth = LC::slice_depth(slice + 1);
    // Each slice's boxes span the frustum at the slice's far depth, where the cross-section is
    // widest.
    const float half_height = far_depth * std::tan(0.5f * fov);
    const float half_width = half_height * aspect;
    const float tolerance = 1e-5f * std::max(half_width, 1.0f);
    // Tile (0, 0) is the top left corner of the image, tile (15, 7) the bottom right one.
    const LC::ClusterBox& top_left = boxes[16 * (8 * slice)];
    const LC::ClusterBox& bottom_right = boxes[16 * (8 * slice + 7) + 15];
    EXPECT_NEAR(top_left.center.x - top_left.half_extent.x, -half_width, tolerance);
    EXPECT_NEAR(top_left.center.y + top_left.half_extent.y, half_height, tolerance);
    EXPECT_NEAR(bottom_right.center.x + bottom_right.half_extent.x, half_width, tolerance);
    EXPECT_NEAR(bottom_right.center.y - bottom_right.half_extent.y, -half_height, tolerance);
    EXPECT_NEAR(top_left.half_extent.x, half_width / 16.0f, tolerance);
    EXPECT_NEAR(top_left.half_extent.y, half_height / 8.0f, tolerance);
    // The boxes run along z from -far_depth to -near_depth.
    EXPECT_NEAR(bottom_right.center.z - bottom_right.half_extent.z, -far_depth, 1e-4f);
    EXPECT_NEAR(bottom_right.center.z + bottom_right.half_extent.z, -near_depth, 1e-4f);
  }
}

TEST(LightClusters, AssignmentMatchesEveryLightTestedAgainstEveryClusterBox)
{
  ScopedMainPool pool;
  const CameraView view = lens();
  for (u32 count : {256u, 4096u})
    for (u32 seed : {1u, 2u, 3u})
    {
      const std::vector<LightRecord> lights = random_lights(seed, count, view);
      const std::vector<u8> records = assign(view, lights);
      const std::vector<u8> expected = brute_force_records(lights);
      u32 full = 0;
      u32 touched = 0;
      for (u32 cluster = 0; cluster < LC::cluster_count; ++cluster)
      {
        // The u32 at each record's start is the cluster's count.
        full += read_u32(expected, size_t(cluster) * 132) == 64 ? 1 : 0;
        touched += read_u32(expected, size_t(cluster) * 132) > 0 ? 1 : 0;
      }
      // Only 4,096 lights are expected to fill some cluster to the cap.
      if (count == 4096)
      {
        EXPECT_GT(full, 0u) << "seed " << seed << ": no cluster reaches the 64-light cap";
      }
      // This guards against lights that miss the grid, which would make the comparison pass
      // trivially.
      EXPECT_GT(touched, 100u) << "seed " << seed;
      size_t first_difference = 0;
      while (first_difference < records.size() && records[first_difference] == expected[first_difference])
        ++first_difference;
      EXPECT_EQ(first_difference, records.size())
          << count << " lights, seed " << seed << ": first difference in cluster " << first_difference / 132;
    }
}

TEST(LightClusters, ClustersKeepTheirFirst64LightsAndRecordsAreLittleEndian)
{
  ScopedMainPool pool;
  const CameraView view = lens();
  LC::update_boxes(view);
  const u32 x = 3, y = 2, slice = 10;
  // 16 × (8 × 10 + 2) + 3 = 1315.
  const u32 index = 16 * (8 * slice + y) + x;
  const glm::vec3 center = LC::get_cluster_boxes()[index].center;
  const float inside = 0.01f;

  // 300 lights: only 258 (0x0102) lands in the cluster; then lights without a usable radius or
  // position at its centre touch nothing.
  std::vector<LightRecord> lights(300, hidden_light());
  lights[258] = light_at(center, inside);
  // A zero radius, a NaN radius, a NaN coordinate and a negative radius are all expected to touch
  // nothing, even though each light sits at the cluster's centre.
  lights[10] = light_at(center, 0.0f);
  lights[11] = light_at(center, std::nanf(""));
  lights[12] = light_at(glm::vec3(center.x, std::nanf(""), center.z), inside);
  lights[13] = light_at(center, -1.0f);
  std::vector<u8> records = assign(view, lights);
  const size_t offset = size_t(index) * 132;
  // A count of 1 as a little-endian u32, then 258 as bytes 0x02 0x01, then an empty slot.
  const u8 expected_start[] = {1, 0, 0, 0, 0x02, 0x01, 0, 0};
  EXPECT_EQ(std::memcmp(records.data() + offset, expected_start, sizeof(expected_start)), 0);
  u32 others = 0;
  for (u32 cluster = 0; cluster < LC::cluster_count; ++cluster)
    others += cluster != index ? read_u32(records, size_t(cluster) * 132) : 0u;
  EXPECT_EQ(others, 0u);

  // 100 lights in the cluster: the first 64 by index stay, the others are dropped.
  lights.assign(100, light_at(center, inside));
  records = assign(view, lights);
  EXPECT_EQ(read_u32(records, offset), 64u);
  for (u32 i = 0; i < 64; ++i)
    EXPECT_EQ(records[offset + 4 + 2 * i] | records[offset + 5 + 2 * i] << 8, int(i));
  // Byte 131 is the high byte of the 64th slot, which is index 63; it must hold 0.
  EXPECT_EQ(records[offset + 131], 0);
}

TEST(LightClusters, Light65537IsDroppedWithOneWarning)
{
  ScopedMainPool pool;
  const CameraView view = lens();
  LC::update_boxes(view);
  // 16 × (8 × 12 + 4) + 8 = 1608.
  const u32 index = 16 * (8 * 12 + 4) + 8;
  const glm::vec3 center = LC::get_cluster_boxes()[index].center;
  std::vector<LightRecord> lights(LC::max_lights + 1, hidden_light());
  // Light 65535 is the last index a u16 can hold. Light 65536 cannot be stored, so it is dropped,
  // and the call returns 65536 kept lights.
  lights[65535] = light_at(center, 0.01f);
  lights[65536] = light_at(center, 0.01f);

  std::vector<u8> records(LC::region_size);
  {
    LogMark mark;
    // Two overflowing calls in a row must still log just one warning.
    for (int call = 0; call < 2; ++call)
    {
      EXPECT_EQ(LC::assign_lights(view, lights.data(), u32(lights.size()), records.data()), 65536u);
      EXPECT_EQ(read_u32(records, size_t(index) * 132), 1u);
      EXPECT_EQ(records[index * 132 + 4] | records[index * 132 + 5] << 8, 65535);
    }
    EXPECT_EQ(mark.warnings().size(), 1u) << mark.joined_warnings();
    EXPECT_TRUE(mark.warned("More than 65536 lights")) << mark.joined_warnings();
  }
  // A call within the cap ends the run; the next overflow warns again.
  LogMark mark;
  // Exactly `max_lights` does not overflow, so the run of overflowing calls ends here.
  EXPECT_EQ(LC::assign_lights(view, lights.data(), LC::max_lights, records.data()), 65536u);
  EXPECT_TRUE(mark.warnings().empty()) << mark.joined_warnings();
  LC::assign_lights(view, lights.data(), u32(lights.size()), records.data());
  EXPECT_EQ(mark.warnings().size(), 1u) << mark.joined_warnings();
}

TEST(LightClusters, BoxesAreRebuiltOnlyWhenTheLensChanges)
{
  CameraView view = lens();
  // This build sets the starting lens, so the first case compares against it.
  LC::update_boxes(view);
  const struct
  {
    const char* change;
    void (*apply)(CameraView&);
    bool rebuilds;
  } cases[] = {
      {"nothing", [](CameraView&) {}, false},
      {"position and orientation",
       [](CameraView& v)
       {
         // Only the view transform changes; the lens values stay the same.
         finish_camera_view(v, glm::mat4(glm::vec4(0, 0, -1, 0), glm::vec4(0, 1, 0, 0), glm::vec4(1, 0, 0, 0),
                                         glm::vec4(5, 6, 7, 1)));
       },
       false},
      {"field of view", [](CameraView& v) { v.fov = 0.9f; }, true},
      {"near plane", [](CameraView& v) { v.near_plane = 0.5f; }, true},
      {"far plane", [](CameraView& v) { v.far_plane = 300.0f; }, true},
      {"aspect ratio", [](CameraView& v) { v.aspect_ratio = 1.0f; }, true},
      {"nothing again", [](CameraView&) {}, false},
  };
  for (const auto& c : cases)
  {
    c.apply(view);
    const u32 before = LC::get_box_build_count();
    // The boxes are copied before the call so that a skipped rebuild can be shown to leave them
    // byte for byte unchanged.
    std::vector<LC::ClusterBox> boxes(LC::get_cluster_boxes(), LC::get_cluster_boxes() + LC::cluster_count);
    EXPECT_EQ(LC::update_boxes(view), c.rebuilds) << c.change;
    EXPECT_EQ(LC::get_box_build_count(), before + (c.rebuilds ? 1u : 0u)) << c.change;
    if (!c.rebuilds)
    {
      EXPECT_EQ(std::memcmp(boxes.data(), LC::get_cluster_boxes(), boxes.size() * sizeof(LC::ClusterBox)), 0)
          << c.change;
    }
  }
  // Assigning lights with an unchanged lens builds nothing either.
  const u32 before = LC::get_box_build_count();
  // `assign_lights` checks the lens too, and this lens is unchanged, so the build count must stay
  // put.
  std::vector<u8> records = assign(view, {light_at(glm::vec3(0.0f, 0.0f, -10.0f), 1.0f)});
  EXPECT_EQ(LC::get_box_build_count(), before);
}

TEST(LightClusters, EachFrameWritesItsOwnRegionOfTheLightIndexBuffer)
{
  LB_REQUIRE_RENDER_SYSTEM();
  // The test shuts the clusters down only if it started them itself.
  const bool started = !LC::is_initialized();
  LC::init();
  ASSERT_TRUE(LC::is_initialized());
  const Core::Ref buffer = ResourcesBuffer::find(Core::Name("LightIndexBuffer"));
  ASSERT_EQ(buffer, LC::get_buffer());
  EXPECT_EQ(ResourcesBuffer::get_type(buffer), BufferType::Storage);
  // 16 × 8 × 24 = 3072 clusters times 132 bytes gives 405504 bytes per frame in flight.
  EXPECT_EQ(ResourcesBuffer::get_size(buffer), RenderSystem::frames_in_flight * 405504u);

  const CameraView view = lens();
  const std::vector<LightRecord> lights = random_lights(7, 256, view);
  const std::vector<u8> expected = assign(view, lights);
  EXPECT_EQ(LC::write_frame_records(view, lights.data(), u32(lights.size())), 256u);
  const u32 frame = RenderSystem::get_frame_index();
  // The first record is counted in clusters, not bytes.
  EXPECT_EQ(LC::get_first_record(), frame * LC::cluster_count);
  const u8* mapped = static_cast<const u8*>(ResourcesBuffer::get_mapped(buffer));
  // The current frame's region must match a CPU assignment with the same lens and lights.
  EXPECT_EQ(std::memcmp(mapped + size_t(frame) * LC::region_size, expected.data(), LC::region_size), 0);

  // The device must be idle before the buffer it may still read is released.
  RenderSystem::wait_idle();
  if (started)
    LC::shutdown();
}
} // namespace
} // namespace Lumbra::Test
