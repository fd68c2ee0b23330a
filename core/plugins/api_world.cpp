// The tables "lb_world_i" (the open world, prefabs, time scale, the mouse ray) and "lb_entity_i".
#include "core/components/camera_manager.h"
#include "core/components/entity_manager.h"
#include "core/components/world.h"
#include "core/frame_timing.h"
#include "core/input/input.h"
#include "core/log.h"
#include "core/plugins/engine_apis.h"
#include "core/voxels/voxel_destruction.h"
#include "renderer/src/camera_view.h"

#include <glm/glm.hpp>

#include <algorithm>

namespace Lumbra::Core::ApiRegistry
{
namespace
{
namespace World = Components::World;
namespace Entities = Components::EntityManager;

// A path a plugin hands in goes through the same check as every data path.
lb_ref spawn_prefab(const char* path)
{
  // A null path gets a warning and LB_INVALID_REF before World::spawn_prefab sees it.
  if (!path)
  {
    LB_WARNING("A plugin spawned a prefab without a path.");
    return LB_INVALID_REF;
  }
  return World::spawn_prefab(path).value;
}

lb_bool get_mouse_ray(float* origin, float* direction)
{
  const Ref camera = Components::CameraManager::get_active_camera();
  // Returns 0 without writing anything when there is no active camera or either output pointer is
  // null.
  if (!camera.valid() || !origin || !direction)
    return 0;
  const glm::ivec2 window = Input::get_window_size();
  // If either window dimension is not positive, 16:9 is used, so the division never uses zero. A
  // 1920x1080 window gives 1.777.
  const float aspect = window.x > 0 && window.y > 0 ? float(window.x) / float(window.y) : 16.0f / 9.0f;
  const Renderer::CameraView view = Components::CameraManager::compute_view(camera, aspect);
  glm::vec3 from, towards;
  // The ray passes through the aim position from Input, not necessarily the cursor as the caller
  // names it.
  Renderer::ray_through(view, Input::get_aim_viewport(), from, towards);
  for (int i = 0; i < 3; ++i)
  {
    origin[i] = from[i];
    direction[i] = towards[i];
  }
  return 1;
}

// Filled positionally, so entries must follow the field order of lb_world_i.
lb_world_i world_table = {
    []() -> lb_name { return World::get_current_world_name().hash; },
    [](lb_name name) -> lb_bool { return World::load_world(Name(name)) ? 1 : 0; },
    [](lb_name name) -> lb_bool { return World::save_world(Name(name)) ? 1 : 0; },
    []() { World::unload_world(); },
    &spawn_prefab,
    [](lb_ref root, const char* path) -> lb_bool
    { return path && World::save_prefab(Ref(root), path) ? 1 : 0; },
    [](float factor) { push_time_scale(factor); },
    []() { pop_time_scale(); },
    []() { return get_time_scale(); },
    [](const float* center, float radius, u32 flags, u32 max_resistance) -> lb_bool
    {
      // A null center returns 0 without applying damage.
      if (!center)
        return 0;
      // Only the low two bits of flags pass, so values reach the call as 0 to 3. max_resistance is
      // clamped before narrowing, so 300 becomes 255 rather than wrapping to 44.
      return Voxels::Destruction::apply_radius_damage(
                 Math::Sphere{glm::vec3(center[0], center[1], center[2]), radius}, u8(flags & 3u),
                 u8(std::min(max_resistance, 255u)))
                 ? 1
                 : 0;
    },
    &get_mouse_ray,
    []() -> lb_ref { return World::get_world_root().value; },
};

lb_entity_i entity_table = {
    [](lb_ref entity) -> lb_bool { return Entities::is_live(Ref(entity)) ? 1 : 0; },
    [](lb_ref entity) -> lb_name
    { return Entities::is_live(Ref(entity)) ? Entities::get_name(Ref(entity)).hash : 0; },
    [](lb_ref entity, lb_name name)
    {
      // Renaming a dead entity does nothing. The getter above returns name 0 for a dead one.
      if (Entities::is_live(Ref(entity)))
        Entities::set_name(Ref(entity), Name(name));
    },
    [](lb_name name) -> lb_ref { return Entities::create_entity(Name(name)).value; },
    [](lb_name name) -> lb_ref { return Entities::find_entity(Name(name)).value; },
    [](lb_ref entity)
    {
      // destroy_entities takes an array, so the single handle is passed as a one-element array. No
      // liveness check happens here.
      const Ref handle(entity);
      Entities::destroy_entities(&handle, 1);
    },
};
} // namespace

lb_world_i* world_api()
{
  return &world_table;
}

lb_entity_i* entity_api()
{
  return &entity_table;
}
} // namespace Lumbra::Core::ApiRegistry
