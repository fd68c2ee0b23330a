// The depth-of-field steps on the real device: a checker scene with a near left half and a far
// right half goes through "DoFCoC", "DoFDownsample", "DoFBlur1", "DoFCombine" and "NoDoFBlit" into
// "SceneColor". Without a blur radius "SceneColor" is "LightingBuffer" bit for bit and the DoF
// steps are off; with one and the focus far away the near half loses its contrast and the far
// half stays sharp. Validation errors fail.
#include "renderer/src/post_effects.h"

#include "renderer/src/helper.h"
#include "renderer/src/render_pass_generic.h"
#include "renderer/src/renderer.h"
#include "renderer/src/resources_image.h"
#include "renderer/src/uniforms.h"
#include "tests/renderer/src/render_test_environment.h"

#include <glm/gtc/packing.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace Lumbra::Test
{
namespace
{
using namespace Renderer;
namespace PE = Renderer::PostEffects;
using Core::Name;

// The depth-of-field fragment of the renderer configuration, between a scene pass that leaves
// "LightingBuffer" in ColorAttachment and "GBufferDepth" in ShaderReadOnly, and readers of
// "SceneColor" (left in ColorAttachment). The test's "GBufferDepth" is a colour image holding
// reversed-Z depth; the CoC program reads the first channel of either kind.
const char* const dof_images = R"(
    {"name": "DoFCoC", "imageFormat": "R16SFloat", "renderSize": "Full", "initialLayout": "ColorAttachment"},
    {"name": "DoFHalf", "imageFormat": "R16G16B16A16Float", "renderSize": "Half", "initialLayout": "ColorAttachment"},
    {"name": "DoFBlurred", "imageFormat": "R16G16B16A16Float", "renderSize": "Half", "initialLayout": "ColorAttachment"},
    {"name": "SceneColor", "imageFormat": "R16G16B16A16Float", "renderSize": "Full", "initialLayout": "TransferSrc"})";

const char* const dof_steps = R"(
    {"type": "ImageMemoryBarrier", "image": "LightingBuffer", "sourceImageLayout": "ColorAttachment", "targetImageLayout": "ShaderReadOnly"},
    {"type": "RenderPassGenericFullscreen", "name": "DoFCoC", "fragmentGpuProgram": "dof_coc.frag",
     "inputs": [["Image", "GBufferDepth", "depthImage", "Fragment", "NearestClamp"],
                ["Buffer", "PerFrame", "PerFrame", "Fragment"]],
     "outputs": [["DoFCoC", "LoadDontCare"]]},
    {"type": "ImageMemoryBarrier", "image": "DoFCoC", "sourceImageLayout": "ColorAttachment", "targetImageLayout": "ShaderReadOnly"},
    {"type": "RenderPassGenericFullscreen", "name": "DoFDownsample", "fragmentGpuProgram": "dof_downsample.frag",
     "viewportRenderSize": "Half",
     "inputs": [["Image", "LightingBuffer", "colorImage", "Fragment", "NearestClamp"],
                ["Image", "DoFCoC", "cocImage", "Fragment", "NearestClamp"]],
     "outputs": [["DoFHalf", "LoadDontCare"]]},
    {"type": "ImageMemoryBarrier", "image": "DoFHalf", "sourceImageLayout": "ColorAttachment", "targetImageLayout": "ShaderReadOnly"},
    {"type": "RenderPassGenericFullscreen", "name": "DoFBlur1", "fragmentGpuProgram": "dof_blur.frag",
     "viewportRenderSize": "Half",
     "inputs": [["Image", "DoFHalf", "inputImage", "Fragment", "NearestClamp"],
                ["Buffer", "PerFrame", "PerFrame", "Fragment"]],
     "outputs": [["DoFBlurred", "LoadDontCare"]]},
    {"type": "ImageMemoryBarrier", "image": "DoFBlurred", "sourceImageLayout": "ColorAttachment", "targetImageLayout": "ShaderReadOnly"},
    {"type": "RenderPassGenericFullscreen", "name": "DoFCombine", "fragmentGpuProgram": "dof_combine.frag",
     "inputs": [["Image", "LightingBuffer", "colorImage", "Fragment", "NearestClamp"],
                ["Image", "DoFBlurred", "blurredImage", "Fragment", "LinearClamp"],
                ["Image", "DoFCoC", "cocImage", "Fragment", "NearestClamp"]],
     "outputs": [["SceneColor"]]},
    {"type": "ImageMemoryBarrier", "image": "SceneColor", "sourceImageLayout": "ColorAttachment", "targetImageLayout": "ColorAttachment"},
    {"type": "RenderPassGenericFullscreen", "name": "NoDoFBlit", "fragmentGpuProgram": "no_dof_blit.frag",
     "inputs": [["Image", "LightingBuffer", "colorImage", "Fragment", "NearestClamp"]],
     "outputs": [["SceneColor"]]},
    {"type": "ImageMemoryBarrier", "image": "DoFCoC", "sourceImageLayout": "ShaderReadOnly", "targetImageLayout": "ColorAttachment"},
    {"type": "ImageMemoryBarrier", "image": "DoFHalf", "sourceImageLayout": "ShaderReadOnly", "targetImageLayout": "ColorAttachment"},
    {"type": "ImageMemoryBarrier", "image": "DoFBlurred", "sourceImageLayout": "ShaderReadOnly", "targetImageLayout": "ColorAttachment"})";

