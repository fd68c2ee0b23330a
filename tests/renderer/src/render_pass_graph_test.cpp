// The pass graph on the real device: a fullscreen pass whose output is read back, the sample
// configuration rendering to the swapchain, configurations that cannot be built falling back, and
// reloads on swapchain recreation following sizes and condition settings. Validation errors fail.
#include "renderer/src/renderer.h"

#include "renderer/src/render_pass_generic.h"

#include "core/file_system.h"
#include "core/settings.h"
#include "renderer/src/helper.h"
#include "renderer/src/resources_framebuffer.h"
#include "renderer/src/resources_gpu_program.h"
#include "renderer/src/resources_image.h"
#include "renderer/src/resources_pipeline.h"
#include "renderer/src/resources_pipeline_layout.h"
#include "renderer/src/resources_render_pass.h"
#include "renderer/src/uniforms.h"
#include "tests/renderer/src/render_test_environment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

namespace Lumbra::Test
{
namespace
{
using namespace Renderer;
namespace Programs = Renderer::ResourcesGpuProgram;
using Core::Name;

// A data folder with the sample's program definitions and configuration and the tests' gradient
// and fill programs, shared by the suite so the programs compile once; fresh renderer state per
// test.
class RenderPassGraphTest : public ::testing::Test
{
protected:
  // Stays null when the render system cannot be started; TearDown reads that as "SetUp did
  // nothing" and returns early.
  static inline SampleProgramFolder* shared = nullptr;

  // The folder is only made when a device exists, so a machine without one leaves `shared` null
  // and every test stops at the requirement check in SetUp.
  static void SetUpTestSuite()
  {
    if (ensure_render_system())
      shared = new SampleProgramFolder({"managers/gpu_programs", "config"},
                                       {"test_gradient.frag", "test_fill.comp"});
  }

  // Deleting a null pointer does nothing, so this also holds for a suite that never got a device;
  // resetting keeps the static from dangling.
  static void TearDownTestSuite()
  {
    delete shared;
    shared = nullptr;
  }

  // The requirement check comes before the managers start, so nothing below it runs without a
  // device.
  void SetUp() override
  {
    LB_REQUIRE_RENDER_SYSTEM();
    init_renderer_managers();
  }

  void TearDown() override
  {
    // Without the folder SetUp did not start anything, so there is nothing to stop.
    if (!shared)
      return;
    // Waiting for the device first keeps the teardown from destroying passes, images and pipelines
    // that submitted frames may still be using.
    RenderSystem::wait_idle();
    shutdown_renderer();
    // Some tests never bring the uniforms up, so their shutdown is conditional.
    if (Uniforms::is_initialized())
      Uniforms::shutdown_uniform_manager();
  }

  // Resolves a path inside the suite's folder; only valid while `shared` is set.
  static std::string file(const std::string& name) { return shared->file(name); }
  // Loads from text in memory, passing its length explicitly.
  static bool load(const std::string& text) { return load_renderer_config_from(text.data(), text.size()); }
};

// Column x, row y of test_gradient.frag's output.
glm::vec4 gradient(u32 x, u32 y)
{
  // Pixel centres, so x = 0 gives 0.5 / 64 = 0.0078 and x = 64 gives 64.5 / 64 = 1.0078, which
  // fmod wraps back to 0.0078: both channels repeat every 64 pixels, with blue fixed at 0.25 and
  // alpha at 1.
  return {std::fmod((x + 0.5f) / 64.0f, 1.0f), std::fmod((y + 0.5f) / 64.0f, 1.0f), 0.25f, 1.0f};
}

TEST_F(RenderPassGraphTest, FullscreenPassOutputIsAFunctionOfThePixelPosition)
{
  // The same size as the image's "renderSize" in the configuration, so the readback covers it
  // exactly.
  constexpr u32 width = 128;
  constexpr u32 height = 72;
  const std::string config = R"({
    "name": "Gradient",
    "images": [{"name": "PgGradient", "imageFormat": "R8G8B8A8Unorm", "renderSize": [128, 72],
                "initialLayout": "TransferSrc"}],
    "renderSteps": [
      {"type": "ImageMemoryBarrier", "image": "PgGradient", "sourceImageLayout": "TransferSrc",
       "targetImageLayout": "ColorAttachment"},
      {"type": "RenderPassGenericFullscreen", "name": "Gradient", "fragmentGpuProgram": "test_gradient.frag",
       "outputs": [["PgGradient", "LoadDontCare"]]},
      {"type": "ImageMemoryBarrier", "image": "PgGradient", "sourceImageLayout": "ColorAttachment",
       "targetImageLayout": "TransferSrc"}
    ]})";
  ASSERT_TRUE(load(config));
  // Only the fullscreen step counts; the two barriers are not generic passes.
  ASSERT_EQ(generic_pass_count(), 1u);
  ::Lumbra::Test::render_frame(0.016f);
  ::Lumbra::Test::render_frame(0.016f);
  // Both frames must be finished before the image is copied, or the copy could read a half-drawn
  // frame.
  RenderSystem::wait_idle();

