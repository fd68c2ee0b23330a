// The light buffer on the real device: one region per frame in flight that every frame starts
// empty, the frame's count and first record in the "PerFrame" block, and the per-frame cap that
// drops further lights with a single warning for a run of frames that drop them.
#include "renderer/src/light_buffer.h"

#include "renderer/src/render_system.h"
#include "renderer/src/resources_buffer.h"
#include "renderer/src/uniforms.h"
#include "tests/renderer/src/render_test_environment.h"

#include <gtest/gtest.h>

#include <cstring>

namespace Lumbra::Test
{
namespace
{
using namespace Renderer;

class LightBufferTest : public ::testing::Test
{
protected:
  bool started_buffer = false;
  bool started_uniforms = false;

  void SetUp() override
  {
    LB_REQUIRE_RENDER_SYSTEM();
    started_buffer = !LightBuffer::is_initialized();
    LightBuffer::init();
    started_uniforms = !Uniforms::is_initialized();
    Uniforms::init_uniform_manager();
  }
  void TearDown() override
  {
    if (!render_environment().ready)
      return;
    RenderSystem::wait_idle();
    if (started_uniforms)
      Uniforms::shutdown_uniform_manager();
    if (started_buffer)
      LightBuffer::shutdown();
  }

  static LightRecord record(float radius)
  {
    LightRecord light;
    light.radius = radius;
    light.world_position = glm::vec4(radius, 0.0f, 0.0f, 1.0f);
    light.intensity = 1.0f;
    return light;
  }

  // The "lights" member of the current frame's fragment "PerFrame" block as written.
  static glm::uvec4 per_frame_lights()
  {
    const u8* mapped = static_cast<const u8*>(ResourcesBuffer::get_mapped(Uniforms::get_per_frame_buffer()));
    glm::uvec4 lights;
    std::memcpy(&lights,
                mapped + RenderSystem::get_frame_index() * Uniforms::per_frame_region_size +
                    Uniforms::per_frame_fragment_offset + offsetof(Uniforms::PerFrameBlock, lights),
                sizeof(lights));
    return lights;
  }
};

TEST_F(LightBufferTest, EachFrameFillsItsOwnRegionAndThePerFrameBlockCountsIt)
{
  const Core::Ref buffer = ResourcesBuffer::find(Core::Name("LightBuffer"));
  ASSERT_EQ(buffer, LightBuffer::get_buffer());
  EXPECT_EQ(ResourcesBuffer::get_type(buffer), BufferType::Storage);
  EXPECT_EQ(ResourcesBuffer::get_size(buffer), RenderSystem::frames_in_flight * 6u * 1024u * 1024u);
  EXPECT_NE(ResourcesBuffer::get_mapped(buffer), nullptr);

  LightBuffer::begin_frame_records();
  for (float radius : {1.0f, 2.0f, 3.0f})
    EXPECT_TRUE(LightBuffer::append_record(record(radius)));
  const u32 frame = RenderSystem::get_frame_index();
  EXPECT_EQ(LightBuffer::get_record_count(), 3u);
  EXPECT_EQ(LightBuffer::get_first_record(), frame * LightBuffer::max_records);
  const LightRecord* in_buffer = static_cast<const LightRecord*>(ResourcesBuffer::get_mapped(buffer));
  EXPECT_EQ(in_buffer[frame * LightBuffer::max_records + 2].radius, 3.0f);
  Uniforms::update_camera(CameraView{}, 0, glm::uvec2(64, 64));
  EXPECT_EQ(per_frame_lights(), glm::uvec4(3, frame * LightBuffer::max_records, 0, 0));

  // A frame start empties the count; the next frame writes into the other region and leaves the
  // one a frame in flight may still read alone.
  run_frames(1);
  EXPECT_EQ(LightBuffer::get_record_count(), 0u);
  LightBuffer::begin_frame_records();
  const u32 next = RenderSystem::get_frame_index();
  EXPECT_NE(next, frame);
  EXPECT_EQ(LightBuffer::get_first_record(), next * LightBuffer::max_records);
  EXPECT_TRUE(LightBuffer::append_record(record(4.0f)));
  EXPECT_EQ(in_buffer[next * LightBuffer::max_records].radius, 4.0f);
  EXPECT_EQ(in_buffer[frame * LightBuffer::max_records].radius, 1.0f);
  Uniforms::update_camera(CameraView{}, 0, glm::uvec2(64, 64));
  EXPECT_EQ(per_frame_lights(), glm::uvec4(1, next * LightBuffer::max_records, 0, 0));
}

TEST_F(LightBufferTest, LightsPastTheFrameCapAreDroppedWithOneWarning)
{
  // Fill every frame past the cap: the extra records are dropped, and only the first one warns.
  const auto overfill = []()
  {
    LightBuffer::begin_frame_records();
    u32 appended = 0;
    for (u32 i = 0; i < LightBuffer::max_records + 10; ++i)
      appended += LightBuffer::append_record(record(1.0f)) ? 1 : 0;
    EXPECT_EQ(appended, LightBuffer::max_records);
    EXPECT_EQ(LightBuffer::get_record_count(), LightBuffer::max_records);
  };
  run_frames(2); // frames without lights: nothing was dropped lately
  {
    LogMark mark;
    overfill();
    run_frames(1);
    overfill();
    EXPECT_EQ(mark.warnings().size(), 1u) << mark.joined_warnings();
    EXPECT_TRUE(mark.warned("More than 65536 lights in one frame")) << mark.joined_warnings();
  }
  // Once a whole frame has gone by without dropping, the next overflow is reported again.
  run_frames(2);
  LogMark mark;
  overfill();
  EXPECT_EQ(mark.warnings().size(), 1u) << mark.joined_warnings();
}

} // namespace
} // namespace Lumbra::Test
