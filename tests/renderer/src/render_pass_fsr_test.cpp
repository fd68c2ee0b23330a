// The temporal upscaler: its jitter cycle and the jittered projection (pure), and on the device
// "RenderPassFsr" after a pattern program that draws a known image into "Output" with the frame's
// jitter: an exact copy with `fsr` 0, an upscaled image close to the natively drawn one after a
// few still frames with `fsr` 3, a context rebuilt (and the old one destroyed late) with every
// configuration load, and a history started again after a resize or a reset request.
#include "core/settings.h"
#include "renderer/src/camera_view.h"
#include "renderer/src/render_pass_fsr.h"
#include "renderer/src/render_system.h"
#include "renderer/src/renderer.h"
#include "renderer/src/resources_buffer.h"
#include "renderer/src/screenshot.h"
#include "renderer/src/uniforms.h"
#include "tests/renderer/src/render_test_environment.h"

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace Lumbra::Test
{
namespace
{
using Core::Name;
namespace Fsr = Renderer::RenderPassFsr;

TEST(RenderPassFsrJitter, PhaseCountFollowsTheSquaredScale)
{
  struct Case
  {
    u32 render;
    u32 display;
    u32 phases;
  };
  const Case cases[] = {
      {1920, 1920, 8},  // no upscaling: the native cycle
      {1280, 1920, 18}, // mode 1, 1.5 x
      {1129, 1920, 24}, // mode 2, 1.7 x: 23.14 rounds up
      {960, 1920, 32},  // mode 3, 2 x
      {640, 1920, 72},  // mode 4, 3 x
      {0, 1920, 1},     // no render width: one phase, never a division by zero
  };
  for (const Case& c : cases)
    EXPECT_EQ(Fsr::jitter_phase_count(c.render, c.display), c.phases) << c.render << " -> " << c.display;
}

TEST(RenderPassFsrJitter, OffsetsAreTheCentredHaltonPoints)
{
  struct Case
  {
    u32 frame;
    u32 phases;
    glm::vec2 offset;
  };
  const Case cases[] = {
      {0, 8, {0.0f, 1.0f / 3.0f - 0.5f}},     // index 1
      {1, 8, {-0.25f, 2.0f / 3.0f - 0.5f}},   // index 2
      {2, 8, {0.25f, 1.0f / 9.0f - 0.5f}},    // index 3
      {3, 8, {-0.375f, 4.0f / 9.0f - 0.5f}},  // index 4
      {8, 8, {0.0f, 1.0f / 3.0f - 0.5f}},     // the cycle starts again
      {33, 32, {-0.25f, 2.0f / 3.0f - 0.5f}}, // 33 mod 32 = 1: index 2
      {5, 0, {0.0f, 1.0f / 3.0f - 0.5f}},     // no phases counts as one
  };
  for (const Case& c : cases)
  {
    const glm::vec2 offset = Fsr::jitter_offset(c.frame, c.phases);
    EXPECT_NEAR(offset.x, c.offset.x, 1e-6f) << c.frame;
    EXPECT_NEAR(offset.y, c.offset.y, 1e-6f) << c.frame;
  }
  // A whole cycle covers the pixel evenly: its mean is near the centre.
  glm::vec2 sum(0.0f);
  for (u32 i = 0; i < 32; ++i)
  {
    const glm::vec2 offset = Fsr::jitter_offset(i, 32);
    EXPECT_TRUE(offset.x >= -0.5f && offset.x < 0.5f && offset.y >= -0.5f && offset.y < 0.5f);
    sum += offset;
  }
  EXPECT_LT(glm::length(sum / 32.0f), 0.05f);
}

TEST(RenderPassFsrJitter, JitteredProjectionMovesEveryPointByTheOffsetInPixels)
{
  const glm::uvec2 size{320, 180};
  const glm::vec2 jitter{0.25f, -0.375f};
  Renderer::CameraView perspective;
  perspective.aspect_ratio = 16.0f / 9.0f;
  Renderer::CameraView orthographic = perspective;
  orthographic.orthographic = true;
  const glm::mat4 world(1.0f); // at the origin, looking along -Z
  for (Renderer::CameraView* view : {&perspective, &orthographic})
  {
    Renderer::finish_camera_view(*view, world);
    const glm::mat4 unjittered = view->view_projection;
    Fsr::apply_jitter(*view, jitter, size);
    // Taking the offset out again gives the unjittered matrix back.
    const glm::mat4 back =
        Renderer::Uniforms::shift_clip(view->view_projection, -2.0f * jitter / glm::vec2(size));
    for (int c = 0; c < 4; ++c)
      for (int r = 0; r < 4; ++r)
        EXPECT_NEAR(back[c][r], unjittered[c][r], 1e-6f);
    for (const glm::vec3 point : {glm::vec3(0.0f, 0.0f, -5.0f), glm::vec3(2.0f, -1.0f, -40.0f)})
    {
      const glm::vec4 a = unjittered * glm::vec4(point, 1.0f);
      const glm::vec4 b = view->view_projection * glm::vec4(point, 1.0f);
      const glm::vec2 moved = (glm::vec2(b) / b.w - glm::vec2(a) / a.w) * 0.5f * glm::vec2(size);
      EXPECT_NEAR(moved.x, jitter.x, 1e-3f);
      EXPECT_NEAR(moved.y, jitter.y, 1e-3f);
      EXPECT_NEAR(b.z / b.w, a.z / a.w, 1e-6f); // depth is untouched
    }
    // The inverse takes a jittered clip position back to its world point.
    const glm::vec4 clip = view->view_projection * glm::vec4(2.0f, -1.0f, -40.0f, 1.0f);
    const glm::vec4 back_in_world = view->inverse_view_projection * clip;
    EXPECT_LT(glm::distance(glm::vec3(back_in_world) / back_in_world.w, glm::vec3(2.0f, -1.0f, -40.0f)),
              1e-2f);
  }
}

constexpr glm::uvec2 display_size{160, 96};

// The pattern into "Output" (Full), the upscaler into "OutputResolved" (Backbuffer). Depth and
// motion stay cleared in ShaderReadOnly: a still scene at the far plane.
const char* const fsr_config = R"({
  "name": "Upscaler test",
  "images": [
    {"name": "Output", "imageFormat": "R16G16B16A16Float", "renderSize": "Full", "initialLayout": "ColorAttachment"},
    {"name": "GBufferDepth", "imageFormat": "Depth", "renderSize": "Full", "initialLayout": "ShaderReadOnly"},
    {"name": "MotionVectors", "imageFormat": "R16G16Float", "renderSize": "Full", "initialLayout": "ShaderReadOnly"},
    {"name": "OutputResolved", "imageFormat": "R16G16B16A16Float", "renderSize": "Backbuffer", "initialLayout": "ColorAttachment"}
  ],
  "renderSteps": [
    {"type": "RenderPassGenericFullscreen", "name": "Pattern", "fragmentGpuProgram": "test_fsr_pattern.frag",
     "inputs": [["Buffer", "PerFrame", "PerFrame", "Fragment"]],
     "outputs": [["Output", "LoadDontCare"]]},
    {"type": "ImageMemoryBarrier", "image": "Output", "sourceImageLayout": "ColorAttachment", "targetImageLayout": "ShaderReadOnly"},
    {"type": "RenderPassFsr", "name": "Upscale"},
    {"type": "ImageMemoryBarrier", "image": "Output", "sourceImageLayout": "ShaderReadOnly", "targetImageLayout": "ColorAttachment"}
  ]})";

