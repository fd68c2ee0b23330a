// The sample's whole frame on the voxel floor scene under the validation layer: G-buffer, volumetric
// fog, clustered lighting, depth of field, bloom, grading and the upscaler. The upscaled frame
// (`fsr` 3, a quarter of the pixels) comes close to the native one once the camera stood still,
// and the images of the chain follow the render size.
#include "renderer/src/render_pass_clustering_lighting.h"
#include "renderer/src/render_pass_fsr.h"
#include "renderer/src/resources_image.h"
#include "tests/renderer/src/voxel_floor_scene.h"

#include <cmath>

namespace Lumbra::Test
{
namespace
{
class PostChainTest : public VoxelFloorScene
{
protected:
  void TearDown() override
  {
    if (shared)
      Core::set_setting(Core::make_uint32_setting(Name("fsr"), 0));
    VoxelFloorScene::TearDown();
  }

  static float mean_difference(const Core::Array<float>& a, const Core::Array<float>& b)
  {
    double sum = 0.0;
    for (size_t i = 0; i < a.size(); ++i)
      sum += std::abs(a[i] - b[i]);
    return a.empty() ? 1.0f : float(sum / double(a.size()));
  }
};

TEST_F(PostChainTest, TheUpscaledFrameComesCloseToTheNativeOne)
{
  const Core::Array<float> native = render_output(0, 6);
  ASSERT_TRUE(Renderer::RenderPassClusteringLighting::is_ready());
  EXPECT_EQ(Renderer::RenderPassClusteringLighting::get_program(), Name("lighting_vol.frag"));
  for (float value : native)
    ASSERT_TRUE(std::isfinite(value) && value >= 0.0f && value <= 1.0f) << value;

  Core::set_setting(Core::make_uint32_setting(Name("fsr"), 3));
  const Core::Array<float> upscaled = render_output(0, 24);
  ASSERT_TRUE(Renderer::RenderPassFsr::is_ready());
  ASSERT_EQ(upscaled.size(), native.size());
  // The chain runs at half the width and height; the resolved frame is the window's.
  const glm::uvec3 half{frame_size / 2u, 1};
  for (const char* image : {"LightingBuffer", "SceneColor", "ScenePingPong", "Output"})
    EXPECT_EQ(Renderer::ResourcesImage::get_extent(Renderer::ResourcesImage::find(Name(image))), half)
        << image;
  EXPECT_EQ(Renderer::ResourcesImage::get_extent(Renderer::ResourcesImage::find(Name("OutputResolved"))),
            glm::uvec3(frame_size, 1));
  // Edges of the plate and the floor differ by a pixel here and there; the picture is the same.
  EXPECT_LT(mean_difference(native, upscaled), 0.03f);
  EXPECT_NEAR(mean_brightness(native), mean_brightness(upscaled), 0.02f);
}

} // namespace
} // namespace Lumbra::Test
