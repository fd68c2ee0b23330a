// The game states every application starts with: "Splash" (the logo fade, then the initial
// state) and "Main" (play mode, where gameplay systems update).
#pragma once

namespace Lumbra::Core
{
void register_builtin_game_states();
// Opacity of the splash image `seconds` after the splash began: fade in from 0.5 s to 0.75 s,
// hold until 3 s, fade out until 3.25 s.
float splash_opacity(float seconds);
constexpr float splash_duration = 4.0f;
} // namespace Lumbra::Core