  const Core::Ref image = ResourcesImage::find(Name("PgGradient"));
  ASSERT_TRUE(image.valid());
  EXPECT_EQ(ResourcesImage::get_extent(image), glm::uvec3(width, height, 1));
  // Four bytes per pixel for R8G8B8A8Unorm.
  ReadbackBuffer readback(width * height * 4);
  const VkCommandBuffer command_buffer = RenderSystem::begin_immediate_submission();
  VkBufferImageCopy region{};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {width, height, 1};
  // The configuration's last barrier left the image in TransferSrc, the layout this copy names.
  vkCmdCopyImageToBuffer(command_buffer, ResourcesImage::get_image(image),
                         VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.handle(), 1, &region);
  RenderSystem::end_immediate_submission();

  const std::vector<u8> bytes = readback.bytes();
  ASSERT_EQ(bytes.size(), width * height * 4);
  u32 mismatches = 0;
  for (u32 y = 0; y < height; ++y)
  {
    for (u32 x = 0; x < width; ++x)
    {
      const glm::vec4 expected = gradient(x, y);
      for (u32 c = 0; c < 4; ++c)
      {
        const float actual = bytes[(y * width + x) * 4 + c] / 255.0f;
        // 1.5 / 255 allows one step of 8-bit rounding; every mismatch is counted, but only the
        // first five are reported.
        if (std::fabs(actual - expected[c]) > 1.5f / 255.0f && mismatches++ < 5)
          ADD_FAILURE() << "pixel " << x << "," << y << " channel " << c << ": " << actual << " vs "
                        << expected[c];
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

// The compute path of the pipeline manager: the same function written by test_fill.comp.
TEST_F(RenderPassGraphTest, ComputePipelineWritesAStorageImage)
{
  constexpr u32 width = 64;
  constexpr u32 height = 40;
  ImageDescription description;
  description.name = Name("PgStorage");
  description.format = Format::R8G8B8A8Unorm;
  description.usage = ImageUsage::sampled | ImageUsage::storage;
  description.extent = glm::uvec3(width, height, 1);
  description.layout = VK_IMAGE_LAYOUT_GENERAL;
  const Core::Ref image = ResourcesImage::create_image(description);
  ResourcesImage::create_resources(&image, 1);
  ASSERT_TRUE(ResourcesImage::get_view(image));
  run_frames(1); // applies the queued clear into the general layout

  const Core::Ref program = Programs::find(Name("test_fill.comp"));
  ASSERT_TRUE(Programs::get_module(program));
  Core::Array<ReflectedResource> resources;
  // Set 0 of the one program is expected to hold a single binding, the storage image.
  Programs::reflect_set0(&program, 1, resources);
  ASSERT_EQ(resources.size(), 1u);
  const Core::Ref layout = ResourcesPipelineLayout::create_pipeline_layout(Name("PgFill"), resources.data(),
                                                                           u32(resources.size()));
  ASSERT_TRUE(layout.valid());
  // The same bindings give the same layout record.
  EXPECT_EQ(ResourcesPipelineLayout::create_pipeline_layout(Name("Other"), resources.data(), 1), layout);
  PipelineDescription pipeline_description;
  pipeline_description.name = Name("PgFill");
  pipeline_description.compute_program = program;
  pipeline_description.layout = layout;
  const Core::Ref pipeline = ResourcesPipeline::create_pipeline(pipeline_description);
  ASSERT_TRUE(ResourcesPipeline::get_pipeline(pipeline));
  EXPECT_TRUE(ResourcesPipeline::is_compute(pipeline));

  const VkDescriptorSet set = ResourcesPipelineLayout::allocate_set0(layout);
  ASSERT_TRUE(set);
  // A storage image needs no sampler, hence the null handle.
  VkDescriptorImageInfo info{VK_NULL_HANDLE, ResourcesImage::get_view(image), VK_IMAGE_LAYOUT_GENERAL};
  VkWriteDescriptorSet write{};
  write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
  write.dstSet = set;
  // The binding number comes from reflection, so the test follows the program's declaration.
  write.dstBinding = resources[0].binding;
  write.descriptorCount = 1;
  write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
  write.pImageInfo = &info;
  vkUpdateDescriptorSets(RenderSystem::get_device(), 1, &write, 0, nullptr);

  ReadbackBuffer readback(width * height * 4);
  const VkCommandBuffer command_buffer = RenderSystem::begin_immediate_submission();
  vkCmdBindPipeline(command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE,
                    ResourcesPipeline::get_pipeline(pipeline));
  vkCmdBindDescriptorSets(command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE,
                          ResourcesPipelineLayout::get_pipeline_layout(layout), 0, 1, &set, 0, nullptr);
  vkCmdDispatch(command_buffer, width / 8, height / 8, 1);
  // The compute writes must be visible to the transfer read, and the image must be in TransferSrc
  // before the copy that follows.
  Helper::image_barrier(command_buffer, ResourcesImage::get_image(image), VK_IMAGE_ASPECT_COLOR_BIT,
                        VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                        VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                        VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
  VkBufferImageCopy region{};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {width, height, 1};
  vkCmdCopyImageToBuffer(command_buffer, ResourcesImage::get_image(image),
                         VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.handle(), 1, &region);
  RenderSystem::end_immediate_submission();

  const std::vector<u8> bytes = readback.bytes();
  u32 mismatches = 0;
  for (u32 y = 0; y < height; ++y)
    for (u32 x = 0; x < width; ++x)
      for (u32 c = 0; c < 4; ++c)
        mismatches += std::fabs(bytes[(y * width + x) * 4 + c] / 255.0f - gradient(x, y)[c]) > 1.5f / 255.0f;
  EXPECT_EQ(mismatches, 0u);

  // The set goes back before its pipeline and image are destroyed.
  ResourcesPipelineLayout::free_set0(layout, set);
  ResourcesPipeline::destroy_pipeline(pipeline);
  ResourcesImage::destroy_image(image);
}

TEST_F(RenderPassGraphTest, SampleConfigurationRendersToTheBackbuffer)
{
  // Overwrites the folder's copy so that load_renderer_config reads the sample's configuration.
  std::filesystem::copy_file(std::string(LUMBRA_SAMPLE_DATA_DIR) + "/base/config/renderer_config.json",
                             file("base/config/renderer_config.json"),
                             std::filesystem::copy_options::overwrite_existing);
  // The built-in passes, the post effects and the grading LUT the sample's steps use.
  start_scene_renderer(RenderSystem::get_output_extent());
  LogMark mark;
  ASSERT_TRUE(load_renderer_config());
  EXPECT_EQ(get_active_config().name, "Sample");
  // The G-buffer, the depth of field steps and their bypass, the grading and the present pass.
  ASSERT_EQ(generic_pass_count(), 8u);
  const GenericPassEntry resolve = find_generic_pass(Name("Present"));
  ASSERT_TRUE(resolve.valid());
  // One framebuffer per swapchain image for the pass that draws to the backbuffer.
  EXPECT_EQ(resolve.pass->get_framebuffer_count(), RenderSystem::get_swapchain_image_count());
  // Passes drawing into offscreen images need only one framebuffer, unlike the present pass.
  EXPECT_EQ(find_generic_pass(Name("GBuffer")).pass->get_framebuffer_count(), 1u);
  EXPECT_EQ(find_generic_pass(Name("Post")).pass->get_framebuffer_count(), 1u);
  EXPECT_FALSE(find_generic_pass(Name("NoSuchPass")).valid());

  const Core::Ref depth = ResourcesImage::find(Name("GBufferDepth"));
  // The depth image takes the device's depth format and the Full render size.
  EXPECT_EQ(ResourcesImage::get_format(depth), RenderSystem::get_depth_format());
  EXPECT_EQ(ResourcesImage::get_extent(depth),
            glm::uvec3(RenderSystem::get_render_size(RenderSize::Full), 1));

  // Disabling a fullscreen pass keeps its render pass (the frame stays well-formed).
  resolve.set_enabled(resolve.pass, false);
  EXPECT_FALSE(resolve.is_enabled(resolve.pass));
  for (u32 i = 0; i < 3; ++i)
    ::Lumbra::Test::render_scene_frame(0.016f);
  resolve.set_enabled(resolve.pass, true);
  for (u32 i = 0; i < 3; ++i)
    ::Lumbra::Test::render_scene_frame(0.016f);
  // Lets the six frames finish before the log is inspected.
  RenderSystem::wait_idle();
  bool logged = false;
  for (const LoggedLine& line : mark.lines())
    logged |= line.message.find("Loading renderer config 'Sample'...") != std::string::npos;
  EXPECT_TRUE(logged);
  // The frame's built-in steps are there (the debug, overlay and ImGui steps are the
  // application's).
  for (const char* step :
       {"RenderPassClusteringLighting", "RenderPassVolumetricLighting", "RenderPassBloom", "RenderPassCas"})
    EXPECT_FALSE(mark.warned((std::string("Failed to find static render pass of type '") + step).c_str()))
        << mark.joined_warnings();
  stop_scene_renderer();
}

TEST_F(RenderPassGraphTest, ConfigurationsThatCannotBeBuiltFallBack)
{
  // The known-good predecessor: one clear of the backbuffer to blue.
  const std::string good = R"({"name": "Good", "renderSteps": [
      {"type": "RenderPassGenericClear", "name": "Clear", "outputs": [["Backbuffer", [0, 0, 1, 1]]]}]})";
  // Each parses but cannot be built: a missing output image, a missing program, and a binding
  // the configuration leaves unbound.
  const std::string broken[] = {
      R"({"renderSteps": [{"type": "RenderPassGenericClear", "name": "X", "outputs": [["NoSuchImage"]]}]})",
      R"({"renderSteps": [{"type": "RenderPassGenericFullscreen", "name": "X", "fragmentGpuProgram": "nope.frag",
          "outputs": [["Backbuffer"]]}]})",
      R"({"renderSteps": [{"type": "RenderPassGenericFullscreen", "name": "X", "fragmentGpuProgram": "resolve.frag",
          "outputs": [["Backbuffer"]]}]})",
  };
  ASSERT_TRUE(load(good));
  // Baselines taken after the good load; each rejected load must bring the counts back to these.
  const u32 render_passes = ResourcesRenderPass::active_count();
  const u32 framebuffers = ResourcesFramebuffer::active_count();
  for (const std::string& text : broken)
  {
    // Counts the expected errors instead of failing the test on them; each broken text must raise
    // at least one.
    ScopedExpectedErrors errors;
    EXPECT_FALSE(load(text)) << text;
    EXPECT_GE(errors.count(), 1);
    // A rejected configuration leaves the previous one active.
    EXPECT_EQ(get_active_config().name, "Good");
    ASSERT_TRUE(find_generic_pass(Name("Clear")).valid());
    // Partly built passes of the rejected configuration are gone again.
    EXPECT_EQ(ResourcesRenderPass::active_count(), render_passes);
    EXPECT_EQ(ResourcesFramebuffer::active_count(), framebuffers);
  }
  ::Lumbra::Test::render_frame(0.016f);

  // Without a good predecessor: the built-in clear.
  shutdown_renderer();
  {
    // The renderer was just shut down, so no earlier configuration is left to keep.
    ScopedExpectedErrors errors;
    EXPECT_FALSE(load(broken[0]));
  }
  // With nothing to fall back to, the renderer installs its own clear pass under this name.
  ASSERT_TRUE(find_generic_pass(Name("BuiltinClear")).valid());
  ::Lumbra::Test::render_frame(0.016f);
}

