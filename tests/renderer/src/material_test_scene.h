// The scene the material, draw call and mesh step tests share: a data folder with the sample's
// fullscreen program and the tests' own test_draw and test_instance programs, a renderer configuration with
// one mesh step "MtMesh" drawing into the 64 x 64 image "MtTarget", and a material pass configuration with
// the passes "MtPass" (triangles), "MtLines" (lines, default vertex layout) and "MtLost" (names no step).
// Each test starts the uniform, draw call and material managers and loads both files.
#pragma once
#include "core/file_system.h"
#include "core/jobs.h"
#include "core/settings.h"
#include "renderer/src/draw_calls.h"
#include "renderer/src/materials.h"
#include "renderer/src/renderer.h"
#include "renderer/src/resources_gpu_program.h"
#include "renderer/src/resources_image.h"
#include "renderer/src/uniforms.h"
#include "tests/renderer/src/render_test_environment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace Lumbra::Test
{
inline const char* material_scene_renderer_config = R"({
  "name": "MaterialTest",
  "uniformBuffers": [{"name": "MtSizes", "entries": ["BackbufferSize"]}],
  "images": [{"name": "MtTarget", "imageFormat": "R8G8B8A8Unorm", "renderSize": [64, 64], "initialLayout": "TransferSrc"}],
  "renderSteps": [
    {"type": "ImageMemoryBarrier", "image": "MtTarget", "sourceImageLayout": "TransferSrc", "targetImageLayout": "ColorAttachment"},
    {"type": "RenderPassGenericMesh", "name": "MtMesh", "materialPasses": ["MtPass"], "renderOrder": "FrontToBack",
     "writesOcclusion": true, "readsOcclusion": true, "outputs": [["MtTarget", [0.0, 0.0, 0.0, 0.0]]]},
    {"type": "ImageMemoryBarrier", "image": "MtTarget", "sourceImageLayout": "ColorAttachment", "targetImageLayout": "TransferSrc"}
  ]})";

inline const char* material_scene_pass_config = R"({
  "name": "MaterialTest",
  "boundResources": [{"name": "MtSet", "resources": [
    ["Buffer", "PerInstance", "PerInstanceVertex", "Vertex"],
    ["Buffer", "PerInstance", "PerInstanceFragment", "Fragment"],
    ["Buffer", "PerFrame", "PerFrame", "Fragment"]]}],
  "materialPasses": [
    {"name": "MtPass", "renderPass": "MtMesh", "baseVertexGpuProgram": "test_draw.vert",
     "baseFragmentGpuProgram": "test_draw.frag", "vertexLayout": "None", "rasterizationState": "DoubleSided",
     "boundResources": "MtSet"},
    {"name": "MtLines", "renderPass": "MtMesh", "baseVertexGpuProgram": "test_draw.vert",
     "baseFragmentGpuProgram": "test_draw.frag", "inputAssemblyState": "LineList", "boundResources": "MtSet"},
    {"name": "MtLost", "renderPass": "NoSuchStep", "baseVertexGpuProgram": "test_draw.vert",
     "baseFragmentGpuProgram": "test_draw.frag", "boundResources": "MtSet"}
  ]})";

class MaterialScene : public ::testing::Test
{
protected:
  static inline SampleProgramFolder* shared = nullptr;

  static void SetUpTestSuite()
  {
    if (!ensure_render_system())
      return;
    // Only the programs the scene uses: the others belong to other draw paths.
    shared = new SampleProgramFolder({"managers/gpu_programs/fullscreen_triangle.vert.gpu_program.json"},
                                     {"test_draw.vert", "test_draw.frag", "test_instance.frag"});
  }

  static void TearDownTestSuite()
  {
    delete shared;
    shared = nullptr;
  }

  void SetUp() override
  {
    LB_REQUIRE_RENDER_SYSTEM();
    write_file(file("base/config/renderer_config.json"), material_scene_renderer_config);
    write_file(file("base/config/material_pass_config.json"), material_scene_pass_config);
    Renderer::init_renderer_managers();
    Renderer::DrawCalls::init();
    Renderer::ComputeCalls::init();
    Renderer::Uniforms::init_uniform_manager();
    Renderer::Materials::init_material_manager();
    ASSERT_TRUE(Renderer::load_renderer_config());
  }

  void TearDown() override
  {
    if (!shared)
      return;
    Renderer::RenderSystem::wait_idle();
    Renderer::DrawCalls::set_recording_thread_limit(0);
    Renderer::DrawCalls::shutdown();
    Renderer::ComputeCalls::shutdown();
    Renderer::Materials::shutdown_material_manager();
    Renderer::shutdown_renderer();
    Renderer::Uniforms::shutdown_uniform_manager();
    Renderer::RenderSystem::wait_idle();
  }

  static std::string file(const std::string& name) { return shared->file(name); }

  // The RGBA8 pixels of an image in the TransferSrc layout.
  static std::vector<u8> read_image(const char* name, u32 width, u32 height)
  {
    Renderer::RenderSystem::wait_idle();
    const Core::Ref image = Renderer::ResourcesImage::find(Core::Name(name));
    ReadbackBuffer readback(width * height * 4);
    const VkCommandBuffer command_buffer = Renderer::RenderSystem::begin_immediate_submission();
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {width, height, 1};
    vkCmdCopyImageToBuffer(command_buffer, Renderer::ResourcesImage::get_image(image),
                           VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.handle(), 1, &region);
    Renderer::RenderSystem::end_immediate_submission();
    return readback.bytes();
  }
};
} // namespace Lumbra::Test
