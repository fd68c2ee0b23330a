// The debug views: the built-in views followed by a user view registered through the registry,
// "ToggleDebugView" cycling through them and back to none, the window the active view draws in, and
// the G-buffer normals view on the real renderer.
#include "editor/debug_views.h"

#include "api/lumbra_api.h"
#include "core/audio/sound_analysis.h"
#include "core/plugins/api_registry.h"
#include "renderer/src/render_pass_imgui.h"
#include "renderer/src/renderer.h"
#include "renderer/src/resources_image.h"
#include "tests/editor/ui_frame.h"
#include "tests/renderer/src/render_test_environment.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace Lumbra::Test
{
namespace
{
namespace DebugViews = Editor::DebugViews;

// Counts calls to the registered user view's draw callback. SetUp resets it so each test starts at
// zero, and the tests read it to check that only the active view draws.
u32 user_draws = 0;

void draw_user_view()
{
  ++user_draws;
}
const char* user_view_name()
{
  return "Test Heat Map";
}

// SetUp initialises the API registry and sets the index to 0, which means no view. TearDown
// unregisters the fixture's view so a registration cannot carry into the next test, then sets the
// index back to 0.
class DebugViewsTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    Core::ApiRegistry::init();
    DebugViews::set_index(0);
    user_draws = 0;
  }
  void TearDown() override
  {
    Core::ApiRegistry::unregister_api(&view);
    DebugViews::set_index(0);
  }

  // The interface registered under "lb_user_debug_view_i": a draw callback and a name callback,
  // both pointing at the functions above.
  lb_user_debug_view_i view = {&draw_user_view, &user_view_name};
  UiFrame ui;
};

TEST_F(DebugViewsTest, ToggleCyclesThroughBuiltinAndUserViewsBackToNone)
{
  // Only the built-in views are counted here. Index 0 is no view, so views run from 1 to
  // view_count(); the user view registered next lands at builtins + 1. For example, with 3
  // built-ins the count becomes 4 and the user view is index 4.
  const u32 builtins = DebugViews::view_count();
  ASSERT_GE(builtins, 1u);
  Core::ApiRegistry::register_api("lb_user_debug_view_i", &view);
  ASSERT_EQ(DebugViews::view_count(), builtins + 1);
  EXPECT_EQ(DebugViews::view_name(builtins + 1), "Test Heat Map");

  // The flag passed to draw decides which window is expected: false shows "Debug View", true shows
  // "Editing Debug View".
  const auto draw = [] { DebugViews::draw(false); };
  ui.frame(draw);
  EXPECT_FALSE(UiFrame::window_shown("Debug View"));
  // Each cycle moves the index up by one from 0. Every step draws one frame and expects the window
  // open with a non-empty name.
  for (u32 expected = 1; expected <= builtins + 1; ++expected)
  {
    DebugViews::cycle();
    EXPECT_EQ(DebugViews::get_index(), expected);
    ui.frame(draw);
    EXPECT_TRUE(UiFrame::window_shown("Debug View")) << expected;
    EXPECT_FALSE(DebugViews::view_name(expected).empty());
  }
  // Only the active view draws, once a frame.
  EXPECT_EQ(user_draws, 1u);
  // A frame in editing mode still draws the active user view, so the counter reaches 2.
  ui.frame([] { DebugViews::draw(true); });
  EXPECT_TRUE(UiFrame::window_shown("Editing Debug View"));
  EXPECT_EQ(user_draws, 2u);

  // One more cycle past the last view wraps to 0. The frame after it shows no window and leaves
  // the counter at 2.
  DebugViews::cycle();
  EXPECT_EQ(DebugViews::get_index(), 0u);
  ui.frame(draw);
  EXPECT_FALSE(UiFrame::window_shown("Debug View"));
  EXPECT_EQ(user_draws, 2u);
}