// An editing slip in the file of a running renderer: the reload warns (an ERROR would ask whether
// to go on, and fail this test) and the frame keeps the steps it had.
TEST_F(RenderPassGraphTest, AnUnparsableFileOnReloadWarnsAndKeepsTheRunningSteps)
{
  // The file in the shared folder is what load_renderer_config reads.
  const std::string path = file("base/config/renderer_config.json");
  ASSERT_TRUE(write_file(path, R"({"name": "Running", "renderSteps": [
      {"type": "RenderPassGenericClear", "name": "Clear", "outputs": [["Backbuffer", [0.0, 0.0, 1.0, 1.0]]]}]})"));
  ASSERT_TRUE(load_renderer_config());
  // Kept so each slip can be checked to leave the running steps unchanged.
  const size_t steps = get_active_config().steps.size();
  ::Lumbra::Test::render_frame(0.016f);

  // A truncated document and a step of an unknown type.
  for (const char* slip :
       {R"({"name": "Running", "renderSteps": [)", R"({"renderSteps": [{"type": "Else"}]})"})
  {
    SCOPED_TRACE(slip);
    // Each slip overwrites the same file the running configuration came from.
    ASSERT_TRUE(write_file(path, slip));
    LogMark mark;
    EXPECT_FALSE(load_renderer_config());
    EXPECT_TRUE(mark.warned("Failed to load renderer config: ")) << mark.joined_warnings();
    // Only a warning may be logged; an error would fail the test.
    EXPECT_TRUE(mark.messages(Core::Log::Kind::Error).empty());
    EXPECT_EQ(get_active_config().name, "Running");
    EXPECT_EQ(get_active_config().steps.size(), steps);
    EXPECT_TRUE(find_generic_pass(Name("Clear")).valid());
    ::Lumbra::Test::render_frame(0.016f);
  }
}

