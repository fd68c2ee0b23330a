// The built-in "Splash" and "Main" game states.
#include "core/builtin_game_states.h"

#include "core/app_metadata.h"
#include "core/components/camera_controller_manager.h"
#include "core/components/despawn_manager.h"
#include "core/components/kill_plane_manager.h"
#include "core/game_state.h"
#include "core/physics/character_controller_manager.h"
#include "core/physics/joint_manager.h"
#include "core/plugins/script_manager.h"
#include "core/plugins/user_apis.h"
#include "core/voxels/voxel_shape_manager.h"
#include "renderer/src/image_overlay.h"

namespace Lumbra::Core
{
namespace
{
struct State
{
  float splash_elapsed = 0.0f;
  bool wait_for_voxels = false;
} state;

void enter_main(u32)
{
  state.wait_for_voxels = true;
  UserApis::activate_user_tasks();
  ScriptManager::activate_all();
}

void leave_main(u32)
{
  UserApis::deactivate_user_tasks();
  ScriptManager::deactivate_all();
}

// Play mode waits until the voxel shapes queued before it are built, then runs the gameplay
// systems in their fixed order.
void update_main(float dt)
{
  if (state.wait_for_voxels)
  {
    if (Voxels::VoxelShapeManager::rebuild_in_progress())
      return;
    state.wait_for_voxels = false;
  }
  Voxels::VoxelShapeManager::interpolate_physics_transforms();
  UserApis::tick_user_tasks(dt);
  ScriptManager::tick(dt);
  Components::CameraControllerManager::update_camera_controllers(dt);
  Components::CharacterControllerManager::update(dt);
  Components::JointManager::update();
  Components::KillPlaneManager::update_kill_planes();
  Components::DespawnManager::update_despawns(dt);
}

// Each splash frame shows the logo "splash" alone over black, fading in and out.
void update_splash(float dt)
{
  state.splash_elapsed += dt;
  if (state.splash_elapsed > splash_duration)
  {
    state.splash_elapsed = 0.0f;
    set_game_state(get_app_metadata().initial_game_state, 0);
    return;
  }
  Renderer::ImageOverlay::draw_image_overlay(LB_NAME("splash"), splash_opacity(state.splash_elapsed));
}
} // namespace

float splash_opacity(float t)
{
  if (t <= 0.5f)
    return 0.0f;
  if (t <= 0.75f)
  {
    const float h = (t - 0.5f) * 4.0f;
    return h * h * h;
  }
  if (t <= 3.0f)
    return 1.0f;
  if (t <= 3.25f)
  {
    const float u = (t - 3.0f) * 4.0f - 1.0f;
    return -(u * u * u);
  }
  return 0.0f;
}

void register_builtin_game_states()
{
  register_game_state(GameState{LB_NAME("Splash"), 0, nullptr, nullptr, &update_splash});
  // Play mode: the plugins' tasks and scripts, then the gameplay systems.
  register_game_state(GameState{LB_NAME("Main"), 0, &enter_main, &leave_main, &update_main});
}
} // namespace Lumbra::Core