TEST_F(DebugViewsTest, AViewThatGoesAwayClosesTheWindow)
{
  Core::ApiRegistry::register_api("lb_user_debug_view_i", &view);
  const u32 last = DebugViews::view_count();
  DebugViews::set_index(last);
  ASSERT_EQ(DebugViews::get_index(), last);
  // The index still points at the user view when it is unregistered. The next draw finds the index
  // out of range and falls back to 0 without calling the callback.
  Core::ApiRegistry::unregister_api(&view);
  ui.frame([] { DebugViews::draw(false); });
  EXPECT_EQ(DebugViews::get_index(), 0u);
  EXPECT_FALSE(UiFrame::window_shown("Debug View"));
  EXPECT_EQ(user_draws, 0u);
  // Without the user view the cycle wraps after the built-in views.
  DebugViews::set_index(last - 1);
  DebugViews::cycle();
  EXPECT_EQ(DebugViews::get_index(), 0u);
}
TEST_F(DebugViewsTest, TheAudioViewShowsTheMixersAnalysisAndSwitches)
{
  // The audio view reads the mixer's analysis, so sound analysis is started here and shut down at
  // the end of the test.
  Core::Audio::init_sound_analysis();
  u32 audio = 0;
  // The audio view is found by its name rather than by a fixed index. Found indices start at 1, so
  // 0 means not found and fails the assert.
  for (u32 i = 1; i <= DebugViews::view_count(); ++i)
    if (DebugViews::view_name(i) == "Audio")
      audio = i;
  ASSERT_NE(audio, 0u);
  DebugViews::set_index(audio);
  ui.frame([] { DebugViews::draw(true); });
  EXPECT_TRUE(UiFrame::window_shown("Editing Debug View"));
  EXPECT_EQ(DebugViews::get_index(), audio);
  Core::Audio::shutdown_sound_analysis();
}

// The built-in views on the real renderer: the first one draws the G-buffer normals image itself.
class DebugViewsRenderTest : public ::testing::Test
{
protected:
  // Created once per suite, and only when a render system exists. TearDown treats null as "nothing
  // was started" and returns early.
  static inline SampleProgramFolder* shared = nullptr;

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
    // Skips the test when no render system is available.
    LB_REQUIRE_RENDER_SYSTEM();
    start_scene_renderer(glm::uvec2(160, 90));
    Renderer::RenderPassImGui::init();
    ASSERT_TRUE(Renderer::load_renderer_config());
    ui.emplace();
    ImGuiIO& io = ImGui::GetIO();
    // Tells ImGui the renderer honours per-command vertex offsets, so one draw list may hold more
    // than 65536 vertices.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    io.DisplaySize = ImVec2(160.0f, 90.0f);
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    // The font atlas pixels are uploaded through the ImGui pass. The returned id is set as the
    // atlas's texture id, so text draw commands carry an id the renderer knows.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    const u64 atlas = Renderer::RenderPassImGui::set_font_atlas(pixels, u32(width), u32(height));
    ASSERT_NE(atlas, 0u);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(uintptr_t(atlas)));
  }
  void TearDown() override
  {
    DebugViews::set_index(0);
    if (!shared)
      return;
    // Waits for the GPU before the interface, the ImGui pass and the scene renderer are torn down,
    // in that order.
    Renderer::RenderSystem::wait_idle();
    ui.reset();
    Renderer::RenderPassImGui::shutdown();
    stop_scene_renderer();
  }

  // Whether the last interface frame drew the texture.
  static bool drew_texture(u64 texture)
  {
    // Walks every command of every draw list for a matching texture id. Null draw data, meaning no
    // frame was drawn, gives false.
    const ImDrawData* data = ImGui::GetDrawData();
    for (int list = 0; data && list < data->CmdListsCount; ++list)
      for (const ImDrawCmd& command : data->CmdLists[list]->CmdBuffer)
        if (u64(reinterpret_cast<uintptr_t>(command.TextureId)) == texture)
          return true;
    return false;
  }

  std::optional<UiFrame> ui;
};

TEST_F(DebugViewsRenderTest, TheNormalsViewDrawsTheGBufferImage)
{
  ::Lumbra::Test::render_frame(1.0f / 60.0f); // the frame's images exist once it has run
  const Core::Ref normals = Renderer::ResourcesImage::find(Core::Name("GBufferNormal"));
  ASSERT_TRUE(normals.valid());
  // The id that ImGui commands carry for this image, which drew_texture compares against.
  const u64 texture = Renderer::RenderPassImGui::texture_id(normals);
  ASSERT_NE(texture, 0u);

  ui->frame([] { DebugViews::draw(false); });
  // With index 0 no view is active, so the normals image must not appear.
  EXPECT_FALSE(drew_texture(texture));
  DebugViews::set_index(1);
  EXPECT_EQ(DebugViews::view_name(1), "G-Buffer Normals");
  // The window's top-left corner, so that the image starts inside the small frame.
  ui->frame(
      []
      {
        ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
        DebugViews::draw(false);
      });
  EXPECT_TRUE(drew_texture(texture));
  ::Lumbra::Test::render_frame(1.0f / 60.0f);
  Renderer::RenderSystem::wait_idle();
}
} // namespace
} // namespace Lumbra::Test