TEST_F(RenderPassGraphTest, RecompiledProgramsRebuildTheirPipelines)
{
  const std::string config = R"({"name": "Reload", "renderSteps": [
      {"type": "RenderPassGenericFullscreen", "name": "Gradient", "fragmentGpuProgram": "test_gradient.frag",
       "outputs": [["Backbuffer"]]}]})";
  ASSERT_TRUE(load(config));
  // A frame may recreate the swapchain and with it the steps, so the pipeline is looked up afresh
  // around the edit rather than kept from before the frame.
  const auto current_pipeline = []
  {
    // An entry that is not found yields a null handle, which the assertions below then catch.
    const GenericPassEntry entry = find_generic_pass(Name("Gradient"));
    return entry.valid() ? ResourcesPipeline::get_pipeline(
                               static_cast<RenderPass::GenericFullscreen*>(entry.pass)->get_pipeline())
                         : VkPipeline(VK_NULL_HANDLE);
  };
  ::Lumbra::Test::render_frame(0.016f);
  // Taken after a frame, so any swapchain rebuild has already happened.
  const VkPipeline before = current_pipeline();
  ASSERT_TRUE(before);
  // What a source edit does: the program compiles again and its pipelines are rebuilt.
  const Core::Ref program = Programs::find(Name("test_gradient.frag"));
  // One program is asked to compile, so a count of 1 means it did.
  EXPECT_EQ(Programs::compile_programs(&program, 1, true, true, false), 1u);
  const VkPipeline after = current_pipeline();
  EXPECT_TRUE(after);
  // A rebuilt pipeline is a new handle.
  EXPECT_NE(after, before);
  ::Lumbra::Test::render_frame(0.016f);
}

