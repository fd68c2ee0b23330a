// The debug views: the built-in views followed by a user view registered through the registry,
// "ToggleDebugView" cycling through them and back to none, and the window the active view draws in.
#include "editor/debug_views.h"

#include "api/lumbra_api.h"
#include "core/plugins/api_registry.h"
#include "tests/editor/ui_frame.h"

#include <gtest/gtest.h>

#include <string>

namespace Lumbra::Test
{
namespace
{
namespace DebugViews = Editor::DebugViews;

u32 user_draws = 0;

void draw_user_view()
{
  ++user_draws;
}
const char* user_view_name()
{
  return "Test Heat Map";
}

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

  lb_user_debug_view_i view = {&draw_user_view, &user_view_name};
  UiFrame ui;
};

TEST_F(DebugViewsTest, ToggleCyclesThroughBuiltinAndUserViewsBackToNone)
{
  const u32 builtins = DebugViews::view_count();
  ASSERT_GE(builtins, 1u);
  Core::ApiRegistry::register_api("lb_user_debug_view_i", &view);
  ASSERT_EQ(DebugViews::view_count(), builtins + 1);
  EXPECT_EQ(DebugViews::view_name(builtins + 1), "Test Heat Map");

  const auto draw = [] { DebugViews::draw(false); };
  ui.frame(draw);
  EXPECT_FALSE(UiFrame::window_shown("Debug View"));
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
  ui.frame([] { DebugViews::draw(true); });
  EXPECT_TRUE(UiFrame::window_shown("Editing Debug View"));
  EXPECT_EQ(user_draws, 2u);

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
} // namespace
} // namespace Lumbra::Test