// The same with the sharpening step in place of the upscaler.
std::string cas_config()
{
  std::string config = fsr_config;
  const std::string step = R"("RenderPassFsr", "name": "Upscale")";
  config.replace(config.find(step), step.size(), R"("RenderPassCas", "name": "Sharpen")");
  return config;
}

class RenderPassFsrTest : public ::testing::Test
{
protected:
  static inline SampleProgramFolder* shared = nullptr;

  static void SetUpTestSuite()
  {
    if (ensure_render_system())
      shared = new SampleProgramFolder({"managers/gpu_programs", "managers/materials", "config"},
                                       {"test_fsr_pattern.frag"});
  }
  static void TearDownTestSuite()
  {
    delete shared;
    shared = nullptr;
  }

  void SetUp() override
  {
    LB_REQUIRE_RENDER_SYSTEM();
    start_scene_renderer(display_size);
    Fsr::init();
  }

  void TearDown() override
  {
    if (!shared)
      return;
    Renderer::RenderSystem::wait_idle();
    set_mode(0, 1.0f);
    Core::set_setting(Core::make_float_setting(Name("fsr_sharpening"), 1.0f));
    Fsr::shutdown();
    stop_scene_renderer();
  }

  static void set_mode(u32 fsr, float backbuffer_scale)
  {
    Core::set_setting(Core::make_uint32_setting(Name("fsr"), fsr));
    Core::set_setting(Core::make_float_setting(Name("backbuffer_scale"), backbuffer_scale));
  }