TEST_F(RenderPassGraphTest, MissingInputImagesSampleTheCheckerboard)
{
  // "NotDeclared" is not among the configuration's images; the test passes if both frames render
  // without a validation error.
  const std::string config = R"({"name": "Checker", "renderSteps": [
      {"type": "RenderPassGenericFullscreen", "name": "Resolve", "fragmentGpuProgram": "resolve.frag",
       "inputs": [["Image", "NotDeclared", "inputImage", "Fragment", "NearestRepeat"]],
       "outputs": [["Backbuffer"]]}]})";
  ASSERT_TRUE(load(config));
  ::Lumbra::Test::render_frame(0.016f);
  ::Lumbra::Test::render_frame(0.016f);
}

TEST_F(RenderPassGraphTest, SwapchainRecreationReloadsSizesAndConditions)
{
  // Below the If's threshold of 2, so "High" is left out of the first build.
  Core::set_setting(Core::make_uint32_setting(Name("pg_graph_quality"), 0));
  const std::string config = R"({"name": "Sized",
    "images": [{"name": "PgHalf", "renderSize": "Half", "initialLayout": "ColorAttachment"}],
    "renderSteps": [
      {"type": "RenderPassGenericClear", "name": "Always", "outputs": [["PgHalf", [1, 0, 0, 1]]]},
      {"type": "If", "setting": "pg_graph_quality", "condition": "GreaterThanEqual", "value": 2},
      {"type": "RenderPassGenericClear", "name": "High", "outputs": [["Backbuffer", [0, 1, 0, 1]]]},
      {"type": "EndIf"}
    ]})";
  ASSERT_TRUE(load(config));
  // Only "Always" is built while quality is 0.
  EXPECT_EQ(generic_pass_count(), 1u);
  EXPECT_EQ(ResourcesImage::get_extent(ResourcesImage::find(Name("PgHalf"))),
            glm::uvec3(RenderSystem::get_render_size(RenderSize::Half), 1));
  ::Lumbra::Test::render_frame(0.016f);

  // The file is what a reload reads: put the configuration where the data sources find it.
  ASSERT_TRUE(write_file(file("base/config/renderer_config.json"), config));
  // The returned flags must ask for a swapchain rebuild; that rebuild is what reloads the
  // configuration.
  const u8 flags = Core::set_setting_uint32("pg_graph_quality", 3);
  ASSERT_TRUE(flags & Core::SettingChange::rebuild_swapchain);
  // Remembered so the size can be checked once the override is removed.
  const glm::uvec2 full = RenderSystem::get_render_size(RenderSize::Full);
  RenderSystem::set_output_extent_override(glm::uvec2(200, 100));
  // The forced rebuild rereads the file: quality 3 now includes "High", and PgHalf is made again
  // at half of the new 200 x 100 output.
  RenderSystem::validate_swapchain(true);
  EXPECT_EQ(generic_pass_count(), 2u);
  EXPECT_TRUE(find_generic_pass(Name("High")).valid());
  EXPECT_EQ(ResourcesImage::get_extent(ResourcesImage::find(Name("PgHalf"))),
            glm::uvec3(RenderSystem::get_render_size(RenderSize::Half), 1));
  ::Lumbra::Test::render_frame(0.016f);
  RenderSystem::set_output_extent_override(glm::uvec2(0));
  RenderSystem::validate_swapchain(true);
  EXPECT_EQ(RenderSystem::get_render_size(RenderSize::Full), full);
  ::Lumbra::Test::render_frame(0.016f);
}
TEST(RenderPassClearValues, IntegerOutputsClearToTheirIntegerRange)
{
  struct Case
  {
    VkFormat format;
    float value;
    u32 expected_bits;
  };
  // R32_UINT clamps to [0, 2^32 - 1] and sends NaN and negatives to 0; R32_SINT stores -3 as its
  // two's complement bits and clamps 1e20 to the largest int.
  const Case cases[] = {
      {VK_FORMAT_R32_UINT, 4294967295.0f, 0xFFFFFFFFu}, // arrives as 2^32
      {VK_FORMAT_R32_UINT, 7.0f, 7u},
      {VK_FORMAT_R32_UINT, -3.0f, 0u},
      {VK_FORMAT_R32_UINT, NAN, 0u},
      {VK_FORMAT_R32_SINT, -3.0f, 0xFFFFFFFDu},
      {VK_FORMAT_R32_SINT, 1e20f, 0x7FFFFFFFu},
  };
  for (const Case& c : cases)
  {
    // Only the red channel varies; the others stay 0.
    const float values[4] = {c.value, 0.0f, 0.0f, 0.0f};
    EXPECT_EQ(Renderer::RenderPass::clear_color_value(c.format, values).uint32[0], c.expected_bits)
        << c.value;
  }
  const float colour[4] = {0.25f, 0.5f, 0.75f, 1.0f};
  // Float formats take the value unchanged in float32.
  EXPECT_EQ(Renderer::RenderPass::clear_color_value(VK_FORMAT_R16G16B16A16_SFLOAT, colour).float32[2], 0.75f);
}
} // namespace
} // namespace Lumbra::Test
