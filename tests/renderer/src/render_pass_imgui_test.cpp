// The user-interface pass in the sample renderer configuration at 160 x 90: an interface frame's
// draw lists land on the window's image over the lit frame, each command inside its clip
// rectangle; a list too large for what is left of the frame's vertex region is skipped with its
// warning while the next list still draws.
#include "renderer/src/render_pass_imgui.h"
#include "renderer/src/renderer.h"
#include "renderer/src/resources_image.h"
#include "renderer/src/screenshot.h"
#include "tests/renderer/src/render_test_environment.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <stb/stb_image.h>

namespace Lumbra::Test
{
namespace
{
// Used as the interface's display size and as the size every window capture must have; `at` also
// uses its width as the row stride when indexing a capture.
constexpr glm::uvec2 frame_size{160, 90};

// One sample program folder is shared by the whole suite, while each test gets its own scene
// renderer, interface pass and ImGui context, started in SetUp and stopped in reverse order in
// TearDown.
class RenderPassImGuiTest : public ::testing::Test
{
protected:
  // Stays null when no render system is available; TearDown uses that to skip stopping what SetUp
  // never started.
  static inline SampleProgramFolder* shared = nullptr;
  TempFolder output;

  static void SetUpTestSuite()
  {
    if (ensure_render_system())
      shared = new SampleProgramFolder({"managers/gpu_programs", "managers/materials", "config"});
  }
  static void TearDownTestSuite()
  {
    delete shared;
    shared = nullptr;
  }

  void SetUp() override
  {
    LB_REQUIRE_RENDER_SYSTEM();
    start_scene_renderer(frame_size);
    // The pass is initialised before the ImGui context exists, and shut down after the context is
    // destroyed in TearDown.
    Renderer::RenderPassImGui::init();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    // With this flag ImGui may emit commands that use vertex offsets, so one list can hold more
    // than 64K vertices with 16-bit indices; the oversized background list in the second test
    // depends on this.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    // A display the size of the frame maps interface coordinates one to one onto pixels, so the
    // rectangles below land on the pixels the checks read.
    io.DisplaySize = ImVec2(float(frame_size.x), float(frame_size.y));
    io.DeltaTime = 1.0f / 60.0f;
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    // The atlas has to be uploaded and its non-zero handle stored as the texture id before the
    // first NewFrame, so that draw commands carry a texture the pass knows.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    const u64 atlas = Renderer::RenderPassImGui::set_font_atlas(pixels, u32(width), u32(height));
    ASSERT_NE(atlas, 0u);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(uintptr_t(atlas)));
    ASSERT_TRUE(Renderer::load_renderer_config());
    // Without window capture, `write_window_capture` in `render_with` would have no image to
    // write.
    Renderer::Screenshot::enable_window_capture(true);
  }

  void TearDown() override
  {
    if (!shared)
      return;
    // Waits for the GPU to finish before the context and the pass's buffers and atlas are
    // released.
    Renderer::RenderSystem::wait_idle();
    Renderer::Screenshot::enable_window_capture(false);
    ImGui::DestroyContext();
    Renderer::RenderPassImGui::shutdown();
    stop_scene_renderer();
  }

  // Renders one engine frame with the interface frame `draw` builds; returns the window's image.
  template <typename Draw> std::vector<glm::u8vec4> render_with(Draw draw)
  {
    // The interface frame has to be complete (`Render`) before the engine frame is rendered,
    // because the pass draws the draw data that ImGui just finished.
    ImGui::NewFrame();
    draw();
    ImGui::Render();
    ::Lumbra::Test::render_frame(1.0f / 60.0f);
    // The same file is overwritten on every call, so each image is read straight after it is
    // written.
    const std::string path = output.file("window.png");
    EXPECT_TRUE(Renderer::Screenshot::write_window_capture(path));
    int width = 0, height = 0, channels = 0;
    stbi_uc* pixels = stbi_load(path.c_str(), &width, &height, &channels, 4);
    std::vector<glm::u8vec4> image;
    // A failed load yields an empty image, which `at` reads as zero everywhere; the tests assert
    // that the image is not empty before relying on pixels.
    if (!pixels)
      return image;
    EXPECT_EQ(glm::uvec2(u32(width), u32(height)), frame_size);
    // Four channels are requested, so each pixel is exactly one `u8vec4` and the buffer holds
    // `width * height` of them.
    image.assign(reinterpret_cast<glm::u8vec4*>(pixels),
                 reinterpret_cast<glm::u8vec4*>(pixels) + width * height);
    stbi_image_free(pixels);
    return image;
  }