// The scene around it: test_dof_scene.frag writes the checker and the depth; both results end in
// TransferSrc for the read-back.
std::string dof_config()
{
  return std::string(R"({
    "name": "DepthOfField",
    "images": [
    {"name": "LightingBuffer", "imageFormat": "R16G16B16A16Float", "renderSize": "Full", "initialLayout": "TransferSrc"},
    {"name": "GBufferDepth", "imageFormat": "R32SFloat", "renderSize": "Full", "initialLayout": "ShaderReadOnly"},)") +
         dof_images + R"(],
    "renderSteps": [
    {"type": "ImageMemoryBarrier", "image": "LightingBuffer", "sourceImageLayout": "TransferSrc", "targetImageLayout": "ColorAttachment"},
    {"type": "ImageMemoryBarrier", "image": "GBufferDepth", "sourceImageLayout": "ShaderReadOnly", "targetImageLayout": "ColorAttachment"},
    {"type": "ImageMemoryBarrier", "image": "SceneColor", "sourceImageLayout": "TransferSrc", "targetImageLayout": "ColorAttachment"},
    {"type": "RenderPassGenericFullscreen", "name": "Scene", "fragmentGpuProgram": "test_dof_scene.frag",
     "inputs": [["Buffer", "PerFrame", "PerFrame", "Fragment"]],
     "outputs": [["LightingBuffer", "LoadDontCare"], ["GBufferDepth", "LoadDontCare"]]},
    {"type": "ImageMemoryBarrier", "image": "GBufferDepth", "sourceImageLayout": "ColorAttachment", "targetImageLayout": "ShaderReadOnly"},)" +
         dof_steps + R"(,
    {"type": "ImageMemoryBarrier", "image": "LightingBuffer", "sourceImageLayout": "ShaderReadOnly", "targetImageLayout": "TransferSrc"},
    {"type": "ImageMemoryBarrier", "image": "SceneColor", "sourceImageLayout": "ColorAttachment", "targetImageLayout": "TransferSrc"}
    ]})";
}

// An R16G16B16A16Float image in TransferSrc as half-float bits, four per pixel.
std::vector<u16> read_half_image(const char* name, glm::uvec2& size)
{
  RenderSystem::wait_idle();
  const Core::Ref image = ResourcesImage::find(Name(name));
  size = glm::uvec2(ResourcesImage::get_extent(image));
  ReadbackBuffer readback(size.x * size.y * 8);
  const VkCommandBuffer command_buffer = RenderSystem::begin_immediate_submission();
  VkBufferImageCopy region{};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {size.x, size.y, 1};
  vkCmdCopyImageToBuffer(command_buffer, ResourcesImage::get_image(image),
                         VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.handle(), 1, &region);
  RenderSystem::end_immediate_submission();
  const std::vector<u8> bytes = readback.bytes();
  std::vector<u16> halves(size_t(size.x) * size.y * 4);
  if (bytes.size() == halves.size() * 2)
    std::memcpy(halves.data(), bytes.data(), bytes.size());
  return halves;
}

// Mean absolute difference of the red channel between horizontal neighbours over columns [x0, x1).
float local_contrast(const std::vector<u16>& pixels, glm::uvec2 size, u32 x0, u32 x1)
{
  double sum = 0.0;
  u32 count = 0;
  for (u32 y = 8; y + 8 < size.y; ++y)
    for (u32 x = x0; x + 1 < x1; ++x)
    {
      const float a = glm::unpackHalf1x16(pixels[(size_t(y) * size.x + x) * 4]);
      const float b = glm::unpackHalf1x16(pixels[(size_t(y) * size.x + x + 1) * 4]);
      sum += std::fabs(a - b);
      ++count;
    }
  return count ? float(sum / count) : 0.0f;
}

class DepthOfFieldTest : public ::testing::Test
{
protected:
  static inline SampleProgramFolder* shared = nullptr;

