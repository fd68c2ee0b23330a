// The splash fade and its hand-over to the initial game state.
#include "core/builtin_game_states.h"

#include "core/app_metadata.h"
#include "core/game_state.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

namespace Lumbra::Core
{
namespace
{
TEST(SplashState, OpacityCurve)
{
  struct Case
  {
    float t, opacity;
  };
  // Opacity is zero up to 0.5 s, full from 0.75 s to 3.0 s, and zero again from 3.25 s on. Halfway
  // through each ramp, at 0.625 and 3.125, the expected value is 0.125 rather than 0.5, so the
  // ramps are not linear.
  const Case cases[] = {
      {0.0f, 0.0f}, {0.5f, 0.0f},     {0.625f, 0.125f}, {0.75f, 1.0f}, {2.0f, 1.0f},
      {3.0f, 1.0f}, {3.125f, 0.125f}, {3.25f, 0.0f},    {3.5f, 0.0f},  {4.0f, 0.0f},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(splash_opacity(c.t), c.opacity, 1e-5f) << "t = " << c.t;
}

TEST(SplashState, HandsOverToTheInitialStateAfterFourSeconds)
{
  // The metadata file names "Play" as the initial game state, and that is the state the splash
  // must hand over to.
  Lumbra::Test::TempFolder folder;
  Lumbra::Test::write_file(folder.file("app_metadata.json"), R"({"initial_game_state": "Play"})");
  load_app_metadata(folder.file("app_metadata.json").c_str());

  // The states are cleared and the built-in ones registered again, so only the splash and whatever
  // the built-ins define are known here.
  clear_game_states();
  register_builtin_game_states();
  set_game_state(Name("Splash"), 0);
  for (int frame = 0; frame < 32; ++frame) // exactly 4.0 s: not yet past the end
    update_game_state(0.125f, false);
  EXPECT_EQ(get_game_state(), Name("Splash"));
  update_game_state(0.125f, false);
  EXPECT_EQ(get_game_state(), Name("Play"));

  // The game states are cleared and the metadata is loaded from a path that does not exist, so
  // this test's "Play" setting does not stay loaded.
  clear_game_states();
  load_app_metadata("does-not-exist.json");
}
} // namespace
} // namespace Lumbra::Core
