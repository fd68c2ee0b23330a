// The editor camera on "editing_camera".
#include "editor/editor_camera.h"

#include "core/components/camera_controller_manager.h"
#include "core/components/camera_manager.h"
#include "core/components/entity_manager.h"
#include "core/components/node_manager.h"
#include "core/components/world.h"
#include "core/input/input.h"
#include "core/input/key_bindings.h"
#include "core/log.h"
#include "core/settings.h"

#include <glm/gtc/quaternion.hpp>

#include <cmath>

namespace Lumbra::Editor::EditorCamera
{
namespace
{
using Core::Ref;
namespace Cameras = Core::Components::CameraManager;
namespace Controllers = Core::Components::CameraControllerManager;
namespace Entities = Core::Components::EntityManager;
namespace Nodes = Core::Components::NodeManager;
namespace World = Core::Components::World;

// All speeds below are multiplied by the `ed_camera_*` factor settings, which default to 1.
constexpr float base_speed = 10.0f;     // world units a second
constexpr float base_turn = 0.005f;     // radians a pixel at sensitivity 1
constexpr float base_pan = 0.02f;       // world units a pixel
constexpr float base_zoom = 2.0f;       // world units a wheel step
// 0.01 radian short of a quarter turn, so a pitch clamped by apply_angles never reaches the pole
// where yaw becomes undefined.
constexpr float max_pitch = 1.5607964f; // just short of straight up or down
// Each component is -1/sqrt(3), a unit vector looking down diagonally towards -x, -y and -z.
const glm::vec3 frame_direction(-0.57735026f, -0.57735026f, -0.57735026f);

struct State
{
  // Set only by a successful activate and cleared by deactivate; update, frame and
  // toggle_axis_view do nothing while it is false.
  bool active = false;
  // The camera that was active before activate, restored by deactivate if it is still live.
  Ref previous_camera;
  glm::vec3 angles{0.0f};   // pitch (positive looks down), yaw, 0
  glm::vec3 velocity{0.0f}; // of the flight keys, eased in and out with `ed_camera_smoothed`
} state;

Ref camera_node()
{
  return Entities::get_node(World::get_editor_camera());
}

float setting(const char* name, float fallback)
{
  const float value = Core::get_setting_or(Core::Name(name), fallback);
  // Non-finite stored values fall back too, so a NaN or infinite setting cannot reach the camera's
  // angles or position.
  return std::isfinite(value) ? value : fallback;
}

void apply_angles()
{
  // Clamping before building the orientation keeps mouse rotation from going over the pole.
  // Updating this node's transforms right away lets get_position and get_forward see the change in
  // the same frame.
  state.angles.x = glm::clamp(state.angles.x, -max_pitch, max_pitch);
  Nodes::set_local_orientation(camera_node(), Controllers::orientation_of(state.angles));
  const Ref node = camera_node();
  Nodes::update_transforms(&node, 1);
}

// The angles that look along `direction` (unit).
glm::vec3 angles_along(const glm::vec3& direction)
{
  // When the direction is within 0.99 of vertical, world up is nearly parallel to it and the
  // look-at would be degenerate, so -z serves as up instead.
  const glm::vec3 up =
      std::abs(direction.y) > 0.99f ? glm::vec3(0.0f, 0.0f, -1.0f) : glm::vec3(0.0f, 1.0f, 0.0f);
  return Controllers::angles_of(glm::quatLookAtRH(direction, up));
}

bool held(const char* binding)
{
  const Core::Input::KeyBinding* found =
      Core::Input::find_key_binding(Core::Input::global_key_bindings(), Core::Name(binding));
  // Reads the global bindings, not the editor's map, and ignores the modifier, unlike
  // Bindings::held.
  return found && Core::Input::get_key_state(found->key) == Core::Input::KeyState::Pressed;
}
} // namespace

bool activate()
{
  const Ref entity = World::get_editor_camera();
  // On failure, state is left untouched, so is_active stays false and the game's camera remains
  // active.
  if (!Entities::is_live(entity))
  {
    LB_WARNING("The world has no entity 'editing_camera'; the editor keeps the game's camera.");
    return false;
  }
  Ref camera = Cameras::get_component(entity);
  const Ref current = Cameras::get_active_camera();
  // A missing camera component is created and given the current camera's field of view, so the
  // view does not jump on entry.
  if (!Cameras::is_live(camera))
  {
    camera = Cameras::create(entity);
    if (Cameras::is_live(current))
      Cameras::set_fov(camera, Cameras::get_fov(current));
  }
  // Only a different camera is remembered, so deactivate never hands control back to the editing
  // camera itself.
  if (current != camera)
    state.previous_camera = current;
  Cameras::set_active_camera(camera);
  // Starting from the node's current orientation lets the first mouse move continue from wherever
  // the camera already looks.
  state.angles = Controllers::angles_of(Nodes::get_world_orientation(camera_node()));
  state.active = true;
  return true;
}

void deactivate()
{
  if (state.active && Cameras::is_live(state.previous_camera))
    Cameras::set_active_camera(state.previous_camera);
  // Resetting the whole state also zeroes the velocity, so the next activation starts at rest.
  state = State{};
}

bool is_active()
{
  // Also requires the node to be live, so destroying "editing_camera" while editing makes the
  // camera inactive.
  return state.active && Nodes::is_live(camera_node());
}

void update(float dt, const Controls& controls)
{
  if (!is_active())
    return;
  const Ref node = camera_node();
  const glm::vec2 mouse = Core::Input::get_mouse_pos_relative();
  // With the default mouse_sensitivity of 0.5, the multiplier is 1, which matches base_turn's "at
  // sensitivity 1". A 100-pixel horizontal move then changes yaw by 100 × 0.005 = 0.5 radian.
  const float sensitivity = setting("mouse_sensitivity", 0.5f) * 2.0f;
  if (controls.rotate)
  {
    const float horizontal =
        Core::get_setting_or(LB_NAME("invert_horizontal_mouse_axis"), false) ? -1.0f : 1.0f;
    const float vertical = Core::get_setting_or(LB_NAME("invert_vertical_mouse_axis"), false) ? -1.0f : 1.0f;
    const float turn = base_turn * sensitivity * setting("ed_camera_orientation_factor", 1.0f);
    state.angles.y -= mouse.x * turn * horizontal;
    state.angles.x += mouse.y * turn * vertical;
    apply_angles();
  }
  const glm::quat view = Controllers::orientation_of(state.angles);
  const glm::vec3 right = view * glm::vec3(1.0f, 0.0f, 0.0f);
  const glm::vec3 up = view * glm::vec3(0.0f, 1.0f, 0.0f);
  const glm::vec3 forward = view * glm::vec3(0.0f, 0.0f, -1.0f);
  float speed = base_speed * setting("ed_camera_translation_factor", 1.0f);
  if (controls.speed_up)
    speed *= setting("ed_camera_speedup_factor", 2.0f);

  glm::vec3 wanted(0.0f);
  if (controls.rotate)
  {
    // The flight keys count only while "RotateCamera" is held; otherwise `wanted` is zero and a
    // smoothed camera coasts to a stop. Up and down follow world y, not the view's up.
    wanted += forward * (float(held("MoveForward")) - float(held("MoveBackward")));
    wanted += right * (float(held("MoveRight")) - float(held("MoveLeft")));
    wanted += glm::vec3(0.0f, 1.0f, 0.0f) * (float(held("MoveUp")) - float(held("MoveDown")));
    wanted *= speed;
  }
  // Smoothed, the flight speeds up and slows down over about a fifth of a second.
  if (Core::get_setting_or(LB_NAME("ed_camera_smoothed"), false) && dt > 0.0f)
    state.velocity += (wanted - state.velocity) * (1.0f - std::exp(-10.0f * dt));
  else
    state.velocity = wanted;
  // With smoothing at dt = 1/60, each frame closes 1 - exp(-1/6) ≈ 15% of the gap to `wanted`. A
  // dt of 0 moves nothing in either case.
  glm::vec3 move = state.velocity * dt;
  if (controls.pan)
    move += (-right * mouse.x + up * mouse.y) * (base_pan * setting("ed_camera_translation_factor", 1.0f));
  if (controls.use_wheel)
    move += forward * (Core::Input::get_mouse_wheel().y * base_zoom * setting("ed_camera_zoom_factor", 1.0f));
  // Zero moves are skipped, and so is any move whose squared length is not finite, so a NaN is
  // never written into the position.
  if (glm::dot(move, move) > 0.0f && std::isfinite(glm::dot(move, move)))
  {
    Nodes::set_local_position(node, Nodes::get_local_position(node) + move);
    Nodes::update_transforms(&node, 1);
  }
}

void frame(Ref entity)
{
  if (!is_active() || !Entities::is_live(entity))
    return;
  const Nodes::Bounds bounds = Nodes::get_world_bounds(Entities::get_node(entity));
  glm::vec3 centre = Nodes::get_world_position(Entities::get_node(entity));
  float radius = 1.0f;
  // Bounds are used only when min.x does not exceed max.x and the extents are finite; otherwise
  // the node's position with radius 1 is framed. For a 2×2×2 box, the radius is 1.732 and the
  // distance is 1.732 × 2.5 + 1 ≈ 5.33.
  if (bounds.min.x <= bounds.max.x && std::isfinite(glm::dot(bounds.max - bounds.min, glm::vec3(1.0f))))
  {
    centre = (bounds.min + bounds.max) * 0.5f;
    radius = std::max(glm::length(bounds.max - bounds.min) * 0.5f, 0.5f);
  }
  const Ref node = camera_node();
  // Subtracting the downward diagonal places the camera above the centre on the +x, +y, +z side.
  Nodes::set_local_position(node, centre - frame_direction * (radius * 2.5f + 1.0f));
  state.angles = angles_along(frame_direction);
  apply_angles();
}

void toggle_axis_view(int axis)
{
  if (!is_active())
    return;
  const glm::vec3 forward = get_forward();
  glm::vec3 direction(0.0f);
  switch (axis)
  {
  case 1:
    // A forward y below -0.99 counts as already looking down, and the toggle then looks up; any
    // other view goes to straight down.
    direction = forward.y < -0.99f ? glm::vec3(0.0f, 1.0f, 0.0f) : glm::vec3(0.0f, -1.0f, 0.0f);
    break;
  case 2:
    direction = forward.z < -0.99f ? glm::vec3(0.0f, 0.0f, 1.0f) : glm::vec3(0.0f, 0.0f, -1.0f);
    break;
  default:
    direction = forward.x < -0.99f ? glm::vec3(1.0f, 0.0f, 0.0f) : glm::vec3(-1.0f, 0.0f, 0.0f);
    break;
  }
  state.angles = angles_along(direction);
  // Straight up or down is kept exactly, not just short of it.
  if (axis == 1)
    state.angles.x = direction.y < 0.0f ? 1.5707964f : -1.5707964f;
  // The orientation is set here rather than through apply_angles, whose clamp would pull the exact
  // quarter-turn pitch back to max_pitch.
  Nodes::set_local_orientation(camera_node(), Controllers::orientation_of(state.angles));
  const Ref node = camera_node();
  Nodes::update_transforms(&node, 1);
}

glm::vec3 get_position()
{
  return Nodes::get_world_position(camera_node());
}

// The camera looks along its node's -z axis.
glm::vec3 get_forward()
{
  return Nodes::get_world_orientation(camera_node()) * glm::vec3(0.0f, 0.0f, -1.0f);
}
} // namespace Lumbra::Editor::EditorCamera