  static void SetUpTestSuite()
  {
    if (ensure_render_system())
      shared = new SampleProgramFolder({"managers/gpu_programs"}, {"test_dof_scene.frag"});
  }
  static void TearDownTestSuite()
  {
    delete shared;
    shared = nullptr;
  }

  void SetUp() override
  {
    LB_REQUIRE_RENDER_SYSTEM();
    init_renderer_managers();
    Uniforms::init_uniform_manager();
    PE::init();
    const std::string config = dof_config();
    ASSERT_TRUE(load_renderer_config_from(config.data(), config.size()));
  }

  void TearDown() override
  {
    if (!shared)
      return;
    RenderSystem::wait_idle();
    PE::shutdown();
    shutdown_renderer();
    if (Uniforms::is_initialized())
      Uniforms::shutdown_uniform_manager();
  }

  // Sets the default post effect's depth of field and renders frames with it.
  static void render_with(float blur_radius, float focus_distance, float focus_range)
  {
    PE::PostEffectDescription d = PE::get_description(PE::get_default());
    d.values.blur_radius = blur_radius;
    d.values.focus_distance = focus_distance;
    d.values.focus_range = focus_range;
    PE::set_description(PE::get_default(), d);
    for (u32 i = 0; i < 2; ++i)
    {
      PE::update_post_effect_volumes(nullptr, 0, glm::vec3(0.0f));
      PE::apply_to_frame(0.016f, glm::vec3(0.0f), glm::vec3(0.0f, 0.0f, -1.0f));
      render_frame(0.016f);
    }
  }
};

TEST_F(DepthOfFieldTest, WithoutBlurSceneColorIsTheLitImageUnchanged)
{
  render_with(0.0f, 20.0f, 20.0f);
  EXPECT_FALSE(PE::is_dof_active());
  for (const char* step : {"DoFCoC", "DoFBlur1", "DoFCombine", "DoFDownsample"})
  {
    const GenericPassEntry entry = find_generic_pass(Name(step));
    ASSERT_TRUE(entry.valid()) << step;
    EXPECT_FALSE(entry.is_enabled(entry.pass)) << step;
  }
  const GenericPassEntry blit = find_generic_pass(Name("NoDoFBlit"));
  ASSERT_TRUE(blit.valid());
  EXPECT_TRUE(blit.is_enabled(blit.pass));

  glm::uvec2 lit_size, scene_size;
  const std::vector<u16> lit = read_half_image("LightingBuffer", lit_size);
  const std::vector<u16> scene = read_half_image("SceneColor", scene_size);
  ASSERT_EQ(lit_size, scene_size);
  ASSERT_FALSE(lit.empty());
  EXPECT_TRUE(lit == scene);
  // The scene pass did draw its checker.
  EXPECT_GT(local_contrast(lit, lit_size, 0, lit_size.x), 0.1f);
}

TEST_F(DepthOfFieldTest, FarFocusBlursTheNearHalfAndKeepsTheFarHalfSharp)
{
  // Focus at 100 units +- 10: the right half (100 units away) is in focus, the left (5) is not.
  render_with(8.0f, 100.0f, 20.0f);
  EXPECT_TRUE(PE::is_dof_active());
  EXPECT_FALSE(find_generic_pass(Name("NoDoFBlit")).is_enabled(find_generic_pass(Name("NoDoFBlit")).pass));

  glm::uvec2 size, scene_size;
  const std::vector<u16> lit = read_half_image("LightingBuffer", size);
  const std::vector<u16> scene = read_half_image("SceneColor", scene_size);
  ASSERT_EQ(size, scene_size);
  ASSERT_FALSE(lit.empty());
  const u32 margin = 12; // away from the border between the halves and the blur reaching over it
  const float lit_near = local_contrast(lit, size, 0, size.x / 2 - margin);
  const float scene_near = local_contrast(scene, size, 0, size.x / 2 - margin);
  EXPECT_GT(lit_near, 0.1f);
  EXPECT_LT(scene_near, lit_near * 0.5f) << "the near half keeps its checker";

  // In focus: the far half is the lit image itself.
  u32 changed = 0;
  for (u32 y = 0; y < size.y; ++y)
    for (u32 x = size.x / 2 + margin; x < size.x; ++x)
      for (u32 c = 0; c < 3; ++c)
      {
        const size_t i = (size_t(y) * size.x + x) * 4 + c;
        changed += std::fabs(glm::unpackHalf1x16(scene[i]) - glm::unpackHalf1x16(lit[i])) > 1e-3f;
      }
  EXPECT_EQ(changed, 0u);
}
} // namespace
} // namespace Lumbra::Test
