// The executable's own game code: while play mode ("Main") is on top, the user flies the entity
// "camera_rig" with the bindings "MoveForward", "MoveBackward", "MoveLeft", "MoveRight", "MoveUp"
// and "MoveDown", and turns the view with the mouse. The active camera's controller follows the rig
// unless it was given another live target (the sample plugin walking the player): the mouse then
// turns the view around that target and the rig stays put.
#pragma once
#include <glm/glm.hpp>

namespace Lumbra::Core::SampleGame
{
constexpr float fly_speed = 12.0f;         // world units per second
constexpr float mouse_turn_rate = 0.0025f; // radians per pixel of mouse motion

// Puts the game's frame step into the application hooks' `on_tick`.
void install();
// One frame of flying: `move` holds -1..1 per axis (right, up, forward in view terms), `mouse` the
// frame's relative mouse motion in pixels.
void fly(float dt, const glm::vec3& move, const glm::vec2& mouse);
} // namespace Lumbra::Core::SampleGame
