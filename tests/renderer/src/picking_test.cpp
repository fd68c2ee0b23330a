// Picking on the real device: ids placed in a "GBufferId" image are picked back after the frame
// slot comes round, with clamped positions, the sky and ids past the owner table. Validation
// errors fail.
#include "renderer/src/picking.h"

#include "renderer/src/helper.h"
#include "renderer/src/renderer.h"
#include "renderer/src/resources_image.h"
#include "tests/renderer/src/render_test_environment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace Lumbra::Test
{
namespace
{
using namespace Renderer;
using Core::Name;
using Core::Ref;

TEST(PickingTexel, PositionsClampToTheImage)
{
  const glm::uvec2 size(160, 90);
  const struct
  {
    glm::vec2 position;
    glm::uvec2 texel;
  } cases[] = {
      {{0.0f, 0.0f}, {0, 0}},    {{0.5f, 0.5f}, {80, 45}},  {{1.0f, 1.0f}, {159, 89}},
      {{-3.0f, 0.25f}, {0, 22}}, {{7.0f, -1.0f}, {159, 0}}, {{0.9999f, 0.0f}, {159, 0}},
      {{NAN, NAN}, {0, 0}},
  };
  for (const auto& entry : cases)
    EXPECT_EQ(Picking::pick_texel(entry.position, size), entry.texel)
        << entry.position.x << ", " << entry.position.y;
  EXPECT_EQ(Picking::pick_texel({1.0f, 1.0f}, {1, 1}), glm::uvec2(0, 0));
}

TEST(PickingTexel, IdsResolveAgainstTheTable)
{
  const Ref table[2] = {Ref::make(7, 1, 0), Ref::make(9, 3, 0)};
  EXPECT_EQ(Picking::resolve_id(1, table, 2), table[1]);
  EXPECT_EQ(Picking::resolve_id(0, table, 2), table[0]);
  for (u32 id : {2u, 1000u, Picking::no_id})
    EXPECT_EQ(Picking::resolve_id(id, table, 2).value, 0x00FFFFFFu) << id;
}

class PickingTest : public ::testing::Test
{
protected:
  static constexpr u32 width = 16;
  static constexpr u32 height = 8;

  void SetUp() override
  {
    LB_REQUIRE_RENDER_SYSTEM();
    init_renderer_managers();
    Picking::init();
    const std::string config = R"({
      "name": "Picking",
      "images": [{"name": "GBufferId", "imageFormat": "R32UInt", "renderSize": [16, 8],
                  "initialLayout": "ColorAttachment"}],
      "renderSteps": []})";
    ASSERT_TRUE(load_renderer_config_from(config.data(), config.size()));
    run_frames(1); // new images reach their initial layout at the next frame start
  }

  void TearDown() override
  {
    if (!render_environment().ready)
      return;
    Picking::clear_pick_request();
    RenderSystem::wait_idle();
    shutdown_renderer();
  }

  // "GBufferId" cleared to "nothing" with single texels set, as a G-buffer step leaves it.
  static void write_ids(std::initializer_list<std::pair<glm::uvec2, u32>> texels)
  {
    ReadbackBuffer staging(u32(texels.size()) * 4, "picking test staging");
    u32* values = static_cast<u32*>(ResourcesBuffer::get_mapped(staging.ref()));
    const VkImage image = ResourcesImage::get_image(ResourcesImage::find(Name("GBufferId")));
    const VkCommandBuffer command_buffer = RenderSystem::begin_immediate_submission();
    Helper::image_barrier(command_buffer, image, VK_IMAGE_ASPECT_COLOR_BIT,
                          VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                          VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                          VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkClearColorValue nothing{};
    nothing.uint32[0] = Picking::no_id;
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(command_buffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &nothing, 1, &range);
    Helper::image_barrier(command_buffer, image, VK_IMAGE_ASPECT_COLOR_BIT,
                          VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                          VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                          VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    u32 index = 0;
    for (const auto& [texel, id] : texels)
    {
      values[index] = id;
      VkBufferImageCopy region{};
      region.bufferOffset = index * 4;
      region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      region.imageOffset = {i32(texel.x), i32(texel.y), 0};
      region.imageExtent = {1, 1, 1};
      vkCmdCopyBufferToImage(command_buffer, staging.handle(), image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                             &region);
      ++index;
    }
    GpuMemoryManager::flush(ResourcesBuffer::get_allocation(staging.ref()));
    Helper::image_barrier(command_buffer, image, VK_IMAGE_ASPECT_COLOR_BIT,
                          VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                          VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                          VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
    RenderSystem::end_immediate_submission();
  }
};

TEST_F(PickingTest, TheOwnerUnderThePositionArrivesWhenTheFrameSlotComesRound)
{
  const Ref first = Ref::make(3, 1, Core::TypeIds::entity);
  const Ref second = Ref::make(4, 2, Core::TypeIds::entity);
  write_ids({{{0, 0}, 1}, {{width - 1, height - 1}, 0}, {{5, 5}, 2}});
  const struct
  {
    glm::vec2 position;
    Ref expected;
  } cases[] = {
      {{-0.5f, -2.0f}, second}, // outside the window: the corner texel (0, 0) holds id 1
      {{1.0f, 1.0f}, first},    // the last texel, not one past it
      {{5.5f / width, 5.5f / height}, Core::invalid_ref}, // id 2 lies past this frame's table
      {{0.5f, 0.25f}, Core::invalid_ref},                 // the sky
  };
  for (const auto& entry : cases)
  {
    Picking::request_pick(entry.position);
    ASSERT_TRUE(RenderSystem::begin_frame());
    // The frame's owners, in the order the draw paths would ask for them.
    EXPECT_EQ(Picking::owner_id(first), 0u);
    EXPECT_EQ(Picking::owner_id(second), 1u);
    EXPECT_EQ(Picking::owner_id(first), 0u);
    Picking::record_pick(RenderSystem::get_command_buffer());
    RenderSystem::end_frame();
    // The next frame uses the other slot; the result is read when this slot starts again.
    const Ref before = Picking::get_picked();
    run_frames(1);
    EXPECT_EQ(Picking::get_picked(), before);
    run_frames(1);
    EXPECT_EQ(Picking::get_picked(), entry.expected) << entry.position.x << ", " << entry.position.y;
  }
}
} // namespace
} // namespace Lumbra::Test