  static void load()
  {
    ASSERT_TRUE(Renderer::load_renderer_config_from(fsr_config, std::strlen(fsr_config)));
    ASSERT_TRUE(Fsr::is_ready());
  }

  static Core::Array<float> read(const char* image, glm::uvec2 expected_size)
  {
    Core::Array<float> rgba;
    glm::uvec2 size{0, 0};
    EXPECT_TRUE(Renderer::Screenshot::read_image(Name(image), rgba, size)) << image;
    EXPECT_EQ(size, expected_size) << image;
    return rgba;
  }

  static float mean_abs_difference(const Core::Array<float>& a, const Core::Array<float>& b)
  {
    if (a.size() != b.size() || a.empty())
      return 1e9f;
    double sum = 0.0;
    u32 count = 0;
    for (size_t i = 0; i < a.size(); ++i)
    {
      if (i % 4 == 3)
        continue; // alpha: the upscaler's own bookkeeping
      sum += std::abs(double(a[i]) - double(b[i]));
      ++count;
    }
    return float(sum / count);
  }

  // "OutputResolved" after `frames` frames of the pattern in a mode.
  Core::Array<float> render_pattern(u32 fsr, float backbuffer_scale, u32 frames)
  {
    set_mode(fsr, backbuffer_scale);
    load();
    for (u32 i = 0; i < frames; ++i)
      render_frame(0.016f);
    return read("OutputResolved", display_size);
  }
};

TEST_F(RenderPassFsrTest, PerFrameBlockCarriesThePreviousUnjitteredCameraAndTheJitter)
{
  namespace Uniforms = Renderer::Uniforms;
  constexpr u32 slot = 7;
  const glm::vec2 jitter(0.25f, -0.125f);
  Renderer::CameraView first;
  Renderer::finish_camera_view(first, glm::mat4(1.0f));
  const glm::mat4 first_unjittered = first.view_projection;
  Fsr::apply_jitter(first, jitter, display_size);
  Uniforms::set_jitter(jitter);
  Uniforms::update_camera(first, slot, display_size);
  // A camera's first frame has no earlier one: its own unjittered matrix stands in.
  const auto expect_matrix = [](const glm::mat4& a, const glm::mat4& b)
  {
    for (int c = 0; c < 4; ++c)
      for (int r = 0; r < 4; ++r)
        EXPECT_NEAR(a[c][r], b[c][r], 1e-6f) << c << ", " << r;
  };
  expect_matrix(Uniforms::get_per_frame_block().previous_view_projection, first_unjittered);
  EXPECT_EQ(Uniforms::get_per_frame_block().jitter,
            glm::vec4(jitter, 2.0f * jitter / glm::vec2(display_size)));

  Renderer::CameraView second;
  Renderer::finish_camera_view(second, glm::translate(glm::mat4(1.0f), glm::vec3(1.0f, 2.0f, 3.0f)));
  Uniforms::set_jitter(glm::vec2(0.0f));
  Uniforms::update_camera(second, slot, display_size);
  const Uniforms::PerFrameBlock& block = Uniforms::get_per_frame_block();
  expect_matrix(block.previous_view_projection, first_unjittered);
  EXPECT_EQ(block.jitter, glm::vec4(0.0f));
  // The programs read it at offset 576 of the frame's fragment block.
  const u8* mapped =
      static_cast<const u8*>(Renderer::ResourcesBuffer::get_mapped(Uniforms::get_per_frame_buffer()));
  ASSERT_NE(mapped, nullptr);
  glm::mat4 written;
  std::memcpy(&written,
              mapped + Renderer::RenderSystem::get_frame_index() * Uniforms::per_frame_region_size +
                  Uniforms::per_frame_fragment_offset + 576,
              sizeof(written));
  expect_matrix(written, first_unjittered);
}

TEST_F(RenderPassFsrTest, WithoutUpscalingTheOutputIsCopiedExactly)
{
  const Core::Array<float> resolved = render_pattern(0, 1.0f, 2);
  const Core::Array<float> output = read("Output", display_size);
  ASSERT_EQ(resolved.size(), output.size());
  EXPECT_EQ(mean_abs_difference(resolved, output), 0.0f);
  EXPECT_EQ(Fsr::get_context_flags() & Fsr::ContextFlags::depth_inverted, Fsr::ContextFlags::depth_inverted);
  const bool hdr = Renderer::RenderSystem::get_hdr_mode() == Renderer::HdrMode::InUse;
  EXPECT_EQ(Fsr::get_context_flags(), hdr ? 41u : 8u);
}

