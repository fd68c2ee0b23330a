// The volumetric lighting pass on its own configuration at 160 x 90, seen from the fallback camera:
// the grid's size for the render size and the setting; with the default post effect (no fog) no
// light is scattered and everything is transmitted, whatever the sun, sky and lights; with a
// uniform fog the transmittance falls with depth as exp(-density x depth) and the in-scatter
// grows; a bright point light in uniform fog lights only the cells of its own light clusters.
#include "core/settings.h"
#include "renderer/src/camera_view.h"
#include "renderer/src/draw_calls.h"
#include "renderer/src/helper.h"
#include "renderer/src/light_buffer.h"
#include "renderer/src/light_clusters.h"
#include "renderer/src/render_pass_volumetric_lighting.h"
#include "renderer/src/renderer.h"
#include "renderer/src/resources_image.h"
#include "renderer/src/uniforms.h"
#include "tests/renderer/src/render_test_environment.h"

#include <glm/gtc/packing.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace Lumbra::Test
{
namespace
{
using Core::Name;
using Renderer::RenderPassVolumetricLighting::grid_size;
namespace Volumetrics = Renderer::RenderPassVolumetricLighting;

TEST(VolumetricGridSize, FollowsTheRenderSizeAndTheCellSizeWithEveryDimensionAtLeastOne)
{
  struct Case
  {
    glm::uvec2 full;
    u32 pixels_per_cell;
    glm::uvec3 grid;
  };
  const Case cases[] = {
      {{1920, 1080}, 16, {120, 67, 64}}, {{160, 90}, 16, {10, 5, 64}},  {{160, 90}, 8, {20, 11, 64}},
      {{160, 90}, 0, {160, 90, 64}},     {{160, 90}, 1, {160, 90, 64}}, {{7, 3}, 16, {1, 1, 64}},
      {{0, 0}, 16, {1, 1, 64}},          {{1, 1}, 0, {1, 1, 64}},       {{40, 9}, 200, {1, 1, 64}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(grid_size(c.full, c.pixels_per_cell), c.grid)
        << c.full.x << " x " << c.full.y << ", " << c.pixels_per_cell << " pixels per cell";
}

constexpr glm::uvec2 frame_size{160, 90};

// The slice coordinate where slice k starts, and the view depth there (include/volumetrics.glsl).
float slice_start_depth(u32 k)
{
  const float t = float(k) / float(Volumetrics::slice_count);
  return 150.0f * t * t;
}

// A 3D RGBA16F image read back as floats, x fastest, then y, then the slice.
struct Grid
{
  glm::uvec3 size{0};
  std::vector<glm::vec4> cells;
  const glm::vec4& at(u32 x, u32 y, u32 z) const { return cells[(size_t(z) * size.y + y) * size.x + x]; }
};

Grid read_grid(const char* name)
{
  Grid grid;
  const Core::Ref image = Renderer::ResourcesImage::find(Name(name));
  grid.size = Renderer::ResourcesImage::get_extent(image);
  const u32 count = grid.size.x * grid.size.y * grid.size.z;
  if (count == 0)
    return grid;
  ReadbackBuffer readback(count * 8);
  Renderer::RenderSystem::wait_idle();
  const VkImage vk_image = Renderer::ResourcesImage::get_image(image);
  const VkCommandBuffer command_buffer = Renderer::RenderSystem::begin_immediate_submission();
  Renderer::Helper::image_barrier(
      command_buffer, vk_image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
      VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
      VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
  VkBufferImageCopy region{};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {grid.size.x, grid.size.y, grid.size.z};
  vkCmdCopyImageToBuffer(command_buffer, vk_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.handle(), 1,
                         &region);
  Renderer::Helper::image_barrier(
      command_buffer, vk_image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
      VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_READ_BIT, VK_ACCESS_SHADER_READ_BIT,
      VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);
  Renderer::Helper::transfer_to_host_barrier(command_buffer, readback.handle());
  Renderer::RenderSystem::end_immediate_submission();
  const std::vector<u8> bytes = readback.bytes();
  grid.cells.resize(count);
  for (u32 i = 0; i < count && (i + 1) * 8 <= bytes.size(); ++i)
  {
    u16 halves[4];
    std::memcpy(halves, &bytes[i * 8], 8);
    for (u32 c = 0; c < 4; ++c)
      grid.cells[i][c] = glm::unpackHalf1x16(halves[c]);
  }
  return grid;
}

// The frame's lights as the light components would write them: the test's records, then the
// cluster records for the view.
std::vector<Renderer::LightRecord> test_lights;
void write_test_lights(const Renderer::CameraView& view, u32)
{
  for (Renderer::LightRecord record : test_lights)
  {
    record.view_position = glm::vec3(view.view * record.world_position);
    Renderer::LightBuffer::append_record(record);
  }
  Renderer::LightBuffer::flush_records();
  Renderer::LightClusters::write_frame_records(view, Renderer::LightBuffer::get_records(),
                                               Renderer::LightBuffer::get_record_count());
}

class RenderPassVolumetricLightingTest : public ::testing::Test
{
protected:
  static inline SampleProgramFolder* shared = nullptr;
  glm::vec4 saved_sun_direction{0.0f};
  glm::vec4 saved_sun_color{0.0f};
  glm::vec4 saved_sky_color{0.0f};

  static void SetUpTestSuite()
  {
    if (ensure_render_system())
      shared = new SampleProgramFolder(
          {"managers/gpu_programs/volumetric_lighting.comp.gpu_program.json",
           "managers/gpu_programs/volumetric_lighting_scattering.comp.gpu_program.json"});
  }
  static void TearDownTestSuite()
  {
    delete shared;
    shared = nullptr;
  }

  void SetUp() override
  {
    LB_REQUIRE_RENDER_SYSTEM();
    Renderer::RenderSystem::set_output_extent_override(frame_size);
    Renderer::init_renderer_managers();
    Renderer::DrawCalls::init();
    Renderer::Uniforms::init_uniform_manager();
    Renderer::RenderPassVolumetricLighting::init();
    Renderer::DrawCalls::add_render_data_updater(&write_test_lights);
    const Renderer::Uniforms::PerFrameBlock& block = Renderer::Uniforms::get_per_frame_block();
    saved_sun_direction = block.sun_direction;
    saved_sun_color = block.sun_color;
    saved_sky_color = block.sky_color;
    test_lights.clear();
  }

  void TearDown() override
  {
    if (!shared)
      return;
    Renderer::RenderSystem::wait_idle();
    test_lights.clear();
    Renderer::DrawCalls::remove_render_data_updater(&write_test_lights);
    Renderer::Uniforms::set_post_effect_block(post_effect_block(0.0f));
    Renderer::Uniforms::set_sun(glm::vec3(saved_sun_direction), saved_sun_direction.w,
                                glm::vec3(saved_sun_color));
    Renderer::Uniforms::set_sky(glm::vec3(saved_sky_color), saved_sky_color.w);
    Core::set_setting(Core::make_uint32_setting(Name("volumetrics_pixels_per_cell"), 16));
    Renderer::RenderPassVolumetricLighting::shutdown();
    Renderer::DrawCalls::shutdown();
    Renderer::shutdown_renderer();
    Renderer::Uniforms::shutdown_uniform_manager();
    Renderer::RenderSystem::set_output_extent_override({0, 0});
    Renderer::RenderSystem::wait_idle();
  }

  // The default post effect's values, with a uniform fog of `density`.
  static Renderer::Uniforms::PostEffectBlock post_effect_block(float density)
  {
    Renderer::Uniforms::PostEffectBlock block{};
    block.fog = glm::vec4(density, 0.0f, 0.0f, 0.0f);
    block.fog_albedo = glm::vec4(1.0f);
    block.sky = glm::vec4(0.5f, 1.0f, 0.5f, 0.5f);
    return block;
  }

  // A configuration with only the pass, loaded, and `frames` frames rendered.
  static void render(u32 pixels_per_cell, u32 frames)
  {
    Core::set_setting(Core::make_uint32_setting(Name("volumetrics_pixels_per_cell"), pixels_per_cell));
    const std::string config = R"({"name": "Volumetrics", "renderSteps": [
        {"type": "SwitchCamera", "cameraName": "ActiveCamera"},
        {"type": "RenderPassVolumetricLighting", "name": "Volumetrics"}]})";
    ASSERT_TRUE(Renderer::load_renderer_config_from(config.data(), config.size()));
    ASSERT_TRUE(Volumetrics::is_ready());
    for (u32 i = 0; i < frames; ++i)
      render_frame(0.016f);
  }
};

TEST_F(RenderPassVolumetricLightingTest, WithoutFogNothingIsScatteredAndEverythingTransmitted)
{
  // Sun, sky and a bright light all on: without a medium none of it may show.
  Renderer::Uniforms::set_post_effect_block(post_effect_block(0.0f));
  Renderer::Uniforms::set_sun(glm::vec3(0.0f, 1.0f, 0.0f), 10.0f, glm::vec3(1.0f));
  Renderer::Uniforms::set_sky(glm::vec3(0.5f, 0.6f, 1.0f), 1.0f);
  Renderer::LightRecord light;
  light.world_position = glm::vec4(0.0f, 20.0f, 40.0f, 1.0f);
  light.radius = 10.0f;
  light.color = glm::vec3(1.0f);
  light.intensity = 1000.0f;
  light.fog_intensity = 1.0f;
  test_lights.push_back(light);

  // 0 pixels per cell counts as 1: one cell per pixel.
  render(0, 3);
  EXPECT_EQ(Volumetrics::get_grid_size(), glm::uvec3(frame_size, 64));
  const Grid scattering = read_grid("VolumetricLightingScatteringBuffer");
  ASSERT_EQ(scattering.size, glm::uvec3(frame_size, 64));
  u32 changed = 0;
  for (const glm::vec4& cell : scattering.cells)
    changed += cell != glm::vec4(0.0f, 0.0f, 0.0f, 1.0f) ? 1 : 0;
  EXPECT_EQ(changed, 0u);
  const Grid medium = read_grid("VolumetricLightingBuffer");
  u32 lit = 0;
  for (const glm::vec4& cell : medium.cells)
    lit += cell != glm::vec4(0.0f) ? 1 : 0;
  EXPECT_EQ(lit, 0u);
}

TEST_F(RenderPassVolumetricLightingTest, UniformFogTransmitsLessAndScattersMoreWithDepth)
{
  constexpr float density = 0.02f;
  Renderer::Uniforms::set_post_effect_block(post_effect_block(density));
  Renderer::Uniforms::set_sun(glm::vec3(0.0f, 1.0f, 0.0f), 0.0f, glm::vec3(1.0f));
  Renderer::Uniforms::set_sky(glm::vec3(1.0f), 0.5f);
  render(8, 4);
  const Grid scattering = read_grid("VolumetricLightingScatteringBuffer");
  ASSERT_EQ(scattering.size, glm::uvec3(20, 11, 64));
  for (u32 y = 0; y < scattering.size.y; y += 5)
    for (u32 x = 0; x < scattering.size.x; x += 3)
    {
      for (u32 k = 0; k < 64; ++k)
      {
        const glm::vec4 cell = scattering.at(x, y, k);
        // Uniform fog: the transmittance to the end of slice k is exp(-density x depth), and with
        // an ambient of 0.5 the in-scatter is 0.5 (1 - transmittance).
        const float expected = std::exp(-density * slice_start_depth(k + 1));
        EXPECT_NEAR(cell.a, expected, 0.004f + 0.002f * expected) << x << ", " << y << ", slice " << k;
        EXPECT_NEAR(cell.r, 0.5f * (1.0f - expected), 0.01f) << x << ", " << y << ", slice " << k;
        if (k > 0)
        {
          const glm::vec4 nearer = scattering.at(x, y, k - 1);
          EXPECT_LE(cell.a, nearer.a) << x << ", " << y << ", slice " << k;
          EXPECT_GE(cell.g, nearer.g) << x << ", " << y << ", slice " << k;
        }
      }
      EXPECT_LT(scattering.at(x, y, 63).a, 0.1f);
    }
}

TEST_F(RenderPassVolumetricLightingTest, APointLightInTheFogLightsOnlyTheCellsOfItsClusters)
{
  Renderer::Uniforms::set_post_effect_block(post_effect_block(0.05f));
  Renderer::Uniforms::set_sun(glm::vec3(0.0f, 1.0f, 0.0f), 0.0f, glm::vec3(1.0f));
  Renderer::Uniforms::set_sky(glm::vec3(0.0f), 0.0f);
  // First a frame to learn the camera, then the light 6 units in front of it.
  render(8, 1);
  const Renderer::CameraView view = Renderer::get_current_camera_view();
  Renderer::LightRecord light;
  // Up and to the right of the view's centre, so a mirrored tile mapping would miss it.
  const glm::vec3 right = glm::vec3(view.inverse_view[0]);
  const glm::vec3 up = glm::vec3(view.inverse_view[1]);
  light.world_position = glm::vec4(view.position + view.forward * 6.0f + up * 2.0f + right * 3.0f, 1.0f);
  light.radius = 2.0f;
  light.color = glm::vec3(1.0f, 0.5f, 0.25f);
  light.intensity = 200.0f;
  light.fog_intensity = 1.0f;
  test_lights.push_back(light);
  for (u32 i = 0; i < 3; ++i)
    render_frame(0.016f);

  const Grid medium = read_grid("VolumetricLightingBuffer");
  const Grid scattering = read_grid("VolumetricLightingScatteringBuffer");
  ASSERT_EQ(medium.size, glm::uvec3(20, 11, 64));
  // Which clusters the light touches, as the CPU assigned it.
  const glm::vec3 view_position = glm::vec3(view.view * light.world_position);
  const Renderer::LightClusters::ClusterBox* boxes = Renderer::LightClusters::get_cluster_boxes();
  u32 lit = 0;
  for (u32 k = 0; k < medium.size.z; ++k)
    for (u32 y = 0; y < medium.size.y; ++y)
      for (u32 x = 0; x < medium.size.x; ++x)
      {
        const glm::vec4 cell = medium.at(x, y, k);
        EXPECT_GT(cell.a, 0.0f);
        if (std::max(cell.r, std::max(cell.g, cell.b)) < 1e-4f)
          continue;
        ++lit;
        // Its cells sample anywhere inside their slice: one of the clusters over that depth range
        // must hold the light.
        const u32 tile_x = std::min(u32((float(x) + 0.5f) / float(medium.size.x) * 16.0f), 15u);
        const u32 tile_y = std::min(u32((float(y) + 0.5f) / float(medium.size.y) * 8.0f), 7u);
        bool in_cluster = false;
        for (u32 s = Renderer::LightClusters::slice_of_depth(slice_start_depth(k));
             s <= Renderer::LightClusters::slice_of_depth(slice_start_depth(k + 1)); ++s)
          in_cluster |= Renderer::LightClusters::sphere_touches_box(
              view_position, light.radius, boxes[Renderer::LightClusters::cluster_index(tile_x, tile_y, s)]);
        EXPECT_TRUE(in_cluster) << "cell " << x << ", " << y << ", " << k;
        // The light is reddish: so is what it scatters.
        EXPECT_GT(cell.r, cell.b) << "cell " << x << ", " << y << ", " << k;
      }
  EXPECT_GT(lit, 8u);
  // Seen through the light, behind it, its light has been scattered; through the opposite corner
  // of the view nothing has.
  const glm::vec4 clip = view.view_projection * light.world_position;
  const glm::vec2 uv = glm::vec2(clip) / clip.w * 0.5f + 0.5f;
  ASSERT_TRUE(uv.x > 0.5f && uv.x < 1.0f && uv.y > 0.0f && uv.y < 0.5f);
  const glm::uvec2 cell = glm::uvec2(uv * glm::vec2(scattering.size));
  EXPECT_GT(scattering.at(cell.x, cell.y, 63).r, 0.0f);
  EXPECT_EQ(scattering.at(0, scattering.size.y - 1, 63).r, 0.0f);
}
} // namespace
} // namespace Lumbra::Test