  static glm::u8vec4 at(const std::vector<glm::u8vec4>& image, u32 x, u32 y)
  {
    // Row-major lookup: pixel (40, 45) is element 45 * 160 + 40 = 7240.
    return image.empty() ? glm::u8vec4(0) : image[y * frame_size.x + x];
  }
};

TEST_F(RenderPassImGuiTest, ListsDrawInsideTheirClipRectanglesOverTheFrame)
{
  // A frame with no interface drawing gives the lit frame's own pixels, for comparing the pixels
  // that the interface must leave untouched.
  const std::vector<glm::u8vec4> plain = render_with([] {});
  // A pure red square, its right half clipped away.
  const std::vector<glm::u8vec4> drawn = render_with(
      []
      {
        ImDrawList* list = ImGui::GetForegroundDrawList();
        // The clip keeps x from 0 to 60, so only the part of the square from x = 20 to 60 may be
        // drawn.
        list->PushClipRect(ImVec2(0.0f, 0.0f), ImVec2(60.0f, 90.0f));
        list->AddRectFilled(ImVec2(20.0f, 20.0f), ImVec2(100.0f, 70.0f), IM_COL32(255, 0, 0, 255));
        list->PopClipRect();
      });
  ASSERT_FALSE(plain.empty());
  ASSERT_FALSE(drawn.empty());
  EXPECT_EQ(at(drawn, 40, 45), glm::u8vec4(255, 0, 0, 255)) << "inside the square and the clip rectangle";
  EXPECT_EQ(at(drawn, 80, 45), at(plain, 80, 45)) << "inside the square, outside the clip rectangle";
  EXPECT_EQ(at(drawn, 10, 10), at(plain, 10, 10)) << "outside the square";
  // A non-zero vertex use shows that the interface vertices went through the pass's vertex region.
  EXPECT_GT(Renderer::RenderPassImGui::get_memory_use().vertex_bytes, 0u);
}

TEST_F(RenderPassImGuiTest, AListBeyondTheVertexRegionIsSkippedAndTheNextStillDraws)
{
  // Only warnings logged after this mark are seen by `mark.warned`.
  LogMark mark;
  // The background list alone needs more than the 4 MiB region (4 vertices a rectangle).
  const u32 rectangles = Renderer::RenderPassImGui::vertex_region_size / (4 * 20) + 100;
  const std::vector<glm::u8vec4> drawn = render_with(
      [rectangles]
      {
        // The background list is the oversized one, and the foreground list comes after it in the
        // same frame.
        ImDrawList* background = ImGui::GetBackgroundDrawList();
        for (u32 i = 0; i < rectangles; ++i)
          background->AddRectFilled(ImVec2(0.0f, 0.0f), ImVec2(160.0f, 90.0f), IM_COL32(0, 0, 255, 255));
        ImGui::GetForegroundDrawList()->AddRectFilled(ImVec2(10.0f, 10.0f), ImVec2(50.0f, 50.0f),
                                                      IM_COL32(0, 255, 0, 255));
      });
  EXPECT_TRUE(mark.warned("ImGui vertex buffer out of memory...")) << mark.joined_warnings();
  EXPECT_EQ(Renderer::RenderPassImGui::get_skipped_list_count(), 1u);
  ASSERT_FALSE(drawn.empty());
  EXPECT_EQ(at(drawn, 30, 30), glm::u8vec4(0, 255, 0, 255)) << "the list after the skipped one";
  // (100, 70) lies outside the green square and is covered only by the full-frame blue rectangles,
  // so a pixel that is not blue there shows that the whole background list was dropped.
  EXPECT_NE(at(drawn, 100, 70), glm::u8vec4(0, 0, 255, 255)) << "the skipped list drew nothing";
}
} // namespace
} // namespace Lumbra::Test
