// The executable's own game code: flying the camera rig.
#include "core/sample_game.h"

#include "core/app_hooks.h"
#include "core/components/camera_controller_manager.h"
#include "core/components/camera_manager.h"
#include "core/components/entity_manager.h"
#include "core/components/node_manager.h"
#include "core/game_state.h"
#include "core/input/input.h"
#include "core/input/key_bindings.h"

namespace Lumbra::Core::SampleGame
{
namespace
{
namespace Controllers = Components::CameraControllerManager;
namespace Nodes = Components::NodeManager;

float held(Name binding)
{
  return Input::key_binding_state(Input::global_key_bindings(), binding) == Input::KeyState::Pressed ? 1.0f
                                                                                                     : 0.0f;
}

void on_tick(float dt)
{
  if (get_game_state() != LB_NAME("Main"))
    return;
  const glm::vec3 move(held(LB_NAME("MoveRight")) - held(LB_NAME("MoveLeft")),
                       held(LB_NAME("MoveUp")) - held(LB_NAME("MoveDown")),
                       held(LB_NAME("MoveForward")) - held(LB_NAME("MoveBackward")));
  fly(dt, move, Input::get_mouse_pos_relative());
}
} // namespace

void install()
{
  app_hooks().on_tick = &on_tick;
}

void fly(float dt, const glm::vec3& move, const glm::vec2& mouse)
{
  const Ref camera = Components::CameraManager::get_active_camera();
  const Ref controller = Controllers::get_component(Components::CameraManager::get_entity(camera));
  const Ref rig =
      Components::EntityManager::get_node(Components::EntityManager::find_entity(LB_NAME("camera_rig")));
  if (!Controllers::is_live(controller) || !Nodes::is_live(rig))
    return;
  if (!Nodes::is_live(Controllers::get_target(controller)))
  {
    // Take the camera over looking where it looks now.
    Controllers::set_target(controller, rig);
    const Ref camera_node =
        Components::EntityManager::get_node(Components::CameraManager::get_entity(camera));
    Controllers::snap_angles(controller, Controllers::angles_of(Nodes::get_world_orientation(camera_node)));
  }

  // Mouse right turns right (yaw falls), mouse down looks down (pitch grows).
  glm::vec3 angles = Controllers::get_angles(controller);
  angles.y -= mouse.x * mouse_turn_rate;
  angles.x += mouse.y * mouse_turn_rate;
  Controllers::set_angles(controller, angles);
  // Something else is followed (a plugin walking a character): the mouse turns the view around it,
  // the rig stays where it is.
  if (Controllers::get_target(controller) != rig)
    return;

  // Along the view as the player sees it: forward follows the pitch, so looking up and pressing
  // forward climbs.
  const glm::quat view = Controllers::orientation_of(Controllers::get_smoothed_angles(controller));
  const glm::vec3 right = view * glm::vec3(1.0f, 0.0f, 0.0f);
  const glm::vec3 forward = view * glm::vec3(0.0f, 0.0f, -1.0f);
  const glm::vec3 up(0.0f, 1.0f, 0.0f);
  glm::vec3 direction = move.x * right + move.y * up + move.z * forward;
  if (glm::dot(direction, direction) > 1.0f)
    direction = glm::normalize(direction);
  Nodes::set_local_position(rig, Nodes::get_local_position(rig) + direction * (fly_speed * dt));
}
} // namespace Lumbra::Core::SampleGame