TEST_F(RenderPassFsrTest, StillFramesConvergeTowardsTheNativeImage)
{
  const Core::Array<float> native = render_pattern(0, 1.0f, 2);
  // A half-size frame blitted up is the baseline to beat.
  const Core::Array<float> blitted = render_pattern(0, 0.5f, 2);
  Core::set_setting(Core::make_float_setting(Name("fsr_sharpening"), 0.0f));
  const Core::Array<float> first = render_pattern(3, 1.0f, 1);
  for (u32 i = 0; i < 31; ++i)
    render_frame(0.016f);
  const Core::Array<float> converged = read("OutputResolved", display_size);
  const float blit_error = mean_abs_difference(blitted, native);
  const float first_error = mean_abs_difference(first, native);
  const float converged_error = mean_abs_difference(converged, native);
  std::printf("mean abs difference to native: blit %.4f, first upscaled frame %.4f, after 32 frames %.4f\n",
              blit_error, first_error, converged_error);
  EXPECT_LT(converged_error, 0.02f);
  EXPECT_LT(converged_error, first_error);
  EXPECT_LT(converged_error, blit_error);

  // Sharpening changes the image without leaving it.
  Core::set_setting(Core::make_float_setting(Name("fsr_sharpening"), 1.0f));
  render_frame(0.016f);
  const Core::Array<float> sharpened = read("OutputResolved", display_size);
  const float sharpened_error = mean_abs_difference(sharpened, native);
  std::printf("with sharpening 1: %.4f\n", sharpened_error);
  EXPECT_GT(mean_abs_difference(sharpened, converged), 0.0f);
  EXPECT_LT(sharpened_error, 0.04f);
}

TEST_F(RenderPassFsrTest, SharpeningStepKeepsTheImageAtZeroAndSharpensAboveIt)
{
  const std::string config = cas_config();
  ASSERT_TRUE(Renderer::load_renderer_config_from(config.data(), config.size()));
  struct Case
  {
    float strength;
    float least;
    float most;
  };
  const Case cases[] = {{0.0f, 0.0f, 0.0f}, {0.5f, 1e-5f, 0.02f}, {1.0f, 1e-5f, 0.04f}};
  float previous = -1.0f;
  for (const Case& c : cases)
  {
    Core::set_setting(Core::make_float_setting(Name("fsr_sharpening"), c.strength));
    render_frame(0.016f);
    const float difference =
        mean_abs_difference(read("OutputResolved", display_size), read("Output", display_size));
    EXPECT_GE(difference, c.least) << c.strength;
    EXPECT_LE(difference, c.most) << c.strength;
    EXPECT_GT(difference, previous) << "stronger sharpening changes more";
    previous = difference;
  }
}

TEST_F(RenderPassFsrTest, EveryConfigurationLoadBuildsANewContextAndDestroysTheOldLate)
{
  set_mode(3, 1.0f);
  load();
  render_frame(0.016f);
  run_frames(4); // anything an earlier load handed back is gone
  const u32 builds = Fsr::get_context_build_count();
  EXPECT_EQ(Fsr::get_pending_context_count(), 0u);

  load();
  EXPECT_EQ(Fsr::get_context_build_count(), builds + 1);
  EXPECT_EQ(Fsr::get_pending_context_count(), 1u); // the frames in flight may still read it
  render_frame(0.016f);
  run_frames(4);
  EXPECT_EQ(Fsr::get_pending_context_count(), 0u);
}

TEST_F(RenderPassFsrTest, HistoryStartsAgainAfterAResizeAndOnRequestOnly)
{
  set_mode(3, 1.0f);
  load();
  render_frame(0.016f);
  const u32 resets = Fsr::get_history_reset_count();
  for (u32 i = 0; i < 3; ++i)
    render_frame(0.016f);
  EXPECT_EQ(Fsr::get_history_reset_count(), resets) << "a still camera keeps its history";

  Fsr::request_reset();
  render_frame(0.016f);
  EXPECT_EQ(Fsr::get_history_reset_count(), resets + 1);

  // A resize reloads the configuration: a new context at the new size starts empty.
  const glm::uvec2 resized{128, 72};
  Renderer::RenderSystem::set_output_extent_override(resized);
  load();
  render_frame(0.016f);
  EXPECT_EQ(Fsr::get_history_reset_count(), resets + 2);
  read("OutputResolved", resized);
  render_frame(0.016f);
  EXPECT_EQ(Fsr::get_history_reset_count(), resets + 2);
  Renderer::RenderSystem::set_output_extent_override(display_size);
}
} // namespace
} // namespace Lumbra::Test
